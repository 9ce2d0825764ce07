"""Fenlo, ProbLog with PySDD and aspmc side by side, on every family of families.py.

For each family and n, each side runs in its own subprocess (this file in worker mode) under a
wall-time limit, and reports one JSON object:

- Fenlo: `Fenlo.compile(text, method="diagram", vtree=VTREE)`, circuit nodes (from its DOT
  text), then per change `update_leaf` on the leaves of one source and `update()`;
- ProbLog: parse, ground, break cycles and build the SDD of every query (PySDD), then per change
  its kept evaluator: `set_weight` on the source's weights and `evaluate` of EVERY query (a
  consumer that does not know which targets changed); run in a thread with a large stack and
  recursion limit, so that chains do not fail on a configuration limit;
- aspmc: one whole run (`aspmc -m problog -c`) computing every query; it keeps nothing between
  runs, so its compile time is also its per-change time.

A change is a new value of one source: a probability, or a new distribution over a categorical
source's categories or a Number source's intervals. 32 sources are drawn (seeded), each changed
--rounds times (with fewer sources, each more often: 32 x --rounds changes in all); the same
changes on Fenlo and ProbLog. Every target's value is compared across
sides (and with the family's closed form) to 1e-9 relative, before the changes (all sides) and
after them (Fenlo and ProbLog); the exit code is 1 on any disagreement.

    .venv/bin/python bench/diagram/peers.py --sizes 16 256              # every family, small
    .venv/bin/python bench/diagram/peers.py --families rooms,zones --no-aspmc

ProbLog, PySDD and aspmc are installed into the repository's .venv when missing.
"""
from __future__ import annotations

import argparse
import importlib.util
import json
import os
import random
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
OUT_DIR = REPO / "bench" / "out"
sys.path.insert(0, str(HERE))

import families as fam  # noqa: E402
from run import dot_counts, emit, emit_failure, last_record, proc_status, rel_diff  # noqa: E402

REL_TOL = 1e-9
CHANGED_SOURCES = 32
DEFAULT_FAMILIES = "any,alarm,ladder,smokers,zones,rooms,layered,fusion,diagnosis"


# ---------------------------------------------------------------------------------------
# The changes: the same seeded sequence on every side
# ---------------------------------------------------------------------------------------


def fenlo_vtree(name: str) -> str | None:
    return None if name == "default" else name

def units(prog: fam.Program) -> list[tuple[str, tuple[str, ...]]]:
    """Every source of a program as (kind, atoms): a probability's atom, a categorical's
    categories, a Number's interval leaves."""
    out = [("prob", (s.atom,)) for s in prog.sources]
    out += [("cat", c.atoms) for c in prog.categoricals]
    out += [("num", tuple(x.leaves())) for x in prog.numbers]
    return out


