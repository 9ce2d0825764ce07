"""Learning with the ProbGradient semiring: gradient updates and leaf fitting of circuits,
clause-parameter steps and per-source gradients of compiled models, gradients checked against
finite differences, and restructuring that keeps every value.
"""

import os
import random
import re
import tempfile

import pytest

import fenlo
from conftest import close, leaf_values

Fenlo = fenlo.Fenlo
RC = fenlo.ReactiveCircuit

DRY = """
rain <- source("/rain", Probability).
wet <- P(0.4) if rain.
dry if not wet.
dry -> target("/dry").
"""

# Two groundings of wet share the parameter wet#0 but start at different values.
GROUNDED = """
rain <- source("/rain", Probability).
cold <- source("/cold", Probability).
wet(a) <- P(0.3) if rain.
wet(b) <- P(0.6) if rain and not cold.
wet(a) <- P(0.2).
both if wet(a) and wet(b).
either if wet(a).
either if wet(b).
both -> target("/both").
either -> target("/either").
"""

SIGNALS = """
rain <- source("/weather/rain", Probability).
temp <- source("/weather/temp", Number).
{sunny, cloudy} <- source("/weather/sky", Categorical).
wet <- P(0.9) if rain.
wet <- P(0.3) if cloudy and temp < 10.
warm if temp > 20.
umbrella if wet and not warm.
umbrella -> target("/umbrella").
"""


def compile_gradient(text):
    # Threshold 0 so that small steps of finite differences are not taken for noise.
    return Fenlo.compile(text, semiring="ProbGradient", update_threshold=0.0)


def probabilities(model):
    """{leaf name: probability} of a ProbGradient model."""
    return {name: value[0] for name, value in leaf_values(model).items()}


def write_source(model, channel, atom, value, eventually):
    """Writes through the source's writer and waits until the reader has stored the value."""
    model.make_writer(channel).write([value], None)
    assert eventually(lambda: close([probabilities(model)[atom]], [value], 1e-12)), (atom, value)


def group_derivative(gradients, names):
    return sum(gradients.get(n, 0.0) - gradients.get("-" + n, 0.0) for n in names)


# --- circuit methods ----------------------------------------------------------------------


def hand_built():
    circuit = RC(1)
    circuit.add_leaf([0.5], 0.0, "a")
    circuit.add_sum_product([[0]], "t")
    return circuit


def compiled_circuit(semiring):
    return Fenlo.compile(DRY, semiring=semiring).get_reactive_circuit()


@pytest.mark.parametrize(
    "make",
    [hand_built, lambda: compiled_circuit(None), lambda: compiled_circuit("Fuzzy")],
    ids=["hand-built", "compiled LogProb", "compiled Fuzzy"],
)
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.gradient_update(), "gradient_update requires the ProbGradient semiring"),
        (lambda c: c.full_gradient_update(), "full_gradient_update requires the ProbGradient semiring"),
        (lambda c: c.fit({"a": 1.0}, 0.1, 1.0, None, 0.0), "fit requires the ProbGradient semiring"),
        (lambda c: c.fit({}, 0.0, 0.0, [], 0.0), "fit requires the ProbGradient semiring"),
    ],
    ids=["gradient_update", "full_gradient_update", "fit", "fit of nothing"],
)
def test_gradient_methods_need_the_gradient_semiring(make, call, message):
    circuit = make()
    with pytest.raises(RuntimeError) as error:
        call(circuit)
    assert str(error.value) == message
    assert circuit.full_update()  # the circuit is intact


AB = """
a <- source("/a", Probability).
b <- source("/b", Probability).
t if a and b.
t -> target("/t").
"""


@pytest.fixture
def ab():
    """t = a·b in ProbGradient with a = 0.5 and b = 0.4 (their negations at 0.5 and 0.6)."""
    model = Fenlo.compile(AB, semiring="ProbGradient")
    view = model.get_reactive_circuit()
    for index, p in enumerate([0.5, 0.5, 0.4, 0.6]):
        view.update_leaf(index, [p], 0.0)
    return model, view


