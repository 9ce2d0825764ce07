"""Writer classes and SharedVector: what each writer posts (seen in the leaves its reader
feeds), interval fan-out of numbers and distributions, argument errors that post nothing,
timestamps, writes of a shape the model cannot evaluate, and readers started by Fenlo.read.
"""

import itertools
import math
import threading
import time

import numpy as np
import pytest

import fenlo
from conftest import close, leaf_values

Fenlo = fenlo.Fenlo

# One source of every kind, plus a probability channel that tests use as a flush marker.
SOURCES = """
p <- source("/p", Probability).
b <- source("/b", Boolean).
x <- source("/x", Number).
d <- source("/d", Density).
{red, green, blue} <- source("/c", Categorical).
flush <- source("/flush", Probability).
hi if x > 5.
lo if x < 2.
dhi if d > 1.
dlo if d < -1.
"""

_flush_values = itertools.count(1)


def wait_for_leaves(model, expected, eventually, tol=1e-12):
    """Waits until every named leaf holds its expected value; returns the leaf values."""
    ok = eventually(lambda: all(close(leaf_values(model)[n], v, tol) for n, v in expected.items()))
    values = leaf_values(model)
    assert ok, {n: values[n] for n in expected}
    return values


def assert_nothing_posted(model, before, eventually):
    """Checks after a failed write that no leaf moved: once flush() returns, every reader
    has applied whatever had been posted; a marker on /flush shows the readers still run."""
    model.flush(timeout=10)
    assert leaf_values(model) == before
    marker = 1.0 / (2 + next(_flush_values) % 50)
    model.make_writer("/flush").write([marker], None)
    wait_for_leaves(model, {"flush": [marker] * len(before["flush"])}, eventually)


@pytest.fixture
def sources():
    def compile_sources(value_size=1, semiring=None):
        return Fenlo.compile(SOURCES, value_size=value_size, semiring=semiring)

    return compile_sources


# --- the classes --------------------------------------------------------------------------

CLASS_DOCS = {
    fenlo.NumberWriter: "Fan-out number writer.  Compares a value vector against every registered\n"
    "threshold element-wise: 1.0 where the comparison holds, else 0.0.",
    fenlo.DensityWriter: "Fan-out density writer.  A single call dispatches to every comparison\n"
    "threshold registered for the source, computing CDF or SF element-wise\n"
    "across all value-space slots (e.g. particle-filter particles).\n"
    "\n"
    "Supported distributions and their `params` layout (each inner list is a\n"
    "Vector with one value per particle / value-space slot):\n"
    '- `"normal"`      → `[means, stds]`\n'
    '- `"lognormal"`   → `[log_means, log_stds]`  (natural-log space)\n'
    '- `"exponential"` → `[rates]`\n'
    '- `"uniform"`     → `[lows, highs]`',
    fenlo.BooleanWriter: "Maps a Python bool to a probability: `True` → 1.0, `False` → 0.0.",
    fenlo.ProbabilityWriter: "Passes a probability vector straight through to the circuit.",
    fenlo.CategoricalWriter: "Sends a flat probability matrix `[col₀, col₁, …]` where each column has\n"
    "`value_size` entries, one per batch slot.  Accepts a flat list of length\n"
    "`n_categories * value_size`.",
    fenlo.SharedVector: "A wrapper around a shared, mutable `Vector` for timed writers.",
}

METHODS = {
    fenlo.NumberWriter: {"write": "($self, value, timestamp)"},
    fenlo.BooleanWriter: {"write": "($self, value, timestamp)"},
    fenlo.ProbabilityWriter: {"write": "($self, value, timestamp)"},
    fenlo.DensityWriter: {"write": "($self, distribution, params, timestamp)"},
    fenlo.CategoricalWriter: {
        "write": "($self, probabilities, timestamp)",
        "n_categories": "($self)",
        "value_size": "($self)",
    },
    fenlo.SharedVector: {"set": "($self, value)", "get": "($self)"},
}


