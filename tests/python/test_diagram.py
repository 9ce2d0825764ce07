"""Compiling with method="diagram" against enumerating stable models (method="models").

The decisive check: on random stratified models (sources of every kind, weighted rules with
ground and variable heads, negation of sources and derived atoms, positive recursion,
comparisons, categories, several targets) both methods give the same leaves and the same
value of every target in all six semirings: after writes, after restructuring, and in the
gradients. Then the closed forms at sizes enumeration cannot reach, and the programs the
diagram method refuses.
"""

import math
import random
import re

import pytest

import fenlo
from conftest import close

SEMIRINGS = ["LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient", "CriticalExplanation"]


def random_model(seed):
    """A random stratified model whose stable models number at most a few thousand."""
    rng = random.Random(seed)
    lines = []
    sources = []
    for i in range(rng.randint(2, 4)):
        atom = rng.choice([f"s{i}", f"p(a{i})", f"q({i},b)"])
        kind = rng.choice(["Probability", "Probability", "Boolean"])
        lines.append(f'{atom} <- source("/src/{i}", {kind}).')
        sources.append(atom)
    positives = list(sources)
    if rng.random() < 0.7:
        lines.append('temp <- source("/temp", Number).')
        for t in rng.sample([5, 10, 20, 30], rng.randint(1, 2)):
            positives.append(f"temp {rng.choice('<>')} {t}")
    if rng.random() < 0.5:
        lines.append('level <- source("/level", Density).')
        positives.append(f"level > {rng.choice([1.5, 3])}")
    if rng.random() < 0.7:
        categories = ["c_red", "c_green", "c_blue"][: rng.randint(2, 3)]
        lines.append("{" + ", ".join(categories) + '} <- source("/light", Categorical).')
        positives.extend(categories)

    def body(pool, negatable):
        literals = rng.sample(pool, min(len(pool), rng.randint(1, 3)))
        out = []
        for literal in literals:
            plain = not any(op in literal for op in "<>")
            out.append(f"not {literal}" if plain and literal in negatable and rng.random() < 0.3 else literal)
        return " and ".join(out)

    derived = []
    for d in range(rng.randint(3, 6)):
        head = f"d{d}"
        pool = positives + derived
        for _ in range(rng.randint(1, 2)):
            text = body(pool, set(sources) | set(derived))
            if rng.random() < 0.5:
                lines.append(f"{head} <- P({rng.choice([0.2, 0.35, 0.5, 0.8])}) if {text}.")
            else:
                lines.append(f"{head} if {text}.")
        derived.append(head)
    if rng.random() < 0.6:  # positive recursion through two atoms
        lines += [f"loop_a if {rng.choice(derived)}.", "loop_b if loop_a.", "loop_a if loop_b and "
                  f"{rng.choice(positives)}.", f"d_loop if loop_b."]
        derived.append("d_loop")
    if rng.random() < 0.7:  # a weighted clause with a variable head
        lines += ["dom(k1).", "dom(k2).", f"ok(k1) if {rng.choice(derived)}.", f"ok(k2) if {rng.choice(positives)}.",
                  f"h(X) <- P({rng.choice([0.3, 0.6])}) if dom(X) and ok(X).", "dh if h(k1).",
                  f"dh if h(k2) and not {rng.choice(derived)}."]
        derived.append("dh")
    targets = rng.sample(derived, min(len(derived), rng.randint(1, 3)))
    if rng.random() < 0.3:
        targets.append(rng.choice(sources))
    for i, atom in enumerate(dict.fromkeys(targets)):
        lines.append(f'{atom} -> target("/t/{i}").')
    if rng.random() < 0.3:  # an even cycle through negation that no target reads
        lines += ["ev_q if not ev_r.", f"ev_r if not ev_q and {rng.choice(positives)}."]
    return "\n".join(lines) + "\n"


def value_size(semiring):
    return 8 if semiring == "CriticalExplanation" else (1 if semiring == "ProbGradient" else 2)


# Semirings in which a leaf and its complement sum to one: there a target leaves out the
# pairs of choices it does not depend on, and the threshold intervals of numbers it does not
# read, which is exact while each pair is complementary and each number's intervals sum to
# one, as the readers, the writers and the parameter fitting keep them.
PAIR_SUMMING = {"LogProb", "Boolean"}