def test_gradient_update_result(ab):
    model, view = ab
    result = view.full_gradient_update()
    assert list(result) == ["/t"]
    inner = result["/t"]
    assert list(inner) == ["probability", "gradients"]
    assert type(inner["probability"]) is float and inner["probability"] == pytest.approx(0.2)
    assert inner["gradients"] == pytest.approx({"a": 0.4, "b": 0.5, "-a": 0.0, "-b": 0.0})
    assert all(type(g) is float for g in inner["gradients"].values())
    assert view.gradient_update() == {}
    view.update_leaf(2, [0.8], 1.0)
    assert view.gradient_update()["/t"]["probability"] == pytest.approx(0.4)


@pytest.mark.parametrize(
    "gradients, lr, loss, atoms, expected",
    [
        ({"a": 1.0, "b": -1.0, "-a": 2.0}, 0.1, 1.0, None, {"a": 0.4, "-a": 0.3, "b": 0.5, "-b": 0.6}),
        ({"a": 1.0, "b": -1.0, "-a": 2.0}, 0.1, 1.0, [], {"a": 0.5, "-a": 0.5, "b": 0.4, "-b": 0.6}),
        ({"a": 1.0, "b": -1.0, "-a": 2.0}, 0.1, 1.0, ["a", "x"], {"a": 0.4, "-a": 0.5, "b": 0.4, "-b": 0.6}),
        ({"a": 20.0, "b": -7.0}, 0.1, 1.0, None, {"a": 0.0, "-a": 0.5, "b": 1.0, "-b": 0.6}),  # clamped
        ({"a": 1.0, "b": -1.0}, 0.1, 0.0, None, {"a": 0.5, "-a": 0.5, "b": 0.4, "-b": 0.6}),
        ({"a": 0.001}, 0.1, 1.0, None, {"a": 0.5, "-a": 0.5, "b": 0.4, "-b": 0.6}),  # below the threshold
    ],
    ids=["all", "no atoms", "listed atoms", "clamped", "no loss", "tiny step"],
)
def test_fit_steps_leaf_probabilities(ab, gradients, lr, loss, atoms, expected):
    model, view = ab
    view.full_gradient_update()
    assert view.fit(gradients, lr, loss, atoms, 2.0) is None
    assert probabilities(model) == pytest.approx(expected)
    changed = view.gradient_update()
    if expected["a"] == 0.5 and expected["b"] == 0.4:
        assert changed == {}
    else:
        assert changed["/t"]["probability"] == pytest.approx(expected["a"] * expected["b"])


def test_fit_arguments(ab):
    model, view = ab
    with pytest.raises(TypeError, match="atoms"):
        view.fit({"a": 1.0}, 0.1, 1.0, timestamp=0.0)
    with pytest.raises(TypeError):
        view.fit({"a": "x"}, 0.1, 1.0, None, 0.0)
    view.fit(gradients={"a": 1.0}, lr=0.1, loss=1.0, atoms=None, timestamp=0.0)
    assert probabilities(model)["a"] == pytest.approx(0.4)


# --- model methods ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.source_gradients({"rain": 1.0}, "/rain"), "source_gradients requires the ProbGradient semiring"),
        (lambda m: m.source_gradients_for({"rain": 1.0}, "rain"), "source_gradients requires the ProbGradient semiring"),
        (lambda m: m.fit_parameters({}, 0.1, 1.0, None, 0.0), "fit_parameters requires the ProbGradient semiring"),
    ],
)
def test_model_methods_need_the_gradient_semiring(call, message):
    model = Fenlo.compile(DRY)
    before = leaf_values(model)
    with pytest.raises(RuntimeError) as error:
        call(model)
    assert str(error.value) == message
    assert leaf_values(model) == before


def test_fit_parameters_arguments():
    model = compile_gradient(DRY)
    with pytest.raises(TypeError, match="parameters"):
        model.fit_parameters({"wet_cause_0": 1.0}, 0.1, 1.0, timestamp=0.0)
    assert probabilities(model)["wet_cause_0"] == pytest.approx(0.4)
    assert model.fit_parameters({"wet_cause_0": 1.0}, 0.1, 1.0, None, 0.0) is None
    assert probabilities(model)["wet_cause_0"] == pytest.approx(0.3)