def change_plan(prog: fam.Program, rounds: int) -> list[tuple[str, tuple[str, ...], tuple[float, ...]]]:
    rng = random.Random(f"peers/{prog.family}/{prog.n}")
    all_units = units(prog)
    picked = rng.sample(all_units, min(CHANGED_SOURCES, len(all_units)))
    # Programs with fewer sources (the ladder has one) change each more often: as many changes
    # as 32 sources would get.
    per_source = max(rounds, -(-CHANGED_SOURCES * rounds // len(picked)))
    plan = []
    for kind, atoms in picked:
        for _ in range(per_source):
            if kind == "prob":
                values = (round(rng.uniform(0.05, 0.95), fam.DECIMALS),)
            else:
                values = fam._distribution(rng, len(atoms))
            plan.append((kind, atoms, values))
    return plan


def initial_values(prog: fam.Program) -> dict[str, float]:
    """The probability of every leaf atom (a source's atom, a category, an interval)."""
    out = {s.atom: s.p for s in prog.sources}
    for c in prog.categoricals:
        out.update(zip(c.atoms, c.ps))
    for x in prog.numbers:
        out.update(zip(x.leaves(), x.ps))
    return out


def peak_mib(base: dict) -> float:
    """The process's peak resident memory (VmHWM), MiB; the part after `base` goes to the JSON."""
    return proc_status().get("VmHWM", 0) / 1024


def summary_us(samples: list[float]) -> dict:
    return {"change_median_us": statistics.median(samples) * 1e6, "change_max_us": max(samples) * 1e6,
            "changes": len(samples)}


# ---------------------------------------------------------------------------------------
# Worker: Fenlo
# ---------------------------------------------------------------------------------------

def fenlo_worker(prog: fam.Program, args, record: dict) -> None:
    import fenlo

    fenlo.Fenlo.compile(fam.fenlo_text(fam.build(prog.family, fam.MIN_N[prog.family] + 1)),
                        method="diagram", vtree=fenlo_vtree(args.vtree))  # one-time initialisation, untimed
    base = proc_status()
    record["baseline_mib"] = base.get("VmHWM", 0) / 1024  # interpreter, module, warm-up
    text = fam.fenlo_text(prog)
    c0, t0 = time.process_time(), time.perf_counter()
    model = fenlo.Fenlo.compile(text, method="diagram", vtree=fenlo_vtree(args.vtree))
    record["compile_s"] = time.perf_counter() - t0
    record["compile_cpu_s"] = time.process_time() - c0  # every thread of the process: less of the machine's load
    record["compile_peak_mib"] = peak_mib(base)
    record["status"] = "compiled"
    emit(record)

    rc = model.get_reactive_circuit()
    index = {name: i for i, name in enumerate(model.get_names())}
    record["leaves"] = len(index)
    probs = initial_values(prog)
    missing = []
    for kind, atoms in units(prog):
        for a in atoms:
            if a not in index:
                missing.append(a)
                continue
            rc.update_leaf(index[a], [probs[a]], 0.0)
            if kind == "prob":
                rc.update_leaf(index["-" + a], [1.0 - probs[a]], 0.0)
    if missing:
        record["leaves_missing"] = missing[:10]
    topics = dict(prog.all_targets())
    t0 = time.perf_counter()
    values = rc.full_update()
    record["eval_all_s"] = time.perf_counter() - t0
    record["values"] = {atom: float(values[topic][0]) for atom, topic in topics.items()}
    record["peak_mib"] = peak_mib(base)
    record["size"] = dot_counts(rc)["nodes"] if not args.no_size else None
    record["status"] = "evaluated"
    emit(record)

    plan = change_plan(prog, args.rounds)
    samples = []
    clock = 1.0
    for kind, atoms, new in plan:
        leaves = [(index[a], v) for a, v in zip(atoms, new) if a in index]
        if kind == "prob" and atoms[0] in index:
            leaves.append((index["-" + atoms[0]], 1.0 - new[0]))
        clock += 0.1
        t0 = time.perf_counter()
        for leaf, v in leaves:
            rc.update_leaf(leaf, [v], clock)
        rc.update()
        samples.append(time.perf_counter() - t0)
    record.update(summary_us(samples))
    after = rc.full_update()
    record["values_after"] = {atom: float(after[topic][0]) for atom, topic in topics.items()}
    record["end_peak_mib"] = peak_mib(base)
    record["status"] = "ok"
    emit(record)
    model.close()


# ---------------------------------------------------------------------------------------
# Worker: ProbLog with PySDD, its evaluator kept
# ---------------------------------------------------------------------------------------

def problog_worker(prog: fam.Program, args, record: dict) -> None:
    from importlib.metadata import version
    from problog.constraint import ConstraintAD
    from problog.engine import DefaultEngine
    from problog.formula import LogicDAG, LogicFormula
    from problog.program import PrologString
    from problog.sdd_formula import SDD

    record["versions"] = {"problog": version("problog"), "pysdd": version("pysdd")}
    sys.setrecursionlimit(args.recursion_limit)
    record["recursion_limit"] = sys.getrecursionlimit()

    def compile_text(text):
        return SDD.create_from(LogicDAG.create_from(LogicFormula.create_from(DefaultEngine().prepare(
            PrologString(text)))))

    compile_text(fam.problog_text(fam.build(prog.family, fam.MIN_N[prog.family] + 1)))  # untimed
    base = proc_status()
    record["baseline_mib"] = base.get("VmHWM", 0) / 1024  # interpreter, module, warm-up
    c0, t0 = time.process_time(), time.perf_counter()
    sdd = compile_text(fam.problog_text(prog))
    record["compile_s"] = time.perf_counter() - t0
    record["compile_cpu_s"] = time.process_time() - c0
    record["compile_peak_mib"] = peak_mib(base)
    record["status"] = "compiled"
    emit(record)

    evaluator = sdd.get_evaluator()
    queries = [(str(name), node) for name, node, _ in sdd.labeled()]
    t0 = time.perf_counter()
    record["values"] = {name: float(evaluator.evaluate(node)) for name, node in queries}
    record["eval_all_s"] = time.perf_counter() - t0  # the work of one change, without set_weight
    manager = sdd.get_manager().get_manager()
    record["size"] = manager.live_size()
    record["peak_mib"] = peak_mib(base)
    record["status"] = "evaluated"
    emit(record)

    # The variable of every leaf atom; an annotated disjunction's choices are named
    # choice(_, _, atom) and share a group, with an extra choice for "none of the others".
    semiring = evaluator.semiring
    var_of: dict[str, int] = {}
    for key, node, kind in sdd:
        if kind == "atom" and key in sdd.atom2var:
            name = node.name
            atom = str(name.args[-1]) if getattr(name, "functor", None) == "choice" else str(name)
            var_of[atom] = sdd.atom2var[key]
    extra_of: dict[int, int] = {}  # choice variable -> the extra variable of its disjunction
    for c in sdd.constraints():
        if isinstance(c, ConstraintAD) and c.extra_node is not None:
            extra = sdd.atom2var[c.extra_node]
            for key in c.nodes:
                extra_of[sdd.atom2var[key]] = extra

    plan = change_plan(prog, args.rounds)
    samples = []
    last = dict(record["values"])
    started = time.perf_counter()
    for kind, atoms, new in plan:
        if samples and time.perf_counter() - started > args.change_budget_s:
            break  # the values after the whole plan are then not compared
        t0 = time.perf_counter()
        if kind == "prob":
            if atoms[0] in var_of:
                evaluator.set_weight(var_of[atoms[0]], semiring.pos_value(new[0]), semiring.neg_value(new[0]))
        else:
            present = [(var_of[a], v) for a, v in zip(atoms, new) if a in var_of]
            extra = extra_of.get(present[0][0]) if present else None
            if extra is None:  # one category used: an ordinary choice
                for var, v in present:
                    evaluator.set_weight(var, semiring.pos_value(v), semiring.neg_value(v))
            else:  # the choices' negative weight is one; the extra choice takes the rest
                for var, v in present:
                    evaluator.set_weight(var, semiring.pos_value(v), semiring.one())
                rest = max(0.0, 1.0 - sum(v for _, v in present))
                evaluator.set_weight(extra, semiring.pos_value(rest), semiring.one())
        for name, node in queries:
            last[name] = evaluator.evaluate(node)
        samples.append(time.perf_counter() - t0)
    record.update(summary_us(samples))
    if len(samples) == len(plan):
        record["values_after"] = {k: float(v) for k, v in last.items()}
    else:
        record["changes_planned"] = len(plan)
    record["end_peak_mib"] = peak_mib(base)
    record["status"] = "ok"
    emit(record)


# ---------------------------------------------------------------------------------------
# Worker: aspmc, a whole process per run
# ---------------------------------------------------------------------------------------

def aspmc_worker(prog: fam.Program, args, record: dict) -> None:
    exe = Path(sys.executable).parent / "aspmc"
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "program.pl"
        path.write_text(fam.problog_text(prog))
        cmd = [str(exe), "-m", "problog", "-c", "-v", "result", str(path)]
        t0 = time.perf_counter()
        proc = subprocess.run(cmd, capture_output=True, text=True, cwd=tmp)
        record["run_s"] = time.perf_counter() - t0
    record["peak_mib"] = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    values = {}
    for line in (proc.stdout + proc.stderr).splitlines():
        if line.startswith("[RESULT] aspmc:") and ":" in line[len("[RESULT] aspmc:"):]:
            name, _, value = line[len("[RESULT] aspmc:"):].strip().partition(":")
            try:
                values[name.strip()] = float(value)
            except ValueError:
                pass
    if proc.returncode != 0 or not values:
        tail = (proc.stderr.strip() or proc.stdout.strip()).splitlines()[-3:]
        raise RuntimeError(f"aspmc exit code {proc.returncode}: {' | '.join(tail)[:400]}")
    record["values"] = values
    record["compile_s"] = record["run_s"]
    record["change_median_us"] = record["change_max_us"] = record["run_s"] * 1e6
    record["status"] = "ok"
    emit(record)


def worker_main(args) -> int:
    prog = fam.build(args.family, args.n)
    record = {"family": args.family, "n": args.n, "side": args.side, "status": "started"}
    if args.side == "fenlo":
        record["vtree"] = args.vtree
    failure: list[BaseException] = []

    def body():
        try:
            {"fenlo": fenlo_worker, "problog": problog_worker, "aspmc": aspmc_worker}[args.side](prog, args, record)
        except BaseException as err:  # reported to the parent, which records the failure
            failure.append(err)

    if args.side == "problog":  # ProbLog's grounder and compiler recurse along chains
        threading.stack_size(args.stack_mib * 1024 * 1024)
        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
    else:
        body()
    if failure:
        emit_failure(record, failure[0])
        return 1
    return 0


# ---------------------------------------------------------------------------------------
# Parent
# ---------------------------------------------------------------------------------------

def ensure_peers(args) -> None:
    wanted = []
    if not args.no_problog and not (importlib.util.find_spec("problog") and importlib.util.find_spec("pysdd")):
        wanted += ["problog", "pysdd"]
    if not args.no_aspmc and not (Path(sys.executable).parent / "aspmc").exists():
        wanted += ["aspmc"]
    if wanted:
        print(f"installing {' '.join(wanted)} into {sys.prefix}", file=sys.stderr)
        proc = subprocess.run([sys.executable, "-m", "pip", "install", "-q", *wanted])
        if proc.returncode != 0:
            print(f"pip install {' '.join(wanted)} failed (exit code {proc.returncode})", file=sys.stderr)
        importlib.invalidate_caches()


def run_side(side: str, family: str, n: int, args) -> dict:
    cmd = [sys.executable, str(Path(__file__).resolve()), "worker", "--side", side, "--family", family,
           "--n", str(n), "--vtree", args.vtree, "--rounds", str(args.rounds),
           "--recursion-limit", str(args.recursion_limit), "--stack-mib", str(args.stack_mib),
           "--change-budget-s", str(args.change_budget_s)]
    if args.no_size:
        cmd.append("--no-size")
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=str(REPO / "bench"), start_new_session=True)
    hwm = [0]

    def watch():  # the worker's own peak, also when it is killed
        while proc.poll() is None:
            hwm[0] = max(hwm[0], proc_status(proc.pid).get("VmHWM", 0))
            time.sleep(0.05)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    killed = False
    try:
        out, err = proc.communicate(timeout=args.limit_s)
    except subprocess.TimeoutExpired:
        killed = True
        os.killpg(proc.pid, signal.SIGKILL)  # the worker's own session: aspmc's solvers too
        out, err = proc.communicate()
    watcher.join()
    record = last_record(out, {"family": family, "n": n, "side": side, "status": "started"})
    record["wall_s"] = time.perf_counter() - start
    record["worker_hwm_mib"] = hwm[0] / 1024
    if killed:
        record["failed_after"] = record.get("status")
        record["status"] = "timeout"
        record["error"] = f"wall time over {args.limit_s:g} s (after: {record['failed_after']})"
    elif proc.returncode != 0 and record.get("status") != "failed":
        record["failed_after"] = record.get("status")
        record["status"] = "failed"
        tail = err.strip().splitlines()[-1:] or [f"exit code {proc.returncode}"]
        record["error"] = f"exit code {proc.returncode}: {tail[0][:300]}"
    if record["status"] == "failed" and err.strip():
        record["stderr_tail"] = err.strip()[-800:]
    return record


def compare(prog: fam.Program, row: dict) -> dict:
    """Every target on every side against a reference: the closed form, else ProbLog, else Fenlo."""
    atoms = [a for a, _ in prog.all_targets()]
    closed = dict(prog.closed_forms)
    if not closed and prog.closed_form is not None:
        closed[prog.target] = prog.closed_form
    before = {side: (r or {}).get("values") or {} for side, r in row.items()}
    after = {side: (r or {}).get("values_after") or {} for side, r in row.items()}
    if closed:
        before["closed_form"] = closed
    ref_name = next((s for s in ("closed_form", "problog", "fenlo", "aspmc") if before.get(s)), None)
    out = {"reference": ref_name, "max_rel_diff": {}, "disagreements": []}
    if ref_name is None:
        return out
    for label, table, ref in (("before", before, before[ref_name]),
                              ("after", after, after.get("problog") or after.get("fenlo") or {})):
        for side, values in table.items():
            if side == ref_name and label == "before" or not values or values is ref:
                continue
            worst = 0.0
            for atom in atoms:
                if atom not in ref:
                    continue
                v = values.get(atom)
                d = rel_diff(v, ref[atom]) if v is not None else float("inf")
                worst = max(worst, d)
                if d > REL_TOL and len(out["disagreements"]) < 20:
                    out["disagreements"].append({"when": label, "side": side, "target": atom,
                                                 "value": v, "reference": ref[atom]})
            out["max_rel_diff"][f"{side}@{label}"] = worst
    return out


def fmt(x, spec=".3g") -> str:
    return "–" if x is None else format(x, spec)


def side_cells(r: dict | None, with_change: bool = True) -> list[str]:
    if r is None:
        return ["–"] * (4 if with_change else 2)
    if r.get("status") not in ("ok",):
        note = f"{r.get('status')}: {r.get('error', '')}"[:70].replace("|", "/")
        cells = [note, "", ""] if with_change else [note, ""]
        if with_change:
            cells.append("")
        return cells
    cells = [fmt(r.get("compile_s")), fmt(max(r.get("end_peak_mib") or 0, r.get("peak_mib") or 0), ".0f")]
    if with_change:
        partial = f" ({r['changes']} of {r['changes_planned']})" if r.get("changes_planned") else ""
        cells += [fmt(r.get("size"), ",") if r.get("size") is not None else "–",
                  f"{fmt(r.get('change_median_us'), ',.1f')} / {fmt(r.get('change_max_us'), ',.1f')}{partial}"]
    return cells


def table(family: str, rows: list[dict], args) -> str:
    head = ["n", "sources", "targets", "Fenlo compile s", "Fenlo peak MB", "Fenlo nodes",
            "Fenlo change median / max µs", "ProbLog compile s", "ProbLog peak MB", "SDD size",
            "ProbLog change median / max µs", "ProbLog ÷ Fenlo (median change)", "aspmc run s (= per change)",
            "aspmc peak MB", "max rel diff"]
    lines = [f"### {family} (Fenlo vtree={args.vtree})", "", "| " + " | ".join(head) + " |",
             "|" + "---|" * len(head)]
    for row in rows:
        f, p, a = row.get("fenlo"), row.get("problog"), row.get("aspmc")
        ratio = None
        if f and p and f.get("status") == "ok" and p.get("status") == "ok":
            ratio = p["change_median_us"] / f["change_median_us"]
        diffs = row["compare"]["max_rel_diff"]
        worst = max(diffs.values()) if diffs else None
        cells = [str(row["n"]), str(row["sources"]), str(row["targets"]), *side_cells(f), *side_cells(p),
                 fmt(ratio, ",.0f") + ("x" if ratio is not None else ""), *side_cells(a, with_change=False),
                 fmt(worst, ".1e") + (" **DISAGREE**" if row["compare"]["disagreements"] else "")]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def parent_main(args) -> int:
    sides = ["fenlo"] + ([] if args.no_problog else ["problog"]) + ([] if args.no_aspmc else ["aspmc"])
    ensure_peers(args)
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    out_path = OUT_DIR / f"peers-{stamp}.jsonl"
    print(f"# Fenlo (diagram, vtree={args.vtree}), ProbLog + PySDD (kept evaluator), aspmc (whole runs); "
          f"limit {args.limit_s:g} s per side and configuration; raw records: {out_path.relative_to(REPO)}",
          flush=True)
    disagreements = 0
    tables = []
    with open(out_path, "w") as out:
        out.write(json.dumps({"kind": "run", "argv": sys.argv[1:], "sides": sides, "cpus": os.cpu_count()}) + "\n")
        for family in args.families.split(","):
            stopped: dict[str, str] = {}
            rows = []
            for n in args.sizes:
                if n < fam.MIN_N[family]:
                    continue
                prog = fam.build(family, n)
                row = {"n": n, "sources": len(units(prog)), "targets": len(prog.all_targets())}
                for side in sides:
                    if side in stopped:
                        row[side] = {"status": "skipped", "error": stopped[side]}
                        continue
                    r = run_side(side, family, n, args)
                    row[side] = r
                    if r["status"] != "ok":
                        stopped[side] = f"{r['status']} at n={n}"
                    print(f"  {family:8} n={n:<6} {side:8} {r['status']:9} compile={fmt(r.get('compile_s'))} s "
                          f"change={fmt(r.get('change_median_us'), '.1f')} µs peak={fmt(r.get('peak_mib'), '.1f')} MB"
                          + (f"  [{r.get('error')}]" if r.get("error") else ""), file=sys.stderr, flush=True)
                row["compare"] = compare(prog, {s: row[s] for s in sides})
                for d in row["compare"]["disagreements"]:
                    print(f"  DISAGREE {family} n={n} {d}", file=sys.stderr, flush=True)
                disagreements += bool(row["compare"]["disagreements"])
                rows.append(row)
                for side in sides:
                    out.write(json.dumps(row[side]) + "\n")
                out.write(json.dumps({"kind": "compare", "family": family, "n": n, **row["compare"]}) + "\n")
                out.flush()
            tables.append(table(family, rows, args))
            print("\n" + tables[-1] + "\n", flush=True)
    summary = f"{disagreements} configuration(s) with values disagreeing beyond {REL_TOL:g} relative."
    out_path.with_suffix(".md").write_text("\n\n".join(tables) + "\n\n" + summary + "\n")
    print(summary)
    return 1 if disagreements else 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    if len(sys.argv) > 1 and sys.argv[1] == "worker":
        ap.add_argument("worker")
        ap.add_argument("--side", choices=("fenlo", "problog", "aspmc"), required=True)
        ap.add_argument("--family", choices=tuple(fam.FAMILIES), required=True)
        ap.add_argument("--n", type=int, required=True)
    else:
        ap.add_argument("--families", default=DEFAULT_FAMILIES)
        ap.add_argument("--sizes", type=int, nargs="+", default=[16, 256, 1024, 4096, 16384],
                        help="n values (rooms: sources, two per room; fusion: units)")
        ap.add_argument("--limit-s", type=float, default=120.0, help="wall time per side and configuration")
        ap.add_argument("--no-aspmc", action="store_true")
        ap.add_argument("--no-problog", action="store_true")
    ap.add_argument("--vtree", choices=("default", "balanced", "right-linear", "min-fill"), default="default",
                    help="Fenlo's vtree (default: none given, the compiler chooses)")
    ap.add_argument("--rounds", type=int, default=3, help="changes per changed source")
    ap.add_argument("--recursion-limit", type=int, default=1_000_000, help="ProbLog's Python recursion limit")
    ap.add_argument("--change-budget-s", type=float, default=20.0,
                    help="ProbLog stops changing after this much time (its values after the changes are then not compared)")
    ap.add_argument("--stack-mib", type=int, default=1024, help="ProbLog's thread stack, MiB")
    ap.add_argument("--no-size", action="store_true", help="skip Fenlo's node count (it writes the DOT text)")
    args = ap.parse_args()
    if len(sys.argv) > 1 and sys.argv[1] == "worker":
        return worker_main(args)
    for family in args.families.split(","):
        if family not in fam.FAMILIES:
            ap.error(f"unknown family {family!r}; the families are {', '.join(fam.FAMILIES)}")
    return parent_main(args)


if __name__ == "__main__":
    sys.exit(main())
