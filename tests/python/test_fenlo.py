"""The Fenlo class: compiling models, the leaves and formulas they become, target values
checked against brute-force sums, lookups of writers, and the compiled model's life among
Python threads, reader threads and interpreter exit.
"""

import inspect
import itertools
import math
import os
import warnings

import numpy as np

import pytest

import fenlo
from conftest import SANITIZED, close, leaf_values

Fenlo = fenlo.Fenlo

UMBRELLA = """
rain <- source("/weather/rain", Probability).
temp <- source("/weather/temp", Number).
{sunny, cloudy} <- source("/weather/sky", Categorical).
wet <- P(0.9) if rain.
wet <- P(0.3) if cloudy and temp < 10.
cold if temp < 10.
warm if temp > 20.
umbrella if wet and not warm.
umbrella -> target("/advice/umbrella").
"""

UMBRELLA_PROGRAM = """\
{rain}.
1 { u_temp_0 ; u_temp_1 ; u_temp_2 } 1.
temp_lt_10 :- u_temp_0.
temp_gt_20 :- u_temp_2.
1 { sunny ; cloudy } 1.
{wet_cause_0}.
wet :- wet_cause_0, rain.
{wet_cause_1}.
wet :- wet_cause_1, cloudy, temp_lt_10.
cold :- temp_lt_10.
warm :- temp_gt_20.
umbrella :- wet, not warm.
:- not umbrella.
"""

UMBRELLA_LEAVES = {
    "rain": 0.0, "-rain": 1.0, "u_temp_0": 1.0, "u_temp_1": 0.0, "u_temp_2": 0.0, "sunny": 0.0, "cloudy": 0.0,
    "wet_cause_0": 0.9, "-wet_cause_0": 0.1, "wet_cause_1": 0.3, "-wet_cause_1": 0.7,
}  # fmt: skip

# Two sources, three stable models for t: {a, b}, {a, -b}, {-a, b}.
EITHER = """
a <- source("/a", Probability).
b <- source("/b", Probability).
t if a.
t if b.
t -> target("/t").
"""


def assert_leaves(actual, expected):
    """Leaf values equal up to the rounding of the semiring's encoding."""
    assert actual.keys() == expected.keys()
    for name, value in expected.items():
        assert close(actual[name], value), (name, actual[name], value)


def target_becomes(view, channel, expected, eventually):
    """Polls full updates until the target reads `expected`; returns the last reading."""
    seen = []

    def probe():
        seen[:] = view.full_update()[channel].tolist()
        return close(seen, expected)

    assert eventually(probe), (seen, expected)
    return seen


# --- the class ----------------------------------------------------------------------------


METHOD_ORDER = [
    "compile", "get_reactive_circuit", "read", "make_writer", "make_writer_for", "make_categorical_writer",
    "make_timed_writer", "stop_timed_writers", "get_names", "get_frequencies", "get_values",
    "source_gradients_for", "source_gradients", "get_parameter_groups", "fit_parameters", "check", "flush",
    "subscribe", "changes", "close", "connect_mqtt", "save", "load",
]  # fmt: skip


def test_class_surface():
    assert Fenlo.__doc__ == "A Python wrapper for the high-level `Fenlo` language compiler and runtime."
    names = [name for name in Fenlo.__dict__ if not name.startswith("__")]
    assert names == METHOD_ORDER


@pytest.mark.parametrize(
    "method, signature",
    [
        ("get_reactive_circuit", "($self)"),
        ("read", "($self, receiver_idx, channel, invert)"),
        ("make_writer", "($self, channel)"),
        ("make_writer_for", "($self, source_name)"),
        ("make_categorical_writer", "($self, channel)"),
        ("get_names", "($self)"),
        ("get_frequencies", "($self)"),
        ("get_values", "($self)"),
        ("save", "($self, path)"),
        ("load", "(path, *, semiring=None, value_size=1, update_threshold=1e-3)"),
    ],
)
def test_method_text_signatures(method, signature):
    function = getattr(Fenlo, method)
    assert function.__text_signature__ == signature
    assert not function.__doc__ or method in ("save", "load")


def test_compile_signature_and_docstring():
    assert Fenlo.compile.__text_signature__ == (
        "(model, value_size=1, verbose=False, semiring=None, update_threshold=1e-3, max_models=None, "
        "*, method='models', strict=False, vtree=None)"
    )
    assert Fenlo.compile.__doc__ == (
        "Compiles a Fenlo model string into a runtime instance.\n"
        "\n"
        "`semiring` selects the inference algebra.  Supported values (case-insensitive):\n"
        '`"LogProb"` (default), `"MaxProduct"`, `"Fuzzy"`, `"Boolean"`, `"ProbGradient"`,\n'
        '`"CriticalExplanation"`.'
    )
    parameters = inspect.signature(Fenlo.compile).parameters
    assert {name: p.default for name, p in parameters.items()} == {
        "model": inspect.Parameter.empty, "value_size": 1, "verbose": False, "semiring": None,
        "update_threshold": 1e-3, "max_models": None, "method": "models", "strict": False, "vtree": None,
    }  # fmt: skip
    assert parameters["method"].kind == parameters["strict"].kind == parameters["vtree"].kind == (
        inspect.Parameter.KEYWORD_ONLY
    )


# --- compile: arguments, defaults, semirings ------------------------------------------------