def test_parameter_groups():
    groups = compile_gradient(GROUNDED).get_parameter_groups()
    assert groups == {"wet#0": ["wet_a_cause_0", "wet_b_cause_0"], "wet#1": ["wet_a_cause_1"]}
    assert all(re.fullmatch(r"\w+#\d+", key) for key in groups)
    assert compile_gradient(SIGNALS).get_parameter_groups() == {"wet#0": ["wet_cause_0"], "wet#1": ["wet_cause_1"]}


@pytest.mark.parametrize(
    "text, groups",
    [
        ('y <- P(0.2).\ny(a) <- P(0.7).\ny -> target("/y").\ny(a) -> target("/ya").\n',
         {"y/0#0": ["y_cause_0"], "y/1#0": ["y_a_cause_0"]}),
        ('dom(k).\ny(a) <- P(0.2).\ny(X, X) <- P(0.7) if dom(X).\ny(a) -> target("/ya").\ny(k, k) -> target("/yk").\n',
         {"y/1#0": ["y_a_cause_0"], "y/2#0": ["y_cause_0(k,k)"]}),
        # One arity: the keys stay "<predicate>#<k>".
        ('y(a) <- P(0.2).\ny(b) <- P(0.7).\ny(a) <- P(0.1).\ny(a) -> target("/ya").\n',
         {"y#0": ["y_a_cause_0", "y_b_cause_0"], "y#1": ["y_a_cause_1"]}),
    ],
)  # fmt: skip
def test_clauses_of_different_predicates_are_different_groups(text, groups):
    # y and y(a) shared the group y#0: a step on one moved the other too.
    model = compile_gradient(text)
    assert model.get_parameter_groups() == groups
    for key, members in groups.items():
        start = probabilities(model)
        model.fit_parameters({members[0]: 1.0}, 0.05, 1.0, [key], 1.0)
        moved = {name: start[name] - (0.05 if name in members else 0.0) for names in groups.values() for name in names}
        assert {name: probabilities(model)[name] for name in moved} == pytest.approx(moved, abs=1e-12), key


def test_a_parameter_step_moves_a_cause_and_its_negation_together():
    # A step just below the default threshold of 0.001: the cause moves from 0.3 to
    # 0.29900000000000004, within the threshold, while 1 - p, rounded differently, moves by
    # more. Judged alone only the negation was stored, and the pair summed to 1.001.
    model = Fenlo.compile('k <- P(0.3).\nk -> target("/k").\n', semiring="ProbGradient")
    model.fit_parameters({"k_cause_0": 0.0009999999999999176}, 1.0, 1.0, None, 1.0)
    p = probabilities(model)
    assert p["k_cause_0"] == 0.29900000000000004
    assert p["k_cause_0"] + p["-k_cause_0"] == pytest.approx(1.0, abs=1e-15)


@pytest.mark.parametrize(
    "channel, atom, names",
    [
        ("/weather/rain", "rain", {"rain"}),
        ("/weather/temp", "temp", {"u_temp_0", "u_temp_1", "u_temp_2"}),
        ("/weather/sky", None, {"sunny", "cloudy"}),
        ("/nowhere", "nothing", set()),
    ],
)
def test_source_gradients(channel, atom, names):
    model = compile_gradient(SIGNALS)
    gradients = model.get_reactive_circuit().full_gradient_update()["/umbrella"]["gradients"]
    expected = {name: gradients[name] for name in names}
    assert model.source_gradients(gradients, channel) == expected
    if atom is not None:
        assert model.source_gradients_for(gradients, atom) == expected
    else:  # categories are found by their channel only
        assert model.source_gradients_for(gradients, "sunny") == {}
    # Names without a gradient are left out, and so are negated leaves.
    partial = {"-rain": 1.0, "-sunny": 1.0, "u_temp_1": 2.0, "cloudy": 3.0}
    assert model.source_gradients(partial, channel) == {n: g for n, g in partial.items() if n in names}


