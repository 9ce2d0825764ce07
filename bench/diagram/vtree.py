"""method="diagram" over a right-linear vtree (ordered BDDs) against a balanced one (SDDs).

The "any" family of families.py (n independent sources, `any if s_i.`): compile time,
circuit nodes (from the DOT text, as run.py counts them) and the median time of one source
change (`update_leaf` on the source's two leaves, then `update()`, through Python) for the
first, the middle and the last source, for each vtree, side by side in one process.

    .venv/bin/python bench/diagram/vtree.py                 # n = 1,024 and 16,384
    .venv/bin/python bench/diagram/vtree.py --n 256 --reps 51
"""
from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import fenlo  # noqa: E402

import families as fam  # noqa: E402
from run import dot_counts  # noqa: E402

VTREES = ("right-linear", "balanced")


def measure(n: int, vtree: str, reps: int) -> dict:
    prog = fam.any_family(n)
    text = fam.fenlo_text(prog)
    t0 = time.perf_counter()
    model = fenlo.Fenlo.compile(text, method="diagram", vtree=vtree)
    compile_s = time.perf_counter() - t0
    rc = model.get_reactive_circuit()
    index = {name: i for i, name in enumerate(model.get_names())}
    for s in prog.sources:
        rc.update_leaf(index[s.atom], [s.p], 0.0)
        rc.update_leaf(index["-" + s.atom], [1.0 - s.p], 0.0)
    value = float(rc.full_update()[prog.topic][0])
    out = {"compile_s": compile_s, "nodes": dot_counts(rc)["nodes"], "value": value, "update_us": {}}
    clock = 1.0
    for label, k in (("first", 0), ("middle", n // 2), ("last", n - 1)):
        s = prog.sources[k]
        pos, neg = index[s.atom], index["-" + s.atom]
        times = []
        for rep in range(reps):
            p = s.p if rep % 2 else fam._alt(s.p)
            clock += 0.1
            t0 = time.perf_counter()
            rc.update_leaf(pos, [p], clock)
            rc.update_leaf(neg, [1.0 - p], clock)
            rc.update()
            times.append(time.perf_counter() - t0)
        out["update_us"][label] = statistics.median(times) * 1e6
    model.close()
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, nargs="+", default=[1024, 16384])
    parser.add_argument("--reps", type=int, default=101, help="source changes per measured source (odd)")
    args = parser.parse_args()
    print("| n | vtree | compile s | circuit nodes | update µs: first / middle / last source |")
    print("|---|---|---|---|---|")
    for n in args.n:
        results = {vtree: measure(n, vtree, args.reps) for vtree in VTREES}
        values = {r["value"] for r in results.values()}
        if max(values) - min(values) > 1e-12 * max(values):
            print(f"values differ at n = {n}: {results}", file=sys.stderr)
            return 1
        for vtree, r in results.items():
            u = r["update_us"]
            print(f"| {n:,} | {vtree} | {r['compile_s']:.3f} | {r['nodes']:,} | "
                  f"{u['first']:.1f} / {u['middle']:.1f} / {u['last']:.1f} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
