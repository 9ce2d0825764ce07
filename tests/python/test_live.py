"""A model that keeps itself current: subscriptions, changes(), close() and the context
manager; the threads a model has, at scale too; a model in a forked child."""

import asyncio
import gc
import logging
import os
import threading
import time

import pytest

from conftest import SANITIZED, close
from fenlo import Fenlo

MODEL = """
a <- source("/a", Probability).
b <- source("/b", Probability).
ta if a.
tb if b.
both if a and b.
ta -> target("/ta").
tb -> target("/tb").
both -> target("/both").
"""


def threads():
    return len(os.listdir("/proc/self/task"))


def settled_threads(want=None, timeout=5.0):
    """The thread count once nothing dropped is still winding down (or once it is `want`)."""
    gc.collect()
    deadline = time.monotonic() + timeout
    count = threads()
    while time.monotonic() < deadline:
        time.sleep(0.02)
        now = threads()
        if (want is not None and now == want) or (want is None and now == count):
            return now
        count = now
    return count


class Recorder:
    """A callback that records (channel, value list, timestamp) and lets a test wait."""

    def __init__(self):
        self.calls = []
        self.changed = threading.Condition()

    def __call__(self, channel, value, timestamp):
        with self.changed:
            self.calls.append((channel, value.tolist(), timestamp))
            self.changed.notify_all()

    def wait_for(self, channel, value, timeout=10.0):
        with self.changed:
            return self.changed.wait_for(
                lambda: any(c == channel and close(v, value) for c, v, _ in self.calls), timeout
            )

    def values(self, channel=None):
        with self.changed:
            return [v[0] for c, v, _ in self.calls if channel is None or c == channel]


@pytest.fixture
def model():
    model = Fenlo.compile(MODEL)
    yield model
    model.close()


# --- subscribe ----------------------------------------------------------------------------


# Each case: values written to /a, then what a subscription with that min_change gets
# (its first call is the current value, 0).
@pytest.mark.parametrize(
    "min_change, writes, delivered",
    [
        (0.0, [0.5, 0.5, 0.25, 0.75], [0.0, 0.5, 0.25, 0.75]),
        (0.1, [0.05, 0.12, 0.2, 0.25, 0.16, 0.1], [0.0, 0.12, 0.25, 0.1]),
        (1.0, [0.2, 0.9, 1.0], [0.0]),
    ],
    ids=["any change", "measured from the last delivered", "never far enough"],
)
def test_min_change_is_measured_from_the_last_delivered_value(model, min_change, writes, delivered):
    filtered, clock = Recorder(), Recorder()
    # Within one background update the subscriptions are called in the order they were
    # made, so once `clock` (made second) has a value, `filtered` has had its chance.
    model.subscribe("/ta", filtered, min_change=min_change)
    model.subscribe("/ta", clock)
    assert clock.wait_for("/ta", [0.0])
    writer = model.make_writer("/a")
    for t, p in enumerate(writes, 1):
        writer.write([p], float(t))
        assert clock.wait_for("/ta", [p])
    assert close(filtered.values(), delivered, 1e-9)


def test_every_change_arrives_once_in_order_with_its_timestamp(model):
    recorder = Recorder()
    model.subscribe("/both", recorder)
    assert recorder.wait_for("/both", [0.0])
    a, b = model.make_writer("/a"), model.make_writer("/b")
    b.write([1.0], 1.0)
    steps = 50 if SANITIZED else 400

    def write():
        for k in range(1, steps + 1):
            a.write([k / steps], 1.0 + k)

    writer = threading.Thread(target=write)
    writer.start()
    writer.join()
    assert recorder.wait_for("/both", [1.0])
    values = recorder.values()
    assert values[0] == 0.0
    assert all(later > earlier for earlier, later in zip(values, values[1:])), values
    assert recorder.calls[-1][2] == 1.0 + steps  # the timestamp of the last message applied