def test_clause_parameter_gradient_moves_the_parameter(eventually):
    """dry = not wet, wet = p·rain: with rain certain, d dry / d p = -1."""
    model = compile_gradient(DRY)
    write_source(model, "/rain", "rain", 1.0, eventually)
    view = model.get_reactive_circuit()
    result = view.full_gradient_update()["/dry"]
    assert result["probability"] == pytest.approx(0.6)
    gradients = result["gradients"]
    assert group_derivative(gradients, model.get_parameter_groups()["wet#0"]) == pytest.approx(-1.0)
    model.fit_parameters(gradients, 0.1, 1.0, None, 1.0)
    assert probabilities(model) == pytest.approx({"rain": 1.0, "-rain": 0.0, "wet_cause_0": 0.5, "-wet_cause_0": 0.5})
    assert view.gradient_update()["/dry"]["probability"] == pytest.approx(0.5)


GROUNDED_START = {"wet_a_cause_0": 0.3, "wet_b_cause_0": 0.6, "wet_a_cause_1": 0.2}


@pytest.mark.parametrize(
    "gradients, lr, loss, parameters, moved",
    [
        # g sums over the members' names and subtracts their negations: 0.2 - (-0.1) = 0.3.
        ({"wet_a_cause_0": 0.2, "-wet_b_cause_0": -0.1}, 0.5, 1.0, None, {"wet_a_cause_0": 0.15, "wet_b_cause_0": 0.45}),
        ({"wet_a_cause_0": 0.2, "wet_a_cause_1": -1.0}, 0.5, 1.0, None,
         {"wet_a_cause_0": 0.2, "wet_b_cause_0": 0.5, "wet_a_cause_1": 0.7}),
        ({"wet_a_cause_0": 0.2, "wet_a_cause_1": -1.0}, 0.5, 1.0, ["wet#1"], {"wet_a_cause_1": 0.7}),
        ({"wet_a_cause_0": 0.2, "wet_a_cause_1": -1.0}, 0.5, 1.0, [], {}),
        ({"wet_a_cause_0": 0.2, "wet_a_cause_1": -1.0}, 0.5, 1.0, ["wet"], {}),
        ({"wet_a_cause_0": 5.0, "-wet_a_cause_1": 3.0}, 0.5, 0.0, None, {}),
        ({"wet_b_cause_0": 1.0, "rain": 1.0, "-cold": 1.0}, 0.4, 1.0, None, {"wet_a_cause_0": 0.0, "wet_b_cause_0": 0.2}),
        ({"-wet_a_cause_1": 9.0}, 1.0, 1.0, None, {"wet_a_cause_1": 1.0}),
    ],
    ids=["one group", "both groups", "listed group", "no groups", "unknown key", "no loss", "clamped low", "clamped high"],
)  # fmt: skip
def test_fit_parameters_steps_whole_groups(gradients, lr, loss, parameters, moved):
    model = compile_gradient(GROUNDED)
    before = probabilities(model)
    model.fit_parameters(gradients, lr, loss, parameters, 1.0)
    expected = dict(before)
    for name, p in {**GROUNDED_START, **moved}.items():
        expected[name], expected["-" + name] = p, 1.0 - p
    assert probabilities(model) == pytest.approx(expected, abs=1e-12)


# --- gradients against finite differences -------------------------------------------------

H = 1e-3


def random_model(seed):
    """A few Probability sources and layered rules, weighted or not, with negation; two targets."""
    rng = random.Random(seed)
    sources = [f"s{i}" for i in range(rng.randint(2, 3))]
    lines = [f's{i} <- source("/s{i}", Probability).' for i in range(len(sources))]
    heads = []
    for j in range(rng.randint(2, 4)):
        for _ in range(rng.randint(1, 2)):
            pool = sources + heads
            body = rng.sample(pool, rng.randint(1, min(2, len(pool))))
            literals = " and ".join(("not " if rng.random() < 0.3 else "") + atom for atom in body)
            weight = f" <- P({rng.uniform(0.1, 0.9):.2f})" if rng.random() < 0.7 else ""
            lines.append(f"h{j}{weight} if {literals}.")
        heads.append(f"h{j}")
    lines += [f'{heads[-1]} -> target("/t0").', f'{heads[-2]} -> target("/t1").']
    return "\n".join(lines), {f"/{s}": s for s in sources}


