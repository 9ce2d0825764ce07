// The cost of a stream of leaf changes before and after frequency-driven adaptation, on a
// compiled model where two sources change far more often than the eight others: nodes
// re-evaluated per update, products evaluated per update, and time per update.
// Then, on the same model compiled for gradients, the time of an update against the same
// update followed by unpacking the gradients.
// Usage: adapt_bench [events]   (default: 5000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "model/running_model.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using fenlo::LogProb;
using fenlo::ProbGradient;
using fenlo::ReactiveCircuit;

constexpr int kSlow = 8;

std::string model_text() {
  std::string text;
  for (int i = 0; i < 2; ++i) text += "f" + std::to_string(i) + " <- source(\"/fast/" + std::to_string(i) + "\", Probability).\n";
  for (int i = 0; i < kSlow; ++i) text += "s" + std::to_string(i) + " <- source(\"/slow/" + std::to_string(i) + "\", Probability).\n";
  for (int i = 0; i < kSlow; i += 2)
    text += "h <- P(0." + std::to_string(3 + i) + ") if s" + std::to_string(i) + " and s" + std::to_string(i + 1) + ".\n";
  text += "alarm if h and f0.\nalarm if s0 and f1.\nalarm if s3 and not f0.\n";
  text += "alarm -> target(\"/alarm\").\nh -> target(\"/h\").\n";
  return text;
}

// One change of a source: both leaves of the pair move.
struct Event {
  std::string source;
  double p;
  double t;
};

std::vector<Event> make_stream(std::mt19937& rng, std::size_t n, double& clock) {
  std::uniform_real_distribution<double> unit(0.05, 0.95);
  std::vector<Event> events;
  for (std::size_t k = 0; k < n; ++k) {
    clock += 0.01;  // a hundred changes per second
    const bool fast = rng() % 10 != 0;
    const std::string source = fast ? "f" + std::to_string(rng() % 2) : "s" + std::to_string(rng() % kSlow);
    events.push_back({source, unit(rng), clock});
  }
  return events;
}

template <class S>
std::uint32_t leaf_index(const ReactiveCircuit<S>& c, const std::string& name) {
  for (std::uint32_t i = 0; i < c.leafs.size(); ++i)
    if (c.leafs[i].name == name) return i;
  std::fprintf(stderr, "no leaf %s\n", name.c_str());
  std::exit(1);
}

template <class S>
void apply(ReactiveCircuit<S>& c, const Event& e) {
  fenlo::update(c, leaf_index(c, e.source), fenlo::Vector{e.p}, e.t);
  fenlo::update(c, leaf_index(c, "-" + e.source), fenlo::Vector{1.0 - e.p}, e.t);
}

struct StreamCost {
  double nodes = 0, products = 0, micros = 0;
};

// Mean cost of the updates of a stream (leaf changes are applied outside the timing).
template <class S>
StreamCost run(ReactiveCircuit<S>& c, const std::vector<Event>& events) {
  StreamCost cost;
  for (const Event& e : events) {
    apply(c, e);
    // Read through the const structure: handing a node out for change would make the next
    // update flatten its products again.
    for (std::uint32_t node : c.invalid_nodes) cost.products += double(std::as_const(c.structure).node(node).minterms.size());
    cost.nodes += double(c.invalid_nodes.size());
    const auto start = Clock::now();
    auto result = c.update();
    cost.micros += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (result.size() > 2) std::abort();
  }
  const double n = double(events.size());
  return {cost.nodes / n, cost.products / n, cost.micros / n};
}

template <class S>
std::unique_ptr<fenlo::RunningModel<S>> compile() {
  auto compiled = fenlo::compile_and_start<S>(model_text());
  if (!compiled) {
    std::fprintf(stderr, "compile failed: %s\n", compiled.error().message.c_str());
    std::exit(1);
  }
  return std::move(compiled).value();
}

std::size_t total_products(const ReactiveCircuit<LogProb>& c) {
  std::size_t n = 0;
  for (std::uint32_t node : c.structure.node_indices()) n += c.structure.node(node).minterms.size();
  return n;
}