def test_callbacks_run_on_one_model_thread_and_a_raising_one_is_logged(model, caplog):
    seen_threads = set()
    good = Recorder()

    def bad(channel, value, timestamp):
        seen_threads.add(threading.current_thread().name)
        raise ValueError("callback broke")

    def recording(channel, value, timestamp):
        seen_threads.add(threading.current_thread().name)
        good(channel, value, timestamp)

    with caplog.at_level(logging.ERROR, logger="fenlo"):
        model.subscribe("/ta", bad)
        model.subscribe("/ta", recording)
        model.make_writer("/a").write([0.5], None)
        assert good.wait_for("/ta", [0.5])
    assert seen_threads == {"fenlo-callbacks"}
    failures = [r for r in caplog.records if r.name == "fenlo" and r.exc_info]
    assert len(failures) == 2  # the first value and the change: the subscription went on
    assert "/ta" in failures[0].getMessage()
    assert isinstance(failures[0].exc_info[1], ValueError)


def test_a_handle_unsubscribes(model, eventually):
    recorder, clock = Recorder(), Recorder()
    with model.subscribe("/ta", recorder) as subscription:
        assert subscription.active and subscription.channel == "/ta"
        assert "active" in repr(subscription)
        assert recorder.wait_for("/ta", [0.0])
    assert not subscription.active
    subscription.unsubscribe()  # again: harmless
    model.subscribe("/ta", clock)
    model.make_writer("/a").write([0.5], None)
    assert clock.wait_for("/ta", [0.5])
    assert recorder.values() == [0.0]


def test_update_while_subscribed_and_after(model):
    recorder = Recorder()
    subscription = model.subscribe("/ta", recorder)
    circuit = model.get_reactive_circuit()
    writer = model.make_writer("/a")
    writer.write([0.5], None)
    assert recorder.wait_for("/ta", [0.5])
    assert circuit.update() == {}  # the background update took the marks
    subscription.close()
    writer.write([0.25], None)
    model.flush()
    assert close(circuit.update()["/ta"].tolist(), [0.25])  # no background update any more


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.subscribe("/nope", print), ValueError, "No target with channel '/nope' found"),
        (lambda m: m.subscribe("/a", print), ValueError, "No target with channel '/a' found"),
        (lambda m: m.subscribe("/ta", 5), TypeError, "callback"),
        (lambda m: m.subscribe("/ta", print, min_change=-1.0), ValueError, "min_change"),
        (lambda m: m.subscribe("/ta", print, min_change=float("nan")), ValueError, "min_change"),
        (lambda m: m.subscribe("/ta", print, 0.5), TypeError, "positional"),
        (lambda m: m.changes(channels=[]), ValueError, "at least one"),
        (lambda m: m.changes(channels="/ta"), TypeError, "channels"),
        (lambda m: m.changes(), RuntimeError, "running asyncio event loop"),
    ],
)
def test_subscription_errors(model, call, error, message):
    with pytest.raises(error, match=message):
        call(model)


# --- changes() ----------------------------------------------------------------------------


def test_changes_stream_and_end_with_the_model():
    async def main():
        model = Fenlo.compile(MODEL)
        writer = model.make_writer("/a")
        seen = []
        async for channel, value in model.changes(channels=["/ta", "/both"]):
            seen.append((channel, value.tolist()))
            if len(seen) == 2:  # the current values
                writer.write([0.5], None)
            elif channel == "/ta":
                model.close()  # ends the iteration
        return seen

    seen = asyncio.run(main())
    assert seen[:2] == [("/both", [0.0]), ("/ta", [0.0])]
    assert [(c, round(v[0], 9)) for c, v in seen[2:]] == [("/ta", 0.5)]


def test_aclose_ends_a_changes_subscription():
    async def main():
        model = Fenlo.compile(MODEL)
        changes = model.changes()
        first = await changes.__anext__()
        await changes.aclose()
        with pytest.raises(StopAsyncIteration):
            await changes.__anext__()
        model.make_writer("/a").write([0.5], None)
        model.flush()
        model.close()
        return first

    assert asyncio.run(main())[0] in ("/ta", "/tb", "/both")


# --- close() and threads ------------------------------------------------------------------