CASES = [random_model(seed) for seed in range(8)] + [(GROUNDED, {"/rain": "rain", "/cold": "cold"})]


def target_probabilities(view):
    return {token: value[0] for token, value in view.full_update().items()}


def central_difference(view, move):
    """(P(+H) - P(-H)) / 2H per target, where move(d) shifts the input by d and back by -d."""
    move(H)
    plus = target_probabilities(view)
    move(-2 * H)
    minus = target_probabilities(view)
    move(H)
    return {token: (plus[token] - minus[token]) / (2 * H) for token in plus}


def assert_matches(reported, differences, what):
    for token, difference in differences.items():
        assert reported[token] == pytest.approx(difference, rel=1e-6, abs=1e-9), (what, token)


@pytest.mark.parametrize("text, sources", CASES, ids=[f"seed {s}" for s in range(8)] + ["grounded"])
def test_gradients_match_finite_differences(text, sources, eventually):
    model = compile_gradient(text)
    view = model.get_reactive_circuit()
    rng = random.Random(text)
    for channel, atom in sources.items():
        write_source(model, channel, atom, rng.uniform(0.2, 0.8), eventually)
    result = view.full_gradient_update()
    assert len(result) == 2
    gradients = {token: inner["gradients"] for token, inner in result.items()}

    # Every leaf on its own, moved through the circuit.
    names = model.get_names()
    for index, name in enumerate(names):
        p = probabilities(model)[name]

        def move_leaf(d, index=index):
            nonlocal p
            p += d
            view.update_leaf(index, [p], 0.0)

        differences = central_difference(view, move_leaf)
        assert_matches({t: g[name] for t, g in gradients.items()}, differences, name)

    # A source written through its writer moves its leaf and the complement.
    for channel, atom in sources.items():
        value = probabilities(model)[atom]

        def move_source(d, channel=channel, atom=atom):
            nonlocal value
            value += d
            write_source(model, channel, atom, value, eventually)

        differences = central_difference(view, move_source)
        assert_matches({t: g[atom] - g["-" + atom] for t, g in gradients.items()}, differences, channel)

    # A clause parameter moved by a parameter step: every member of its group moves by d.
    for key, members in model.get_parameter_groups().items():

        def move_parameter(d, key=key, first=members[0]):
            model.fit_parameters({first: -1.0}, d, 1.0, [key], 0.0)

        differences = central_difference(view, move_parameter)
        assert_matches({t: group_derivative(g, members) for t, g in gradients.items()}, differences, key)

    # Every input is back where it started.
    again = view.full_gradient_update()
    for token, inner in result.items():
        assert again[token]["probability"] == pytest.approx(inner["probability"], abs=1e-12)


# --- restructuring ------------------------------------------------------------------------


def full_values(view):
    return {token: value.tolist() for token, value in view.full_update().items()}


@pytest.mark.parametrize("semiring", [None, "ProbGradient"])
@pytest.mark.parametrize("seed", range(6))
def test_restructuring_keeps_every_value(semiring, seed):
    text, _ = random_model(100 + seed)
    model = Fenlo.compile(text, semiring=semiring)
    view = model.get_reactive_circuit()
    rng = random.Random(seed)
    leaf_count = len(model.get_names())
    # Values and change frequencies that differ from leaf to leaf.
    for index in range(leaf_count):
        period = rng.choice([0.05, 0.5, 5.0])
        for k in range(rng.randint(0, 6)):
            view.update_leaf(index, [rng.uniform(0.1, 0.9)], k * period)
    reference = full_values(view)
    for _ in range(12):
        dag = rng.random() < 0.5
        operation = rng.choice(["lift", "drop", "adapt"])
        if operation == "lift":
            view.lift_leaf(rng.randrange(leaf_count), dag)
        elif operation == "drop":
            view.drop_leaf(rng.randrange(leaf_count), dag=dag)
        else:
            view.adapt(rng.choice([0.5, 2.0, 8.0]), rng.randint(0, 4), dag)
        for token, value in full_values(view).items():
            assert close(value, reference[token], 1e-9), (operation, token)
    assert full_values(view).keys() == reference.keys()