void adaptation(bool keep_tree, std::size_t events) {
  auto model = compile<LogProb>();
  model->shared_circuit()->with([&](ReactiveCircuit<LogProb>& c) {
    std::mt19937 rng(5);
    double clock = 0.0;
    c.full_update();
    run(c, make_stream(rng, events / 4, clock));  // warm-up: the estimators learn the rates
    const std::vector<Event> stream = make_stream(rng, events, clock);
    const std::size_t nodes_before = c.structure.node_count(), products_before = total_products(c);
    const StreamCost before = run(c, stream);
    const auto values_before = c.full_update();
    c.adapt(10.0, 4, keep_tree);
    const auto values_after = c.full_update();
    double largest_difference = 0.0;
    for (const auto& [token, v] : values_before)
      largest_difference = std::max(largest_difference, std::abs(v[0] - values_after.at(token)[0]));
    const StreamCost after = run(c, stream);
    std::printf("%s: circuit %zu nodes / %zu products -> %zu nodes / %zu products (values moved by %.1e)\n",
                keep_tree ? "tree" : "DAG ", nodes_before, products_before, c.structure.node_count(),
                total_products(c), largest_difference);
    std::printf("  per update: nodes %.2f -> %.2f, products %.1f -> %.1f, time %.2f us -> %.2f us (%.1fx faster)\n",
                before.nodes, after.nodes, before.products, after.products, before.micros, after.micros,
                before.micros / after.micros);
  });
}

void gradients(std::size_t events) {
  auto model = compile<ProbGradient>();
  model->shared_circuit()->with([&](ReactiveCircuit<ProbGradient>& c) {
    std::mt19937 rng(9);
    double clock = 0.0;
    const std::vector<Event> stream = make_stream(rng, events, clock);
    c.full_update();
    double update_micros = 0, gradient_micros = 0;
    for (std::size_t k = 0; k < stream.size(); ++k) {
      apply(c, stream[k]);
      const auto start = Clock::now();
      auto result = c.update();
      if (k % 2 == 0) {
        update_micros += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      } else {
        auto unpacked = fenlo::unpack_gradients(c.leafs, c.leafs.size(), result);
        gradient_micros += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (unpacked.size() > 2) std::abort();
      }
    }
    const double half = double(stream.size()) / 2;
    std::printf("ProbGradient, %zu leaves: update %.2f us, update + gradients by leaf name %.2f us (%.2fx)\n",
                c.leafs.size(), update_micros / half, gradient_micros / half, gradient_micros / update_micros);
  });
  auto plain = compile<LogProb>();
  plain->shared_circuit()->with([&](ReactiveCircuit<LogProb>& c) {
    std::mt19937 rng(9);
    double clock = 0.0;
    c.full_update();
    const StreamCost cost = run(c, make_stream(rng, events, clock));
    std::printf("LogProb, same model and stream: update %.2f us\n", cost.micros);
  });
}

// One adaptation of a flat circuit: any of n sources raises the alarm (2^n - 1 products of
// n source literals in one node), all but three change often, so the leaves of those three
// drop and every product is regrouped. The time one adapt() holds the circuit's lock.
void flat_adaptation(int n, bool keep_tree) {
  std::string text;
  for (int i = 0; i < n; ++i)
    text += "s" + std::to_string(i) + " <- source(\"/s" + std::to_string(i) + "\", Probability).\nalarm if s" +
            std::to_string(i) + ".\n";
  text += "alarm -> target(\"/alarm\").\n";
  auto compiled = fenlo::compile_and_start<LogProb>(text);
  if (!compiled) std::exit(1);
  compiled.value()->shared_circuit()->with([&](ReactiveCircuit<LogProb>& c) {
    double clock = 1000.0;
    for (int step = 0; step < 100; ++step) {
      clock += 0.02;
      for (int i = 0; i < n; ++i) {
        if (i >= n - 3 && step % 50 != 0) continue;
        const double p = step % 2 == 0 ? 0.9 : 0.1;
        fenlo::update(c, std::uint32_t(2 * i), fenlo::Vector{p}, clock);
        fenlo::update(c, std::uint32_t(2 * i + 1), fenlo::Vector{1 - p}, clock);
      }
    }
    c.full_update();
    const std::size_t products = total_products(c);
    const auto start = Clock::now();
    c.adapt(5.0, 1, keep_tree);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("flat %s, %d sources (%zu products): adapt %.3f s -> %zu nodes / %zu products\n",
                keep_tree ? "tree" : "DAG ", n, products, seconds, c.structure.node_count(), total_products(c));
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::size_t(std::atol(argv[1])) : 5000;
  adaptation(false, events);
  adaptation(true, events);
  gradients(events);
  for (int n : {13, 15, 17}) {
    flat_adaptation(n, true);
    flat_adaptation(n, false);
  }
}