@pytest.mark.parametrize("cls", list(CLASS_DOCS), ids=lambda c: c.__name__)
def test_class_docstrings_and_method_signatures(cls):
    assert cls.__doc__ == CLASS_DOCS[cls]
    assert cls.__module__ == "fenlo"
    methods = {name: getattr(cls, name) for name in cls.__dict__ if not name.startswith("__")}
    assert {name: m.__text_signature__ for name, m in methods.items()} == METHODS[cls]
    assert all(not m.__doc__ for m in methods.values())  # only the signature block


@pytest.mark.parametrize("cls", list(CLASS_DOCS) + [Fenlo], ids=lambda c: c.__name__)
def test_classes_cannot_be_instantiated(cls):
    with pytest.raises(TypeError, match=f"cannot create 'fenlo.{cls.__name__}' instances"):
        cls()


def test_factories_choose_the_class_by_source_kind(sources):
    model = sources(value_size=3)
    kinds = {"/p": fenlo.ProbabilityWriter, "/b": fenlo.BooleanWriter, "/x": fenlo.NumberWriter, "/d": fenlo.DensityWriter}
    for channel, cls in kinds.items():
        assert type(model.make_writer(channel)) is cls
        assert type(model.make_writer_for(channel[1:])) is cls
    categorical = model.make_categorical_writer("/c")
    assert type(categorical) is fenlo.CategoricalWriter
    assert categorical.n_categories() == 3
    assert categorical.value_size() == 3


def test_reprs_name_the_channel_and_what_a_write_takes(sources):
    model = sources(value_size=2)
    assert repr(model) == "<fenlo.Fenlo LogProb, value_size 2: 6 sources, 0 targets, 15 leaves>"
    assert [repr(model.make_writer(c)) for c in ("/p", "/b", "/x", "/d")] == [
        "<fenlo.ProbabilityWriter channel '/p', 1 or 2 values per slot block>",
        "<fenlo.BooleanWriter channel '/b'>",
        "<fenlo.NumberWriter channel '/x', 1 or 2 values per slot block, thresholds [2, 5]>",
        "<fenlo.DensityWriter channel '/d', 1 or 2 values per slot block, thresholds [-1, 1]>",
    ]
    assert repr(model.make_categorical_writer("/c")) == "<fenlo.CategoricalWriter channel '/c', 3 categories, value_size 2>"
    targets = "".join(f'p -> target("/t{i}").\n' for i in range(7))
    assert repr(Fenlo.compile(SOURCES + targets, semiring="Boolean")) == (
        "<fenlo.Fenlo Boolean, value_size 1: 6 sources, 7 targets ('/t0', '/t1', '/t2', '/t3', '/t4', ...), 15 leaves>"
    )


# --- what the writers post ----------------------------------------------------------------


@pytest.mark.parametrize(
    "value",
    [[0.25, 0.5], (0, 1), np.array([0.25, 0.5]), np.array([0, 1], dtype=np.int64), np.array([0.25, 9.0, 0.5])[::2]],
    ids=["list", "int-tuple", "float64", "int64", "strided"],
)
def test_probability_writer_feeds_the_source_and_its_complement(sources, eventually, value):
    model = sources(value_size=2)
    model.make_writer("/p").write(value, None)
    p = [float(v) for v in np.asarray(value, dtype=float)]
    wait_for_leaves(model, {"p": p, "-p": [1 - v for v in p]}, eventually)


