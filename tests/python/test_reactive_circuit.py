"""The ReactiveCircuit class: construction, leaves, sum-products and reactive updates."""

import inspect
import math
import re
import threading

import numpy as np
import pytest

import fenlo
from conftest import SANITIZED

RC = fenlo.ReactiveCircuit


def make_circuit(probabilities, sum_products, value_size=1, update_threshold=1e-3):
    """A circuit with one leaf per entry of `probabilities` and the given {token: rows}."""
    circuit = RC(value_size, update_threshold)
    for p in probabilities:
        circuit.add_leaf(p if isinstance(p, list) else [p], 0.0, "leaf")
    for token, rows in sum_products.items():
        circuit.add_sum_product(rows, token)
    return circuit


def values(result):
    return {token: array.tolist() for token, array in result.items()}


# --- the class ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, signature",
    [
        ("from_sum_product", "(value_size, sum_product, target_token)"),
        ("add_leaf", "($self, initial_value, initial_timestamp, token)"),
        ("update_leaf", "($self, leaf_index, new_value, timestamp)"),
        ("add_sum_product", "($self, sum_product, target_token)"),
        ("update", "($self)"),
        ("full_update", "($self)"),
    ],
)
def test_method_text_signatures(method, signature):
    function = getattr(RC, method)
    assert function.__text_signature__ == signature
    assert not function.__doc__  # nothing follows the signature block


def test_class_signature_and_docstring():
    assert RC.__text_signature__ == "(value_size, update_threshold=1e-3)"
    assert RC.__doc__ == ""
    assert list(inspect.signature(RC).parameters) == ["value_size", "update_threshold"]
    assert inspect.signature(RC).parameters["update_threshold"].default == 1e-3


def test_methods_are_listed_in_order():
    names = [name for name in RC.__dict__ if not name.startswith("__")]
    assert names == [
        "from_sum_product", "add_leaf", "update_leaf", "add_sum_product", "adapt", "update", "full_update",
        "gradient_update", "full_gradient_update", "fit", "lift_leaf", "drop_leaf", "to_dot", "to_svg",
        "to_combined_svg", "values", "_repr_svg_",
    ]  # fmt: skip


def test_objects_have_no_instance_dictionary():
    circuit = RC(1)
    with pytest.raises(AttributeError):
        circuit.anything = 1
    assert not hasattr(circuit, "__dict__")


# --- construction -------------------------------------------------------------------------


def test_constructor_refuses_value_size_zero_and_negative():
    with pytest.raises(ValueError) as info:
        RC(0)
    assert str(info.value) == "value_size needs to be positive integer greater than 0!"
    with pytest.raises(OverflowError):
        RC(-1)


@pytest.mark.parametrize("method", ["update", "full_update"])
def test_new_circuit_updates_to_nothing(method):
    circuit = RC(4)
    assert getattr(circuit, method)() == {}
    circuit.add_leaf([0.5], 0.0, "a")
    assert getattr(circuit, method)() == {}  # a leaf alone is read by no node


def test_add_leaf_returns_successive_indexes_and_allows_repeated_names():
    circuit = RC(2)
    assert [circuit.add_leaf([0.5, 0.5], float(t), "same") for t in range(3)] == [0, 1, 2]
    # The new leaves are not read by any node, so nothing is marked.
    assert circuit.update() == {}


# --- from_sum_product ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "value_size, rows, token, message",
    [
        (0, [], "", "sum_product cannot be empty!"),
        (1, [], "t", "sum_product cannot be empty!"),
        (0, [[0]], "", "target_token cannot be empty!"),
        (3, [[]], "", "target_token cannot be empty!"),
        (0, [[0]], "t", "value_size needs to be positive integer greater than 0!"),
        (0, [[]], "t", "value_size needs to be positive integer greater than 0!"),
    ],
)
def test_from_sum_product_checks_in_order(value_size, rows, token, message):
    with pytest.raises(ValueError) as info:
        RC.from_sum_product(value_size, rows, token)
    assert str(info.value) == message


