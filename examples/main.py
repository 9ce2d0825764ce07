"""A traffic-scene model compiled and kept up to date while signals stream in.

Sources of every kind feed the model through writers; two targets are re-evaluated
incrementally after each round of writes, and only the targets whose value changed are
printed; at the end, every target's current value.
"""
import math
import time

import fenlo

MODEL = """
# Inputs: a detector's confidence, a switch, two measurements and the road surface.
pedestrian <- source("/camera/pedestrian", Probability).
night <- source("/clock/night", Boolean).
speed <- source("/car/speed", Number).
gap <- source("/radar/gap", Density).
{dry, wet, icy} <- source("/road/surface", Categorical).

# Weighted rules: each holds with its probability when its body holds.
hazard <- P(0.9) if pedestrian and speed > 30.
hazard <- P(0.6) if gap < 10.
hazard <- P(0.4) if night and not dry.
slippery if wet.
slippery if icy.
brake if hazard and slippery.
brake <- P(0.7) if hazard and speed > 50.

hazard -> target("/decision/hazard").
brake -> target("/decision/brake").
"""


def main():
    model = fenlo.Fenlo.compile(MODEL)
    circuit = model.get_reactive_circuit()
    pedestrian = model.make_writer("/camera/pedestrian")
    night = model.make_writer("/clock/night")
    speed = model.make_writer("/car/speed")
    gap = model.make_writer("/radar/gap")
    surface = model.make_categorical_writer("/road/surface")
    print("leaves:", ", ".join(model.get_names()))

    for step in range(10):
        t = time.time()
        pedestrian.write([0.5 + 0.45 * math.sin(step)], t)
        night.write(step >= 6, t)
        speed.write([20.0 + 8.0 * step], t)  # one reading per slot, against every threshold
        gap.write("normal", [[30.0 - 3.0 * step], [4.0]], t)  # mean and spread of the gap, in metres
        surface.write([0.7, 0.2, 0.1] if step < 5 else [0.1, 0.6, 0.3], t)
        model.flush()  # readers apply writes on their own threads: wait until they have
        changed = circuit.update()
        shown = ", ".join(f"{name}={values[0]:.4f}" for name, values in sorted(changed.items()))
        print(f"step {step}: {shown or '(no change)'}")
    print("final:", ", ".join(f"{name}={values[0]:.4f}" for name, values in sorted(circuit.values().items())))


if __name__ == "__main__":
    main()