@pytest.mark.parametrize(
    "semiring, value_size, value, message",
    [
        (None, 1, [math.nan], "nan at value[0]"),
        (None, 3, [0.5, 1.5, 0.5], "1.5 at value[1]"),
        (None, 1, [-1e-9], "-1e-09 at value[0]"),
        ("Fuzzy", 1, [1.3], "1.3 at value[0]"),  # a truth degree above 1 is no probability
        ("CriticalExplanation", 8, [0.5, math.inf], "inf at value[1]"),
        ("CriticalExplanation", 8, [0.5, -2.0] + [0.5] * 6, "-2 at value[1]"),
        ("ProbGradient", 1, [-0.5], "-0.5 at value[0]"),
    ],
)
def test_probability_writer_refuses_what_is_no_probability(sources, eventually, leaves, semiring, value_size, value, message):
    # A NaN turned an unrelated target from 0.5 to 0.
    model = sources(value_size=value_size, semiring=semiring)
    before = leaves(model)
    with pytest.raises(ValueError) as info:
        model.make_writer("/p").write(value, None)
    assert str(info.value) == 'channel "/p" takes probabilities in [0, 1], got ' + message
    if semiring in (None, "Fuzzy"):
        assert_nothing_posted(model, before, eventually)
    else:  # leaf values with tags or gradient slots: the marker of assert_nothing_posted does not fit
        model.flush(timeout=10)
        assert leaves(model) == before


@pytest.mark.parametrize(
    "semiring, value_size, value, p",
    [
        ("CriticalExplanation", 8, [0.25, 0.5, 7.0, -3.0, math.nan, 2.0, 9.0, 9.0], [0.25, 0.5]),  # blocks v, tag, w ignored
        ("ProbGradient", 1, [0.25, 7.0, -3.0], [0.25]),  # slot 0 read, the gradient slots are the leaf's
        (None, 2, [0.0, 1.0], [0.0, 1.0]),
    ],
)
def test_probability_writer_checks_only_what_a_leaf_reads(sources, eventually, semiring, value_size, value, p):
    model = sources(value_size=value_size, semiring=semiring)
    model.make_writer("/p").write(value, None)
    assert eventually(lambda: leaf_values(model)["p"][: len(p)] == p)


@pytest.mark.parametrize("value_size", [1, 4])
def test_boolean_writer_posts_one_entry_for_every_slot(sources, eventually, value_size):
    model = sources(value_size=value_size)
    writer = model.make_writer("/b")
    writer.write(True, None)
    wait_for_leaves(model, {"b": [1.0] * value_size, "-b": [0.0] * value_size}, eventually)
    writer.write(value=False, timestamp=12.5)
    wait_for_leaves(model, {"b": [0.0] * value_size, "-b": [1.0] * value_size}, eventually)


def test_number_writer_places_each_slot_in_its_interval(sources, eventually):
    model = sources(value_size=4)
    assert [n for n in model.get_names() if n.startswith("u_x_")] == ["u_x_0", "u_x_1", "u_x_2"]
    model.make_writer("/x").write([1, 2, 3, 7], None)  # thresholds 2 and 5; 2 <= 2 is interval 0
    wait_for_leaves(
        model, {"u_x_0": [1, 1, 0, 0], "u_x_1": [0, 0, 1, 0], "u_x_2": [0, 0, 0, 1]}, eventually
    )


@pytest.mark.parametrize("value, slot", [([float("nan")], 0), ([3.0, np.nan, 1.0], 1)])
def test_number_writer_refuses_nan_naming_the_slot(sources, eventually, leaves, value, slot):
    model = sources(value_size=len(value))
    before = leaves(model)
    with pytest.raises(ValueError, match=rf"value\[{slot}\]"):
        model.make_writer("/x").write(value, None)
    assert_nothing_posted(model, before, eventually)


F1 = 0.8413447361676363  # the normal distribution function at 1 with the erf approximation


