// Gradients of ProbGradient circuits by leaf name, and gradient-descent steps on leaves.
//
// A ProbGradient circuit with L leaves reports, per target, a vector whose slot 0 is the
// probability and slot 1 + i its derivative with respect to leaf i. unpack_gradients turns
// those vectors into maps keyed by leaf name; fit moves leaf probabilities one step against
// such a map. Steps are always decided from the state before any leaf changes and then
// applied in order through the leaf update, which re-encodes, re-estimates and marks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "circuit/reactive.hpp"

namespace fenlo {

// A target's probability and its derivative by leaf name.
struct TargetGradients {
  double probability = 0.0;
  std::unordered_map<std::string, double> gradients;
};
using UnpackedGradients = std::unordered_map<std::string, TargetGradients>;
using GradientMap = std::unordered_map<std::string, double>;

// The gradient vectors of an update by leaf name; results of another length than
// leaf_count + 1 are left out. Of leaves sharing a name the last one counts.
template <Semiring S>
UnpackedGradients unpack_gradients(const std::vector<Leaf<S>>& leafs, std::size_t leaf_count,
                                   const TargetValues& results) {
  UnpackedGradients out;
  for (const auto& [token, r] : results) {
    if (r.size() != leaf_count + 1) continue;
    TargetGradients& t = out[token];
    t.probability = r[0];
    for (std::size_t i = 0; i < leaf_count && i < leafs.size(); ++i) t.gradients[leafs[i].name] = r[1 + i];
  }
  return out;
}

// The reactive update (every node marked first when `full`) with its results unpacked by
// leaf name.
UnpackedGradients gradient_update(ReactiveCircuit<ProbGradient>& circuit, bool full);

// A probability moved one step against its gradient: p − step·gradient, clamped to [0, 1]
// with NaN passed through.
double descend(double probability, double gradient, double step);

// Slot 0 of a ProbGradient leaf's stored value: its probability. An empty value is an
// internal failure.
double leaf_probability(const Leaf<ProbGradient>& leaf);

// A decided new probability for one leaf.
struct LeafStep {
  std::uint32_t leaf = 0;
  double probability = 0.0;
  // Judged together with the step before it (a cause leaf and its negation), as the
  // joint leaf update judges them.
  bool joins_previous = false;
};

// Applies the steps in order, each run of joined steps as one joint leaf update
// (update_leaves) with value_size copies of each probability; a leaf scheduled twice keeps
// the later value.
void apply_steps(ReactiveCircuit<ProbGradient>& circuit, std::span<const LeafStep> steps, double timestamp);

// One gradient-descent step on leaf probabilities: p ← descend(p, g, lr·loss) for the leaves
// named in `gradients` (and in `atoms` when given), decided from the state before the call.
void fit(ReactiveCircuit<ProbGradient>& circuit, const GradientMap& gradients, double lr, double loss,
         const std::optional<std::vector<std::string>>& atoms, double timestamp);

}  // namespace fenlo