def test_from_sum_product_makes_zero_leaves_up_to_the_largest_index():
    circuit = RC.from_sum_product(2, [[3, 1], [1]], "t")
    assert type(circuit) is RC
    # Marked on creation; every leaf holds probability 0.
    assert values(circuit.update()) == {"t": [0.0, 0.0]}
    assert circuit.update() == {}
    # Leaves 0 … 3 exist; the next one added is 4.
    assert circuit.add_leaf([0.5, 0.5], 0.0, "extra") == 4
    circuit.update_leaf(1, [0.5, 0.25], 1.0)
    circuit.update_leaf(3, [0.5, 1.0], 1.0)
    np.testing.assert_allclose(circuit.update()["t"], [0.25 + 0.5, 0.25 + 0.25])
    # Leaf 0 is named by no product: changing it marks nothing.
    circuit.update_leaf(0, [1.0, 1.0], 2.0)
    assert circuit.update() == {}


def test_from_sum_product_is_static_and_keeps_the_default_threshold():
    circuit = RC(1).from_sum_product(1, [[0]], "t")
    circuit.update()
    circuit.update_leaf(0, [0.5], 1.0)
    circuit.update()
    circuit.update_leaf(0, [0.5004], 2.0)  # log difference below 0.001
    assert circuit.update() == {}
    circuit.update_leaf(0, [0.501], 3.0)
    assert list(circuit.update()) == ["t"]


def test_from_sum_product_with_only_empty_products_has_no_leaves():
    circuit = RC.from_sum_product(3, [[], []], "t")
    assert values(circuit.update()) == {"t": [2.0, 2.0, 2.0]}  # each empty product is 1
    assert circuit.add_leaf([0.5], 0.0, "first") == 0


def test_from_sum_product_zero_leaves_resent_as_zero_are_not_changes():
    circuit = RC.from_sum_product(1, [[0, 1]], "t")
    circuit.update()
    for value in ([0.0], [-0.5], np.array([0.0])):
        circuit.update_leaf(0, value, 1.0)
        circuit.update_leaf(1, value, 1.0)
        assert circuit.update() == {}


# --- evaluation ---------------------------------------------------------------------------


def test_sum_of_products_in_probabilities():
    circuit = make_circuit(
        [0.2, 0.5, 0.3, 0.9],
        {
            "a": [[0, 1], [2]],  # 0.1 + 0.3
            "b": [[3, 3, 0], [1, 2, 3], [1]],  # 0.18 + 0.135 + 0.5
            "one": [[]],  # the empty product is 1
            "zero": [],  # no products at all: probability 0
        },
    )
    got = values(circuit.update())
    assert got.keys() == {"a", "b", "one", "zero"}
    assert got["a"] == pytest.approx([0.4], rel=1e-14)
    assert got["b"] == pytest.approx([0.18 + 0.135 + 0.5], rel=1e-14)
    assert got["one"] == [1.0]
    assert got["zero"] == [0.0]


def test_products_are_summed_without_clamping():
    circuit = make_circuit([0.9, 0.8], {"t": [[0], [1]]})
    assert circuit.update()["t"].tolist() == pytest.approx([1.7])


@pytest.mark.parametrize(
    "raw, probability",
    [(1.7, 1.0), (-0.2, 0.0), (math.inf, 1.0), (-math.inf, 0.0), (0.3, 0.3)],
)
def test_leaf_values_are_clamped_to_probabilities(raw, probability):
    circuit = make_circuit([raw], {"t": [[0]]})
    assert circuit.update()["t"].tolist() == pytest.approx([probability])


def test_nan_leaf_in_the_running_sum():
    # The running maximum ignores NaN: a NaN term after a finite one spoils the sum, while
    # a NaN term that comes first is dropped like a term of probability 0.
    circuit = make_circuit(
        [math.nan, 0.5],
        {"nan last": [[1], [0, 1]], "nan first": [[0]], "nan first of two": [[0], [1]], "clean": [[1]]},
    )
    got = values(circuit.update())
    assert math.isnan(got["nan last"][0])
    assert got["nan first"] == [0.0]
    assert got["nan first of two"] == pytest.approx([0.5])
    assert got["clean"] == pytest.approx([0.5])


