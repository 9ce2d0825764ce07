"""Writer throughput and writer-to-target latency, from Python.

(a) latency: write one value, then call update() until the target reports it; the time
    from the write to that update's return (median and 95th percentile of many trials);
(b) sustained writes per second from one Python thread, into one channel and spread over
    ten channels, and how many of them the readers applied (bursts are coalesced: only the
    newest message of a burst reaches the leaf).

Run: .venv/bin/python bench/channels/bench_writers.py
"""
import statistics
import time

import fenlo


def model_with(channels):
    lines = [f'a{i} <- source("/s/{i}", Probability).' for i in range(channels)]
    lines += [f"t{i} if a{i}." for i in range(channels)]
    lines += [f't{i} -> target("/t/{i}").' for i in range(channels)]
    return fenlo.Fenlo.compile("\n".join(lines))


def latency(trials=2000):
    model = model_with(1)
    circuit = model.get_reactive_circuit()
    writer = model.make_writer("/s/0")
    circuit.full_update()
    samples = []
    for i in range(trials):
        value = 0.25 if i % 2 else 0.75
        start = time.perf_counter()
        writer.write([value], None)
        while True:
            got = circuit.update().get("/t/0")
            if got is not None and abs(got[0] - value) < 1e-12:
                break
        samples.append(time.perf_counter() - start)
    samples.sort()
    return statistics.median(samples), samples[int(len(samples) * 0.95)]


def throughput(channels, seconds=1.0):
    model = model_with(channels)
    writers = [model.make_writer(f"/s/{i}") for i in range(channels)]
    names = model.get_names()
    values = [[0.1], [0.9]]
    last = [None] * channels
    count = 0
    start = time.perf_counter()
    deadline = start + seconds
    while time.perf_counter() < deadline:
        for _ in range(100):
            channel = count % channels
            value = values[(count // channels) % 2]
            writers[channel].write(value, 0.0)
            last[channel] = value[0]
            count += 1
    elapsed = time.perf_counter() - start
    # The readers settle on the newest value written to each channel.
    time.sleep(0.2)
    settled = model.get_values()
    ok = all(abs(settled[names.index(f"a{i}")][0] - last[i]) < 1e-12 for i in range(channels))
    return count / elapsed, ok


def main():
    median, p95 = latency()
    print(f"writer-to-target latency: median {median * 1e6:.1f} us, 95th percentile {p95 * 1e6:.1f} us")
    for channels in (1, 10):
        rate, ok = throughput(channels)
        print(f"sustained writes, {channels:2d} channel(s): {rate:,.0f} writes/s from one Python thread"
              f" (last values applied: {'yes' if ok else 'NO'})")


if __name__ == "__main__":
    main()
