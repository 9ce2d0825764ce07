// Synthetic circuit benchmark: 1,000 targets × 100 products × 8 leaves over 2,000 leaves.
//
// (a) full_update against a flat loop computing the same log-space sums of products;
// (b) one leaf changed then update, against full_update, next to the share of nodes that
//     depend on the leaf (leaf popularity is skewed, so the shares range widely).
// Usage: circuit_bench [value_size ...]   (default: 1 64)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "circuit/reactive.hpp"
#include "common/worker_pool.hpp"

namespace {

using namespace fenlo;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLeaves = 2000;
constexpr std::size_t kTargets = 1000;
constexpr std::size_t kProducts = 100;
constexpr std::size_t kFactors = 8;

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Median times of f and g, run alternately so that both see the same load of the machine.
std::pair<double, double> median_seconds_side_by_side(int repeats, const std::function<void()>& f,
                                                      const std::function<void()>& g) {
  std::vector<double> tf, tg;
  for (int i = 0; i < repeats; ++i) {
    tf.push_back(seconds_of(f));
    tg.push_back(seconds_of(g));
  }
  return {median(tf), median(tg)};
}

// The same sums of products written as a flat loop over contiguous arrays: log values of
// the leaves (leaf-major) and the product table, streaming log-sum-exp per target.
void flat_loop(const std::vector<double>& leaves, const std::vector<std::uint32_t>& table, std::size_t n,
               std::vector<double>& out) {
  std::vector<double> term(n), max(n), scaled(n);
  for (std::size_t t = 0; t < kTargets; ++t) {
    std::fill(max.begin(), max.end(), -std::numeric_limits<double>::infinity());
    std::fill(scaled.begin(), scaled.end(), 0.0);
    for (std::size_t p = 0; p < kProducts; ++p) {
      const std::uint32_t* factors = &table[(t * kProducts + p) * kFactors];
      std::fill(term.begin(), term.end(), 0.0);
      for (std::size_t f = 0; f < kFactors; ++f) {
        const double* v = &leaves[factors[f] * n];
        for (std::size_t k = 0; k < n; ++k) term[k] += v[k];
      }
      for (std::size_t k = 0; k < n; ++k) {
        const double m = std::fmax(max[k], term[k]);
        scaled[k] = scaled[k] * (max[k] == -std::numeric_limits<double>::infinity() ? 0.0 : std::exp(max[k] - m)) +
                    std::exp(term[k] - m);
        max[k] = m;
      }
    }
    for (std::size_t k = 0; k < n; ++k) out[t * n + k] = max[k] + std::log(scaled[k]);
  }
}

void run(std::size_t n) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> unit(0.05, 0.95);
  std::uniform_real_distribution<double> unit01(0.0, 1.0);
  std::vector<double> raw(kLeaves * n);
  for (double& v : raw) v = unit(rng);
  // Products name distinct leaves (a circuit stores each product without repeats). Leaf
  // popularity is skewed (index ~ N·u³), so some leaves feed most nodes and others few.
  std::vector<std::uint32_t> table(kTargets * kProducts * kFactors);
  for (std::size_t p = 0; p < kTargets * kProducts; ++p) {
    std::uint32_t* factors = &table[p * kFactors];
    for (std::size_t f = 0; f < kFactors; ++f) {
      do {
        const double u = unit01(rng);
        factors[f] = std::min(std::uint32_t(kLeaves - 1), std::uint32_t(double(kLeaves) * u * u * u));
      } while (std::find(factors, factors + f, factors[f]) != factors + f);
    }
  }

  ReactiveCircuit<LogProb> circuit(n);
  for (std::size_t l = 0; l < kLeaves; ++l) circuit.add_leaf(View(&raw[l * n], n), "l", 0.0);
  for (std::size_t t = 0; t < kTargets; ++t) {
    SumProduct sp(kProducts);
    for (std::size_t p = 0; p < kProducts; ++p) {
      const std::uint32_t* factors = &table[(t * kProducts + p) * kFactors];
      sp[p].assign(factors, factors + kFactors);
    }
    circuit.add_sum_product(sp, "t" + std::to_string(t));
  }
  circuit.full_update();  // warm-up; caches levels

  std::vector<double> logs(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) logs[i] = std::log(raw[i]);
  std::vector<double> flat(kTargets * n);
  const int repeats = n == 1 ? 41 : 9;
  const auto [t_full, t_flat] = median_seconds_side_by_side(
      repeats, [&] { circuit.full_update(); }, [&] { flat_loop(logs, table, n, flat); });

  // Correctness of the comparison: both compute the same values.
  const TargetValues check = circuit.full_update();
  double worst = 0;
  for (std::size_t t = 0; t < kTargets; ++t)
    for (std::size_t k = 0; k < n; ++k)
      worst = std::max(worst, std::fabs(check.at("t" + std::to_string(t))[k] - std::exp(flat[t * n + k])));

  std::printf("value_size %zu: full_update %.3f ms, flat loop %.3f ms, ratio %.2f (max abs diff %.1e, %zu threads)\n", n,
              t_full * 1e3, t_flat * 1e3, t_full / t_flat, worst, parallelism());

  // (b) One leaf changed, then update.
  for (std::uint32_t leaf : {0u, 20u, 200u, 1000u, 1999u}) {
    const double share = double(circuit.leafs[leaf].dependents.size()) / double(circuit.structure.node_count());
    int flip = 0;
    const auto [t_one, t_all] = median_seconds_side_by_side(
        repeats,
        [&] {
          update(circuit, leaf, Vector(n, (flip++ % 2) ? 0.3 : 0.6), 1.0);
          circuit.update();
        },
        [&] { circuit.full_update(); });
    // The ideal share: the nodes that read the leaf, at the full update's cost per node.
    const double ideal = share * t_all;
    std::printf("value_size %zu: leaf %u read by %.1f%% of nodes: update %.3f ms = %.1f%% of full_update (%.3f ms); "
                "%.2fx the ideal share %.3f ms (goal: at most 1.2x + 5 us)\n",
                n, leaf, share * 100, t_one * 1e3, t_one / t_all * 100, t_all * 1e3, t_one / ideal, ideal * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::size_t(std::atoi(argv[i])));
  if (sizes.empty()) sizes = {1, 64};
  for (std::size_t n : sizes) run(n);
}