def test_batched_slots_are_independent_and_length_one_leaves_broadcast():
    circuit = make_circuit(
        [[0.1, 0.5, 0.9], [0.5], [0.0, 1.0, 0.25]],
        {"t": [[0, 1], [2]], "u": [[1]]},
        value_size=3,
    )
    got = circuit.update()
    np.testing.assert_allclose(got["t"], [0.05, 1.25, 0.7], rtol=1e-14)
    np.testing.assert_allclose(got["u"], [0.5, 0.5, 0.5], rtol=1e-14)
    circuit.update_leaf(1, [1.0, 0.0, 0.5], 1.0)
    got = circuit.update()
    np.testing.assert_allclose(got["t"], [0.1, 1.0, 0.7], rtol=1e-14)
    np.testing.assert_allclose(got["u"], [1.0, 0.0, 0.5])


def test_only_targets_reading_a_changed_leaf_are_reported():
    circuit = make_circuit([0.5, 0.5, 0.5], {"a": [[0]], "b": [[0, 1]], "c": [[2]]})
    assert circuit.update().keys() == {"a", "b", "c"}
    assert circuit.update() == {}
    circuit.update_leaf(1, [0.25], 1.0)
    assert values(circuit.update()) == {"b": pytest.approx([0.125])}
    circuit.update_leaf(0, [1.0], 2.0)
    assert values(circuit.update()) == {"a": [1.0], "b": pytest.approx([0.25])}
    assert circuit.update() == {}


def test_full_update_reports_every_target_with_current_values():
    circuit = make_circuit([0.5, 0.25], {"a": [[0]], "b": [[1]], "c": [[]]})
    circuit.update()
    circuit.update_leaf(1, [0.75], 1.0)
    assert values(circuit.full_update()) == {"a": [0.5], "b": [0.75], "c": [1.0]}
    assert circuit.update() == {}
    assert values(circuit.full_update()) == {"a": [0.5], "b": [0.75], "c": [1.0]}


def test_add_sum_product_extends_an_existing_target_and_marks_it():
    circuit = make_circuit([0.5, 0.25], {"t": [[0]], "u": [[1]]})
    circuit.update()
    circuit.add_sum_product([[1]], "t")
    assert values(circuit.update()) == {"t": [0.75]}
    circuit.add_sum_product([], "t")  # adds nothing, still marks
    assert values(circuit.update()) == {"t": [0.75]}
    circuit.update_leaf(1, [0.5], 1.0)
    assert values(circuit.update()) == {"t": [1.0], "u": [0.5]}


@pytest.mark.parametrize(
    "value_size, value, message",
    [
        (2, [0.5, 0.5, 0.5], "a value of 3 entries cannot be stored in a leaf of this LogProb circuit of value_size 2: "
         "it takes 1 or 2 values"),
        (3, [], "a value of 0 entries cannot be stored in a leaf of this LogProb circuit of value_size 3: "
         "it takes 1 or 3 values"),
    ],
)
def test_a_value_of_a_length_the_circuit_cannot_evaluate_is_refused(value_size, value, message):
    circuit = make_circuit([[0.5] * value_size], {"t": [[0]]}, value_size=value_size)
    circuit.update()
    with pytest.raises(ValueError, match=re.escape(message)):
        circuit.add_leaf(value, 0.0, "wrong length")
    with pytest.raises(ValueError, match=re.escape(message)):
        circuit.update_leaf(0, value, 1.0)
    # Nothing changed: no leaf was added, the leaf kept its value, the circuit works.
    assert circuit.add_leaf([0.25], 0.0, "next") == 1
    circuit.update_leaf(0, [0.75], 2.0)
    assert values(circuit.update()) == {"t": pytest.approx([0.75] * value_size)}