@pytest.mark.parametrize(
    "distribution, params, blocks",
    [
        ("normal", [[0.0], [1.0]], [[1 - F1], [2 * F1 - 1], [1 - F1]]),
        ("Normal", [[1.0], [1.0]], [None, None, [0.4999999995]]),  # erf(0) is 1e-9 at threshold 1
        ("LOGNORMAL", [[0.0], [1.0]], [[0.0], [0.5000000005], [0.4999999995]]),
        ("exponential", [[1.0]], [[0.0], [1 - math.exp(-1)], [math.exp(-1)]]),
        ("exponential", [[1.0], [99.0]], [[0.0], [1 - math.exp(-1)], [math.exp(-1)]]),  # extra vector ignored
        ("uniform", [[0.0], [10.0]], [[0.0], [0.1], [0.9]]),
        ("Uniform", [[0.0, -2.0], [10.0, 2.0]], [[0.0, 0.25], [0.1, 0.5], [0.9, 0.25]]),
        ("uniform", [np.array([-5.0]), (5,)], [[0.4], [0.2], [0.4]]),
    ],
)
def test_density_writer_spreads_the_distribution_over_the_intervals(sources, eventually, distribution, params, blocks):
    model = sources(value_size=len(blocks[-1]))
    model.make_writer("/d").write(distribution, params, None)  # thresholds -1 and 1
    slots = len(blocks[-1])
    expected = {f"u_d_{i}": block for i, block in enumerate(blocks) if block is not None}
    values = wait_for_leaves(model, expected, eventually)
    assert close([sum(values[f"u_d_{i}"][j] for i in range(3)) for j in range(slots)], [1.0] * slots)


def test_density_writer_without_thresholds_posts_into_the_void():
    model = Fenlo.compile('e <- source("/e", Density).\nn <- source("/n", Number).')
    assert model.get_names() == []  # no comparison: no interval leaves, no reader
    model.make_writer("/e").write("normal", [[0.0], [1.0]], None)
    model.make_writer_for("n").write([4.0], None)


UNKNOWN = "Unknown distribution '{}'. Supported: normal, lognormal, exponential, uniform"


@pytest.mark.parametrize(
    "distribution, params, error, message",
    [
        ("gamma", [[1.0]], ValueError, UNKNOWN.format("gamma")),
        ("GaMMa", [[1.0]], ValueError, UNKNOWN.format("gamma")),
        ("Ñormal", [[0.0], [1.0]], ValueError, UNKNOWN.format("Ñormal")),  # only ASCII is lowered
        ("normal", [[0.0]], ValueError, "Normal requires [[means], [stds]]"),
        ("LogNormal", [[0.0]], ValueError, "LogNormal requires [[log_means], [log_stds]]"),
        ("exponential", [], ValueError, "Exponential requires [[rates]]"),
        ("uniform", ([0.0],), ValueError, "Uniform requires [[lows], [highs]]"),
        ("normal", "ab", TypeError, "params"),
        ("normal", 5, TypeError, "params"),
        ("normal", [["a"], [1.0]], TypeError, "params"),
        ("normal", [[[0.0]], [1.0]], TypeError, "params"),
        (3, [[0.0], [1.0]], TypeError, "distribution"),
    ],
)
def test_density_writer_errors_post_nothing(sources, eventually, leaves, distribution, params, error, message):
    model = sources()
    before = leaves(model)
    with pytest.raises(error) as info:
        model.make_writer("/d").write(distribution, params, None)
    if error is ValueError:
        assert str(info.value) == message
    else:
        assert message in str(info.value)
    assert_nothing_posted(model, before, eventually)


@pytest.mark.parametrize(
    "distribution, params, message",
    [
        ("normal", [[0.0], [0.0]], "the normal distribution takes standard deviations above 0, got 0 at stds[0]"),
        ("normal", [[0.0, 1.0], [1.0, -1.0]], "the normal distribution takes standard deviations above 0, got -1 at stds[1]"),
        ("lognormal", [[math.nan], [1.0]], "the lognormal distribution takes numbers, got nan at log_means[0]"),
        ("normal", [[0.0], [math.nan]], "the normal distribution takes numbers, got nan at stds[0]"),
        ("exponential", [[0.0]], "the exponential distribution takes rates above 0, got 0 at rates[0]"),
        ("uniform", [[5.0], [1.0]], "the uniform distribution takes lows no greater than highs, got 5 at lows[0] and 1 at highs[0]"),
        ("uniform", [[-math.inf], [1.0]], "the uniform distribution takes finite bounds, got -inf at lows[0]"),
    ],
)  # fmt: skip
def test_density_writer_refuses_parameters_of_no_distribution(sources, eventually, leaves, distribution, params, message):
    # They made interval blocks that do not sum to 1 (a NaN block becomes 0): a zero standard
    # deviation put nothing anywhere.
    model = sources(value_size=len(params[0]))
    before = leaves(model)
    with pytest.raises(ValueError) as info:
        model.make_writer("/d").write(distribution, params, None)
    assert str(info.value) == 'channel "/d": ' + message
    assert_nothing_posted(model, before, eventually)


