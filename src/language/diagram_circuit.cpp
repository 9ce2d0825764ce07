#include "language/diagram_circuit.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "common/error.hpp"
#include "language/emission.hpp"

namespace fenlo {
namespace {

class Emitter : PlanEmission {
 public:
  Emitter(CircuitPlan& plan, const Diagram& diagram,
          const std::unordered_map<std::string, std::uint32_t>& leaf_index, bool pair_sums_to_one,
          const Cancellation* cancellation, Progress* progress)
      : PlanEmission(plan, leaf_index, pair_sums_to_one, cancellation, progress),
        diagram_(diagram),
        m_(*diagram.manager) {
    const auto levels = std::uint32_t(diagram.variables.size());
    group_end_.assign(levels, kNone);
    interior_.assign(levels, 0);
    for (const std::vector<std::uint32_t>& group : diagram.groups) {
      for (std::size_t i = 1; i < group.size(); ++i) {
        if (group[i] != group[i - 1] + 1) fail("an exactly-one group of the diagram is not contiguous");
        interior_[group[i]] = 1;
      }
      group_end_[group.front()] = group.back();
    }
    // The first level at or below each level that a skipping branch must smooth.
    next_smoothed_.assign(levels + 1, levels);
    for (std::uint32_t level = levels; level-- > 0;)
      next_smoothed_[level] = skipped_freely(diagram.variables[level]) ? next_smoothed_[level + 1] : level;
  }

  // False when cancelled, with the circuit partly built.
  bool emit(const std::vector<std::string>& topics) {
    if (progress_ != nullptr) progress_->step("circuit nodes");
    for (BddNode n : m_.reachable(diagram_.roots)) {
      if (m_.is_terminal(n) || interior_[m_.var_of(n)]) continue;
      node_of_.emplace(n, new_node());
      if (stopped(node_of_.size())) return false;
    }
    if (progress_ != nullptr) progress_->step("circuit nodes filled");
    std::size_t filled = 0;
    for (const auto& [n, node] : node_of_) {
      fill(n, node);
      if (stopped(++filled)) return false;
    }
    const std::vector<std::uint32_t> constants = leaves(diagram_.constant_literals);
    for (std::size_t i = 0; i < diagram_.roots.size(); ++i) {
      const std::uint32_t root = new_node();
      if (diagram_.roots[i] != kBddFalse) add_product(root, constants, branch(0, diagram_.roots[i]));
      add_target(topics.at(i), root);
    }
    return true;
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::uint32_t level_of(BddNode n) const {
    return m_.is_terminal(n) ? std::uint32_t(diagram_.variables.size()) : m_.var_of(n);
  }

  // A product of `leaf_list` and, when given, the memory of `child`.
  void add_product(std::uint32_t node, std::vector<std::uint32_t> leaf_list, std::optional<std::uint32_t> child) {
    add_leaf_product(node, std::move(leaf_list), child ? std::vector<std::uint32_t>{*child} : std::vector<std::uint32_t>{});
  }

  // What a branch into `child` that enters at `level` computes: the smoothing of the
  // levels it skips, then `child`. Nothing when that is the product identity (the true
  // terminal, with nothing skipped). Chains are shared by the branches into one child.
  std::optional<std::uint32_t> branch(std::uint32_t level, BddNode child) {
    const std::uint32_t end = level_of(child);
    // The skipped levels to smooth, up to the first whose chain into `child` exists.
    std::vector<std::uint32_t> skipped;
    std::optional<std::uint32_t> tail;
    bool shared = false;
    for (std::uint32_t at = next_smoothed_[level]; at < end; at = next_smoothed_[at + 1]) {
      if (auto it = chains_.find({at, child}); it != chains_.end()) {
        tail = it->second;
        shared = true;
        break;
      }
      skipped.push_back(at);
    }
    if (!shared && child != kBddTrue) tail = node_of_.at(child);
    // A skipped choice variable stands for both of its values: its true side plus its
    // false side, each times the rest of the chain. (Every product reads one child at
    // most, as restructuring expects.)
    for (std::size_t i = skipped.size(); i-- > 0;) {
      const std::uint32_t level = skipped[i];
      if (group_end_[level] != kNone || interior_[level]) fail("a branch of the diagram skips an exactly-one group");
      const DiagramVariable& variable = diagram_.variables[level];
      const std::uint32_t node = new_node();
      add_product(node, leaves(variable.when_true), tail);
      add_product(node, leaves(variable.when_false), tail);
      chains_.emplace(std::pair{level, child}, node);
      tail = node;
    }
    return tail;
  }

  void fill(BddNode n, std::uint32_t node) {
    const std::uint32_t level = m_.var_of(n);
    if (group_end_[level] == kNone) {
      const DiagramVariable& variable = diagram_.variables[level];
      if (m_.high(n) != kBddFalse) add_product(node, leaves(variable.when_true), branch(level + 1, m_.high(n)));
      if (m_.low(n) != kBddFalse) add_product(node, leaves(variable.when_false), branch(level + 1, m_.low(n)));
      return;
    }
    // An exactly-one group: one product per member, the one-hot path through its levels.
    const std::uint32_t last = group_end_[level];
    for (std::uint32_t member = level; member <= last; ++member) {
      BddNode at = n;
      std::vector<std::string> texts;
      for (std::uint32_t q = level; q <= last && at != kBddFalse; ++q) {
        if (level_of(at) != q) fail("a branch of the diagram skips a member of an exactly-one group");
        const DiagramVariable& variable = diagram_.variables[q];
        const std::vector<std::string>& side = q == member ? variable.when_true : variable.when_false;
        texts.insert(texts.end(), side.begin(), side.end());
        at = q == member ? m_.high(at) : m_.low(at);
      }
      if (at != kBddFalse) add_product(node, leaves(texts), branch(last + 1, at));
    }
  }

  const Diagram& diagram_;
  const BddManager& m_;
  std::vector<std::uint32_t> group_end_;   // by level: the last level of the group it starts
  std::vector<std::uint8_t> interior_;     // by level: a group member after the first
  std::vector<std::uint32_t> next_smoothed_;
  std::unordered_map<BddNode, std::uint32_t> node_of_;
  std::map<std::pair<std::uint32_t, BddNode>, std::uint32_t> chains_;  // (first skipped level, child)
};

}  // namespace

bool plan_diagram(CircuitPlan& plan, const Diagram& diagram,
                  const std::unordered_map<std::string, std::uint32_t>& leaf_index,
                  const std::vector<std::string>& topics, bool pair_sums_to_one, const Cancellation* cancellation,
                  Progress* progress) {
  return Emitter(plan, diagram, leaf_index, pair_sums_to_one, cancellation, progress).emit(topics);
}

template <Semiring S>
bool emit_diagram(ReactiveCircuit<S>& circuit, const Diagram& diagram,
                  const std::unordered_map<std::string, std::uint32_t>& leaf_index,
                  const std::vector<std::string>& topics, const Cancellation* cancellation, Progress* progress) {
  CircuitPlan plan;
  return plan_diagram(plan, diagram, leaf_index, topics, S::pair_sums_to_one, cancellation, progress) &&
         build_from_plan(circuit, plan, cancellation);
}

#define FENLO_DEFINE_EMISSION(S)                                                                                    \
  template bool emit_diagram<S>(ReactiveCircuit<S>&, const Diagram&,                                               \
                                const std::unordered_map<std::string, std::uint32_t>&, const std::vector<std::string>&, \
                                const Cancellation*, Progress*);
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_EMISSION)
#undef FENLO_DEFINE_EMISSION

}  // namespace fenlo