def test_compile_defaults(eventually):
    model = Fenlo.compile(UMBRELLA)  # 11 stable models: no limit by default
    assert_leaves(leaf_values(model), {name: [p] for name, p in UMBRELLA_LEAVES.items()})
    # LogProb: the probability of the disjunction, not its best term.
    either = Fenlo.compile(EITHER)
    either.make_writer("/a").write([0.5], None)
    either.make_writer("/b").write([0.25], None)
    view = either.get_reactive_circuit()
    target_becomes(view, "/t", [0.625], eventually)
    # Changes within 1e-3 of the stored (log) value are ignored.
    view.update_leaf(0, [0.5 * math.exp(5e-4)], 1.0)
    assert view.update() == {}
    assert leaf_values(either)["a"] == [0.5]
    view.update_leaf(0, [0.5 * math.exp(2e-3)], 2.0)
    assert view.update()["/t"].tolist() != [0.625]


def test_compile_arguments_by_keyword_and_on_an_instance():
    model = Fenlo.compile(
        max_models=11, update_threshold=1e-2, semiring="Fuzzy", verbose=False, value_size=3, model=UMBRELLA
    )
    assert_leaves(leaf_values(model), {name: [p] * 3 for name, p in UMBRELLA_LEAVES.items()})  # Fuzzy: no log
    again = model.compile(EITHER, 2)  # static: callable on an instance
    assert type(again) is Fenlo and again.get_values()[0].tolist() == [0.0, 0.0]
    view = again.get_reactive_circuit()
    view.update_leaf(0, [0.5, 0.5], 0.0)
    view.update_leaf(0, [0.501, 0.501], 1.0)  # log(0.501 / 0.5) is above the default 1e-3
    assert close(leaf_values(again)["a"], [0.501, 0.501])
    coarse = Fenlo.compile(EITHER, update_threshold=0.01, semiring="fuzzy").get_reactive_circuit()
    coarse.update_leaf(0, [0.5], 0.0)
    coarse.full_update()
    coarse.update_leaf(0, [0.505], 1.0)
    assert coarse.update() == {}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, TypeError, "missing required argument 'model'"),
        ({"model": b"x."}, TypeError, "model"),
        ({"model": "x.", "value_size": "2"}, TypeError, "value_size"),
        ({"model": "x.", "value_size": 1.0}, TypeError, "value_size"),
        ({"model": "x.", "value_size": -1}, OverflowError, None),
        ({"model": "x.", "verbose": 1}, TypeError, "verbose"),
        ({"model": "x.", "semiring": 3}, TypeError, "semiring"),
        ({"model": "x.", "update_threshold": "small"}, TypeError, "update_threshold"),
        ({"model": "x.", "max_models": -1}, OverflowError, None),
        ({"model": "x.", "max_models": 2.5}, TypeError, "max_models"),
        ({"model": "x.", "limit": 3}, TypeError, "unexpected keyword argument 'limit'"),
    ],
)
def test_compile_argument_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        Fenlo.compile(**kwargs)
    if message:
        assert message in str(info.value)


@pytest.mark.parametrize(
    "names, value_size, expected",
    [
        ([None, "LogProb", "LOG_PROB", "logprob", "log_prob"], 1, [0.625]),
        (["MaxProduct", "max_product", "MAXPRODUCT"], 1, [0.375]),  # the best model: a and -b
        (["Fuzzy", "FUZZY"], 1, [0.5]),
        (["Boolean"], 1, [1.0]),
        # the value, then its derivatives by a, -a, b, -b
        (["ProbGradient", "prob_gradient"], 1, [0.625, 1.0, 0.25, 1.0, 0.5]),
        # P, v, the least probable leaf of the best model (a, index 0), its probability w
        (["CriticalExplanation", "critical_explanation"], 4, [0.625, 0.375, 0.0, 0.5]),
    ],
)
def test_semiring_selected_by_name(eventually, names, value_size, expected):
    for name in names:
        model = Fenlo.compile(EITHER, value_size, semiring=name)
        model.make_writer("/a").write([0.5], None)
        model.make_writer("/b").write([0.25], None)
        target_becomes(model.get_reactive_circuit(), "/t", expected, eventually)


@pytest.mark.parametrize("name, shown", [("Gradient", "gradient"), ("Log-Prob", "log-prob"), ("", ""), ("LOGPRÖB", "logprÖb")])
def test_unknown_semiring(name, shown):
    with pytest.raises(RuntimeError) as info:
        Fenlo.compile(UMBRELLA, semiring=name)
    # A wrong name is a ValueError, as a wrong method or vtree is; RuntimeError as well.
    assert isinstance(info.value, ValueError) and type(info.value) is fenlo.UnknownSemiringError
    assert str(info.value) == (
        f"Unknown semiring '{shown}'. Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, CriticalExplanation"
    )


@pytest.mark.parametrize(
    "semiring, value_size, message",
    [
        ("ProbGradient", 2, "ProbGradient does not support batching (value_size must be 1, got 2)"),
        ("ProbGradient", 0, "ProbGradient does not support batching (value_size must be 1, got 0)"),
        ("CriticalExplanation", 0, "CriticalExplanation's value_size must be 4 * n_cells (P, v, tag, w blocks), got 0"),
        ("CriticalExplanation", 6, "CriticalExplanation's value_size must be 4 * n_cells (P, v, tag, w blocks), got 6"),
        ("CriticalExplanation", 1, "CriticalExplanation's value_size must be 4 * n_cells (P, v, tag, w blocks), got 1"),
    ],
)
def test_value_size_the_semiring_cannot_take(semiring, value_size, message):
    with pytest.raises(ValueError) as info:
        Fenlo.compile(UMBRELLA, value_size, semiring=semiring)
    assert str(info.value) == message


@pytest.mark.parametrize("value_size", [4, 8])
def test_critical_explanation_takes_multiples_of_four(value_size):
    model = Fenlo.compile(UMBRELLA, value_size, semiring="CriticalExplanation")
    cells = value_size // 4
    # Decoded: probability, best probability, tag (the leaf's own index), critical probability.
    assert model.get_values()[7].tolist() == [0.9] * cells * 2 + [7.0] * cells + [0.9] * cells


