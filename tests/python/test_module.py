"""Module entry, argument conversion and result conversion of the fenlo module.

ReactiveCircuit serves as the vehicle: its methods take every argument kind that exists so
far (count, index, float, text, index rows, array-like).
"""

import array
import fractions
import math
import textwrap

import numpy as np
import pytest

import fenlo

RC = fenlo.ReactiveCircuit


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class ArrayProvider:
    def __init__(self, array):
        self.array = array

    def __array__(self, dtype=None, copy=None):
        return self.array


def circuit_with_leaf(value_size=1):
    circuit = RC(value_size)
    circuit.add_leaf([0.5] * value_size, 0.0, "a")
    return circuit


# --- module -----------------------------------------------------------------------------


def test_module_surface():
    assert fenlo.__all__ == [
        "Fenlo",
        "ReactiveCircuit",
        "SharedVector",
        "ProbabilityWriter",
        "DensityWriter",
        "NumberWriter",
        "BooleanWriter",
        "CategoricalWriter",
        "MqttBridge",
    ]
    assert fenlo.__doc__ == ""
    assert isinstance(fenlo.ReactiveCircuit, type)


def test_internal_failure_derives_directly_from_base_exception():
    assert fenlo.InternalFailure.__bases__ == (BaseException,)
    assert not issubclass(fenlo.InternalFailure, Exception)
    assert "InternalFailure" not in fenlo.__all__


def test_internal_failure_passes_through_except_exception(run_python):
    # Without NumPy's C interface no array can be built: a broken invariant of the module.
    result = run_python(
        """
        import sys
        sys.modules["numpy"] = None
        import fenlo
        circuit = fenlo.ReactiveCircuit(1)
        circuit.add_sum_product([], "t")
        try:
            try:
                circuit.update()
            except Exception:
                print("caught as an Exception")
        except fenlo.InternalFailure as failure:
            print(type(failure).__mro__[1].__name__, failure)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "BaseException NumPy's C interface is not available\n"


def test_second_initialisation_returns_the_same_module(run_python):
    result = run_python(
        """
        import ctypes, fenlo
        init = ctypes.PyDLL(fenlo._fenlo.__file__).PyInit__fenlo
        init.restype = ctypes.py_object
        first, second = init(), init()
        print(first is second, first is fenlo._fenlo)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]