def test_density_writer_takes_a_point_distribution(sources, eventually):
    model = sources()
    model.make_writer("/d").write("uniform", [[0.5], [0.5]], None)  # low == high: all mass at 0.5
    wait_for_leaves(model, {"u_d_0": [0.0], "u_d_1": [1.0], "u_d_2": [0.0]}, eventually)


def test_categorical_writer_sends_one_block_per_category(sources, eventually):
    model = sources(value_size=2)
    model.make_categorical_writer("/c").write([0.1, 0.2, 0.3, 0.4, 0.6, 0.4], None)
    wait_for_leaves(model, {"red": [0.1, 0.2], "green": [0.3, 0.4], "blue": [0.6, 0.4]}, eventually)


def test_categorical_writer_takes_one_entry_per_category_for_every_slot(sources, eventually):
    model = sources(value_size=2)
    model.make_categorical_writer("/c").write([0.1, 0.3, 0.6], None)
    wait_for_leaves(model, {"red": [0.1, 0.1], "green": [0.3, 0.3], "blue": [0.6, 0.6]}, eventually)


@pytest.mark.parametrize("length", [0, 1, 5, 7, 12])
def test_categorical_writer_refuses_a_wrong_length(sources, eventually, leaves, length):
    model = sources(value_size=2)
    before = leaves(model)
    with pytest.raises(ValueError):
        model.make_categorical_writer("/c").write([0.5] * length, None)
    assert_nothing_posted(model, before, eventually)


@pytest.mark.parametrize(
    "value_size, probabilities, message",
    [
        (1, [0.9, 0.9, 0.0], "takes one distribution per slot: the 3 categories of slot 0 sum to 1.8, not 1"),
        (2, [0.1, 0.5, 0.3, 0.25, 0.6, 0.125], "takes one distribution per slot: the 3 categories of slot 1 sum to 0.875, not 1"),
        (1, [0.5, 0.5, 1e-8], "takes one distribution per slot: the 3 categories of slot 0 sum to 1.00000001, not 1"),
        (1, [1.5, -0.5, 0.0], "takes probabilities in [0, 1], got 1.5 at probabilities[0]"),
        (2, [0.5, 0.5, 0.5, math.nan, 0.0, 0.5], "takes probabilities in [0, 1], got nan at probabilities[3]"),
    ],
)  # fmt: skip
def test_categorical_writer_refuses_what_is_no_distribution(sources, eventually, leaves, value_size, probabilities, message):
    # Weights that sum above 1 multiplied into every target of the model.
    model = sources(value_size=value_size)
    before = leaves(model)
    with pytest.raises(ValueError) as info:
        model.make_categorical_writer("/c").write(probabilities, None)
    assert str(info.value) == 'channel "/c" ' + message
    assert_nothing_posted(model, before, eventually)


def test_categorical_writer_takes_sums_within_rounding(sources, eventually):
    model = sources()
    model.make_categorical_writer("/c").write([0.1, 0.2, 0.7 + 1e-10], None)
    wait_for_leaves(model, {"red": [0.1], "green": [0.2], "blue": [0.7 + 1e-10]}, eventually)


BAD_ARRAYS = ["ab", np.zeros((2, 2)), 0.5, (v for v in [0.5]), [0.5, "a"], None, [[0.5]]]