def test_prob_gradient_lays_out_one_gradient_slot_per_leaf():
    model = Fenlo.compile(UMBRELLA, semiring="ProbGradient")
    values = [v.tolist() for v in model.get_values()]
    for index, (value, p) in enumerate(zip(values, UMBRELLA_LEAVES.values())):
        assert close(value, [p] + [1.0 if j == index else 0.0 for j in range(11)])


@pytest.mark.parametrize("method", ["models", "diagram"])
@pytest.mark.parametrize("semiring", ["LogProb", "MaxProduct", "Fuzzy", "Boolean"])
def test_value_size_zero_is_refused(semiring, method):
    # A model of no slots evaluated to empty arrays: nothing could be read from it.
    with pytest.raises(ValueError, match=r"^value_size must be at least 1, got 0$"):
        Fenlo.compile(UMBRELLA, 0, semiring=semiring, method=method)


@pytest.mark.parametrize("threshold", [-1.0, -1e-300, math.nan, -math.inf])
def test_update_threshold_below_zero_or_nan_is_refused(threshold):
    with pytest.raises(ValueError, match="update_threshold must be a number of at least 0, got"):
        Fenlo.compile(UMBRELLA, update_threshold=threshold)
    for fine in (0.0, math.inf):
        Fenlo.compile(UMBRELLA, update_threshold=fine)


# --- compile: errors and verbose output -----------------------------------------------------


def test_target_channel_declared_twice():
    with pytest.raises(RuntimeError) as info, pytest.warns(fenlo.ModelWarning, match="already used by the target"):
        Fenlo.compile(UMBRELLA + 'rain -> target("/x").\nwet -> target("/advice/umbrella").\nwarm -> target("/x").')
    assert str(info.value) == "Target channel '/advice/umbrella' is declared twice"


@pytest.mark.parametrize("limit", [0, 3, 10])
def test_stable_model_limit(limit):
    with pytest.raises(RuntimeError) as info:
        Fenlo.compile(UMBRELLA, max_models=limit)
    assert str(info.value) == (
        f"Stable model limit exceeded: found more than {limit} stable model(s). "
        "Simplify the program or increase max_models."
    )
    assert type(info.value) is RuntimeError
    Fenlo.compile(UMBRELLA, max_models=11)