def test_a_scalar_stands_for_every_slot_of_a_new_leaf():
    # Fuzzy multiplies slot by slot: a one-entry leaf must be spread to evaluate at all.
    circuit = RC(3)
    circuit.add_leaf([0.5], 0.0, "a")
    circuit.add_sum_product([[0]], "t")
    assert values(circuit.update()) == {"t": pytest.approx([0.5, 0.5, 0.5])}


# --- update threshold ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "threshold, old, new, changed",
    [
        (1e-3, [0.5], [0.5004], False),  # log difference about 0.0008
        (1e-3, [0.5], [0.501], True),
        (0.05, [0.01], [0.02], True),  # compared as log-probabilities, not probabilities
        (0.1, [0.5], [0.56], True),
        (0.0, [0.5], [0.5], False),
        (0.0, [0.5], [0.5000001], True),
        (-1.0, [0.5], [0.5], False),
        (math.nan, [0.5], [0.5], False),
        (math.nan, [0.5], [0.5004], True),
        (1e-3, [0.0], [0.0], False),  # equal infinities are no change
        (0.0, [0.0], [-3.0], False),
        (math.inf, [0.0], [0.5], False),
        (1e-3, [1.0], [1.7], False),
        (1e-3, [math.nan], [math.nan], True),  # NaN always counts
        (math.inf, [0.5], [math.nan], True),
        (1e-3, [0.5, 0.5], [0.5, 0.6], True),  # any slot
        (1e-3, [0.5, 0.5], [0.5], False),  # one entry stands for every slot
        (1e-3, [0.5, 0.5], [0.6], True),
        (1e-3, [0.5], [0.5, 0.5], False),  # a single initial entry stands for every slot too
    ],
)
def test_update_threshold(threshold, old, new, changed):
    value_size = max(len(old), len(new))  # the shorter one is broadcast
    circuit = make_circuit([old], {"t": [[0]]}, value_size=value_size, update_threshold=threshold)
    circuit.update()
    circuit.update_leaf(0, new, 1.0)
    assert (circuit.update() != {}) == changed


def test_threshold_compares_with_the_stored_value_not_the_last_sent():
    circuit = make_circuit([0.5], {"t": [[0]]})
    circuit.update()
    circuit.update_leaf(0, [0.5004], 1.0)
    assert circuit.update() == {}
    circuit.update_leaf(0, [0.5008], 2.0)  # 0.0016 away from the stored 0.5
    assert circuit.update()["t"].tolist() == pytest.approx([0.5008])


def test_rejected_update_keeps_the_old_value():
    circuit = make_circuit([0.5], {"t": [[0]]}, update_threshold=0.1)
    circuit.update()
    circuit.update_leaf(0, [0.52], 1.0)
    assert circuit.update() == {}
    assert circuit.full_update()["t"].tolist() == pytest.approx([0.5], rel=1e-15)


def test_changes_reach_the_next_update_even_when_one_is_rejected_in_between():
    circuit = make_circuit([0.5, 0.5], {"t": [[0]], "u": [[1]]})
    circuit.update()
    circuit.update_leaf(0, [0.25], 1.0)
    circuit.update_leaf(0, [0.2502], 2.0)  # within the threshold of the stored 0.25
    assert values(circuit.update()) == {"t": pytest.approx([0.25])}


# --- internal failures and the broken mutex -----------------------------------------------


def refuse_update_leaf(circuit):
    with pytest.raises(IndexError, match="out of range"):
        circuit.update_leaf(2, [0.5], 0.0)  # two leaves: 2 is one past the end


def refuse_add_sum_product(circuit):
    with pytest.raises(IndexError, match="out of range"):
        circuit.add_sum_product([[0, 5]], "t")


