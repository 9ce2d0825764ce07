"""Full evaluation of the synthetic circuit through the Python API, against NumPy.

1,000 targets x 100 products x 8 distinct leaves over 2,000 leaves, value_size 1 and 64.
Fenlo: ReactiveCircuit.full_update() from Python (values back as NumPy arrays). NumPy: the
same sums of products as a user would write them without Fenlo, in log space with
log-sum-exp (same numerics) and, for reference, directly in probability space.

Run: .venv/bin/python bench/circuit/bench_numpy.py
"""
import statistics
import time

import numpy as np

import fenlo

N_LEAVES, N_TARGETS, N_PRODUCTS, N_FACTORS = 2000, 1000, 100, 8


def median_seconds_side_by_side(fns, repeats):
    """Median time of each function, run in turn so that all see the same machine load."""
    times = [[] for _ in fns]
    for _ in range(repeats):
        for fn, spent in zip(fns, times):
            start = time.perf_counter()
            fn()
            spent.append(time.perf_counter() - start)
    return [statistics.median(spent) for spent in times]


def make_table(rng):
    table = np.empty((N_TARGETS, N_PRODUCTS, N_FACTORS), dtype=np.int64)
    for t in range(N_TARGETS):
        for p in range(N_PRODUCTS):
            table[t, p] = rng.choice(N_LEAVES, size=N_FACTORS, replace=False)
    return table


def run(value_size, table, rng):
    raw = rng.uniform(0.05, 0.95, size=(N_LEAVES, value_size))
    circuit = fenlo.ReactiveCircuit(value_size)
    for leaf in range(N_LEAVES):
        circuit.add_leaf(raw[leaf], 0.0, f"l{leaf}")
    for t in range(N_TARGETS):
        circuit.add_sum_product(table[t].tolist(), f"t{t}")
    circuit.full_update()

    logs = np.log(raw)

    def numpy_log_space():
        terms = logs[table].sum(axis=2)  # (targets, products, value_size)
        peak = terms.max(axis=1)
        return np.exp(peak) * np.exp(terms - peak[:, None, :]).sum(axis=1)

    def numpy_probability_space():
        return raw[table].prod(axis=2).sum(axis=1)

    repeats = 41 if value_size == 1 else 5
    t_fenlo, t_log, t_prob = median_seconds_side_by_side(
        [circuit.full_update, numpy_log_space, numpy_probability_space], repeats
    )

    got = circuit.full_update()
    expected = numpy_log_space()
    worst = max(float(np.max(np.abs(got[f"t{t}"] - expected[t]))) for t in range(N_TARGETS))
    print(
        f"value_size {value_size}: Fenlo full_update {t_fenlo * 1e3:.2f} ms; "
        f"NumPy log-space {t_log * 1e3:.2f} ms (Fenlo {t_log / t_fenlo:.1f}x faster); "
        f"NumPy probability-space {t_prob * 1e3:.2f} ms (Fenlo {t_prob / t_fenlo:.1f}x faster); "
        f"max abs diff {worst:.1e}"
    )


def main():
    rng = np.random.default_rng(42)
    table = make_table(rng)
    for value_size in (1, 64):
        run(value_size, table, rng)


if __name__ == "__main__":
    main()