def test_verbose_output_goes_to_the_process_stdout(run_python):
    result = run_python(
        f"""
        import io, sys, fenlo
        captured = sys.stdout = io.StringIO()
        fenlo.Fenlo.compile({UMBRELLA!r}, verbose=True)
        fenlo.Fenlo.compile({UMBRELLA!r})
        sys.stdout = sys.__stdout__
        assert captured.getvalue() == "", captured.getvalue()
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "Fenlo setup with 11 source signals\n"
        "Generated ASP program for target umbrella:\n"
        + UMBRELLA_PROGRAM
        + "\n"
        "Compiled Fenlo for target atom umbrella into formula over 11 models\n"
    )


# n sources, any of which makes the target hold: 2**n - 1 stable models to enumerate.
def many_models(n):
    return "".join(f's{i} <- source("/s{i}", Probability).\nt if s{i}.\n' for i in range(n)) + 't -> target("/t").\n'


def test_ctrl_c_interrupts_a_long_compile_at_once(run_python):
    result = run_python(
        f"""
        import os, signal, threading, time, fenlo
        fired = []
        def interrupt():
            time.sleep(0.5)
            fired.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            fenlo.Fenlo.compile({many_models(26)!r})
            print("compiled")
        except KeyboardInterrupt:
            print(f"interrupted after {{time.monotonic() - fired[0]:.3f}} s")
        assert threading.active_count() == 1, threading.enumerate()
        # The next compile works as usual.
        print(fenlo.Fenlo.compile('a. a -> target("/a").').get_reactive_circuit().full_update())
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first.startswith("interrupted after "), result.stdout
    assert float(first.split()[2]) < 1.0  # about 0.05 s; generous for a loaded machine
    assert second == "{'/a': array([1.])}"


# Model texts whose every step of compilation takes seconds: the text's statements (read and
# checked), grounding (every pair of 1,500 facts), building a decision diagram and emitting
# it as circuit nodes (the hidden weighted bit of n sources: x_k is the target for k sources
# true; its diagrams grow exponentially in n, over the balanced vtree the sizes here are
# measured for).
SLOW_TEXTS = """
def statements():
    return 'a <- source("/a", Probability).\\n' + "x if a & a.\\n" * 600_000 + 'x -> target("/x").\\n'

def pairs():
    facts = "".join(f"p({i}).\\n" for i in range(1500))
    return 'a <- source("/a", Probability).\\n' + facts + 'q(X, Y) if p(X) and p(Y) and a.\\nt if q(1, 2).\\nt -> target("/t").\\n'

def hidden_weighted_bit(n):
    lines = [f'x{i} <- source("/x{i}", Probability).' for i in range(1, n + 1)] + ["c0_0."]
    for k in range(1, n + 1):
        for j in range(k):
            lines += [f"c{k}_{j} if c{k-1}_{j} and not x{k}.", f"c{k}_{j+1} if c{k-1}_{j} and x{k}."]
    lines += [f"hwb if c{n}_{j} and x{j}." for j in range(1, n + 1)] + ['hwb -> target("/hwb").']
    return "\\n".join(lines) + "\\n"
"""


# (step, what runs, the text): Ctrl-C is sent when the progress log first names the step.
STEPS = [
    ("checking the text", "fenlo.Fenlo.check(statements())"),
    ("checking the text", "fenlo.Fenlo.compile(statements())"),
    ("ground rules", "fenlo.Fenlo.compile(pairs())"),
    ("diagram nodes", f"fenlo.Fenlo.compile(hidden_weighted_bit({40 if SANITIZED else 44}), method='diagram', "
                      "vtree='balanced')"),
    ("circuit nodes", f"fenlo.Fenlo.compile(hidden_weighted_bit({36 if SANITIZED else 40}), method='diagram', "
                      "vtree='balanced')"),
]


@pytest.mark.parametrize("step, call", STEPS, ids=["check", "diagnostics", "grounding", "diagram", "emission"])
def test_ctrl_c_interrupts_every_step_at_once_and_leaves_nothing_running(run_python, step, call):
    result = run_python(
        SLOW_TEXTS
        + f"""
import logging, os, signal, time, warnings
import fenlo
warnings.simplefilter("ignore", fenlo.ModelWarning)

def threads():
    return int(next(line for line in open("/proc/self/status") if line.startswith("Threads:")).split()[1])

def resident():
    return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

class InterruptAtStep(logging.Handler):
    fired = None
    def emit(self, record):
        if self.fired is None and {step!r} in record.getMessage():
            InterruptAtStep.fired = (time.monotonic(), resident())
            os.kill(os.getpid(), signal.SIGINT)

logging.getLogger("fenlo").addHandler(InterruptAtStep())
logging.getLogger("fenlo").setLevel(logging.INFO)
# The process-wide threads that every model's readers share start with the first
# compilation and stay: start them first.
fenlo.Fenlo.compile('a <- source("/a", Probability).')
before = threads()
try:
    {call}
    print("finished")
except KeyboardInterrupt:
    at, memory = InterruptAtStep.fired
    print(f"interrupted after {{time.monotonic() - at:.3f}} s")
    # The reader threads of the abandoned model end as soon as they see it gone.
    deadline = time.monotonic() + 2
    while threads() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    print("threads", threads() - before)
    print("memory", "kept" if resident() > memory else "returned")
""",
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("interrupted after "), result.stdout
    assert float(lines[0].split()[2]) < 2.0  # about 0.05 s; generous for a loaded machine
    assert lines[1] == "threads 0"
    if not SANITIZED:  # the sanitizer's allocator keeps freed memory for itself
        assert lines[2] == "memory returned"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves address space of its own: a limit on it breaks the sanitizer")
def test_an_enumeration_that_would_outgrow_memory_stops_with_memory_error(run_python):
    # The process may use 600 MiB more address space than it has; the formula of 2**24
    # models would need far more than half of that.
    result = run_python(
        f"""
        import os, resource, fenlo
        used = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (used + (600 << 20), resource.RLIM_INFINITY))
        try:
            fenlo.Fenlo.compile({many_models(24)!r})
        except MemoryError as error:
            print(error)
        """,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    message = result.stdout.strip()
    assert message.startswith("Enumerating the stable models of target '/t' (atom t) would outgrow the memory: "
                              "stopped after "), message
    assert 'Compile with method="diagram"' in message


# --- leaves, values and views -------------------------------------------------------------


@pytest.mark.parametrize("value_size", [1, 3])
def test_names_values_and_frequencies_describe_every_leaf(value_size):
    model = Fenlo.compile(UMBRELLA, value_size)
    names, values, frequencies = model.get_names(), model.get_values(), model.get_frequencies()
    assert names == list(UMBRELLA_LEAVES)
    assert type(values) is list and len(values) == 11
    assert all(type(v) is np.ndarray and v.dtype == np.float64 and v.shape == (value_size,) for v in values)
    assert_leaves(dict(zip(names, (v.tolist() for v in values))), {n: [p] * value_size for n, p in UMBRELLA_LEAVES.items()})
    assert type(frequencies) is np.ndarray and frequencies.dtype == np.float64
    assert frequencies.tolist() == [0.0] * 11
    values[0][0] = 0.75  # copies
    assert model.get_values()[0][0] == 0.0


def test_reactive_circuit_views_are_distinct_and_live(eventually):
    model = Fenlo.compile(UMBRELLA)
    first, second = model.get_reactive_circuit(), model.get_reactive_circuit()
    assert first is not second and type(first) is fenlo.ReactiveCircuit
    assert second.update() == {"/advice/umbrella": [0.0]}  # marked when the formula was added
    assert first.update() == {}  # the same circuit: nothing left to evaluate
    index = first.add_leaf([0.5], 0.0, "extra")
    assert index == 11 and model.get_names()[11] == "extra"
    second.add_sum_product([[index]], "/extra")
    assert first.update()["/extra"].tolist() == [0.5]
    model.make_writer("/weather/rain").write([1.0], None)
    model.make_categorical_writer("/weather/sky").write([1.0, 0.0], None)
    assert eventually(lambda: close(second.update().get("/advice/umbrella", [0.0]), [0.9]))


def test_model_without_targets_has_leaves_but_no_nodes():
    model = Fenlo.compile(UMBRELLA.replace('umbrella -> target("/advice/umbrella").', ""))
    assert len(model.get_names()) == 11
    assert model.get_reactive_circuit().full_update() == {}


@pytest.mark.parametrize(
    "text, value",
    [
        ('f.\nf -> target("/f").', 1.0),  # one model without leaves: the empty product
        ('g if h.\ng -> target("/f").', 0.0),  # no stable model: the empty sum
    ],
)
def test_targets_without_leaves(text, value):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", fenlo.ModelWarning)  # h is defined by nothing
        model = Fenlo.compile(text)
    assert model.get_reactive_circuit().full_update() == {"/f": [value]}


# --- writer lookups -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda m: m.make_writer("/weather/sky"),
            "No source with channel '/weather/sky' found; the channel is a categorical source's: "
            "use make_categorical_writer('/weather/sky')",
        ),
        # The nearest source channels follow, nearest first.
        (
            lambda m: m.make_writer("/weather/rain/"),
            "No source with channel '/weather/rain/' found; the nearest source channels: '/weather/rain', "
            "'/weather/temp'",
        ),
        (
            lambda m: m.make_writer("/wether/temp"),
            "No source with channel '/wether/temp' found; the nearest source channels: '/weather/temp', "
            "'/weather/rain'",
        ),
        (
            lambda m: m.make_writer(""),
            "No source with channel '' found; the nearest source channels: '/weather/rain', '/weather/temp'",
        ),
        (lambda m: m.make_categorical_writer("/weather/rain"), "No categorical source with channel '/weather/rain' found"),
        (lambda m: m.make_categorical_writer("sky"), "No categorical source with channel 'sky' found"),
        (lambda m: m.make_writer_for("/weather/rain"), "Source '/weather/rain' not found"),
        (lambda m: m.make_writer_for("sunny"), "Source 'sunny' not found"),
        (lambda m: m.make_writer_for("wet"), "Source 'wet' not found"),
    ],
)
def test_unknown_channels_and_sources(call, message):
    model = Fenlo.compile(UMBRELLA)
    with pytest.raises(RuntimeError) as info:
        call(model)
    assert str(info.value) == message and type(info.value) is RuntimeError
    assert model.get_values()[0].tolist() == [0.0]