def as_written(names, values):
    """The leaf values `values` (by name) as the writers keep them: each pair's negative leaf
    the complement of its positive one, each number's intervals a distribution."""
    out = dict(values)
    for name, value in values.items():
        if name.startswith("-") and name[1:] in values:
            out[name] = [1.0 - x for x in values[name[1:]]]
    intervals = {}
    for name in names:
        if (m := re.fullmatch(r"u_(.+)_\d+", name)):
            intervals.setdefault(m.group(1), []).append(name)
    for members in intervals.values():
        for slot in range(len(values[members[0]])):
            total = sum(values[name][slot] for name in members)
            for k, name in enumerate(members):
                out[name][slot] = values[name][slot] / total if total > 0 else float(k == 0)
    return out


def set_leaves(circuit, names, seed, size, complementary=False):
    rng = random.Random(seed)
    written = {name: [rng.choice([0.0, 1.0, rng.random()]) for _ in range(size)] for name in names}
    if complementary:
        written = as_written(names, written)
    for index, name in enumerate(names):
        circuit.update_leaf(index, written[name], 1.0)


def same_values(semiring, a, b):
    if semiring != "CriticalExplanation":
        return close(a, b)
    n = len(a) // 4
    P, v, tag, w = (slice(k * n, (k + 1) * n) for k in range(4))
    if not (close(a[P], b[P]) and close(a[v], b[v]) and close(a[w], b[w])):
        return False
    # The explanation's tag may differ only where equal maxima tie.
    return all(x == y or math.isclose(a[w][j], b[w][j], rel_tol=1e-12) for j, (x, y) in enumerate(zip(a[tag], b[tag])))


def values(circuit):
    return {token: value.tolist() for token, value in circuit.full_update().items()}