@pytest.mark.parametrize("bad", BAD_ARRAYS, ids=["str", "2d", "scalar", "generator", "mixed", "none", "nested"])
@pytest.mark.parametrize(
    "make, argument",
    [
        (lambda m: m.make_writer("/p").write, "value"),
        (lambda m: m.make_writer("/x").write, "value"),
        (lambda m: m.make_categorical_writer("/c").write, "probabilities"),
    ],
    ids=["probability", "number", "categorical"],
)
def test_malformed_array_likes_are_type_errors(sources, eventually, leaves, make, argument, bad):
    model = sources()
    before = leaves(model)
    with pytest.raises(TypeError, match=argument):
        make(model)(bad, None)
    assert_nothing_posted(model, before, eventually)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.make_writer("/p").write([0.5]), "missing required argument 'timestamp'"),
        (lambda m: m.make_writer("/b").write(True), "missing required argument 'timestamp'"),
        (lambda m: m.make_writer("/d").write("normal", [[0.0], [1.0]]), "missing required argument 'timestamp'"),
        (lambda m: m.make_writer("/p").write([0.5], "now"), "timestamp"),
        (lambda m: m.make_writer("/b").write(1, None), "value"),
        (lambda m: m.make_writer("/b").write(None, None), "value"),
        (lambda m: m.make_writer("/p").write([0.5], None, 1), "at most 2 positional arguments"),
        (lambda m: m.make_writer("/p").write([0.5], time=1.0), "unexpected keyword argument 'time'"),
    ],
)
def test_write_argument_errors(sources, eventually, leaves, call, message):
    model = sources()
    before = leaves(model)
    with pytest.raises(TypeError, match=message):
        call(model)
    assert_nothing_posted(model, before, eventually)


# --- timestamps ---------------------------------------------------------------------------


def frequency_after_two_changes(model, eventually, first_stamp, second_stamp):
    """The change frequency of leaf p after two changes stamped as given.

    The first change only starts the estimate; the second yields 1/interval with the interval
    clamped to [0.0001, 100], so a gap beyond 100 s reads 0.01 and a gap below -100 s 10000.
    """
    writer = model.make_writer("/p")
    writer.write([0.25], first_stamp)
    wait_for_leaves(model, {"p": [0.25]}, eventually)
    writer.write([0.5], second_stamp)
    wait_for_leaves(model, {"p": [0.5]}, eventually)
    return model.get_frequencies()[model.get_names().index("p")]


def test_no_timestamp_stamps_the_current_unix_time(sources, eventually):
    now = time.time()
    assert frequency_after_two_changes(sources(), eventually, now - 10_000, None) == 0.01
    assert frequency_after_two_changes(sources(), eventually, now + 10_000, None) == 10_000


@pytest.mark.parametrize("first, second", [(1.0, 2), (True, 2.0)])
def test_given_timestamps_are_used(sources, eventually, first, second):
    frequency = frequency_after_two_changes(sources(), eventually, first, second)
    assert 0.5 < frequency < 2.0  # about one change per second, neither clamp


# --- writes of a shape the model cannot evaluate ------------------------------------------

BATCH_MODEL = """
a <- source("/a", Boolean).
q <- source("/q", Probability).
t if a and q.
t -> target("/t").
"""