@pytest.mark.parametrize("refuser", [refuse_update_leaf, refuse_add_sum_product])
def test_a_wrong_leaf_index_is_the_callers_error_and_breaks_nothing(refuser):
    circuit = make_circuit([0.5, 0.5], {"t": [[0, 1]]})
    circuit.update()
    refuser(circuit)
    circuit.update_leaf(0, [0.25], 1.0)
    assert values(circuit.update()) == {"t": pytest.approx([0.125])}


def test_adapting_a_large_flat_circuit_leaves_the_readers_room():
    # Any of n sources raises the alarm: 2**n - 1 products of n source literals each, in one
    # node. Most sources change often, so adaptation drops the leaves of the others, which
    # regroups every product. The reader of a write made meanwhile waits for the circuit's
    # lock: restructuring once took minutes here, so flush() timed out.
    n, fast = (11, 8) if SANITIZED else (15, 12)
    text = "".join(f's{i} <- source("/s{i}", Probability).\nalarm if s{i}.\n' for i in range(n))
    model = fenlo.Fenlo.compile(text + 'alarm -> target("/alarm").')
    circuit = model.get_reactive_circuit()
    clock = 1000.0
    for step in range(100):
        clock += 0.02
        for i in range(n):
            if i < fast or step % 50 == 0:
                circuit.update_leaf(2 * i, [0.5 + 0.4 * (step % 2)], clock)
                circuit.update_leaf(2 * i + 1, [0.5 - 0.4 * (step % 2)], clock)
    circuit.full_update()
    writer = model.make_writer(f"/s{n - 1}")  # (which reads the circuit's value size under its lock)
    adapting = threading.Thread(target=lambda: circuit.adapt(5.0, 1, False))
    adapting.start()
    adapting.join(0.2)  # well into the restructuring
    writer.write([0.25], None)
    model.flush(timeout=30)
    adapting.join()
    nodes = int(re.search(r"(\d+) nodes", repr(circuit)).group(1))
    assert nodes > 2 ** (n - fast)  # restructured, and grown
    # Every target keeps its value: one minus the product of the sources' complements.
    p = [value[0] for value in model.get_values()[::2]]
    assert p[n - 1] == 0.25
    assert circuit.full_update()["/alarm"][0] == pytest.approx(1 - math.prod(1 - q for q in p), rel=1e-12)


def test_adapting_leaves_whose_frequency_is_no_number_breaks_nothing():
    # NaN values and timestamps make NaN frequencies: such leaves fall in no frequency bin,
    # so adaptation leaves them where they are instead of failing with the lock held.
    circuit = make_circuit([0.5, 0.5], {"t": [[0, 1]]})
    circuit.update_leaf(0, [math.nan], 0.0)
    circuit.update_leaf(0, [0.5], math.nan)
    circuit.update_leaf(1, [math.nan], 0.0)
    circuit.update_leaf(1, [0.5], math.nan)
    circuit.adapt(1.0, 4)
    circuit.update_leaf(0, [0.25], 1.0)
    assert values(circuit.update()) == {"t": pytest.approx([0.125])}


def test_failures_without_the_lock_leave_nothing_broken():
    with pytest.raises(ValueError):
        RC.from_sum_product(1, [], "t")
    with pytest.raises(ValueError):
        RC(0)
    circuit = make_circuit([0.5], {"t": [[0]]})
    with pytest.raises(OverflowError):
        circuit.update_leaf(-1, [0.5], 0.0)
    assert values(circuit.update()) == {"t": pytest.approx([0.5])}


# --- threads ------------------------------------------------------------------------------

JOIN_TIMEOUT = 120


def run_threads(targets):
    errors = []

    def guard(target):
        try:
            target()
        except BaseException as error:  # reported to the test below
            errors.append(error)

    threads = [threading.Thread(target=guard, args=(t,), daemon=True) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_TIMEOUT)
    assert not any(thread.is_alive() for thread in threads), "threads did not finish: deadlock?"
    assert errors == []