def test_restructuring_a_leaf_index_beyond_the_leaves_changes_nothing():
    model = Fenlo.compile(DRY)
    view = model.get_reactive_circuit()
    reference = full_values(view)
    view.lift_leaf(4)
    view.drop_leaf(1000, dag=False)
    assert full_values(view) == reference
    with pytest.raises(OverflowError):
        view.lift_leaf(-1)


def test_adapting_a_circuit_without_leaves_does_nothing():
    circuit = RC(1)
    circuit.adapt(1.0, 2)
    circuit.add_sum_product([[]], "t")
    assert circuit.full_update()["t"].tolist() == [1.0]  # the circuit's lock is intact


def test_any_number_of_bins_is_cheap():
    # The bins are not listed: 2**40 of them take no memory, and values stay.
    circuit = RC(1)
    for value in (0.5, 0.4, 0.3):
        circuit.add_leaf([value], 0.0, "x")
    circuit.add_sum_product([[0, 1], [2]], "t")
    for k in range(10):
        circuit.update_leaf(0, [0.5 + 0.01 * (k % 2)], 0.1 * k)
    before = circuit.full_update()["t"][0]
    circuit.adapt(1.0, 2**40)
    circuit.adapt(1e-300, 2**64 - 1, dag=False)
    assert circuit.full_update()["t"][0] == pytest.approx(before, rel=1e-12)


def node_products(circuit):
    """The nodes of a circuit, each as the sorted list of its products' factor sets."""
    path = tempfile.mktemp(suffix=".dot")
    try:
        circuit.to_dot(path)
        text = open(path, encoding="utf-8").read()
    finally:
        if os.path.exists(path):
            os.remove(path)
    nodes = []
    for label in re.findall(r'label="([^"]*)"\];', text):
        products = label.split("\\n")[-1]
        nodes.append(sorted(sorted(p.split("·")) for p in products.split(" + ") if p))
    return sorted(nodes)


def change(circuit, leaf, times, start, period):
    for k in range(times):
        circuit.update_leaf(leaf, [0.2 + 0.1 * (k % 2)], start + k * period)


@pytest.mark.parametrize(
    "first, second, after_first, after_second",
    [
        # a rare, b frequent: b is lifted first; then a becomes as frequent and is lifted too.
        ([(0, 4, 0.0, 1.0), (1, 31, 0.0, 0.1)], [(0, 40, 3.05, 0.05)],
         [[["M0", "b"]], [["a"]]], [[["a", "b"]]]),
        # Nothing changed before the first adaptation; then a becomes the rarer one and drops.
        ([], [(0, 4, 0.0, 1.0), (1, 31, 0.0, 0.1)],
         [[["a", "b"]]], [[["M0", "b"]], [["a"]]]),
    ],
    ids=["more frequent is lifted", "less frequent is dropped"],
)  # fmt: skip
def test_later_adaptations_follow_the_change_in_frequency(first, second, after_first, after_second):
    circuit = RC(1)
    circuit.add_leaf([0.5], 0.0, "a")
    circuit.add_leaf([0.5], 0.0, "b")
    circuit.add_sum_product([[0, 1]], "t")
    # One boundary at 5 changes per second: rare leaves go below, frequent ones above.
    for leaf, times, start, period in first:
        change(circuit, leaf, times, start, period)
    circuit.adapt(5.0, 1, False)
    assert node_products(circuit) == sorted(after_first)
    for leaf, times, start, period in second:
        change(circuit, leaf, times, start, period)
    reference = full_values(circuit)
    circuit.adapt(5.0, 1, False)
    assert node_products(circuit) == sorted(after_second)
    for token, value in full_values(circuit).items():
        assert close(value, reference[token], 1e-12)