@pytest.mark.parametrize(
    "semiring, value_size, half, second, after",
    [
        ("LogProb", 3, [0.5] * 3, [0.25, 0.5, 1.0], [0.25, 0.5, 1.0]),
        ("MaxProduct", 3, [0.5] * 3, [0.25, 0.5, 1.0], [0.25, 0.5, 1.0]),
        ("Fuzzy", 3, [0.5] * 3, [0.25, 0.5, 1.0], [0.25, 0.5, 1.0]),
        ("Boolean", 3, [1.0] * 3, [0.0, 0.5, 0.0], [0.0, 1.0, 0.0]),
        # slot 0 the value, then the derivatives by the leaves a, -a, q, -q
        ("ProbGradient", 1, [0.5, 0.5, 0.0, 1.0, 0.0], [0.25], [0.25, 0.25, 0.0, 1.0, 0.0]),
        # two cells of the blocks P, v, tag (index of the least probable leaf), w
        ("CriticalExplanation", 8, [0.5, 0.5, 0.5, 0.5, 2, 2, 0.5, 0.5], [0.25, 1.0], [0.25, 1, 0.25, 1, 2, 0, 0.25, 1]),
    ],
)
def test_scalar_writes_work_in_batched_models_and_bad_lengths_are_refused(
    capfd, eventually, semiring, value_size, half, second, after
):
    model = Fenlo.compile(BATCH_MODEL, value_size=value_size, semiring=semiring)
    view = model.get_reactive_circuit()
    model.make_writer("/a").write(True, None)
    model.make_writer("/q").write([0.5], None)  # one entry stands for every slot
    assert eventually(lambda: close(view.full_update()["/t"].tolist(), half))

    writer = model.make_writer("/q")
    if semiring != "ProbGradient":  # which widens a vector of any length
        # A length that fits no slot layout of the model is refused before it is posted.
        bad = [0.1] * (3 if semiring == "CriticalExplanation" else 2)
        accepted = "1, 2 or 8 values" if semiring == "CriticalExplanation" else "1 or 3 values"
        with pytest.raises(ValueError, match=f'channel "/q" takes {accepted} per slot block, got {len(bad)} values'):
            writer.write(bad, None)
        with pytest.raises(ValueError):
            writer.write([0.9, 0.2, 0.3, 0.4, 0.5], None)
    writer.write(second, None)
    assert eventually(lambda: close(view.full_update()["/t"].tolist(), after))
    assert capfd.readouterr().err == ""  # no reader had anything to skip
    assert view.update() == {}  # the circuit's mutex is intact


@pytest.mark.parametrize(
    "semiring, value_size, cells, expected",
    [
        ("LogProb", 2, 2, [0.3, 0.3]),
        ("MaxProduct", 2, 2, [0.3, 0.3]),
        ("Fuzzy", 2, 2, [0.3, 0.3]),
        ("Boolean", 2, 2, [1.0, 1.0]),
        ("ProbGradient", 1, 1, [0.3, 1.0, 0.0]),  # one probability; derivatives by sunny, cloudy
        ("CriticalExplanation", 8, 2, [0.3, 0.3, 0.3, 0.3, 0, 0, 0.3, 0.3]),  # two cells
    ],
)
def test_categorical_writes_in_every_semiring(eventually, semiring, value_size, cells, expected):
    # A category's block holds what one leaf update takes: one probability per slot, one
    # per cell in CriticalExplanation, a single one in ProbGradient.
    model = Fenlo.compile(
        '{sunny, cloudy} <- source("/sky", Categorical).\nsunny -> target("/s").',
        value_size=value_size,
        semiring=semiring,
    )
    model.make_categorical_writer("/sky").write([0.3] * cells + [0.7] * cells, None)
    view = model.get_reactive_circuit()
    assert eventually(lambda: close(view.full_update()["/s"].tolist(), expected))


def test_critical_explanation_takes_whole_value_size_blocks_per_category(eventually):
    # As its docstring says: n_categories blocks of value_size() entries, of which a leaf
    # reads its cells (block P).
    model = Fenlo.compile(
        '{sunny, cloudy} <- source("/sky", Categorical).\nsunny -> target("/s").', value_size=8,
        semiring="CriticalExplanation",
    )
    writer = model.make_categorical_writer("/sky")
    assert writer.value_size() == 8
    writer.write([0.3, 0.4] + [9.0] * 6 + [0.7, 0.6] + [9.0] * 6, None)
    model.flush()
    assert close(model.get_reactive_circuit().full_update()["/s"].tolist()[:2], [0.3, 0.4])
    with pytest.raises(ValueError, match='channel "/sky" expected'):
        writer.write([0.3] * 6, None)


# --- waiting for writes -------------------------------------------------------------------


FLUSH_MODEL = "".join(f's{i} <- source("/s{i}", Probability).\n' for i in range(4)) + (
    "all if s0 and s1 and s2 and s3.\nall -> target(\"/all\").\n"
)


