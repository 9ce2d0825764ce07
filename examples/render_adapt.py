"""Drawing a compiled model's circuit before and after it adapts to its signals.

The speed reading changes ten times a second while the other signals change every few
seconds. `adapt` moves the leaves of frequent signals towards the roots of the circuit,
so that a change of speed re-evaluates few nodes. The circuit is rendered to SVG with
Graphviz before and after; the values of the targets stay the same.

Usage: render_adapt.py [OUTPUT_DIRECTORY]   (default: the current directory)
"""
import os
import sys
import time

import fenlo

MODEL = """
pedestrian <- source("/camera/pedestrian", Probability).
night <- source("/clock/night", Boolean).
speed <- source("/car/speed", Number).
{dry, wet, icy} <- source("/road/surface", Categorical).

hazard <- P(0.9) if pedestrian and speed > 30.
hazard <- P(0.4) if night and not dry.
slippery if wet.
slippery if icy.
brake if hazard and slippery.
brake <- P(0.7) if hazard and speed > 50.

hazard -> target("/decision/hazard").
brake -> target("/decision/brake").
"""


def main(directory):
    model = fenlo.Fenlo.compile(MODEL)
    circuit = model.get_reactive_circuit()
    pedestrian = model.make_writer("/camera/pedestrian")
    night = model.make_writer("/clock/night")
    speed = model.make_writer("/car/speed")
    surface = model.make_categorical_writer("/road/surface")

    # Twenty simulated seconds: the stamps, not the wall clock, drive the frequency estimates.
    for tick in range(200):
        t = tick / 10
        speed.write([25.0 + 30.0 * (tick % 7) / 6], t)
        if tick % 40 == 0:
            pedestrian.write([0.2 + 0.15 * (tick // 40)], t)
            night.write(tick >= 100, t)
            surface.write([0.6, 0.3, 0.1] if tick < 100 else [0.2, 0.5, 0.3], t)
        # Readers apply only the newest message of a burst: let each round arrive.
        time.sleep(0.002)
    time.sleep(0.05)
    before = circuit.full_update()
    frequencies = dict(zip(model.get_names(), model.get_frequencies()))
    print("change frequencies (per second):")
    for name, frequency in sorted(frequencies.items(), key=lambda item: -item[1]):
        print(f"  {name:>16} {frequency:6.2f}")

    first = os.path.join(directory, "circuit_before.svg")
    circuit.to_svg(first, False)
    circuit.adapt(1.0, 4)
    second = os.path.join(directory, "circuit_after.svg")
    circuit.to_svg(second, False)
    after = circuit.full_update()

    for token in sorted(before):
        print(f"{token}: {before[token][0]:.4f} before, {after[token][0]:.4f} after adapt")
    print(f"wrote {first} and {second}")
    same = all(abs(before[token][0] - after[token][0]) < 1e-9 for token in before)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
