#!/usr/bin/env python3
"""Runs the model-language benchmark and, with --write, puts the figures into
bench/RESULTS.md under "## Model language".

Each enumeration runs in its own process, ours through `language_bench enumerate` and
clingo's through its Python module, so peak memory is per program size. The clingo
figures time the same steps as solve(): control, add, ground and full enumeration.
"""
import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIZES = (10, 14, 16)

CLINGO_REFERENCE = r"""
import json, resource, statistics, sys, time
import clingo

program = open(sys.argv[1]).read()
repeats = int(sys.argv[2])

def internal():
    # clingo enumerates and counts the models itself; nothing crosses into Python.
    start = time.perf_counter()
    control = clingo.Control(["--models=0"], message_limit=0)
    control.add("base", [], program)
    control.ground([("base", [])])
    control.solve()
    elapsed = time.perf_counter() - start
    return elapsed, int(control.statistics["summary"]["models"]["enumerated"])

def yielded():
    # Every model handed out and its true and false atoms read, as solve() does.
    start = time.perf_counter()
    control = clingo.Control(["--models=0"], message_limit=0)
    control.add("base", [], program)
    control.ground([("base", [])])
    models = 0
    with control.solve(yield_=True) as handle:
        for model in handle:
            [str(s) for s in model.symbols(atoms=True)]
            [str(s) for s in model.symbols(atoms=True, complement=True)]
            models += 1
    return time.perf_counter() - start, models

internal_runs = [internal() for _ in range(repeats)]
yield_runs = [yielded()]  # slow in Python and only for context: one run
print(json.dumps({
    "models": internal_runs[0][1],
    "internal_s": statistics.median(t for t, _ in internal_runs),
    "yield_s": statistics.median(t for t, _ in yield_runs),
    "peak_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
}))
"""


def run_json(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    parser.add_argument("--python", default=str(ROOT / ".venv" / "bin" / "python"))
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--write", action="store_true", help="update bench/RESULTS.md")
    args = parser.parse_args()

    bench = pathlib.Path(args.build_dir) / "bench" / "language" / "language_bench"
    if not bench.exists():
        sys.exit(f"{bench} not found; build with -DFENLO_BUILD_BENCH=ON")

    parse = run_json([str(bench), "parse", "1000", "21"])
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for k in SIZES:
            program_file = pathlib.Path(tmp) / f"models_{k}.lp"
            program_file.write_text(
                subprocess.run([str(bench), "program", str(k)], check=True, capture_output=True,
                               text=True).stdout)
            ours = run_json([str(bench), "enumerate", str(k), str(args.repeats)])
            clingo = run_json([args.python, "-c", CLINGO_REFERENCE, str(program_file),
                               str(args.repeats)])
            if ours["models"] != clingo["models"] or ours["models"] != 2 ** k:
                sys.exit(f"model counts differ for k={k}: {ours['models']} vs {clingo['models']}")
            rows.append((k, ours, clingo))

    lines = [
        "Rerun: `bash tools/cmake-build.sh build/bench -DFENLO_BUILD_BENCH=ON "
        "-DCMAKE_BUILD_TYPE=Release && .venv/bin/python bench/language/run.py --write`.",
        "",
        f"**Parse and translate** a generated model of {parse['clauses']:,} clauses "
        f"({parse['model_bytes']:,} bytes; every statement form, 50 Probability and 20 Number "
        f"sources, one target; program of {parse['program_bytes']:,} bytes), median of 21 runs:",
        "",
        "| `Fenlo::from_str` | registry filling | `Fenlo::to_asp(0)` | total |",
        "|---|---|---|---|",
        f"| {parse['parse_s'] * 1e3:.2f} ms | {parse['registry_s'] * 1e3:.2f} ms "
        f"| {parse['translate_s'] * 1e3:.2f} ms "
        f"| {(parse['parse_s'] + parse['registry_s'] + parse['translate_s']) * 1e3:.2f} ms |",
        "",
        "**Enumeration** of the program of k free sources, each used by one rule, and a target "
        "that always holds (2^k stable models over 2k + 1 atoms), median of "
        f"{args.repeats} runs. Each time covers control creation, add, ground and the full "
        "enumeration. *clingo internal*: `Control.solve()` counting the models inside clingo "
        "(Python module, separate process); *clingo yield* (one run): the same in yield mode with "
        "every model's true and false atoms read as text in Python. The ratio is `solve()` over clingo "
        "internal, i.e. the cost of handing out and reading every model. Peak memory is the "
        "peak resident set of each process (ours holds the whole `Dnf`; clingo's includes the "
        "Python interpreter).",
        "",
        "| models | literals in `Dnf` | `solve()` | clingo internal | ratio | clingo yield "
        "| peak RSS, `solve()` | peak RSS, clingo |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for k, ours, clingo in rows:
        lines.append(
            f"| 2^{k} = {ours['models']:,} | {ours['literals']:,} | {ours['solve_s'] * 1e3:.1f} ms "
            f"| {clingo['internal_s'] * 1e3:.1f} ms | {ours['solve_s'] / clingo['internal_s']:.1f}x "
            f"| {clingo['yield_s'] * 1e3:.1f} ms | {ours['peak_rss_kib'] / 1024:.1f} MiB "
            f"| {clingo['peak_rss_kib'] / 1024:.1f} MiB |")
    section = "\n".join(lines) + "\n"
    print(section)

    if args.write:
        results = ROOT / "bench" / "RESULTS.md"
        text = results.read_text()
        heading = "## Model language\n"
        start = text.index(heading) + len(heading)
        following = text.find("\n## ", start)
        end = len(text) if following < 0 else following + 1
        results.write_text(text[:start] + "\n" + section + ("\n" if following >= 0 else "")
                           + text[end:])


if __name__ == "__main__":
    main()