def test_close_stops_every_thread_of_the_model_and_what_cannot_work_raises(eventually, leaves):
    Fenlo.compile(MODEL).get_reactive_circuit().full_update()  # starts the shared threads
    base = settled_threads()
    model = Fenlo.compile(MODEL)
    writer = model.make_writer("/a")
    model.make_timed_writer("/b", 50.0)
    recorder = Recorder()
    subscription = model.subscribe("/ta", recorder)
    writer.write([0.5], None)
    assert recorder.wait_for("/ta", [0.5])
    assert threads() == base + 2  # the timed writer and the callback thread

    model.close()
    # close() has waited for both threads to finish; the system may take a moment more to
    # remove the Python thread from the process.
    assert settled_threads(base) == base
    assert not subscription.active
    writer.write([0.9], None)  # dropped: the model's readers are gone
    model.flush()
    assert leaves(model)["a"] == [0.5]
    for call in [
        lambda: model.make_writer("/a"),
        lambda: model.make_writer_for("a"),
        lambda: model.make_timed_writer("/a", 1.0),
        lambda: model.read(0, "/a", False),
        lambda: model.subscribe("/ta", print),
    ]:
        with pytest.raises(RuntimeError, match="the model is closed"):
            call()
    assert model.get_names()[:2] == ["a", "-a"]
    assert "/ta" in model.get_reactive_circuit().full_update()
    model.close()


def test_with_block_closes_the_model():
    base = settled_threads()
    with Fenlo.compile(MODEL) as model:
        recorder = Recorder()
        model.subscribe("/tb", recorder)
        assert recorder.wait_for("/tb", [0.0])
    assert settled_threads(base) == base
    with pytest.raises(RuntimeError, match="the model is closed"):
        model.make_writer("/a")


def test_close_from_a_callback(eventually):
    model = Fenlo.compile(MODEL)
    closed = threading.Event()

    def callback(channel, value, timestamp):
        model.close()
        closed.set()

    model.subscribe("/ta", callback)
    assert closed.wait(10)
    with pytest.raises(RuntimeError, match="the model is closed"):
        model.make_writer("/a")
    assert eventually(lambda: not any(t.name == "fenlo-callbacks" and t.is_alive() for t in threading.enumerate()))


def test_the_callback_thread_ends_with_the_last_subscription_and_with_the_model(eventually):
    def callback_threads():
        return sum(1 for t in threading.enumerate() if t.name == "fenlo-callbacks")

    before = callback_threads()
    model = Fenlo.compile(MODEL)
    first, second = model.subscribe("/ta", lambda *args: None), model.subscribe("/tb", lambda *args: None)
    first.unsubscribe()
    assert callback_threads() == before + 1
    second.unsubscribe()
    assert eventually(lambda: callback_threads() == before)
    model.subscribe("/ta", lambda *args: None)  # a callback that does not hold the model
    assert callback_threads() == before + 1
    del model
    assert eventually(lambda: gc.collect() is not None and callback_threads() == before)


def sources_model(tmp_path, n):
    """The path of a file holding a model of n Probability sources and one target that
    holds when any of them does (too long for a command line)."""
    sources = "".join(f's{i} <- source("/s/{i}", Probability).\n' for i in range(n))
    rules = "".join(f"alarm if s{i}.\n" for i in range(n))
    path = tmp_path / f"sources_{n}.fenlo"
    path.write_text(sources + rules + 'alarm -> target("/alarm").\n')
    return str(path)


