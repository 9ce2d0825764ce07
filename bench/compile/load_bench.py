"""Loading a saved program against compiling its model text.

For each family and size of bench/diagram/families.py: compiles the text with
method="diagram" (the method these sizes need), saves the program (the first save compiles
the plan of the other flavour too), loads it in LogProb and in MaxProduct, and checks that
every target of the loaded model reads what the compiled one reads. Prints one markdown row
per configuration: compile, save and load seconds (wall), the file's size and the speed-up
of loading over compiling.

    .venv/bin/python bench/compile/load_bench.py                       # the sizes of RESULTS.md
    .venv/bin/python bench/compile/load_bench.py --only zones:1024     # one configuration
"""
from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "diagram"))

import families as fam  # noqa: E402

import fenlo  # noqa: E402

CONFIGURATIONS = [("zones", 8192), ("zones", 16384), ("smokers", 32), ("layered", 256)]


def timed(f):
    start = time.perf_counter()
    result = f()
    return result, time.perf_counter() - start


def targets(model):
    return {channel: value.tolist() for channel, value in model.get_reactive_circuit().full_update().items()}


def run(family: str, n: int, directory: str) -> str:
    text = fam.fenlo_text(fam.build(family, n))
    path = os.path.join(directory, f"{family}-{n}.program")
    compiled, compile_s = timed(lambda: fenlo.Fenlo.compile(text, method="diagram"))
    _, save_s = timed(lambda: compiled.save(path))
    loaded, load_s = timed(lambda: fenlo.Fenlo.load(path))
    assert targets(loaded) == targets(compiled), (family, n)
    loaded.close()
    compiled.close()
    fresh_max, compile_max_s = timed(lambda: fenlo.Fenlo.compile(text, method="diagram", semiring="MaxProduct"))
    loaded_max, load_max_s = timed(lambda: fenlo.Fenlo.load(path, semiring="MaxProduct"))
    assert targets(loaded_max) == targets(fresh_max), (family, n)
    loaded_max.close()
    fresh_max.close()
    size = os.path.getsize(path)
    return (f"| {family} | {n} | {compile_s:.2f} | {save_s:.2f} | {load_s:.3f} | {compile_s / load_s:.0f}x "
            f"| {compile_max_s:.2f} | {load_max_s:.3f} | {compile_max_s / load_max_s:.0f}x | {size / 1e6:.1f} MB |")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--only", action="append", default=[], metavar="FAMILY:N")
    args = ap.parse_args()
    configurations = [(f, int(n)) for f, n in (o.split(":") for o in args.only)] or CONFIGURATIONS
    print("| family | n | compile LogProb (s) | save (s) | load LogProb (s) | speed-up "
          "| compile MaxProduct (s) | load MaxProduct (s) | speed-up | file |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as directory:
        for family, n in configurations:
            print(run(family, n, directory), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
