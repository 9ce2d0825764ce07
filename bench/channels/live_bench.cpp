// The core's write-to-listener path, without Python: a model of n Probability sources and
// one target that holds when any of them does (method "diagram"), a listener subscribed to
// the target, and one write at a time from this thread, each changing the target. Reports
// the latency from the write to the listener's call (median and 99th percentile) and where
// it goes: the time until the reader has applied the message (flush), and the update
// alone (the same change, evaluated by update() on this thread).
// Usage: live_bench [n ...]   (default: 1000 20000)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "model/running_model.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using fenlo::LogProb;

std::string model_with(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "s" + std::to_string(i) + " <- source(\"/s/" + std::to_string(i) + "\", Probability).\n";
  for (int i = 0; i < n; ++i) text += "alarm if s" + std::to_string(i) + ".\n";
  text += "alarm -> target(\"/alarm\").\n";
  return text;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Percentiles {
  double p50, p99;
};
Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 20000};
  for (int n : sizes) {
    fenlo::CompileOptions options;
    options.method = fenlo::CompileMethod::Diagram;
    auto compiled = fenlo::compile_and_start<LogProb>(model_with(n), options);
    if (!compiled) {
      std::fprintf(stderr, "compile failed: %s\n", compiled.error().message.c_str());
      return 1;
    }
    auto& model = *compiled.value();
    std::vector<fenlo::ProbabilityWriter> writers;
    for (int i = 0; i < n; ++i) writers.push_back(std::get<fenlo::ProbabilityWriter>(model.make_writer("/s/" + std::to_string(i)).value()));

    const int trials = n <= 1000 ? 2000 : 400;
    // Flush and update on this thread, nobody subscribed.
    std::vector<double> flushed, updated;
    auto circuit = model.shared_circuit();
    circuit->with([](auto& c) { (void)c.full_update(); });
    for (int k = 0; k < trials; ++k) {
      const double value = k % 2 == 0 ? 0.5 : 0.0;
      const auto start = Clock::now();
      (void)writers[std::size_t((k / 2) % n)].write(fenlo::share({value}), std::nullopt);
      (void)fenlo::wait_handled(model.sent_marks(), Clock::now() + std::chrono::seconds(60));
      const auto applied = Clock::now();
      circuit->with([](auto& c) { (void)c.update(); });
      flushed.push_back(micros(applied - start));
      updated.push_back(micros(Clock::now() - applied));
    }

    // Write to listener.
    std::mutex mutex;
    std::condition_variable arrived;
    double last = -1.0;
    Clock::time_point at;
    auto subscription = model.subscribe({"/alarm"}, 0.0, [&](std::span<const fenlo::TargetChange> changes) {
      const auto now = Clock::now();
      std::lock_guard lock(mutex);
      last = (*changes.back().value)[0];
      at = now;
      arrived.notify_all();
    });
    std::vector<double> delivered;
    for (int k = 0; k < trials; ++k) {
      const double value = k % 2 == 0 ? 0.5 : 0.0;
      const auto start = Clock::now();
      (void)writers[std::size_t((k / 2) % n)].write(fenlo::share({value}), std::nullopt);
      std::unique_lock lock(mutex);
      arrived.wait(lock, [&] { return std::abs(last - value) < 1e-9; });
      delivered.push_back(micros(at - start));
    }
    const Percentiles d = percentiles(delivered), f = percentiles(flushed), u = percentiles(updated);
    std::printf("%d sources: write->listener p50 %.0f µs, p99 %.0f µs; flush p50 %.0f, p99 %.0f; update p50 %.0f, p99 %.0f\n",
                n, d.p50, d.p99, f.p50, f.p99, u.p50, u.p99);
  }
  return 0;
}