def test_fifty_thousand_sources_run_on_a_few_threads(run_python, tmp_path):
    n = 5_000 if SANITIZED else 50_000
    path = sources_model(tmp_path, n)
    result = run_python(
        f"""
        import os, threading, fenlo
        model = fenlo.Fenlo.compile(open({path!r}).read(), method="diagram")
        compiled = len(os.listdir("/proc/self/task"))
        got = []
        done = threading.Event()
        def callback(channel, value, timestamp):
            got.append(value[0])
            if abs(value[0] - 0.75) < 1e-9:
                done.set()
        model.subscribe("/alarm", callback)
        writers = [model.make_writer(f"/s/{{i}}") for i in range(0, {n}, {n} // 50)]
        for w in writers:
            w.write([0.0], None)
        writers[-1].write([0.5], None)
        writers[0].write([0.5], None)
        model.flush()
        assert done.wait(60), got
        streaming = len(os.listdir("/proc/self/task"))
        model.close()
        # A joined thread leaves the task list a moment after its join returns.
        import time
        deadline = time.monotonic() + 5
        while len(os.listdir("/proc/self/task")) >= streaming and time.monotonic() < deadline:
            time.sleep(0.01)
        print(compiled, streaming, len(os.listdir("/proc/self/task")), os.cpu_count())
        """,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr
    compiled, streaming, closed, cores = map(int, result.stdout.split())
    # The main thread, the readers' dispatcher (2 to 4 threads), the evaluation workers
    # (cores - 1) and, while subscribed, the callback thread.
    assert compiled <= 1 + 4 + cores
    assert streaming <= compiled + 1 + cores
    assert closed <= streaming - 1


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves terabytes of address space")
def test_a_model_compiles_and_runs_under_an_address_space_limit(run_python, tmp_path):
    path = sources_model(tmp_path, 2000)
    # 8 MiB of stack were reserved for every reader thread: 600 sources exhausted 4 GB.
    result = run_python(
        f"""
        import resource, fenlo
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        model = fenlo.Fenlo.compile(open({path!r}).read(), method="diagram")
        model.make_writer("/s/1999").write([0.5], None)
        model.flush()
        print(model.get_reactive_circuit().update()["/alarm"][0])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0.5\n"


def test_compile_and_drop_cycles_leave_no_thread_behind(run_python, tmp_path):
    cycles, n = (5, 100) if SANITIZED else (20, 1000)
    path = sources_model(tmp_path, n)
    result = run_python(
        f"""
        import gc, os, fenlo
        text = open({path!r}).read()
        counts = []
        for _ in range({cycles}):
            model = fenlo.Fenlo.compile(text, method="diagram")
            model.make_writer("/s/0").write([0.5], None)
            model.flush()
            del model
            gc.collect()
            counts.append(len(os.listdir("/proc/self/task")))
        print(counts[0], max(counts))
        """,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr
    first, most = map(int, result.stdout.split())
    assert most == first


def test_exit_while_subscribed_and_writing(run_python):
    result = run_python(
        f"""
        import threading, fenlo
        model = fenlo.Fenlo.compile({MODEL!r})
        model.subscribe("/both", lambda channel, value, timestamp: None)
        writer = model.make_writer("/a")

        def write():
            k = 0
            while True:
                k += 1
                writer.write([k % 100 / 100], None)

        threading.Thread(target=write, daemon=True).start()
        for k in range(200):
            model.make_writer("/b").write([k / 200], None)
        print("done")
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n" and result.stderr == ""


# --- fork ---------------------------------------------------------------------------------


def test_a_forked_child_is_told_that_the_model_runs_in_its_parent(run_python):
    result = run_python(
        f"""
        import os, warnings, fenlo
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        model = fenlo.Fenlo.compile({MODEL!r})
        model.make_writer("/a").write([0.5], None)
        model.flush()
        pid = os.fork()
        if pid == 0:
            code = 0
            for call in (model.flush, lambda: model.subscribe("/ta", print)):
                try:
                    call()
                    code = 1
                except RuntimeError as error:
                    if "compile the model again" not in str(error):
                        code = 2
            model.make_writer("/a").write([0.75], None)  # dropped, without error
            fresh = fenlo.Fenlo.compile({MODEL!r})  # runs in the child
            fresh.make_writer("/a").write([0.25], None)
            fresh.flush()
            if abs(fresh.get_reactive_circuit().update()["/ta"][0] - 0.25) > 1e-9:
                code = 3
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        model.flush()
        print(os.waitstatus_to_exitcode(status), model.get_values()[0][0])
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0 0.5\n"