def test_channel_of_two_sources(eventually, leaves):
    with pytest.warns(fenlo.ModelWarning, match='channel "/s" is already used by the source on line 1'):
        model = Fenlo.compile('a <- source("/s", Probability).\nb <- source("/s", Boolean).')
    writer = model.make_writer("/s")
    assert type(writer) is fenlo.ProbabilityWriter  # the first source declared
    # Wiring b registered the channel last: writers made now reach b's reader only.
    writer.write([0.25], None)
    assert eventually(lambda: leaves(model)["b"] == [0.25])
    model.make_writer_for("a").write([0.5], None)
    assert eventually(lambda: leaves(model)["b"] == [0.5])
    assert leaves(model)["a"] == [0.0]


# --- end to end -----------------------------------------------------------------------------


def umbrella_probability(rain, intervals, sky):
    """P(umbrella) by enumerating the leaves: rain, the temp interval, the sky category and
    the two causes. `intervals` are the weights of temp <= 10, 10 < temp <= 20, temp > 20;
    `sky` those of sunny and cloudy. Each assignment weighs the product of its leaves."""
    total = 0.0
    for r, i, s, c0, c1 in itertools.product((True, False), range(3), ("sunny", "cloudy"), (True, False), (True, False)):
        weight = (rain if r else 1 - rain) * intervals[i] * sky[s == "cloudy"]
        weight *= (0.9 if c0 else 0.1) * (0.3 if c1 else 0.7)
        wet = (c0 and r) or (c1 and s == "cloudy" and i == 0)
        warm = i == 2
        if wet and not warm:
            total += weight
    return total


def one_hot(temp):
    return [1.0 if k == (0 if temp <= 10 else 1 if temp <= 20 else 2) else 0.0 for k in range(3)]


# (rain, temp, (sunny, cloudy)); the sky weights are a distribution (writes are checked).
WEATHER = [
    (0.5, 5.0, (0.2, 0.8)),
    (0.9, 15.0, (0.6, 0.4)),
    (0.1, 25.0, (0.5, 0.5)),
    (1.0, 10.0, (0.0, 1.0)),  # 10 <= 10: the lowest interval
    (0.0, 3.0, (1.0, 0.0)),
    (0.37, -4.5, (0.95, 0.05)),
]


def test_umbrella_equals_the_brute_force_sum(eventually):
    model = Fenlo.compile(UMBRELLA)
    view = model.get_reactive_circuit()
    rain, temp, sky = model.make_writer("/weather/rain"), model.make_writer("/weather/temp"), model.make_categorical_writer("/weather/sky")
    for r, t, (sunny, cloudy) in WEATHER:
        rain.write([r], None)
        temp.write([t], None)
        sky.write([sunny, cloudy], None)
        expected = umbrella_probability(r, one_hot(t), (sunny, cloudy))
        target_becomes(view, "/advice/umbrella", [expected], eventually)


def test_umbrella_batched_equals_the_brute_force_sum(eventually):
    model = Fenlo.compile(UMBRELLA, value_size=2)
    view = model.get_reactive_circuit()
    for (r0, t0, s0), (r1, t1, s1) in zip(WEATHER, WEATHER[1:] + WEATHER[:1]):
        model.make_writer("/weather/rain").write(np.array([r0, r1]), None)
        model.make_writer("/weather/temp").write((t0, t1), None)
        model.make_categorical_writer("/weather/sky").write([s0[0], s1[0], s0[1], s1[1]], None)
        expected = [umbrella_probability(r0, one_hot(t0), s0), umbrella_probability(r1, one_hot(t1), s1)]
        target_becomes(view, "/advice/umbrella", expected, eventually)


@pytest.mark.parametrize("low, high", [(0.0, 30.0), (-10.0, 12.0), (12.0, 18.0), (5.0, 100.0)])
def test_umbrella_with_a_temperature_distribution(eventually, low, high):
    model = Fenlo.compile(UMBRELLA.replace("Number", "Density"), value_size=1)
    model.make_writer("/weather/rain").write([0.6], None)
    model.make_writer("/weather/temp").write("uniform", [[low], [high]], None)
    model.make_categorical_writer("/weather/sky").write([0.25, 0.75], None)

    def cdf(t):
        return 0.0 if low >= t else 1.0 if t >= high else (t - low) / (high - low)

    intervals = [cdf(10), cdf(20) - cdf(10), 1 - cdf(20)]
    expected = umbrella_probability(0.6, intervals, (0.25, 0.75))
    target_becomes(model.get_reactive_circuit(), "/advice/umbrella", [expected], eventually)


