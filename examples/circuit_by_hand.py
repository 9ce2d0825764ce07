"""A reactive circuit built by hand and kept up to date while signals stream in.

Two targets over four input signals:
    wet_road  = rain + (1 - rain) * sprinkler      (as a sum of products of leaves)
    slippery  = wet_road * cold * (1 - ice) + ice
Each leaf holds a probability; updating one leaf re-evaluates only the nodes that depend
on it, and update() reports just the targets whose value was recomputed.
"""
import math
import time

import fenlo


def main():
    circuit = fenlo.ReactiveCircuit(1, update_threshold=1e-3)
    now = time.time()
    rain = circuit.add_leaf([0.1], now, "rain")
    dry = circuit.add_leaf([0.9], now, "-rain")  # the complement of rain, kept in step below
    sprinkler = circuit.add_leaf([0.3], now, "sprinkler")
    cold = circuit.add_leaf([0.2], now, "cold")
    ice = circuit.add_leaf([0.05], now, "ice")
    no_ice = circuit.add_leaf([0.95], now, "-ice")

    circuit.add_sum_product([[rain], [dry, sprinkler]], "/scene/wet_road")
    # slippery expands wet_road so both targets stay flat sums of products.
    circuit.add_sum_product([[rain, cold, no_ice], [dry, sprinkler, cold, no_ice], [ice]], "/scene/slippery")

    print("initial:", format_values(circuit.full_update()))
    for step in range(12):
        t = now + step + 1
        if step % 3 == 2:
            # Only the temperature moves: wet_road does not depend on it and is not reported.
            p_cold = min(1.0, 0.2 + 0.1 * step)
            circuit.update_leaf(cold, [p_cold], t)
            signal = f"cold={p_cold:.3f}"
        else:
            p_rain = 0.5 + 0.45 * math.sin(step / 2.0)
            circuit.update_leaf(rain, [p_rain], t)
            circuit.update_leaf(dry, [1.0 - p_rain], t)
            signal = f"rain={p_rain:.3f}"
        circuit.update_leaf(sprinkler, [0.3], t)  # the same value again: nothing to re-evaluate
        changed = circuit.update()
        print(f"step {step:2d} {signal}:", format_values(changed) or "(no change)")
    circuit.update_leaf(sprinkler, [0.3], now + 20)
    print("resending an unchanged value:", format_values(circuit.update()) or "(no change)")


def format_values(values):
    return ", ".join(f"{name}={array[0]:.4f}" for name, array in sorted(values.items()))


if __name__ == "__main__":
    main()
