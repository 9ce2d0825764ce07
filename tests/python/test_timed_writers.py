"""Timed writers: the value they start from, values set on their SharedVector reaching the
target, their pace, and their threads, which stop promptly and are joined when the writers
are stopped or their model is dropped.
"""

import gc
import math
import os
import time

import numpy as np
import pytest

import fenlo
from conftest import close, leaf_values

Fenlo = fenlo.Fenlo

# /sig feeds leaf x, so no leaf is named after that channel.
MODEL = """
a <- source("/a", Probability).
x <- source("/sig", Probability).
t if a.
t -> target("/t").
u if x.
u -> target("/u").
"""

PROMPT = 1.0  # seconds; stopping must not wait for the period


def task_count():
    """Threads of this process, once nothing that was dropped is still winding down."""
    gc.collect()
    count = len(os.listdir("/proc/self/task"))
    deadline = time.monotonic() + 2.0
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = len(os.listdir("/proc/self/task"))
        if now == count:
            break
        count = now
    return count


@pytest.fixture
def model():
    model = Fenlo.compile(MODEL)
    model.get_reactive_circuit().full_update()  # starts the update workers before threads are counted
    yield model
    model.stop_timed_writers()


def wait_for_leaf(model, name, value, eventually, timeout=5.0):
    assert eventually(lambda: close(leaf_values(model)[name], value, 1e-9), timeout), leaf_values(model)[name]


def stopped_promptly(stop):
    start = time.monotonic()
    result = stop()
    assert time.monotonic() - start < PROMPT
    return result


# --- values -------------------------------------------------------------------------------


def test_initial_value_is_the_leaf_named_after_the_channel(model, eventually):
    model.make_writer("/a").write([0.3], None)
    wait_for_leaf(model, "a", [0.3], eventually)
    shared = model.make_timed_writer("/a", 10.0)
    assert shared.get().tolist() == pytest.approx([0.3])


@pytest.mark.parametrize("value_size", [1, 3])
def test_initial_value_is_zeros_without_such_a_leaf(eventually, value_size):
    model = Fenlo.compile(MODEL, value_size=value_size)
    try:
        model.make_writer("/sig").write([0.6] * value_size, None)
        wait_for_leaf(model, "x", [0.6] * value_size, eventually)
        shared = model.make_timed_writer("/sig", 0.2)
        assert shared.get().tolist() == [0.0] * value_size
        # The first message leaves at once, not after the 5 s period.
        wait_for_leaf(model, "x", [0.0] * value_size, eventually, timeout=2.0)
        # A channel nobody declared gets zeros too.
        assert model.make_timed_writer("/nowhere", 10.0).get().tolist() == [0.0] * value_size
    finally:
        model.stop_timed_writers()


def test_values_set_reach_the_target(model, eventually):
    view = model.get_reactive_circuit()
    shared = model.make_timed_writer("/a", 50.0)
    for value in (0.7, 0.2, 0.9):
        shared.set([value])
        assert shared.get().tolist() == [value]
        # update() reports /t once, when the new value has reached its leaf.
        assert eventually(lambda: close(view.update().get("/t", np.array([])).tolist(), [value], 1e-9))
    assert view.full_update()["/u"].tolist() == [0.0]  # the other target is not fed


def test_messages_arrive_at_about_the_frequency(model):
    """Each value is replaced as soon as it arrives, so every message is a change."""
    frequency, duration = 20.0, 1.0
    shared = model.make_timed_writer("/a", frequency)
    index = model.get_names().index("a")
    arrivals, value = 0, 0.1
    shared.set([value])
    deadline = time.monotonic() + duration
    while time.monotonic() < deadline:
        if math.isclose(model.get_values()[index][0], value, rel_tol=1e-9):
            arrivals += 1
            value = 0.9 if value == 0.1 else 0.1
            shared.set([value])
        time.sleep(0.001)
    # About 20; generous bounds for a loaded machine. A writer that ignores its period sends
    # hundreds, one that takes the frequency for the period sends one.
    assert 6 <= arrivals <= 2 * frequency * duration
    estimate = model.get_frequencies()[index]
    assert 0.3 * frequency <= estimate <= 2 * frequency


# --- stopping and threads -----------------------------------------------------------------


def test_stop_is_prompt_and_leaves_no_thread(model):
    before = task_count()
    shared = [model.make_timed_writer("/a", 0.2), model.make_timed_writer("/sig", 0.2)]
    assert len(os.listdir("/proc/self/task")) == before + 2
    time.sleep(0.1)  # both threads are in their 5 s wait now
    assert stopped_promptly(model.stop_timed_writers) is None
    assert len(os.listdir("/proc/self/task")) == before
    assert stopped_promptly(model.stop_timed_writers) is None
    # The vectors outlive their writers.
    shared[0].set([0.4, 0.5])
    assert shared[0].get().tolist() == [0.4, 0.5]
    assert shared[1].get().tolist() == [0.0]


def test_stop_on_a_model_without_timed_writers(model):
    before = task_count()
    assert model.stop_timed_writers() is None
    assert model.stop_timed_writers() is None
    assert task_count() == before


def test_infinite_frequency_sends_continuously_and_stops(model, eventually):
    before = task_count()
    shared = model.make_timed_writer("/a", math.inf)
    shared.set([0.35])
    wait_for_leaf(model, "a", [0.35], eventually)
    assert stopped_promptly(model.stop_timed_writers) is None
    assert len(os.listdir("/proc/self/task")) == before


def test_dropping_the_model_joins_its_timed_writers():
    model = Fenlo.compile(MODEL)
    model.get_reactive_circuit().full_update()
    before = task_count()
    shared = [model.make_timed_writer(channel, 0.2) for channel in ("/a", "/sig", "/nowhere")]
    assert len(os.listdir("/proc/self/task")) == before + 3
    time.sleep(0.1)

    def drop():
        nonlocal model
        del model
        gc.collect()

    stopped_promptly(drop)
    # The model's reader threads may end too, so at most as many as before.
    assert len(os.listdir("/proc/self/task")) <= before
    shared[2].set([1.0])
    assert shared[2].get().tolist() == [1.0]


@pytest.mark.parametrize(
    "frequency",
    [0.0, -0.0, -1.0, -math.inf, math.nan, 1e-300, 1e-10],
    ids=["zero", "minus zero", "negative", "minus infinity", "nan", "tiny", "period beyond 64-bit ns"],
)
def test_frequencies_without_a_period_are_refused(model, eventually, frequency):
    before = task_count()
    with pytest.raises(ValueError):
        model.make_timed_writer("/a", frequency)
    assert len(os.listdir("/proc/self/task")) == before
    # The model is untouched and still makes writers.
    shared = model.make_timed_writer("/a", 50.0)
    shared.set([0.45])
    wait_for_leaf(model, "a", [0.45], eventually)


def test_longest_representable_period_is_accepted(model):
    before = task_count()
    model.make_timed_writer("/a", 2e-10)  # 5e9 s, 5e18 ns
    assert len(os.listdir("/proc/self/task")) == before + 1
    assert stopped_promptly(model.stop_timed_writers) is None
    assert len(os.listdir("/proc/self/task")) == before


@pytest.mark.parametrize("frequency", ["10", None, [10.0]])
def test_frequency_must_be_a_float(model, frequency):
    before = task_count()
    with pytest.raises(TypeError, match="frequency"):
        model.make_timed_writer("/a", frequency)
    with pytest.raises(TypeError):
        model.make_timed_writer(7, 10.0)
    assert len(os.listdir("/proc/self/task")) == before
