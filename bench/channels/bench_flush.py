"""flush() and write -> flush -> update against the number of channels of a model.

The model has n Probability sources, each on its own channel, and one target that holds
when any of them does (method="diagram", the default vtree). Per round one source,
picked at random, gets a new value; measured, each over --reps rounds (median and 90th
percentile):

- flush: `model.flush()` right after one `write` (the write itself untimed);
- update: `circuit.update()` after a write that was flushed (untimed): the update alone;
- write + flush + update: the three calls of a user who wants the target current.

Each n is measured --runs times in a row in fresh models; every run's figures are printed,
so the spread between runs shows what the shared machine adds.

Run: .venv/bin/python bench/channels/bench_flush.py [--n 1024 16384] [--reps 2000] [--runs 3]
"""
from __future__ import annotations

import argparse
import random
import statistics
import time

import fenlo


def model_text(n: int) -> str:
    sources = "".join(f's{i} <- source("/s/{i}", Probability).\n' for i in range(n))
    rules = "".join(f"alarm if s{i}.\n" for i in range(n))
    return sources + rules + 'alarm -> target("/alarm").\n'


def quantiles_us(samples: list[float]) -> tuple[float, float]:
    ordered = sorted(samples)
    return statistics.median(ordered) * 1e6, ordered[int(0.9 * (len(ordered) - 1))] * 1e6


def run(n: int, reps: int, seed: int) -> dict[str, tuple[float, float]]:
    model = fenlo.Fenlo.compile(model_text(n), method="diagram")
    circuit = model.get_reactive_circuit()
    writers = [model.make_writer(f"/s/{i}") for i in range(n)]
    rng = random.Random(seed)
    value = 0.2
    model.flush()
    circuit.update()
    clock = time.perf_counter
    flush, update, chain = [], [], []
    for _ in range(reps):
        value = 0.8 if value == 0.2 else 0.2
        writers[rng.randrange(n)].write([value], None)
        t0 = clock()
        model.flush()
        flush.append(clock() - t0)
        t0 = clock()
        circuit.update()
        update.append(clock() - t0)
        value = 0.8 if value == 0.2 else 0.2
        writer = writers[rng.randrange(n)]
        t0 = clock()
        writer.write([value], None)
        model.flush()
        circuit.update()
        chain.append(clock() - t0)
    model.close()
    return {"flush": quantiles_us(flush), "update": quantiles_us(update), "write + flush + update": quantiles_us(chain)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, nargs="+", default=[1024, 16384])
    parser.add_argument("--reps", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    print("| channels | run | flush after one write, median / p90 µs | update alone | write + flush + update |")
    print("|---|---|---|---|---|")
    for n in args.n:
        for r in range(args.runs):
            res = run(n, args.reps, seed=r)
            cells = " | ".join(f"{m:,.1f} / {p:,.1f}" for m, p in res.values())
            print(f"| {n:,} | {r + 1} | {cells} |", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