# --- formulas of causes, categories and source targets --------------------------------------


def test_cause_of_an_unchosen_grounding_is_no_factor(eventually, leaves):
    model = Fenlo.compile(
        """
        {calm, windy} <- source("/w", Categorical).
        hot(X) <- P(0.7) if windy and room(X).
        room(kitchen).
        z if calm.
        z -> target("/z").
        hot(kitchen) -> target("/hot").
        """
    )
    assert_leaves(
        leaves(model), {"calm": [0.0], "windy": [0.0], "hot_cause_0(kitchen)": [0.7], "-hot_cause_0(kitchen)": [0.3]}
    )
    view = model.get_reactive_circuit()
    writer = model.make_categorical_writer("/w")
    for calm, windy in [(0.4, 0.6), (1.0, 0.0), (0.25, 0.75)]:
        writer.write([calm, windy], None)
        target_becomes(view, "/z", [calm], eventually)  # not 0.3 * calm
        assert view.full_update()["/hot"].tolist() == pytest.approx([0.7 * windy], abs=1e-12)


HOT = """
temp(kitchen) <- source("/t", Number).
hot(X) <- P(0.7) if temp(X) > 30.
room(kitchen).
room(hall).
cool if room(kitchen) and not hot(kitchen).
hot(kitchen) -> target("/hot").
cool -> target("/cool").
"""


def test_cause_of_a_body_of_sources_and_comparisons(eventually, leaves):
    model = Fenlo.compile(HOT, value_size=3)
    assert_leaves(
        leaves(model),
        {
            "u_temp_kitchen_0": [1.0] * 3, "u_temp_kitchen_1": [0.0] * 3,
            "hot_cause_0(kitchen)": [0.7] * 3, "-hot_cause_0(kitchen)": [0.3] * 3,
        }  # fmt: skip
    )
    view = model.get_reactive_circuit()
    model.make_writer_for("temp(kitchen)").write([35.0, 20.0, 30.0], None)
    target_becomes(view, "/hot", [0.7, 0.0, 0.0], eventually)
    assert view.full_update()["/cool"].tolist() == pytest.approx([0.3, 1.0, 1.0], abs=1e-12)


def test_clauses_with_renamed_heads_have_causes_of_their_own(eventually, leaves):
    model = Fenlo.compile(
        """
        a(k).
        b(k).
        b(m).
        p(X) <- P(0.2) if a(X).
        p(Y) <- P(0.3) if b(Y).
        p(k) -> target("/pk").
        p(m) -> target("/pm").
        """
    )
    assert_leaves(
        leaves(model),
        {
            "p_cause_0(k)": [0.2], "-p_cause_0(k)": [0.8],
            "p_cause_1(k)": [0.3], "-p_cause_1(k)": [0.7],
            "p_cause_1(m)": [0.3], "-p_cause_1(m)": [0.7],
        }  # fmt: skip
    )
    values = model.get_reactive_circuit().full_update()
    assert values["/pk"].tolist() == pytest.approx([1 - 0.8 * 0.7], abs=1e-12)
    assert values["/pm"].tolist() == pytest.approx([0.3], abs=1e-12)


@pytest.mark.parametrize("rule", ["wet if rain.", ""], ids=["in-a-body", "target-only"])
def test_a_leaf_as_target_reads_the_leaf(eventually, rule):
    model = Fenlo.compile(
        f"""
        {{sunny, cloudy}} <- source("/sky", Categorical).
        rain <- source("/rain", Probability).
        {rule}
        sunny -> target("/sunny").
        rain -> target("/rain").
        """,
        value_size=2,
    )
    view = model.get_reactive_circuit()
    assert {k: v.tolist() for k, v in view.full_update().items()} == {"/sunny": [0.0, 0.0], "/rain": [0.0, 0.0]}
    model.make_categorical_writer("/sky").write([0.3, 0.9, 0.7, 0.1], None)
    model.make_writer("/rain").write([0.25, 0.5], None)
    target_becomes(view, "/sunny", [0.3, 0.9], eventually)
    target_becomes(view, "/rain", [0.25, 0.5], eventually)


# --- a leaf and its negation, repeated explanations, two spellings of one model -------------

SEMIRINGS = ["LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient", "CriticalExplanation"]


def written_values(text, writes, **options):
    """Every target's value after the writes (channel -> list) have been applied."""
    model = Fenlo.compile(text, **options)
    circuit = model.get_reactive_circuit()
    circuit.update()
    for channel, value in writes.items():
        model.make_writer(channel).write(value, None)
    model.flush(timeout=10)
    circuit.update()
    return model, {token: value.tolist() for token, value in circuit.values().items()}


@pytest.mark.parametrize("method", ["models", "diagram"])
def test_a_source_and_its_negation_pass_the_update_threshold_together(method):
    # In LogProb a write of 0.0009 moves `a` from log 0 = -inf (a change) and `-a` from log 1
    # to log 0.9991, 0.0009 away: below the default threshold. Judged alone, -a kept 1 and
    # the pair summed to 1.0009 (n read 1.0).
    _, values = written_values('a <- source("/a", Probability).\nn if not a.\nn -> target("/n").\n', {"/a": [0.0009]},
                               method=method)  # fmt: skip
    assert values["/n"] == pytest.approx([0.9991], rel=1e-12)


