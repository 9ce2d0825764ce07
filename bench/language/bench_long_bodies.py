#!/usr/bin/env python3
"""Compile time of long clause bodies and of many comparisons on one source, stage by stage.

Model families (N is the size):

  body         N Probability sources a_i and one clause "t if a0 and ... and a{N-1}."
  comparisons  one Number source x and N clauses "h if x > i.5." / "h if x < i.5."
               (operators alternate); each comparison writes one rule per interval it
               covers, so the program has about N^2 / 2 lines
  one-line     N facts and a clause, all statements on one line of the model text
  variables    one comparison with variables, "h(X) if r(X) and x(X) > 5.", written in N
               clauses, next to N Number sources of other predicates
  variable-sources
               the same N clauses over N Number sources x(s_j) of their predicate; its
               program has 2^N stable models, so only the stages up to to_asp are timed

For every model the stages are timed by a small C++ program (long_bodies_bench.cpp, the
CMake target long_bodies_bench of a benchmark build, -DFENLO_BUILD_BENCH=ON): Fenlo::from_str,
register_comparisons (the comparison registry), Fenlo::to_asp, solve() (clingo grounding and
enumeration, every model's atoms read) and compile_and_start, inside which building
the circuit from the formulas is timed ("circuit"). clingo's own cost on the generated
program alone is measured with the clingo Python package (add + ground; solve counting the
models inside clingo), and fenlo.Fenlo.compile is timed through the Python module that
PYTHONPATH (or the environment) provides. Each measurement runs in its own process.

  .venv/bin/python bench/language/bench_long_bodies.py --build-dir build/bench \\
      [--families body comparisons] [--body-sizes 1000 2000] [--json out.jsonl]

Run with PYTHONPATH=<build dir> to time the module of that build tree.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]

DEFAULT_SIZES = {
    "body": (1000, 2000, 4000, 8000, 16000),
    "comparisons": (100, 200, 500, 1000, 2000),
    "one-line": (4000, 8000, 16000, 32000),
    "variables": (1000, 2000, 4000, 8000),
    "variable-sources": (500, 1000, 2000, 4000),
}
TRANSLATE_ONLY = {"variable-sources"}
TARGET = 't -> target("/t").\n'


def body_model(n):
    sources = "".join(f'a{i} <- source("/a/{i}", Probability).\n' for i in range(n))
    return sources + "t if " + " and ".join(f"a{i}" for i in range(n)) + ".\n" + TARGET


def comparisons_model(n):
    clauses = "".join(f"h if x {'>' if i % 2 == 0 else '<'} {i}.5.\n" for i in range(n))
    return 'x <- source("/x", Number).\n' + clauses + "t if h.\n" + TARGET


def one_line_model(n):
    facts = " ".join(f"a{i}." for i in range(n))
    return facts + " t if a0 and a1. " + TARGET


def variables_model(n):
    sources = "".join(f'y{j} <- source("/y/{j}", Number).\n' for j in range(n))
    clauses = "h(X) if r(X) and x(X) > 5.\n" * n
    return ('x(a) <- source("/x", Number).\nr(a).\n' + sources + clauses + "t if h(a).\n" + TARGET)


def variable_sources_model(n):
    sources = "".join(f'x(s{j}) <- source("/x/{j}", Number).\n' for j in range(n))
    clauses = "h(X) if r(X) and x(X) > 5.\n" * n
    return "r(s0).\n" + sources + clauses + "t if h(s0).\n" + TARGET


MODELS = {"body": body_model, "comparisons": comparisons_model, "one-line": one_line_model,
          "variables": variables_model, "variable-sources": variable_sources_model}

CLINGO_TIMING = r"""
import json, sys, time
import clingo
program = open(sys.argv[1]).read()
start = time.perf_counter()
control = clingo.Control(["--models=0"], message_limit=0)
control.add("base", [], program)
control.ground([("base", [])])
grounded = time.perf_counter()
control.solve()
solved = time.perf_counter()
print(json.dumps({"ground_s": grounded - start, "solve_s": solved - grounded,
                  "models": int(control.statistics["summary"]["models"]["enumerated"])}))
"""

PYTHON_COMPILE = r"""
import json, statistics, sys, time
import fenlo
text = open(sys.argv[1]).read()
times = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    model = fenlo.Fenlo.compile(text)
    times.append(time.perf_counter() - start)
    del model