def test_missing_numpy_is_an_internal_failure(run_python):
    result = run_python(
        """
        import sys
        sys.modules["numpy"] = None  # every import of numpy fails
        import fenlo
        circuit = fenlo.ReactiveCircuit(1)
        print(circuit.update())  # no array is built
        circuit.add_sum_product([], "t")
        for call in (lambda: circuit.add_leaf([0.5], 0.0, "a"), circuit.update):
            try:
                call()
            except fenlo.InternalFailure as error:
                print("InternalFailure:", error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["{}"] + ["InternalFailure: NumPy's C interface is not available"] * 2


# --- calling conventions ------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: RC(), "missing required argument 'value_size'"),
        (lambda: RC(1, 0.1, 2), "takes at most 2 positional arguments"),
        (lambda: RC(1, value_size=1), "multiple values for argument 'value_size'"),
        (lambda: RC(1, threshold=0.1), "unexpected keyword argument 'threshold'"),
        (lambda: circuit_with_leaf().add_leaf([0.5], 0.0), "missing required argument 'token'"),
        (lambda: circuit_with_leaf().add_leaf([0.5], 0.0, "a", 1), "takes at most 3 positional arguments"),
        (lambda: circuit_with_leaf().update_leaf(0, [0.5], 0.0, leaf_index=0), "multiple values for argument 'leaf_index'"),
        (lambda: circuit_with_leaf().update_leaf(0, [0.5], time=0.0), "unexpected keyword argument 'time'"),
        (lambda: circuit_with_leaf().add_sum_product([[0]]), "missing required argument 'target_token'"),
        (lambda: RC.from_sum_product(1, [[0]]), "missing required argument 'target_token'"),
        (lambda: RC.from_sum_product(1, [[0]], "t", sum_product=[[0]]), "multiple values for argument 'sum_product'"),
        (lambda: RC(1).update(1), None),
        (lambda: RC(1).update(now=True), None),
        (lambda: RC(1).full_update(1), None),
    ],
)
def test_argument_list_errors_are_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    if message:
        assert message in str(info.value)


def test_arguments_by_keyword_in_any_order():
    circuit = RC(update_threshold=0.5, value_size=2)
    assert circuit.add_leaf(token="a", initial_timestamp=1.0, initial_value=[0.5, 0.25]) == 0
    circuit.add_sum_product(target_token="t", sum_product=[[0]])
    circuit.update()
    circuit.update_leaf(timestamp=2.0, new_value=[0.1, 0.9], leaf_index=0)
    np.testing.assert_allclose(circuit.update()["t"], [0.1, 0.9])
    made = RC.from_sum_product(target_token="t", sum_product=[[0]], value_size=1)
    assert made.update()["t"].tolist() == [0.0]


def test_argument_errors_leave_the_circuit_usable():
    circuit = circuit_with_leaf()
    circuit.add_sum_product([[0]], "t")
    for bad in (lambda: circuit.update_leaf(-1, [0.5], 0.0), lambda: circuit.update_leaf(0, "x", 0.0)):
        with pytest.raises((TypeError, OverflowError)):
            bad()
    circuit.update_leaf(0, [0.25], 1.0)
    np.testing.assert_allclose(circuit.update()["t"], [0.25])


def test_arguments_are_converted_in_parameter_order():
    circuit = circuit_with_leaf()
    with pytest.raises(TypeError, match="leaf_index"):
        circuit.update_leaf("x", "y", "z")
    with pytest.raises(TypeError, match="new_value"):
        circuit.update_leaf(0, "y", "z")
    with pytest.raises(TypeError, match="timestamp"):
        circuit.update_leaf(0, [0.5], "z")
    with pytest.raises(TypeError, match="initial_timestamp"):
        circuit.add_leaf([0.5], "now", 5)
    # Every argument is converted before from_sum_product checks anything.
    with pytest.raises(TypeError, match="target_token"):
        RC.from_sum_product(0, [], 5)
    with pytest.raises(OverflowError, match="value_size"):
        RC.from_sum_product(-1, [], "")


# --- count, index, float, text ----------------------------------------------------------


@pytest.mark.parametrize("value", [1, True, Index(3), np.int64(2), np.uint8(4)])
def test_count_accepts_integers(value):
    RC(value)


@pytest.mark.parametrize(
    "value, error",
    [
        (-1, OverflowError),
        (2**64, OverflowError),
        (-(2**70), OverflowError),
        (1.0, TypeError),
        (np.float64(1.0), TypeError),
        ("1", TypeError),
        (None, TypeError),
    ],
)
def test_count_refusals(value, error):
    with pytest.raises(error, match="value_size"):
        RC(value)
    with pytest.raises(error, match="value_size"):
        RC.from_sum_product(value, [[0]], "t")


@pytest.mark.parametrize(
    "value, error",
    [
        (-1, OverflowError),
        (2**32, OverflowError),
        (2**64, OverflowError),
        (1.5, TypeError),
        (1.0, TypeError),
        ("0", TypeError),
        (None, TypeError),
    ],
)
def test_index_refusals(value, error):
    circuit = circuit_with_leaf()
    with pytest.raises(error, match="leaf_index"):
        circuit.update_leaf(value, [0.5], 0.0)
    with pytest.raises(error, match="sum_product"):
        circuit.add_sum_product([[0, value]], "t")
    # Refused before the lock: the circuit still works.
    circuit.add_sum_product([[0]], "t")
    assert circuit.update()["t"].tolist() == pytest.approx([0.5])


@pytest.mark.parametrize("value", [2**32 - 1, Index(2**32 - 1), np.uint32(2**32 - 1)])
def test_largest_index_converts_and_is_refused_by_the_circuit(value):
    circuit = circuit_with_leaf()
    with pytest.raises(IndexError, match="leaf index 4294967295 is out of range: the circuit has 1 leaves"):
        circuit.update_leaf(value, [0.5], 0.0)
    circuit.update_leaf(0, [0.25], 1.0)  # still usable


@pytest.mark.parametrize(
    "value", [0.25, 2, -3, np.float32(0.5), fractions.Fraction(1, 4), Floaty(0.75), Index(3), math.inf, math.nan]
)
def test_float_accepts_numbers(value):
    RC(1, value)
    circuit = RC(1, update_threshold=value)
    circuit.add_leaf([0.5], value, "a")
    circuit.update_leaf(0, [0.5], timestamp=value)


@pytest.mark.parametrize("value", ["0.5", None, 1j, [0.5], 10**400, b"1"])
def test_float_refusals(value):
    with pytest.raises(TypeError, match="update_threshold"):
        RC(1, value)
    with pytest.raises(TypeError, match="initial_timestamp"):
        RC(1).add_leaf([0.5], value, "a")


@pytest.mark.parametrize("value", [b"t", None, 1, ["t"]])
def test_text_refusals(value):
    with pytest.raises(TypeError, match="token"):
        RC(1).add_leaf([0.5], 0.0, value)
    with pytest.raises(TypeError, match="target_token"):
        circuit_with_leaf().add_sum_product([[0]], value)
    with pytest.raises(TypeError, match="target_token"):
        RC.from_sum_product(1, [[0]], value)


@pytest.mark.parametrize("token", ["plain", "", "äöü/€", "nul\x00inside", "a" * 10000])
def test_text_round_trips_into_result_keys(token):
    circuit = circuit_with_leaf()
    circuit.add_sum_product([[0]], token)
    (key,) = circuit.update()
    assert key == token and type(key) is str


# --- index rows -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows",
    [
        [[0, 1], [2]],
        ((0, 1), (2,)),
        [range(2), [2]],
        [[np.int64(1), Index(0)], [np.uint32(2)]],
        [[1, 0, 1, 0], [2, 2]],
        np.array([[0, 1], [2, 2]]),
    ],
)
def test_index_rows_accepted(rows):
    circuit = RC(1)
    for p in (0.5, 0.4, 0.3):
        circuit.add_leaf([p], 0.0, "x")
    circuit.add_sum_product(rows, "t")
    assert circuit.update()["t"].tolist() == pytest.approx([0.5 * 0.4 + 0.3])


@pytest.mark.parametrize(
    "rows, error, message",
    [
        ("01", TypeError, "a string cannot be taken as a list"),
        ("", TypeError, "a string cannot be taken as a list"),
        (["01"], TypeError, "a string cannot be taken as a list"),
        ([[0], "1"], TypeError, "a string cannot be taken as a list"),
        ([[0, "1"]], TypeError, None),
        ([[0, -1]], OverflowError, None),
        ([[2**32]], OverflowError, None),
        ([[0.0]], TypeError, None),
        ([0, 1], TypeError, None),
        ([None], TypeError, None),
        (None, TypeError, None),
        (5, TypeError, None),
        ((row for row in [[0]]), TypeError, None),
        ([(i for i in [0])], TypeError, None),
        ({0: [0]}, TypeError, None),
        ([{0}], TypeError, None),
    ],
)
def test_index_rows_refusals(rows, error, message):
    circuit = circuit_with_leaf()
    with pytest.raises(error, match="sum_product") as info:
        circuit.add_sum_product(rows, "t")
    if message:
        assert message in str(info.value)
    with pytest.raises(error, match="sum_product"):
        RC.from_sum_product(1, rows, "t")
    circuit.add_sum_product([[0]], "t")  # not broken
    assert list(circuit.update()) == ["t"]


# --- array-like -------------------------------------------------------------------------

FLOATS = np.array([0.125, 0.25, 0.5, 0.75, 1.0, 0.0])


@pytest.mark.parametrize(
    "value, expected",
    [
        ([0.1, 0.2, 0.3], [0.1, 0.2, 0.3]),
        ((1, 0, 1), [1.0, 0.0, 1.0]),
        ([True, False], [1.0, 0.0]),
        ([np.float32(0.5), Floaty(0.25), Index(1)], [0.5, 0.25, 1.0]),
        (np.array([0.1, 0.2, 0.3]), [0.1, 0.2, 0.3]),
        (np.array([1, 0, 1], dtype=np.int64), [1.0, 0.0, 1.0]),
        (np.array([0.5, 0.25], dtype=np.float32), [0.5, 0.25]),
        (FLOATS[::2], [0.125, 0.5, 1.0]),
        (FLOATS[::-1], FLOATS[::-1].tolist()),
        (FLOATS[1:4], [0.25, 0.5, 0.75]),
        (np.array([0.5, 0.25], dtype=">f8"), [0.5, 0.25]),
        (np.frombuffer(b"\0" + np.array([0.5, 0.25]).tobytes(), dtype=np.float64, offset=1), [0.5, 0.25]),
        (array.array("d", [0.5, 0.25]), [0.5, 0.25]),
        (ArrayProvider(np.array([0.5, 0.25])), [0.5, 0.25]),
        ([0.3], [0.3, 0.3, 0.3]),  # a length-1 leaf is broadcast over the slots
    ],
)
def test_array_like_accepted(read_back, value, expected):
    got = read_back(value, len(expected))
    np.testing.assert_allclose(got, expected, rtol=1e-15)


@pytest.mark.parametrize(
    "value",
    [
        np.zeros((2, 2)),
        np.zeros((1, 1)),
        [[0.5], [0.5]],
        np.array(0.5),
        0.5,
        3,
        (x for x in [0.5, 0.5]),
        iter([0.5]),
        "0.5",
        ["0.5"],
        [None],
        None,
        [0.5j],
        {0: 0.5},
        {0.5},
        ArrayProvider(np.zeros((2, 1))),
        ArrayProvider(np.array(["a"])),
    ],
)
def test_array_like_refusals(value):
    circuit = circuit_with_leaf()
    with pytest.raises(TypeError, match="initial_value"):
        circuit.add_leaf(value, 0.0, "b")
    with pytest.raises(TypeError, match="new_value"):
        circuit.update_leaf(0, value, 0.0)
    assert circuit.add_leaf([0.5], 0.0, "b") == 1  # nothing was added, nothing broken


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.array([0.5, 0.25]),
        lambda: np.array([0.5, 9.0, 0.25])[::2],
        lambda: [0.5, 0.25],
    ],
)
def test_input_arrays_are_copied(make):
    circuit = RC(2)
    initial = make()
    circuit.add_leaf(initial, 0.0, "a")
    circuit.add_sum_product([[0]], "t")
    initial[0] = 0.0
    np.testing.assert_allclose(circuit.update()["t"], [0.5, 0.25])
    later = make()
    later[1] = 0.125
    circuit.update_leaf(0, later, 1.0)
    later[0] = later[1] = 0.0
    np.testing.assert_allclose(circuit.full_update()["t"], [0.5, 0.125])


def test_results_are_fresh_owning_float64_arrays():
    circuit = RC(3)
    circuit.add_leaf([0.5, 0.25, 0.125], 0.0, "a")
    circuit.add_sum_product([[0]], "t")
    first = circuit.update()["t"]
    assert isinstance(first, np.ndarray)
    assert first.dtype == np.float64 and first.shape == (3,)
    assert first.flags.owndata and first.flags.writeable and first.flags.c_contiguous
    first[:] = 7.0
    second = circuit.full_update()["t"]
    np.testing.assert_allclose(second, [0.5, 0.25, 0.125])
    assert not np.shares_memory(first, second)
    third = circuit.full_update()["t"]
    assert not np.shares_memory(second, third)


# --- conversion that runs Python code -----------------------------------------------------
#
# Items are converted through __float__ and __index__, which may change the very sequence
# being read. That must never bring the interpreter down.

SEQUENCE_MUTATED_DURING_CONVERSION = {
    "array-like": """
        class Shrink:
            def __float__(self):
                values.clear()
                return 0.5
        values = [Shrink()] + [0.25 + i * 0.0 for i in range(2000)]
        call = lambda: circuit.add_leaf(values, 0.0, "b")
    """,
    "index rows, outer list": """
        class Shrink:
            def __index__(self):
                rows.clear()
                return 0
        rows = [[Shrink()]] + [[0] for _ in range(2000)]
        call = lambda: circuit.add_sum_product(rows, "t")
    """,
    "index rows, inner list": """
        class Shrink:
            def __index__(self):
                row.clear()
                return 0
        row = [Shrink()] + [0] * 2000
        call = lambda: circuit.add_sum_product([row], "t")
    """,
}


@pytest.mark.parametrize("case", sorted(SEQUENCE_MUTATED_DURING_CONVERSION))
def test_sequence_changed_during_conversion_does_not_crash(run_python, case):
    setup = "import fenlo\ncircuit = fenlo.ReactiveCircuit(1)\ncircuit.add_leaf([0.5], 0.0, 'a')\n"
    attempt = "\ntry:\n    call()\nexcept BaseException as error:\n    print(type(error).__name__)\nprint('alive')\n"
    result = run_python(setup + textwrap.dedent(SEQUENCE_MUTATED_DURING_CONVERSION[case]) + attempt)
    assert result.returncode == 0, f"interpreter died ({result.returncode}): {result.stderr[-500:]}"
    assert "alive" in result.stdout