@pytest.mark.parametrize("seed", range(40))
def test_diagrams_equal_enumeration_on_random_models(seed):
    text = random_model(seed)
    for semiring in SEMIRINGS:
        size = value_size(semiring)
        models = fenlo.Fenlo.compile(text, size, semiring=semiring)
        diagram = fenlo.Fenlo.compile(text, size, semiring=semiring, method="diagram")
        names = models.get_names()
        assert diagram.get_names() == names, (semiring, text)
        assert all(close(a.tolist(), b.tolist()) for a, b in zip(models.get_values(), diagram.get_values()))
        assert models.get_parameter_groups() == diagram.get_parameter_groups()
        circuits = [models.get_reactive_circuit(), diagram.get_reactive_circuit()]
        leaf_size = 1 if semiring == "ProbGradient" else (size // 4 if semiring == "CriticalExplanation" else size)
        for step in range(2):
            for circuit in circuits:
                set_leaves(circuit, names, seed * 100 + step, leaf_size, semiring in PAIR_SUMMING)
            expected, got = values(circuits[0]), values(circuits[1])
            assert expected.keys() == got.keys()
            for token in expected:
                assert same_values(semiring, expected[token], got[token]), (semiring, token, text)
        if semiring == "ProbGradient":
            reference, compiled = circuits[0].full_gradient_update(), circuits[1].full_gradient_update()
            for token, entry in reference.items():
                assert math.isclose(entry["probability"], compiled[token]["probability"], rel_tol=1e-12, abs_tol=1e-12)
                assert entry["gradients"].keys() == compiled[token]["gradients"].keys()
                for leaf, gradient in entry["gradients"].items():
                    assert math.isclose(gradient, compiled[token]["gradients"][leaf], rel_tol=1e-9, abs_tol=1e-12), leaf


@pytest.mark.parametrize("vtree", ("right-linear", "balanced", "min-fill"))
@pytest.mark.parametrize("seed", range(16))
def test_restructured_diagrams_keep_their_values(seed, vtree):
    text = random_model(seed)
    for semiring in SEMIRINGS:
        size = value_size(semiring)
        circuit = fenlo.Fenlo.compile(text, size, semiring=semiring, method="diagram",
                                      vtree=vtree).get_reactive_circuit()
        reference = fenlo.Fenlo.compile(text, size, semiring=semiring).get_reactive_circuit()
        names = fenlo.Fenlo.compile(text, size, semiring=semiring).get_names()
        names_count = len(names)
        rng = random.Random(seed)
        leaf_size = 1 if semiring == "ProbGradient" else (size // 4 if semiring == "CriticalExplanation" else size)
        written = {name: [rng.random() for _ in range(leaf_size)] for name in names}
        if semiring in PAIR_SUMMING:
            written = as_written(names, written)
        for index, name in enumerate(names):
            for c in (circuit, reference):
                c.update_leaf(index, written[name], 1.0 + index)
                c.update_leaf(index, written[name], 2.0 + 3 * index)
        expected = values(reference)
        for move in range(4):
            index = rng.randrange(names_count)
            (circuit.lift_leaf if move % 2 == 0 else circuit.drop_leaf)(index, dag=bool(move % 3))
            got = values(circuit)
            for token in expected:
                assert same_values(semiring, expected[token], got[token]), (semiring, move, token, text)
        circuit.adapt(0.2, 3)
        got = values(circuit)
        for token in expected:
            assert same_values(semiring, expected[token], got[token]), (semiring, "adapt", token, text)
        if semiring == "ProbGradient":
            reference_gradients = reference.full_gradient_update()
            for token, entry in circuit.full_gradient_update().items():
                for leaf, gradient in entry["gradients"].items():
                    assert math.isclose(gradient, reference_gradients[token]["gradients"][leaf], rel_tol=1e-9,
                                        abs_tol=1e-12), (token, leaf)


def test_a_thousand_independent_sources():
    n = 1000
    rng = random.Random(5)
    p = [rng.uniform(0.001, 0.01) for _ in range(n)]
    text = "".join(f's{i} <- source("/s/{i}", Probability).\nany if s{i}.\n' for i in range(n))
    text += 'any -> target("/any").\n'
    model = fenlo.Fenlo.compile(text, method="diagram")
    circuit = model.get_reactive_circuit()
    names = model.get_names()
    for i in range(n):
        circuit.update_leaf(names.index(f"s{i}"), [p[i]], 1.0)
        circuit.update_leaf(names.index(f"-s{i}"), [1 - p[i]], 1.0)
    expected = 1 - math.prod(1 - x for x in p)
    assert math.isclose(circuit.full_update()["/any"][0], expected, rel_tol=1e-12)
    # One source changes: only the nodes above it are evaluated, and the value follows.
    circuit.update_leaf(names.index("s500"), [0.5], 2.0)
    circuit.update_leaf(names.index("-s500"), [0.5], 2.0)
    p[500] = 0.5
    assert math.isclose(circuit.update()["/any"][0], 1 - math.prod(1 - x for x in p), rel_tol=1e-12)


FUSION = """
{clear, fog} <- source("/sky", Categorical).
obj <- source("/obj", Probability).
dist_a <- source("/dist/a", Number).
dist_b <- source("/dist/b", Number).
close_a if dist_a < 5.
close_b if dist_b < 5.
seen if obj and not fog.
close_a -> target("/close/a").
close_b -> target("/close/b").
seen -> target("/seen").
"""


def test_through_the_writers_a_number_reaches_only_the_targets_that_compare_it():
    """In LogProb a number's intervals sum to one as its writer sends them, so a new distance
    re-evaluates the targets that compare it and no other. A categorical source's categories
    start at 0 and sum to one only once written, so their sum is a factor of every target:
    until the sky is written every target reads 0, as when the models are enumerated."""
    model = fenlo.Fenlo.compile(FUSION, method="diagram")
    circuit = model.get_reactive_circuit()

    def write(channel, value):
        writer = model.make_categorical_writer(channel) if channel == "/sky" else model.make_writer(channel)
        writer.write(value, None)
        model.flush(timeout=10)

    def values(update):
        return {token: value[0] for token, value in update.items()}

    write("/obj", [0.8])
    write("/dist/a", [3.0])
    write("/dist/b", [4.0])
    assert values(circuit.full_update()) == {"/close/a": 0.0, "/close/b": 0.0, "/seen": 0.0}
    write("/sky", [0.7, 0.3])
    assert values(circuit.update()) == pytest.approx({"/close/a": 1.0, "/close/b": 1.0, "/seen": 0.56}, rel=1e-12)
    write("/dist/b", [10.0])
    assert values(circuit.update()) == {"/close/b": 0.0}


def test_a_chain_of_a_thousand_weighted_rules():
    n = 1000
    rng = random.Random(6)
    q = [rng.uniform(0.999, 0.99999) for _ in range(n)]
    text = 's0 <- source("/s0", Probability).\n'
    text += "".join(f"s{i + 1} <- P({q[i]:.12f}) if s{i}.\n" for i in range(n))
    text += f's{n} -> target("/end").\n'
    model = fenlo.Fenlo.compile(text, method="diagram")
    circuit = model.get_reactive_circuit()
    names = model.get_names()
    circuit.update_leaf(names.index("s0"), [0.7], 1.0)
    circuit.update_leaf(names.index("-s0"), [0.3], 1.0)
    expected = 0.7 * math.prod(float(f"{x:.12f}") for x in q)
    assert math.isclose(circuit.full_update()["/end"][0], expected, rel_tol=1e-11)


def test_a_ring_of_mutual_influence_stays_small():
    # Each person is influenced by the next two around a ring: positive recursion through
    # a band of rules. Visiting the rules depth first would place the influences of the
    # second neighbours far from the people they join, and the diagram grows exponentially.
    n = 20
    text = "".join(f's{i} <- source("/stress/{i}", Probability).\nsmokes{i} if s{i}.\n' for i in range(n))
    for i in range(n):
        for j in ((i + 1) % n, (i + 2) % n):
            text += f"smokes{i} <- P(0.3) if smokes{j}.\n"
    text += 'smokes0 -> target("/smokes").\n'
    model = fenlo.Fenlo.compile(text, method="diagram")
    circuit = model.get_reactive_circuit()
    nodes = int(repr(circuit).split(" nodes")[0].rsplit(" ", 1)[1])
    assert nodes < 5000, repr(circuit)  # about 800; depth first made 10^5 and more
    # Only person 1 is stressed: smokes0 follows from smokes1 directly (0.3), or through
    # influence all the way round the ring (chains of ten influences and more).
    names = model.get_names()
    circuit.update_leaf(names.index("s1"), [1.0], 1.0)
    circuit.update_leaf(names.index("-s1"), [0.0], 1.0)
    value = circuit.full_update()["/smokes"][0]
    assert 0.3 <= value < 0.3 + 100 * 0.3**10


@pytest.mark.parametrize(
    "text, atoms",
    [
        ("a if not b.\nb if not a.\na -> target(\"/a\").\n", ["a", "b"]),
        ('s <- source("/s", Probability).\np if s and not q.\nq if not p.\np -> target("/p").\n', ["p", "q"]),
        # Read by a cause's condition: the cause would count in some stable models of a world only.
        ('dom(k).\nq if not r.\nr if not q.\nh(X) <- P(0.5) if dom(X) and q.\ns if dom(k).\ns -> target("/s").\n',
         ["q", "r"]),
        # Read by nothing, but odd: where s holds there is no stable model at all.
        ('s <- source("/s", Probability).\np if not p and s.\nx if s.\nx -> target("/x").\n', ["p"]),
    ],
)
def test_a_cycle_through_negation_is_refused_with_its_atoms(text, atoms):
    # One that nothing read depends on and that is even (it leaves every world at least one
    # stable model, all alike in what is read) is compiled: see the random models.
    with pytest.raises(ValueError, match="cycle through negation") as info:
        fenlo.Fenlo.compile(text, method="diagram")
    for atom in atoms:
        assert atom in str(info.value)
    fenlo.Fenlo.compile(text)  # enumeration still compiles them


def test_a_cause_whose_choice_can_always_be_made_counts_once():
    # The condition room(X) holds for kitchen in every model: the cause's false literal
    # belongs to its choice, and the level kept for "could have chosen but did not" must not
    # be counted as a free choice (it doubled the value).
    text = 'room(kitchen).\nhot(X) <- P(0.7) if room(X).\nhot(kitchen) -> target("/h").\n'
    for method in ("models", "diagram"):
        assert fenlo.Fenlo.compile(text, method=method).get_reactive_circuit().full_update()["/h"][0] == (
            pytest.approx(0.7, rel=1e-12)
        ), method


def test_the_method_is_checked():
    with pytest.raises(ValueError, match='method must be "models" or "diagram"'):
        fenlo.Fenlo.compile("a.", method="bdd")
    with pytest.raises(TypeError):
        fenlo.Fenlo.compile("a.", 1, False, None, 1e-3, None, "diagram")  # keyword-only


@pytest.mark.parametrize("seed", range(24))
def test_a_balanced_vtree_gives_the_values_of_the_ordered_diagrams(seed):
    # The same random models as above: categories and intervals, weighted rules with variable
    # heads (auxiliary variables, free pairs), negation, positive recursion, facts.
    text = random_model(seed)
    for semiring in SEMIRINGS:
        size = value_size(semiring)
        linear = fenlo.Fenlo.compile(text, size, semiring=semiring, method="diagram", vtree="right-linear")
        balanced = fenlo.Fenlo.compile(text, size, semiring=semiring, method="diagram", vtree="balanced")
        names = linear.get_names()
        assert balanced.get_names() == names, (semiring, text)
        assert linear.get_parameter_groups() == balanced.get_parameter_groups()
        circuits = [linear.get_reactive_circuit(), balanced.get_reactive_circuit()]
        leaf_size = 1 if semiring == "ProbGradient" else (size // 4 if semiring == "CriticalExplanation" else size)
        for step in range(2):
            for circuit in circuits:
                set_leaves(circuit, names, seed * 100 + step, leaf_size, semiring in PAIR_SUMMING)
            expected, got = values(circuits[0]), values(circuits[1])
            assert expected.keys() == got.keys()
            for token in expected:
                assert same_values(semiring, expected[token], got[token]), (semiring, token, text)
        if semiring == "ProbGradient":
            reference, compiled = circuits[0].full_gradient_update(), circuits[1].full_gradient_update()
            for token, entry in reference.items():
                assert entry["gradients"].keys() == compiled[token]["gradients"].keys()
                for leaf, gradient in entry["gradients"].items():
                    assert math.isclose(gradient, compiled[token]["gradients"][leaf], rel_tol=1e-9, abs_tol=1e-12), leaf


def test_the_vtree_is_checked():
    for name in ("Balanced", "min_fill", ""):
        with pytest.raises(ValueError, match=f'vtree must be "right-linear", "balanced" or "min-fill", got "{name}"'):
            fenlo.Fenlo.compile("a.", method="diagram", vtree=name)
    for name in ("balanced", "right-linear"):  # only the diagrams have a vtree
        with pytest.raises(ValueError, match='vtree applies to method="diagram" only'):
            fenlo.Fenlo.compile("a.", vtree=name)
    with pytest.raises(TypeError):
        fenlo.Fenlo.compile("a.", method="diagram", vtree=1)
    fenlo.Fenlo.compile("a.", vtree=None)
    fenlo.Fenlo.compile('a <- source("/a", Probability).\na -> target("/t").\n', method="diagram", vtree=None)


def test_sources_read_at_random_compile_over_a_width_limited_min_fill():
    # 300 faults, 300 symptoms, each the noisy-or of 3 faults drawn at random: no small
    # separators, so the min-fill elimination stops at its width limit and leaves a core in
    # the level order. Every symptom keeps its closed form, before and after a fault changes,
    # and the default tree gives the values of the balanced one in the other semirings.
    n = 300
    rng = random.Random(27)
    fault = [rng.uniform(0.01, 0.3) for _ in range(n)]
    causes = [[(j, rng.uniform(0.3, 0.95)) for j in rng.sample(range(n), 3)] for _ in range(n)]
    text = "".join(f'f{j} <- source("/f/{j}", Probability).\n' for j in range(n))
    for i, rules in enumerate(causes):
        text += "".join(f"s{i} <- P({q!r}) if f{j}.\n" for j, q in rules)
        text += f's{i} -> target("/s/{i}").\n'

    def closed(i):
        return 1 - math.prod(1 - fault[j] * q for j, q in causes[i])

    model = fenlo.Fenlo.compile(text, method="diagram")
    circuit = model.get_reactive_circuit()
    names = model.get_names()
    for j in range(n):
        circuit.update_leaf(names.index(f"f{j}"), [fault[j]], 1.0)
        circuit.update_leaf(names.index(f"-f{j}"), [1 - fault[j]], 1.0)
    got = circuit.full_update()
    assert all(math.isclose(got[f"/s/{i}"][0], closed(i), rel_tol=1e-12) for i in range(n))
    changed = causes[0][0][0]
    fault[changed] = 0.9
    circuit.update_leaf(names.index(f"f{changed}"), [0.9], 2.0)
    circuit.update_leaf(names.index(f"-f{changed}"), [0.1], 2.0)
    got = circuit.update()
    assert all(math.isclose(got[f"/s/{i}"][0], closed(i), rel_tol=1e-12) for i in range(n) if f"/s/{i}" in got)
    assert math.isclose(got["/s/0"][0], closed(0), rel_tol=1e-12)
    model.close()
    for semiring in ("MaxProduct", "Fuzzy"):
        default = fenlo.Fenlo.compile(text, semiring=semiring, method="diagram")
        balanced = fenlo.Fenlo.compile(text, semiring=semiring, method="diagram", vtree="balanced")
        assert default.get_names() == balanced.get_names()
        circuits = [default.get_reactive_circuit(), balanced.get_reactive_circuit()]
        for circuit in circuits:
            set_leaves(circuit, default.get_names(), 7, 1, False)
        expected, got = values(circuits[1]), values(circuits[0])
        assert expected.keys() == got.keys()
        for token in expected:
            assert same_values(semiring, expected[token], got[token]), (semiring, token)
        default.close()
        balanced.close()