print(json.dumps({"compile_s": statistics.median(times), "module": fenlo.__file__}))
"""


def build_helper(build_dir):
    """The stage timer of a benchmark build tree (CMake target long_bodies_bench)."""
    out = build_dir / "bench" / "language" / "long_bodies_bench"
    if not out.exists():
        sys.exit(f"{out} is missing: build it with tools/cmake-build.sh {build_dir} -DFENLO_BUILD_BENCH=ON "
                 "-DCMAKE_BUILD_TYPE=Release")
    return out


def run_json(command, env=None, cwd=None):
    done = subprocess.run(command, check=True, capture_output=True, text=True, env=env, cwd=cwd)
    return json.loads(done.stdout.strip().splitlines()[-1])


def measure(helper, family, n, repeats, tmp, env):
    model_file = pathlib.Path(tmp) / f"{family}_{n}.fl"
    program_file = pathlib.Path(tmp) / f"{family}_{n}.lp"
    model_file.write_text(MODELS[family](n))
    if family in TRANSLATE_ONLY:
        stages = run_json([str(helper), str(model_file), str(program_file), str(repeats), "translate-only"])
        return {"family": family, "n": n, "repeats": repeats, **stages, "clingo_ground_s": 0.0,
                "clingo_solve_s": 0.0, "python_compile_s": 0.0, "module": None}
    stages = run_json([str(helper), str(model_file), str(program_file), str(repeats)])
    clingo = run_json([sys.executable, "-c", CLINGO_TIMING, str(program_file)])
    # Run from the temporary folder, so that the source tree's fenlo/ is not what imports.
    python = run_json([sys.executable, "-c", PYTHON_COMPILE, str(model_file), str(repeats)], env=env, cwd=tmp)
    if stages["models"] != clingo["models"]:
        sys.exit(f"{family} {n}: solve() found {stages['models']} models, clingo {clingo['models']}")
    row = {"family": family, "n": n, "repeats": repeats, **stages,
           "clingo_ground_s": clingo["ground_s"], "clingo_solve_s": clingo["solve_s"],
           "python_compile_s": python["compile_s"], "module": python["module"]}
    return row


def milliseconds(seconds):
    return f"{seconds * 1e3:,.1f}" if seconds < 10 else f"{seconds * 1e3:,.0f}"


def table(rows):
    lines = ["| family | N | program lines | from_str | register_comparisons | to_asp | solve() | clingo add+ground "
             "| clingo solve | circuit | compile (C++) | Fenlo.compile (Python) |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(
            f"| {r['family']} | {r['n']:,} | {r['program_lines']:,} | {milliseconds(r['parse_s'])} "
            f"| {milliseconds(r['wire_s'])} | {milliseconds(r['translate_s'])} | {milliseconds(r['solve_s'])} "
            f"| {milliseconds(r['clingo_ground_s'])} | {milliseconds(r['clingo_solve_s'])} "
            f"| {milliseconds(r['circuit_s'])} | {milliseconds(r['compile_s'])} "
            f"| {milliseconds(r['python_compile_s'])} |")
    return ("\n".join(lines) + "\n\n(times in ms, medians over the runs the JSON lines name; 0.0 for stages "
            "a translate-only family skips)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "bench"),
                        help="a CMake build tree with the fenlo_language libraries")
    parser.add_argument("--families", nargs="+", choices=sorted(MODELS), default=["body", "comparisons"])
    for family in MODELS:
        parser.add_argument(f"--{family}-sizes", type=int, nargs="+", default=DEFAULT_SIZES[family])
    parser.add_argument("--repeats", type=int, default=3,
                        help="runs per stage while a compile takes under --slow seconds, then 1")
    parser.add_argument("--slow", type=float, default=3.0)
    parser.add_argument("--json", help="append one JSON line per measurement to this file")
    args = parser.parse_args()

    helper = build_helper(pathlib.Path(args.build_dir).resolve())
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for family in args.families:
            repeats = args.repeats
            for n in getattr(args, f"{family.replace('-', '_')}_sizes"):
                started = time.perf_counter()
                row = measure(helper, family, n, repeats, tmp, env)
                rows.append(row)
                print(json.dumps(row), file=sys.stderr, flush=True)
                if args.json:
                    with open(args.json, "a") as out:
                        out.write(json.dumps(row) + "\n")
                stage_s = row["parse_s"] + row["wire_s"] + row["translate_s"] + row["compile_s"]
                if stage_s > args.slow or time.perf_counter() - started > 20 * args.slow:
                    repeats = 1
    print(table(rows))


if __name__ == "__main__":
    main()
