/*
 * Turns a built Diagram into the nodes of a circuit plan through one Emitter. The constructor tags
 * each vtree node inside an exactly-one group's subtree with that group, and rejects a group that
 * is not a whole subtree. emit() then walks the live decision nodes children first, so each gets a
 * circuit node in node_of_ before any parent or target root refers to it. add_part and smoothing
 * share the memo smoothing_, by vtree node, so each subtree's smoothing node is made at most once
 * and reused by every product that skips that subtree.
 */
#include "language/diagram_circuit.hpp"

#include <optional>
#include <unordered_set>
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
        m_(*diagram.manager),
        vtree_(m_.vtree()) {
    group_of_.assign(vtree_.size(), kNone);
    smoothing_.assign(vtree_.size(), kUnset);
    for (std::uint32_t g = 0; g < diagram.groups.size(); ++g) {
      const std::vector<std::uint32_t>& levels = diagram.groups[g];
      // The lowest common ancestor of the group's first and last levels is the smallest subtree
      // holding the whole group; it is the group's own subtree only if it holds no other variable.
      const VtreeNode root = vtree_.lca(vtree_.leaf(levels.front()), vtree_.leaf(levels.back()));
      if (vtree_.variables(root).size() != levels.size()) fail("an exactly-one group is not a subtree of the vtree");
      // This relies on a subtree's vtree nodes being numbered first(root) through last(root), so
      // inner nodes are tagged as well as leaves.
      for (VtreeNode v = vtree_.first(root); v <= vtree_.last(root); ++v) group_of_[v] = g;
      group_roots_.push_back(root);
    }
  }

  // False when cancelled, with the circuit partly built.
  bool emit(const std::vector<std::string>& topics) {
    if (progress_ != nullptr) progress_->step("circuit nodes");
    // Children come before parents in live_nodes(), so fill() always finds a child's circuit node
    // in node_of_. Returning on cancellation leaves the nodes already appended in the plan.
    for (SddNodeId n : live_nodes()) {
      node_of_.emplace(n, fill(n));
      if (stopped(node_of_.size())) return false;
    }
    const std::vector<std::uint32_t> constants = leaves(diagram_.constant_literals);
    for (std::size_t i = 0; i < diagram_.roots.size(); ++i) {
      const std::uint32_t root = new_node();
      const SddNodeId f = diagram_.roots[i].id();
      // A false root keeps its node but adds no product to it.
      if (f != kSddFalse) {
        Product product{constants, {}};
        // Starting from the facts' leaves, this adds the root's node or literal and the smoothing
        // of every part of the vtree the root does not cover.
        add_part(product, f, vtree_.root());
        add_product(root, std::move(product));
      }
      add_target(topics.at(i), root);
    }
    return true;
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::uint32_t kUnset = UINT32_MAX;
  // kIdentity marks a smoothing that needs no factor, so add_smoothing adds no child for it. kNone
  // and kUnset share one value but are used in different tables.
  static constexpr std::uint32_t kIdentity = UINT32_MAX - 1;

  struct Product {
    std::vector<std::uint32_t> leaves;
    std::vector<std::uint32_t> children;
  };

  // The decision nodes the roots reach through elements whose sub is not false (the others
  // contribute nothing), children before parents.
  std::vector<SddNodeId> live_nodes() const {
    std::vector<SddNodeId> order;
    std::unordered_set<SddNodeId> seen;
    std::vector<std::pair<SddNodeId, bool>> stack;  // (node, its children done)
    for (const Sdd& root : diagram_.roots)
      if (m_.is_decision(root.id())) stack.push_back({root.id(), false});
    while (!stack.empty()) {
      const auto [n, done] = stack.back();
      stack.pop_back();
      if (done) {
        order.push_back(n);
        continue;
      }
      // A node can be pushed twice before it is expanded, so this check, not the one at push time,
      // stops a node shared by several parents from being emitted twice.
      if (!seen.insert(n).second) continue;
      // The node is pushed back with done set beneath its children, so it is popped and appended
      // only after all of them.
      stack.push_back({n, true});
      for (const SddElement& element : m_.elements(n)) {
        if (element.sub == kSddFalse) continue;
        for (SddNodeId child : {element.prime, element.sub})
          if (m_.is_decision(child) && !seen.contains(child)) stack.push_back({child, false});
      }
    }
    return order;
  }

  void append_leaves(Product& product, const std::vector<std::string>& texts) const {
    for (std::uint32_t leaf : leaves(texts)) product.leaves.push_back(leaf);
  }

  void add_product(std::uint32_t node, Product product) {
    add_leaf_product(node, std::move(product.leaves), std::move(product.children));
  }

  std::uint32_t fill(SddNodeId n) {
    const std::uint32_t node = new_node();
    const VtreeNode v = m_.vtree_of(n);
    // An element's prime is over v's left variables and its sub over its right ones, so each is
    // smoothed over that side.
    for (const SddElement& element : m_.elements(n)) {
      if (element.sub == kSddFalse) continue;
      Product product;
      add_part(product, element.prime, vtree_.left(v));
      add_part(product, element.sub, vtree_.right(v));
      add_product(node, std::move(product));
    }
    return node;
  }

  // Multiplies `product` by f (not false) over the variables of the subtree u: f's own node
  // or literals, and the smoothing of the variables of u that f's node does not cover.
  void add_part(Product& product, SddNodeId f, VtreeNode u) {
    if (f == kSddTrue) {
      if (u != kNoVtreeNode) add_smoothing(product, u);
      return;
    }
    VtreeNode at;
    if (m_.is_literal(f)) {
      const DiagramVariable& variable = diagram_.variables[m_.literal_variable(f)];
      append_leaves(product, m_.literal_positive(f) ? variable.when_true : variable.when_false);
      at = vtree_.leaf(m_.literal_variable(f));
    } else {
      product.children.push_back(node_of_.at(f));
      at = m_.vtree_of(f);
    }
    // Each sibling passed while climbing from f's vtree node up to u holds variables f does not
    // read, so its smoothing is multiplied in. For example, with u = (x, (y, z)) and a literal of
    // x, the smoothing of (y, z) is added. f's node must lie inside u's subtree, or the climb
    // passes u.
    for (; at != u; at = vtree_.parent(at)) {
      const VtreeNode parent = vtree_.parent(at);
      add_smoothing(product, vtree_.left(parent) == at ? vtree_.right(parent) : vtree_.left(parent));
    }
  }

  void add_smoothing(Product& product, VtreeNode u) {
    if (const std::uint32_t node = smoothing(u); node != kIdentity) product.children.push_back(node);
  }

  // The node summing the subtree u over all values its variables can take, an exactly-one
  // group over its members (kIdentity when that is the product identity: only variables and
  // groups skipped freely). Shared; its depth is u's height.
  std::uint32_t smoothing(VtreeNode u) {
    if (smoothing_[u] != kUnset) return smoothing_[u];
    std::uint32_t node = kIdentity;
    if (const std::uint32_t g = group_of_[u]; g != kNone) {
      // A group can be summed only as a whole; reaching a node strictly inside its subtree means a
      // path skips some members but not the others.
      if (group_roots_[g] != u) fail("a branch of the diagram skips part of an exactly-one group");
      if (!group_skipped_freely(diagram_.groups_sum_to_one[g])) {
        const std::vector<std::uint32_t>& levels = diagram_.groups[g];
        node = new_node();
        // One product per member: its own true leaves and the other members' false leaves. A group
        // of three members gives three products, each of three leaf lists.
        for (std::uint32_t member : levels) {
          Product product;
          for (std::uint32_t level : levels) {
            const DiagramVariable& variable = diagram_.variables[level];
            append_leaves(product, level == member ? variable.when_true : variable.when_false);
          }
          add_product(node, std::move(product));
        }
      }
    } else if (vtree_.is_leaf(u)) {
      const DiagramVariable& variable = diagram_.variables[vtree_.var(u)];
      if (!skipped_freely(variable)) {
        // Both values count (two empty products when the variable has no leaves).
        node = new_node();
        add_product(node, Product{leaves(variable.when_true), {}});
        add_product(node, Product{leaves(variable.when_false), {}});
      }
    } else {
      const std::uint32_t left = smoothing(vtree_.left(u));
      const std::uint32_t right = smoothing(vtree_.right(u));
      // Dropping an identity side keeps a run of freely skipped variables from adding nodes; if
      // both sides are identity, the result stays kIdentity.
      if (left == kIdentity) {
        node = right;
      } else if (right == kIdentity) {
        node = left;
      } else {
        node = new_node();
        add_product(node, Product{{}, {left, right}});
      }
    }
    smoothing_[u] = node;
    return node;
  }

  const Diagram& diagram_;
  const SddManager& m_;
  const Vtree& vtree_;
  std::vector<std::uint32_t> group_of_;    // by vtree node: the exactly-one group whose subtree holds it
  std::vector<VtreeNode> group_roots_;     // by group
  std::vector<std::uint32_t> smoothing_;  // by vtree node
  // By live decision node: its circuit node, filled by emit() before any root reads it.
  std::unordered_map<SddNodeId, std::uint32_t> node_of_;
};

}  // namespace

bool plan_diagram(CircuitPlan& plan, const Diagram& diagram,
                  const std::unordered_map<std::string, std::uint32_t>& leaf_index,
                  const std::vector<std::string>& topics, bool pair_sums_to_one, const Cancellation* cancellation,
                  Progress* progress) {
  return Emitter(plan, diagram, leaf_index, pair_sums_to_one, cancellation, progress).emit(topics);
}

}  // namespace fenlo
