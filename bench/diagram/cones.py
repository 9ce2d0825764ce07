"""Per-target cones: a building of rooms, each room a target, and one alarm over all of them.

    motion_r <- source("/motion/r", Probability).   door_r <- source("/door/r", Probability).
    occupied_r if motion_r and not door_r.          occupied_r -> target("/room/r").
    alarm if occupied_r.                             alarm -> target("/alarm").

Compiled with method="diagram" over each vtree in LogProb (a source's two leaves sum to one,
so a room's circuit reads only its own sources) and, for contrast, in MaxProduct (every
room's best explanation takes a side of every source). For each: compile time, circuit
nodes, and the median and maximum time of one source change (`update_leaf` on the source's
two leaves, then `update()`, through Python) over 32 random sources, each changed `--reps`
times; the alarm's value is checked against its closed form.

    .venv/bin/python bench/diagram/cones.py                  # 256, 1,024 and 4,096 rooms
                                                             # (MaxProduct up to 256 / 1,024)
    .venv/bin/python bench/diagram/cones.py --rooms 64 --reps 5
    .venv/bin/python bench/diagram/cones.py --problog --rooms 64 256 1024

With --problog, the same buildings in ProbLog with PySDD (installed into the environment
if missing), its evaluator kept: compile time (parse, ground, break cycles, build the SDD of
every query) and the time of one source change (`set_weight`, then `evaluate` of every query,
since any room's or the alarm's value may change) beside Fenlo's LogProb update over the
balanced vtree, which reports the targets that changed.
"""
from __future__ import annotations

import argparse
import math
import random
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import fenlo  # noqa: E402

from run import dot_counts  # noqa: E402


def rooms_text(n: int) -> str:
    lines = []
    for r in range(n):
        lines += [f'motion_{r} <- source("/motion/{r}", Probability).',
                  f'door_{r} <- source("/door/{r}", Probability).',
                  f"occupied_{r} if motion_{r} and not door_{r}.",
                  f'occupied_{r} -> target("/room/{r}").',
                  f"alarm if occupied_{r}."]
    lines.append('alarm -> target("/alarm").')
    return "\n".join(lines) + "\n"


def measure(n: int, vtree: str, semiring: str, reps: int, changes: int) -> dict:
    rng = random.Random(n)
    t0 = time.perf_counter()
    model = fenlo.Fenlo.compile(rooms_text(n), semiring=semiring, method="diagram", vtree=vtree)
    compile_s = time.perf_counter() - t0
    rc = model.get_reactive_circuit()
    index = {name: i for i, name in enumerate(model.get_names())}
    p = {}
    for r in range(n):
        for atom in (f"motion_{r}", f"door_{r}"):
            p[atom] = rng.uniform(0.05, 0.95)
            rc.update_leaf(index[atom], [p[atom]], 0.0)
            rc.update_leaf(index["-" + atom], [1.0 - p[atom]], 0.0)
    values = rc.full_update()
    if semiring == "LogProb":
        none = math.prod(1.0 - p[f"motion_{r}"] * (1.0 - p[f"door_{r}"]) for r in range(n))
        assert math.isclose(float(values["/alarm"][0]), 1.0 - none, rel_tol=1e-9), (values["/alarm"], 1.0 - none)
    atoms = rng.sample(sorted(p), min(32, len(p)))
    times = []
    clock = 1.0
    for atom in atoms[:changes]:
        for rep in range(reps):
            value = rng.uniform(0.05, 0.95)
            clock += 0.1
            t0 = time.perf_counter()
            rc.update_leaf(index[atom], [value], clock)
            rc.update_leaf(index["-" + atom], [1.0 - value], clock)
            rc.update()
            times.append(time.perf_counter() - t0)
    out = {"compile_s": compile_s, "nodes": dot_counts(rc)["nodes"],
           "median_us": statistics.median(times) * 1e6, "max_us": max(times) * 1e6}
    model.close()
    return out


def problog_text(n: int, p: dict[str, float]) -> str:
    lines = []
    for r in range(n):
        lines += [f"{p[f'motion_{r}']!r}::motion_{r}.", f"{p[f'door_{r}']!r}::door_{r}.",
                  f"occupied_{r} :- motion_{r}, \\+door_{r}.", f"alarm :- occupied_{r}.", f"query(occupied_{r})."]
    lines.append("query(alarm).")
    return "\n".join(lines) + "\n"