@pytest.mark.parametrize("method, n", [("models", 10), ("diagram", 200 if SANITIZED else 1000)])
def test_a_noisy_or_of_small_probabilities_stays_a_probability(method, n):
    # 1,000 sources written 0.0009 each read 1.4586: (1 + p)^n - 1 instead of 1 - (1 - p)^n.
    text = "".join(f's{i} <- source("/s/{i}", Probability).\nalarm if s{i}.\n' for i in range(n))
    _, values = written_values(text + 'alarm -> target("/alarm").\n', {f"/s/{i}": [0.0009] for i in range(n)},
                               method=method)  # fmt: skip
    assert values["/alarm"] == pytest.approx([1 - 0.9991**n], rel=1e-9)


@pytest.mark.parametrize("semiring", SEMIRINGS)
@pytest.mark.parametrize("p", [0.9, 1.0, 0.0])
def test_the_negation_of_a_cause_is_that_of_a_source_of_the_same_probability(semiring, p):
    # The negated leaf of a cause was made as the semiring's complement of the encoded value:
    # in Boolean P(0.9) gave the cause's negation 0, so "not k" could never hold.
    text = f'k <- P({p}).\ns <- source("/s", Probability).\nn if not k.\nm if not s.\nn -> target("/n").\nm -> target("/m").\n'
    size = 4 if semiring == "CriticalExplanation" else 1
    model, values = written_values(text, {"/s": [p]}, semiring=semiring, value_size=size)
    leaves = leaf_values(model)
    assert leaves["-k_cause_0"][0] == leaves["-s"][0]
    n, m = values["/n"], values["/m"]
    if semiring == "CriticalExplanation":  # P, v and w agree; the critical leaves differ (-k, -s)
        assert close([n[0], n[1], n[3]], [m[0], m[1], m[3]])
    else:
        assert close(n[:1], m[:1])
    if semiring == "Boolean":
        assert n == [0.0 if p == 1.0 else 1.0]


@pytest.mark.parametrize("method", ["models", "diagram"])
def test_a_cycle_through_negation_that_no_target_reads_adds_no_explanation(method):
    # Every world has two stable models here, differing only in q and r: enumerating them
    # counted each explanation twice (x read 0.6 and y 1.4).
    text = """
    a <- source("/a", Probability).
    q if not r.
    r if not q.
    x if a.
    y if not a.
    x -> target("/x").
    y -> target("/y").
    """
    for semiring, expected in [("LogProb", ([0.3], [0.7])), ("ProbGradient", ([0.3, 1.0, 0.0], [0.7, 0.0, 1.0]))]:
        _, values = written_values(text, {"/a": [0.3]}, semiring=semiring, method=method)
        assert close(values["/x"], expected[0]) and close(values["/y"], expected[1]), (semiring, values)


@pytest.mark.parametrize(
    "text, atom, line, earlier",
    [
        ('rain <- source("/rain", Probability).\nrain <- source("/rain2", Probability).\n', "rain", 2, 1),
        ('t <- source("/t", Number).\nx <- source("/x", Boolean).\nt <- source("/t2", Density).\n', "t", 3, 1),
        ('x <- source("/x", Boolean).\n{y, x} <- source("/c", Categorical).\n', "x", 2, 1),
        ('{a, b} <- source("/c", Categorical).\n{c, b} <- source("/d", Categorical).\n', "b", 2, 1),
    ],
)
def test_an_atom_read_from_two_sources_is_a_model_error(text, atom, line, earlier):
    # Both made a leaf named after the atom and the formulas read only the later one: with
    # both written 1.0, "wet if rain." read 0.
    with pytest.raises(fenlo.ModelError) as info:
        Fenlo.compile(text + f'wet if {atom}.\nwet -> target("/wet").\n')
    error = info.value
    assert (error.line, error.statement) == (line, text.splitlines()[line - 1])
    assert f"the atom '{atom}' is already read from the source on line {earlier}" in str(error)


def test_a_category_listed_twice_is_a_model_error():
    with pytest.raises(fenlo.ModelError, match="the category 'a' is listed twice") as info:
        Fenlo.compile('{a, b, a} <- source("/c", Categorical).\nt if a.\nt -> target("/t").\n')
    assert info.value.line == 1


# One model in two spellings: the weighted rule for q with a variable head or with the ground
# head it takes. And a source that no rule mentions.
SPELLINGS = {
    spelling: f"""
    s(b) <- source("/s", Probability).
    u <- source("/u", Probability).
    {rule}
    k <- P(0.8).
    k -> target("/k").
    """
    for spelling, rule in [("variable head", "q(X) <- P(0.7) if s(X)."), ("ground head", "q(b) <- P(0.7) if s(b).")]
}


@pytest.mark.parametrize("method", ["models", "diagram"])
@pytest.mark.parametrize("spelling", list(SPELLINGS))
def test_every_source_and_cause_is_a_factor_of_every_explanation(spelling, method):
    # An explanation decides every source and every cause of the model: for /k that is k,
    # s(b) or not, the cause of q(b) or not, u or not. The variable head left the cause out
    # where s(b) is false (MaxProduct read 0.48), and u was left out everywhere.
    writes = {"/s": [0.4], "/u": [0.1]}
    best = 0.8 * 0.6 * 0.7 * 0.9  # k, -s(b), the cause of q(b), -u
    expected = {"LogProb": [0.8], "MaxProduct": [best], "Fuzzy": [0.6], "Boolean": [1.0]}
    for semiring in SEMIRINGS:
        size = 4 if semiring == "CriticalExplanation" else 1
        model, values = written_values(SPELLINGS[spelling], writes, semiring=semiring, value_size=size, method=method)
        names = model.get_names()
        if semiring in expected:
            assert close(values["/k"], expected[semiring]), (semiring, values)
        elif semiring == "CriticalExplanation":
            p, v, tag, w = values["/k"]
            assert close([p, v, w], [0.8, best, 0.6]) and names[int(tag)] == "-s(b)", (values, names)
        else:
            gradients = dict(zip(names, values["/k"][1:]))
            cause = next(name for name in names if name.startswith("q_") and "cause" in name)
            assert close([values["/k"][0]], [0.8])
            for leaf in ["s(b)", "-s(b)", "u", "-u", cause, "-" + cause]:
                assert close([gradients[leaf]], [0.8]), (leaf, gradients)
            assert close([gradients["k_cause_0"]], [1.0]) and close([gradients["-k_cause_0"]], [0.0])


