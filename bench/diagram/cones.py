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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rooms", type=int, nargs="*", default=[256, 1024, 4096])
    parser.add_argument("--reps", type=int, default=11)
    args = parser.parse_args()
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
