"""Learning the probabilities of weighted rules from observations.

A lawn gets wet from rain or from the sprinkler, each with an unknown probability. We
observe, many times over, how likely rain was, whether the sprinkler ran and whether the
lawn ended up wet (drawn from the true probabilities below). Starting from poor guesses,
P(0.2) and P(0.9), the model is fed each observation through its writers and evaluated
with gradients; after every batch the rules' probabilities move one step down the mean
gradient of the log-loss with `fit_parameters`. Exits with status 1 if a learnt
probability ends more than 0.05 away from the true one.
"""
import math
import random
import sys
import time

import fenlo

MODEL = """
rain <- source("/weather/rain", Probability).
sprinkler <- source("/garden/sprinkler", Boolean).
wet <- P(0.2) if rain.
wet <- P(0.9) if sprinkler.
wet -> target("/lawn/wet").
"""

TRUE_PROBABILITIES = {"wet#0": 0.8, "wet#1": 0.3}  # rain, sprinkler
SAMPLES = 4000
EPOCHS = 10
BATCH = 100


def make_data(rng):
    data = []
    for _ in range(SAMPLES):
        rain = rng.random()
        sprinkler = rng.random() < 0.5
        p_wet = 1 - (1 - TRUE_PROBABILITIES["wet#0"] * rain) * (1 - TRUE_PROBABILITIES["wet#1"] * sprinkler)
        data.append((rain, sprinkler, rng.random() < p_wet))
    return data


def main():
    rng = random.Random(7)
    data = make_data(rng)
    model = fenlo.Fenlo.compile(MODEL, semiring="ProbGradient")
    circuit = model.get_reactive_circuit()
    rain_writer = model.make_writer("/weather/rain")
    sprinkler_writer = model.make_writer("/garden/sprinkler")
    names = model.get_names()
    watched = [names.index("rain"), names.index("sprinkler")]
    groups = model.get_parameter_groups()

    print(f"learning from {SAMPLES} observations; true: {describe(TRUE_PROBABILITIES)}")
    for epoch in range(EPOCHS):
        lr = 0.1 / (1 + epoch)
        rng.shuffle(data)
        total_loss = 0.0
        for start in range(0, SAMPLES, BATCH):
            batch = data[start : start + BATCH]
            summed = {}  # Σ d(log-loss)/dP · dP/dleaf over the batch
            for rain, sprinkler, wet in batch:
                t = time.time()
                rain_writer.write([rain], t)
                sprinkler_writer.write(sprinkler, t)
                wait_for(model, watched, [rain, float(sprinkler)])
                result = circuit.full_gradient_update()["/lawn/wet"]
                p = min(max(result["probability"], 1e-9), 1 - 1e-9)
                total_loss += -math.log(p if wet else 1 - p)
                dloss = (p - wet) / (p * (1 - p))
                for name, gradient in result["gradients"].items():
                    summed[name] = summed.get(name, 0.0) + dloss * gradient
            # One step p <- p - lr * loss * g for every rule, with the batch mean as loss.
            model.fit_parameters(summed, lr, 1.0 / len(batch), None, time.time())
        print(f"epoch {epoch}: mean log-loss {total_loss / SAMPLES:.4f}, learnt {describe(learnt(model, groups))}")

    final = learnt(model, groups)
    worst = max(abs(final[key] - TRUE_PROBABILITIES[key]) for key in TRUE_PROBABILITIES)
    print(f"largest error {worst:.3f}")
    return 0 if worst <= 0.05 else 1


def wait_for(model, indices, expected, threshold=1e-3):
    """Writes reach the leaves on reader threads; wait until both have arrived."""
    while True:
        values = model.get_values()
        if all(abs(values[i][0] - v) <= threshold for i, v in zip(indices, expected)):
            return


def learnt(model, groups):
    values = dict(zip(model.get_names(), model.get_values()))
    return {key: float(values[names[0]][0]) for key, names in groups.items()}


def describe(probabilities):
    return ", ".join(f"{key}={value:.3f}" for key, value in sorted(probabilities.items()))


if __name__ == "__main__":
    sys.exit(main())