def test_flush_waits_for_every_write_of_concurrent_writers():
    model = Fenlo.compile(FLUSH_MODEL)
    circuit = model.get_reactive_circuit()
    rounds = 300
    start = threading.Barrier(5)

    def write(i):
        writer = model.make_writer(f"/s{i}")
        start.wait()
        for k in range(1, rounds + 1):
            writer.write([k / (rounds * (i + 2))], None)

    def flush_while_writing():
        start.wait()
        for _ in range(20):
            model.flush(timeout=30)

    threads = [threading.Thread(target=write, args=(i,)) for i in range(4)]
    threads.append(threading.Thread(target=flush_while_writing))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    model.flush(timeout=30)  # no polling needed afterwards
    last = [1 / (i + 2) for i in range(4)]
    values = leaf_values(model)
    assert [values[f"s{i}"][0] for i in range(4)] == pytest.approx(last, abs=1e-15)
    circuit.update()
    assert circuit.values()["/all"][0] == pytest.approx(math.prod(last), rel=1e-12)


@pytest.mark.parametrize(
    "timeout, error", [(-1, ValueError), (math.nan, ValueError), ("1", TypeError), (-math.inf, ValueError)]
)
def test_flush_timeout_argument(timeout, error):
    with pytest.raises(error):
        Fenlo.compile(FLUSH_MODEL).flush(timeout=timeout)


@pytest.mark.parametrize("timeout", [None, 0, 0.0, 1e300, math.inf])
def test_flush_with_nothing_posted_returns_at_once(timeout):
    model = Fenlo.compile(FLUSH_MODEL)
    started = time.monotonic()
    assert model.flush(timeout) is None
    assert Fenlo.compile("a.").flush(timeout=timeout) is None  # a model without readers
    assert time.monotonic() - started < 5


# --- Fenlo.read -----------------------------------------------------------------------------

READ_MODEL = """
p <- source("/p", Probability).
q <- P(0.5).
"""


@pytest.mark.parametrize("invert, expected", [(False, 0.2), (True, 0.8)])
def test_read_rebinds_the_channel_to_a_leaf(eventually, leaves, invert, expected):
    model = Fenlo.compile(READ_MODEL)
    assert model.get_names() == ["p", "-p", "q_cause_0", "-q_cause_0"]
    old = model.make_writer("/p")
    model.read(receiver_idx=2, channel="/p", invert=invert)
    new = model.make_writer("/p")
    new.write([0.2], None)
    values = wait_for_leaves(model, {"q_cause_0": [expected]}, eventually)
    assert values["p"] == [0.0] and values["-q_cause_0"] == pytest.approx([0.5])  # only leaf 2 is fed
    # The writer made before still reaches the old reader, as long as it lives.
    old.write([0.3], None)
    wait_for_leaves(model, {"p": [0.3], "-p": [0.7]}, eventually)
    assert leaves(model)["q_cause_0"] == pytest.approx([expected], abs=1e-12)


def test_read_of_a_missing_leaf_ends_only_that_reader(capfd, eventually, leaves):
    model = Fenlo.compile(READ_MODEL + 't if p.\nt -> target("/t").')
    view = model.get_reactive_circuit()
    model.read(99, "/orphan", False)
    model.read(99, "/p", False)
    model.make_writer("/p").write([0.5], None)
    assert eventually(lambda: "99" in capfd.readouterr().err)  # the reader says why it ends
    assert leaves(model)["p"] == [0.0]
    # The circuit and its lock are untouched; another reader still feeds leaf p.
    model.read(0, "/p", False)
    model.make_writer("/p").write([0.5], None)
    assert eventually(lambda: view.update().get("/t", [0.0])[0] == pytest.approx(0.5))


@pytest.mark.parametrize(
    "args, error",
    [
        ((-1, "/p", False), OverflowError),
        ((2**32, "/p", False), OverflowError),
        ((1.5, "/p", False), TypeError),
        ((0, b"/p", False), TypeError),
        ((0, "/p", 1), TypeError),
        ((0, "/p"), TypeError),
    ],
)
def test_read_argument_errors(args, error):
    with pytest.raises(error):
        Fenlo.compile(READ_MODEL).read(*args)