def measure_problog(n: int, reps: int) -> dict:
    from problog.engine import DefaultEngine
    from problog.formula import LogicDAG, LogicFormula
    from problog.program import PrologString
    from problog.sdd_formula import SDD

    rng = random.Random(n)
    p = {}
    for r in range(n):
        for atom in (f"motion_{r}", f"door_{r}"):
            p[atom] = rng.uniform(0.05, 0.95)
    t0 = time.perf_counter()
    sdd = SDD.create_from(LogicDAG.create_from(LogicFormula.create_from(DefaultEngine().prepare(
        PrologString(problog_text(n, p))))))
    compile_s = time.perf_counter() - t0
    evaluator = sdd.get_evaluator()
    queries = [node for _, node, _ in sdd.labeled()]
    values = {str(name): evaluator.evaluate(node) for name, node, _ in sdd.labeled()}
    none = math.prod(1.0 - p[f"motion_{r}"] * (1.0 - p[f"door_{r}"]) for r in range(n))
    assert math.isclose(float(values["alarm"]), 1.0 - none, rel_tol=1e-9), (values["alarm"], 1.0 - none)
    var_of = {str(node.name): sdd.atom2var[key] for key, node, kind in sdd if kind == "atom"}
    node_of = {str(name): node for name, node, _ in sdd.labeled()}
    atoms = rng.sample(sorted(p), min(32, len(p)))
    semiring = evaluator.semiring
    times, cone_times = [], []
    for atom in atoms:
        # Every query, as a consumer that does not know which targets a source reaches; then
        # only the two that it does reach (its room and the alarm), as one that does.
        room = node_of["occupied_" + atom.split("_")[1]]
        for reached, out in ((queries, times), ([room, node_of["alarm"]], cone_times)):
            for _ in range(reps):
                value = rng.uniform(0.05, 0.95)
                t0 = time.perf_counter()
                evaluator.set_weight(var_of[atom], semiring.pos_value(value), semiring.neg_value(value))
                for node in reached:
                    evaluator.evaluate(node)
                out.append(time.perf_counter() - t0)
    return {"compile_s": compile_s, "median_us": statistics.median(times) * 1e6, "max_us": max(times) * 1e6,
            "cone_median_us": statistics.median(cone_times) * 1e6}


def compare_with_problog(rooms: list[int], reps: int) -> None:
    import importlib.util
    import subprocess
    if not (importlib.util.find_spec("problog") and importlib.util.find_spec("pysdd")):
        subprocess.run([sys.executable, "-m", "pip", "install", "problog", "pysdd"], check=True)
    print("| rooms | Fenlo compile s | ProbLog compile s | Fenlo per change median / max µs | "
          "ProbLog kept evaluator per change median / max µs | ProbLog ÷ Fenlo (median) | "
          "ProbLog, the room and the alarm only: median µs |")
    print("|---|---|---|---|---|---|---|")
    for n in rooms:
        f = measure(n, "balanced", "LogProb", reps, 32)
        q = measure_problog(n, max(1, reps // 4))
        print(f"| {n:,} | {f['compile_s']:.3f} | {q['compile_s']:.3f} | {f['median_us']:,.1f} / {f['max_us']:,.1f} | "
              f"{q['median_us']:,.0f} / {q['max_us']:,.0f} | {q['median_us'] / f['median_us']:,.0f}x | "
              f"{q['cone_median_us']:,.0f} |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rooms", type=int, nargs="*", default=[256, 1024, 4096])
    parser.add_argument("--reps", type=int, default=11)
    parser.add_argument("--problog", action="store_true", help="Fenlo against ProbLog with PySDD")
    args = parser.parse_args()
    if args.problog:
        compare_with_problog(args.rooms, args.reps)
        return
    print("| rooms | semiring | vtree | compile s | circuit nodes | per change median / max µs |")
    print("|---|---|---|---|---|---|")
    for n in args.rooms:
        # MaxProduct re-evaluates every room on every change, and its ordered BDDs smooth every
        # room over every source (quadratic size): the chains up to 256 rooms, the balanced
        # shape up to 1,024.
        for semiring in ("LogProb", "MaxProduct"):
            for vtree in ("right-linear", "balanced"):
                if semiring == "MaxProduct" and n > (256 if vtree == "right-linear" else 1024):
                    continue
                r = measure(n, vtree, semiring, args.reps, 32)
                print(f"| {n:,} | {semiring} | {vtree} | {r['compile_s']:.3f} | {r['nodes']:,} | "
                      f"{r['median_us']:,.1f} / {r['max_us']:,.1f} |", flush=True)


if __name__ == "__main__":
    main()
