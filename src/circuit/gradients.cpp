/*
 * Runs gradient updates on a ProbGradient circuit and applies gradient-descent steps to its leaf
 * probabilities. fit picks the leaves to move, by name and by whether a gradient exists, computes
 * each new probability with descend, and hands the steps to apply_steps, which groups them into
 * runs and writes each run through update_leaves.
 */
#include "circuit/gradients.hpp"

#include <algorithm>

namespace fenlo {

UnpackedGradients gradient_update(ReactiveCircuit<ProbGradient>& circuit, bool full) {
  // full chooses full_update over update; the target values are then unpacked into gradients for
  // every leaf.
  const TargetValues results = full ? circuit.full_update() : circuit.update();
  return unpack_gradients(circuit.leafs, circuit.leafs.size(), results);
}

double descend(double probability, double gradient, double step) {
  // Example: probability 0.5, gradient 2 and step 0.1 give 0.3 before clamp01.
  return semiring_detail::clamp01(probability - step * gradient);
}

double leaf_probability(const Leaf<ProbGradient>& leaf) {
  // check_index with a size of 0 rejects an empty value before slot 0 is read.
  if (leaf.value->empty()) check_index(0, 0);
  return (*leaf.value)[0];
}

void apply_steps(ReactiveCircuit<ProbGradient>& circuit, std::span<const LeafStep> steps, double timestamp) {
  std::vector<Vector> raw;
  std::vector<LeafValue> run;
  for (std::size_t first = 0; first < steps.size();) {
    std::size_t end = first + 1;
    while (end < steps.size() && steps[end].joins_previous) ++end;
    raw.clear();
    // Each step's probability fills all value_size slots of its vector; raw is complete before run
    // is built from it.
    for (std::size_t i = first; i < end; ++i) raw.emplace_back(circuit.value_size, steps[i].probability);
    run.clear();
    for (std::size_t i = first; i < end; ++i) run.push_back({steps[i].leaf, raw[i - first]});
    // One update_leaves call per run, all at the same timestamp.
    update_leaves(circuit, std::span<const LeafValue>(run), timestamp);
    first = end;
  }
}

void fit(ReactiveCircuit<ProbGradient>& circuit, const GradientMap& gradients, double lr, double loss,
         const std::optional<std::vector<std::string>>& atoms, double timestamp) {
  std::vector<LeafStep> steps;
  for (std::uint32_t i = 0; i < circuit.leafs.size(); ++i) {
    const Leaf<ProbGradient>& leaf = circuit.leafs[i];
    if (atoms && std::find(atoms->begin(), atoms->end(), leaf.name) == atoms->end()) continue;
    auto g = gradients.find(leaf.name);
    if (g == gradients.end()) continue;
    // The step size is lr times loss.
    steps.push_back({i, descend(leaf_probability(leaf), g->second, lr * loss)});
  }
  apply_steps(circuit, steps, timestamp);
}

}  // namespace fenlo
