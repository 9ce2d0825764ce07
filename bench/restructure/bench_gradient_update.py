"""Python-level cost of `gradient_update` against `update` on one ProbGradient circuit.

The model is the one of adapt_bench (two frequent sources, eight rare ones, two targets).
Each round changes one source pair through `update_leaf`, then evaluates with one method;
the two methods alternate so that both see the same kind of change.
Usage: bench_gradient_update.py [rounds]   (default: 2000)
"""
import random
import sys
import time

import fenlo


def model_text():
    lines = [f'f{i} <- source("/fast/{i}", Probability).' for i in range(2)]
    lines += [f's{i} <- source("/slow/{i}", Probability).' for i in range(8)]
    lines += [f"h <- P(0.{3 + i}) if s{i} and s{i + 1}." for i in range(0, 8, 2)]
    lines += ["alarm if h and f0.", "alarm if s0 and f1.", "alarm if s3 and not f0."]
    lines += ['alarm -> target("/alarm").', 'h -> target("/h").']
    return "\n".join(lines) + "\n"


def main(rounds):
    rng = random.Random(3)
    for semiring in ("ProbGradient", "LogProb"):
        model = fenlo.Fenlo.compile(model_text(), semiring=semiring)
        circuit = model.get_reactive_circuit()
        names = model.get_names()
        circuit.full_update()
        methods = [circuit.update] + ([circuit.gradient_update] if semiring == "ProbGradient" else [])
        spent = {method.__name__: 0.0 for method in methods}
        for k in range(rounds):
            source = f"f{rng.randrange(2)}" if rng.random() < 0.9 else f"s{rng.randrange(8)}"
            p = rng.uniform(0.05, 0.95)
            circuit.update_leaf(names.index(source), [p], float(k))
            circuit.update_leaf(names.index("-" + source), [1 - p], float(k))
            method = methods[k % len(methods)]
            start = time.perf_counter()
            method()
            spent[method.__name__] += time.perf_counter() - start
        per_call = {name: total / (rounds / len(methods)) * 1e6 for name, total in spent.items()}
        shown = ", ".join(f"{name} {micros:.1f} us" for name, micros in per_call.items())
        print(f"{semiring}: {shown}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000)
