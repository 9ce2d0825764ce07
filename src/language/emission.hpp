// What the emitter of decision diagrams (diagram_circuit.cpp) does to the plan of the
// circuit they describe (circuit/plan.hpp), whatever its semiring: make nodes, look leaves up by literal text, add products of leaves and child memories, and poll
// for cancellation while counting progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "circuit/plan.hpp"
#include "common/cancellation.hpp"
#include "common/progress.hpp"
#include "language/diagram.hpp"

namespace fenlo {

class PlanEmission {
 protected:
  // `pair_sums_to_one`: the semiring's (a leaf and its complement sum to its one).
  PlanEmission(CircuitPlan& plan, const std::unordered_map<std::string, std::uint32_t>& leaf_index,
               bool pair_sums_to_one, const Cancellation* cancellation, Progress* progress)
      : plan_(plan),
        progress_(progress),
        leaf_index_(leaf_index),
        pair_sums_to_one_(pair_sums_to_one),
        cancellation_(cancellation) {}

  // Every few thousand steps: the steps so far as progress, and whether to stop.
  bool stopped(std::size_t steps) const {
    if (steps % 4096 != 0) return false;
    if (progress_ != nullptr) progress_->count(steps);
    return cancellation_ != nullptr && cancellation_->requested();
  }

  std::uint32_t new_node() { return plan_.add_node(); }

  // The leaves the texts name; a text that names no leaf contributes nothing.
  std::vector<std::uint32_t> leaves(const std::vector<std::string>& texts) const {
    std::vector<std::uint32_t> out;
    for (const std::string& text : texts)
      if (auto it = leaf_index_.find(text); it != leaf_index_.end()) out.push_back(it->second);
    return out;
  }

  // Whether a branch that skips `variable` needs no factor for it: an auxiliary variable
  // (determined by the others), or, in a semiring where a leaf and its complement sum to
  // one, a choice between a leaf "x" and its complement "-x" (a source, a cause), which the
  // readers and the parameter fitting keep complementary. Such a skip leaves the target
  // out of the variable's cone: a change of the pair does not re-evaluate it.
  bool skipped_freely(const DiagramVariable& variable) const {
    if (variable.auxiliary) return true;
    return pair_sums_to_one_ && variable.when_true.size() == 1 && variable.when_false.size() == 1 &&
           variable.when_false.front() == "-" + variable.when_true.front() &&
           leaf_index_.contains(variable.when_true.front()) && leaf_index_.contains(variable.when_false.front());
  }

  // Whether a branch that skips an exactly-one group whose leaves sum to one needs no factor
  // for it: in a semiring where a leaf pair sums to one, a distribution sums to one too.
  bool group_skipped_freely(bool group_sums_to_one) const { return pair_sums_to_one_ && group_sums_to_one; }

  // A product of `leaf_list` and the memories of `children`, each read through an edge of
  // its own.
  void add_leaf_product(std::uint32_t node, std::vector<std::uint32_t> leaf_list, std::vector<std::uint32_t> children) {
    plan_.products.push_back(PlanProduct{node, std::move(leaf_list), std::move(children)});
  }

  void add_target(const std::string& topic, std::uint32_t root) { plan_.targets.emplace_back(topic, root); }

  CircuitPlan& plan_;
  Progress* progress_;

 private:
  const std::unordered_map<std::string, std::uint32_t>& leaf_index_;
  bool pair_sums_to_one_;
  const Cancellation* cancellation_;
};

}  // namespace fenlo
