"""A model that keeps itself current: threads, memory, write-to-callback latency and
sustained writes, at 1,000 and 20,000 sources.

The model has n Probability sources and one target that holds when any of them does,
compiled with method="diagram"; a subscriber to the target gets every change.

(a) threads of the process and its resident memory after compiling and while subscribed;
(b) latency from `write` to the subscriber's callback, one write at a time (each write
    changes the target; the main thread waits for the callback), median and 99th
    percentile;
(c) sustained writes: one Python thread writes as fast as it can, round robin over the
    sources, for about two seconds; the clock stops when the subscriber has seen the
    target's final value. Reported: writes per second over that whole time, and the
    background updates (callbacks) per second that carried them to the subscriber (bursts
    coalesce: a reader applies the newest message of its channel, an update takes every
    message applied since the last).

Run: .venv/bin/python bench/channels/bench_live.py [n ...] [--vtree=balanced]
"""
import os
import statistics
import sys
import threading
import time

import fenlo


def model_text(n):
    sources = "".join(f's{i} <- source("/s/{i}", Probability).\n' for i in range(n))
    rules = "".join(f"alarm if s{i}.\n" for i in range(n))
    return sources + rules + 'alarm -> target("/alarm").\n'


def threads():
    return len(os.listdir("/proc/self/task"))


def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Watch:
    """The subscriber: remembers the last value and when it came, and wakes a waiter."""

    def __init__(self):
        self.condition = threading.Condition()
        self.value = None
        self.at = 0
        self.calls = 0

    def __call__(self, channel, value, timestamp):
        at = time.perf_counter_ns()
        with self.condition:
            self.value = value[0]
            self.at = at
            self.calls += 1
            self.condition.notify_all()

    def wait_for(self, value, timeout=60.0):
        with self.condition:
            if not self.condition.wait_for(lambda: self.value is not None and abs(self.value - value) < 1e-9, timeout):
                raise TimeoutError(f"the target never showed {value} (last {self.value})")
            return self.at


def run(n, vtree):
    started = time.perf_counter()
    model = fenlo.Fenlo.compile(model_text(n), method="diagram", vtree=vtree)
    compile_s = time.perf_counter() - started
    compiled_threads, compiled_rss = threads(), rss_mb()
    watch = Watch()
    model.subscribe("/alarm", watch)
    watch.wait_for(0.0)
    writers = [model.make_writer(f"/s/{i}") for i in range(n)]
    subscribed_threads = threads()

    trials = 1000 if n <= 1000 else 400
    samples = []
    for k in range(trials):
        writer = writers[(k // 2) % n]
        value = 0.5 if k % 2 == 0 else 0.0
        start = time.perf_counter_ns()
        writer.write([value], None)
        samples.append((watch.wait_for(value) - start) / 1e3)
    samples.sort()
    p50, p99 = statistics.median(samples), samples[int(len(samples) * 0.99)]

    calls_before = watch.calls
    count = 0
    start = time.perf_counter()
    deadline = start + 2.0
    while time.perf_counter() < deadline:
        for _ in range(200):
            writers[count % n].write([0.25 if (count // n) % 2 == 0 else 0.0], None)
            count += 1
    for i in range(min(count, n)):
        writers[i].write([0.0], None)  # every source written goes back to 0 ...
    writers[0].write([0.125], None)  # ... but one
    count += min(count, n) + 1
    end_ns = watch.wait_for(0.125)
    elapsed = end_ns / 1e9 - start
    updates = watch.calls - calls_before
    streaming_rss = rss_mb()
    model.close()
    time.sleep(0.2)  # a joined thread may take a moment to leave /proc/self/task
    return {
        "sources": n,
        "compile s": round(compile_s, 2),
        "threads compiled / subscribed / closed": f"{compiled_threads} / {subscribed_threads} / {threads()}",
        "RSS MB compiled / streaming": f"{compiled_rss:.0f} / {streaming_rss:.0f}",
        "write->callback µs p50 / p99": f"{p50:.0f} / {p99:.0f}",
        "sustained writes/s": f"{count / elapsed:,.0f}",
        "updates delivered/s": f"{updates / elapsed:,.0f}",
    }


def main():
    # Arguments: the numbers of sources (1,000 and 20,000 by default), and --vtree=NAME for
    # the diagram's shape (right-linear by default).
    vtree = next((arg.split("=", 1)[1] for arg in sys.argv[1:] if arg.startswith("--vtree=")), None)
    sizes = [int(arg) for arg in sys.argv[1:] if not arg.startswith("--")] or [1000, 20000]
    print(f"cores: {os.cpu_count()}, process threads before compiling: {threads()}, vtree: {vtree or 'right-linear'}")
    for n in sizes:
        result = run(n, vtree)
        print(" | ".join(f"{key}: {value}" for key, value in result.items()), flush=True)


if __name__ == "__main__":
    main()