def test_concurrent_leaf_updates_and_updates_stay_consistent():
    value_size, leaves, rounds = 8, 6, 300
    circuit = RC(value_size, 0.0)
    circuit.add_leaf([0.5], 0.0, "shared")
    for i in range(leaves):
        circuit.add_leaf([1.0], 0.0, "own")
        circuit.add_sum_product([[0, i + 1]], f"t{i}")
    circuit.update()

    def sent(i, k):
        return (k % 97 + 1) / 100 + i / 1000  # distinct per leaf and round

    def writer(i):
        for k in range(rounds):
            circuit.update_leaf(i + 1, np.full(value_size, sent(i, k)), float(k))

    reported = []

    def reader():
        for _ in range(rounds):
            reported.append(circuit.update())

    run_threads([lambda i=i: writer(i) for i in range(leaves)] + [reader, reader])
    reported.append(circuit.update())

    allowed = {f"t{i}": np.array([0.5] + [0.5 * sent(i, k) for k in range(rounds)]) for i in range(leaves)}
    for result in reported:
        for token, array in result.items():
            assert array.shape == (value_size,)
            assert np.all(array == array[0]), "a torn vector: slots from different writes"
            assert np.isclose(allowed[token], array[0], rtol=1e-13, atol=0).any()
    final = values(circuit.full_update())
    assert final == {f"t{i}": pytest.approx([0.5 * sent(i, rounds - 1)] * value_size) for i in range(leaves)}


def test_concurrent_updates_consume_each_mark_once():
    circuit = make_circuit([0.5] * 4, {f"t{i}": [[i]] for i in range(4)})
    for attempt in range(20):
        for i in range(4):
            circuit.update_leaf(i, [0.1 + 0.2 * (attempt % 2) + 0.01 * i], float(attempt))
        barrier = threading.Barrier(4)
        results = []

        def updater():
            barrier.wait()
            results.append(circuit.update())

        run_threads([updater] * 4)
        seen = [token for result in results for token in result]
        assert sorted(seen) == ["t0", "t1", "t2", "t3"]


# --- reading values and display ------------------------------------------------------------


def test_values_keep_targets_that_the_last_update_did_not_report():
    circuit = RC(1)
    circuit.add_leaf([0.5], 0.0, "x")
    circuit.add_leaf([0.25], 0.0, "y")
    circuit.add_sum_product([[0]], "/x")
    circuit.add_sum_product([[1]], "/y")
    assert circuit.values() == {}  # nothing evaluated yet
    circuit.update()
    circuit.update_leaf(1, [0.75], 1.0)
    assert set(circuit.update()) == {"/y"}
    assert {k: v.tolist() for k, v in circuit.values().items()} == {"/x": [0.5], "/y": [0.75]}


def test_repr_names_the_semiring_sizes_and_targets():
    circuit = RC(2)
    assert repr(circuit) == "<fenlo.ReactiveCircuit LogProb, value_size 2: 0 leaves, 0 nodes, 0 targets>"
    circuit.add_leaf([0.5], 0.0, "x")
    circuit.add_sum_product([[0]], "/b")
    circuit.add_sum_product([[0]], "/a")
    assert repr(circuit) == "<fenlo.ReactiveCircuit LogProb, value_size 2: 1 leaf, 2 nodes, 2 targets ('/a', '/b')>"
    model = fenlo.Fenlo.compile('x <- source("/x", Boolean).\nx -> target("/t").', semiring="Fuzzy")
    assert repr(model.get_reactive_circuit()).startswith("<fenlo.ReactiveCircuit Fuzzy, value_size 1: 2 leaves, ")


def test_repr_svg_draws_the_circuit_for_notebooks():
    circuit = RC(1)
    circuit.add_leaf([0.5], 0.0, "x")
    circuit.add_sum_product([[0]], "/a")
    svg = circuit._repr_svg_()
    assert svg.lstrip().startswith("<?xml") and "</svg>" in svg and "/a" in svg
    big = RC(1)
    big.add_leaf([0.5], 0.0, "x")
    for i in range(501):
        big.add_sum_product([[0]], f"/t{i}")
    assert big._repr_svg_() is None  # too large to draw in a notebook