# --- threads, dropped models and interpreter exit ------------------------------------------

FOUR = "".join(
    f's{i} <- source("/s{i}", Probability).\nt{i} if s{i}.\nt{i} -> target("/t{i}").\n' for i in range(4)
) + 'all if s0 and s1 and s2 and s3.\nall -> target("/all").\n'


def test_concurrent_compiles_writes_readers_and_updates(run_python):
    result = run_python(
        f"""
        import threading, time, fenlo
        model = fenlo.Fenlo.compile({FOUR!r})
        view = model.get_reactive_circuit()
        finals = [0.2, 0.4, 0.6, 0.8]
        errors, stop = [], threading.Event()

        def guard(body):
            def run(*args):
                try:
                    body(*args)
                except BaseException as error:
                    errors.append(repr(error))
            return run

        def write(i):
            writer = model.make_writer(f"/s{{i}}")
            for k in range(3000):
                writer.write([(k % 89 + 1) / 100], None if k % 2 else float(k))
                if k % 500 == 0:
                    writer = model.make_writer_for(f"s{{i}}")
            writer.write([finals[i]], None)

        def update():
            while not stop.is_set():
                view.update()
                model.get_values()
                model.get_frequencies()
                model.get_reactive_circuit().full_update()

        def compile_more():
            for _ in range(5):
                other = fenlo.Fenlo.compile({UMBRELLA!r})
                other.make_writer("/weather/rain").write([0.5], None)
                other.get_reactive_circuit().update()

        workers = [threading.Thread(target=guard(write), args=(i,)) for i in range(4)]
        workers.append(threading.Thread(target=guard(compile_more)))
        updaters = [threading.Thread(target=guard(update)) for _ in range(2)]
        for thread in workers + updaters:
            thread.start()
        for thread in workers:
            thread.join()
        stop.set()
        for thread in updaters:
            thread.join()
        assert not errors, errors

        deadline = time.monotonic() + 10
        while any(abs(v[0] - f) > 1e-12 for v, f in zip(model.get_values()[::2], finals)):
            assert time.monotonic() < deadline, model.get_values()
            time.sleep(0.005)
        values = view.full_update()
        for i, f in enumerate(finals):
            assert abs(values[f"/t{{i}}"][0] - f) < 1e-12, values
        assert abs(values["/all"][0] - 0.2 * 0.4 * 0.6 * 0.8) < 1e-12, values
        print("ok")
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_dropped_model_keeps_its_writers_and_views_working(run_python):
    result = run_python(
        f"""
        import gc, os, time, fenlo

        def threads():
            return len(os.listdir("/proc/self/task"))

        def settle(want):
            deadline = time.monotonic() + 5
            while threads() != want:
                assert time.monotonic() < deadline, (threads(), want)
                time.sleep(0.005)

        warm = fenlo.ReactiveCircuit(1)  # start the worker pool before counting
        warm.add_leaf([0.5], 0.0, "w")
        warm.add_sum_product([[0]], "w")
        warm.update()
        fenlo.Fenlo.compile({UMBRELLA!r})  # and the readers' dispatcher
        base = threads()

        model = fenlo.Fenlo.compile({UMBRELLA!r})
        settle(base)  # readers have no thread of their own
        view = model.get_reactive_circuit()
        rain = model.make_writer("/weather/rain")
        sky = model.make_categorical_writer("/weather/sky")
        del model
        gc.collect()
        settle(base)  # the rain and sky readers live on with their writers
        rain.write([1.0], None)
        sky.write([1.0, 0.0], None)
        deadline = time.monotonic() + 5
        while abs(view.full_update()["/advice/umbrella"][0] - 0.9) > 1e-12:
            assert time.monotonic() < deadline
            time.sleep(0.005)
        del rain, sky
        settle(base)
        assert view.full_update()["/advice/umbrella"][0] > 0.89  # the view keeps the circuit

        for bad in [dict(semiring="nope"), dict(max_models=1)]:
            try:
                fenlo.Fenlo.compile({UMBRELLA!r}, **bad)
            except RuntimeError:
                pass
            settle(base)  # a failed compile leaves no reader behind
        print("ok")
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_exit_with_live_readers_and_writers(run_python):
    result = run_python(
        f"""
        import fenlo
        model = fenlo.Fenlo.compile({UMBRELLA!r}, value_size=2)
        view = model.get_reactive_circuit()
        writers = [model.make_writer("/weather/rain"), model.make_writer("/weather/temp")]
        for k in range(1000):
            writers[0].write([k / 1000, 0.5], None)
            writers[1].write([k / 50, 3.0], None)
        orphan = fenlo.Fenlo.compile({UMBRELLA!r}).make_categorical_writer("/weather/sky")
        orphan.write([0.5, 0.5], None)
        print("done")
        """,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n" and result.stderr == ""


def test_exit_while_python_threads_use_the_model(run_python):
    result = run_python(
        f"""
        import threading, time, fenlo
        model = fenlo.Fenlo.compile({UMBRELLA!r})
        view = model.get_reactive_circuit()

        def write():
            writer = model.make_writer("/weather/rain")
            k = 0
            while True:
                k += 1
                writer.write([k % 100 / 100], None)

        def read():
            while True:
                view.update()
                model.get_values()

        for target in (write, write, read, read):
            threading.Thread(target=target, daemon=True).start()
        time.sleep(0.05)
        print("done")
        """,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
