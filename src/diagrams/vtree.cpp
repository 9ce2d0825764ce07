/*
 * Builds vtrees. `build` checks that the order lists each variable once and that the groups are
 * disjoint. It then turns each ungrouped variable into a leaf and each group into one subtree, and
 * joins these units in a balanced, right-linear or left-linear shape through Vtree::Builder. The
 * builder records leaves and joins as parts indexed by creation. `finish` numbers the tree under
 * the root in order, without recursion, and fills the child, parent, first/last and depth arrays.
 * `lca` climbs from both nodes, one parent per round, until one side's subtree contains the other
 * node.
 */
#include "diagrams/vtree.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "common/error.hpp"

namespace fenlo {
namespace {

enum class Kind { balanced, right_linear, left_linear };

// The subtree of the given kind over parts (the variables of a group, or the units of a
// whole vtree).
Vtree::Builder::Index combine(Vtree::Builder& builder, Kind kind, std::span<const Vtree::Builder::Index> parts,
                              std::span<const std::size_t> weights) {
  // Only the balanced shape reads the weights; the linear shapes keep the parts in the order
  // given.
  switch (kind) {
    case Kind::balanced:
      return builder.balanced(parts, weights);
    case Kind::right_linear:
      return builder.right_linear(parts);
    case Kind::left_linear:
      return builder.left_linear(parts);
  }
  fail("unknown vtree kind");
}

// The vtree of the given kind over `order`, each group first made one subtree of that kind
// over its members and placed where its first member stands in the order.
Vtree build(Kind kind, std::span<const std::uint32_t> order, VariableGroups groups) {
  const auto n = std::uint32_t(order.size());
  // A vtree over n variables has 2n - 1 nodes with 32-bit ids, so n must stay below half that
  // range.
  if (order.size() >= UINT32_MAX / 2) fail("a vtree over " + std::to_string(order.size()) + " variables is too large");
  std::vector<std::uint8_t> seen(n, 0);
  for (std::uint32_t v : order) {
    // An entry that is out of range or seen twice fails; with n entries and no repeat, order is a
    // permutation of 0..n-1.
    if (v >= n || seen[v]) fail("a vtree order must list each of its " + std::to_string(n) + " variables once");
    seen[v] = 1;
  }
  constexpr std::uint32_t kNoGroup = UINT32_MAX;
  std::vector<std::uint32_t> group_of(n, kNoGroup);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].empty()) fail("a vtree group is empty");
    for (std::uint32_t v : groups[g]) {
      if (v >= n || group_of[v] != kNoGroup)
        fail("a vtree group names variable " + std::to_string(v) + ", which is out of range or in another group");
      group_of[v] = std::uint32_t(g);
    }
  }
  Vtree::Builder builder(n);
  // With no variables, finish(0) returns an empty vtree before any root index is checked.
  if (n == 0) return builder.finish(0);
  std::vector<Vtree::Builder::Index> units;
  std::vector<std::size_t> weights;
  std::vector<std::uint8_t> placed(groups.size(), 0);
  std::vector<Vtree::Builder::Index> members;
  for (std::uint32_t v : order) {
    const std::uint32_t g = group_of[v];
    if (g == kNoGroup) {
      units.push_back(builder.leaf(v));
      weights.push_back(1);
      continue;
    }
    // A group becomes a unit when its first member comes up in the order; its later members are
    // skipped because they are already leaves of that subtree.
    if (placed[g]) continue;
    placed[g] = 1;
    members.clear();
    for (std::uint32_t member : groups[g]) members.push_back(builder.leaf(member));
    units.push_back(combine(builder, kind, members, {}));
    // A group weighs its member count, so a balanced split counts variables rather than units.
    weights.push_back(members.size());
  }
  return builder.finish(combine(builder, kind, units, weights));
}

}  // namespace

std::vector<std::uint32_t> natural_order(std::uint32_t variable_count) {
  std::vector<std::uint32_t> order(variable_count);
  std::iota(order.begin(), order.end(), 0u);
  return order;
}

Vtree Vtree::balanced(std::span<const std::uint32_t> order, VariableGroups groups) {
  return build(Kind::balanced, order, groups);
}

Vtree Vtree::right_linear(std::span<const std::uint32_t> order, VariableGroups groups) {
  return build(Kind::right_linear, order, groups);
}

Vtree Vtree::left_linear(std::span<const std::uint32_t> order, VariableGroups groups) {
  return build(Kind::left_linear, order, groups);
}

void Vtree::check_node(VtreeNode v) const {
  if (v >= size()) [[unlikely]]
    fail("vtree node " + std::to_string(v) + " out of range: the vtree has " + std::to_string(size()) + " nodes");
}

VtreeNode Vtree::lca(VtreeNode a, VtreeNode b) const {
  check_node(a);
  check_node(b);
  // Climbing from both sides at once costs twice the shorter climb: a leaf next to a long
  // spine meets it at once.
  for (VtreeNode x = a, y = b;; x = parent_[x], y = parent_[y]) {
    if (contains(x, b)) return x;
    if (contains(y, a)) return y;
  }
}

Vtree::Builder::Index Vtree::Builder::leaf(std::uint32_t var) {
  if (var >= variable_count_) fail("vtree variable " + std::to_string(var) + " out of range");
  parts_.push_back({kLeaf, kLeaf, var});
  return Index(parts_.size() - 1);
}

Vtree::Builder::Index Vtree::Builder::join(Index left, Index right) {
  if (left >= parts_.size() || right >= parts_.size()) fail("vtree builder: unknown subtree");
  parts_.push_back({left, right, 0});
  return Index(parts_.size() - 1);
}

Vtree::Builder::Index Vtree::Builder::balanced(std::span<const Index> parts, std::span<const std::size_t> weights) {
  if (parts.empty()) fail("vtree builder: a subtree over nothing");
  if (!weights.empty() && weights.size() != parts.size()) fail("vtree builder: one weight per part");
  std::vector<std::size_t> prefix(parts.size() + 1, 0);
  // prefix[i] is the weight of the parts before i; for example, weights 1, 1, 3 give 0, 1, 2, 5.
  for (std::size_t i = 0; i < parts.size(); ++i) prefix[i + 1] = prefix[i] + (weights.empty() ? 1 : weights[i]);
  return balanced_range(parts, prefix, 0, parts.size());
}

// Splits where the weight is nearest to half, so heavy parts (large groups) do not deepen the
// light side; the depth stays logarithmic in the total weight.
Vtree::Builder::Index Vtree::Builder::balanced_range(std::span<const Index> parts, std::span<const std::size_t> prefix,
                                                     std::size_t begin, std::size_t end) {
  if (end - begin == 1) return parts[begin];
  // half is the total weight rounded up. For the prefix 0, 1, 2, 5 it is 3. lower_bound finds no
  // entry of prefix[1..2] that reaches 3 and returns 3. The step back wins because 3 - 2 < 5 - 3,
  // so at = 2. The result is (parts 0 and 1 | part 2), a 2-to-3 split.
  const std::size_t half = prefix[begin] + (prefix[end] - prefix[begin] + 1) / 2;
  auto at = std::size_t(std::lower_bound(prefix.begin() + begin + 1, prefix.begin() + end, half) - prefix.begin());
  if (at > begin + 1 && half - prefix[at - 1] < prefix[at] - half) --at;
  // The clamp keeps both sides non-empty; lower_bound returns end when no split inside the range
  // reaches half.
  at = std::clamp(at, begin + 1, end - 1);
  const Index left = balanced_range(parts, prefix, begin, at);
  const Index right = balanced_range(parts, prefix, at, end);
  return join(left, right);
}

Vtree::Builder::Index Vtree::Builder::right_linear(std::span<const Index> parts) {
  if (parts.empty()) fail("vtree builder: a subtree over nothing");
  Index tree = parts.back();
  // Joins from the back, so a, b, c give (a, (b, c)): the first part is the root's left child.
  for (std::size_t i = parts.size() - 1; i-- > 0;) tree = join(parts[i], tree);
  return tree;
}

Vtree::Builder::Index Vtree::Builder::left_linear(std::span<const Index> parts) {
  if (parts.empty()) fail("vtree builder: a subtree over nothing");
  Index tree = parts.front();
  // Joins from the front, so a, b, c give ((a, b), c).
  for (std::size_t i = 1; i < parts.size(); ++i) tree = join(tree, parts[i]);
  return tree;
}

Vtree Vtree::Builder::finish(Index root) const {
  Vtree t;
  const std::uint32_t n = variable_count_;
  if (n == 0) return t;
  if (root >= parts_.size()) fail("vtree builder: unknown root");
  // A full binary tree with n leaves has n - 1 internal nodes, and left_ and right_ hold one slot
  // for each.
  const std::size_t size = 2 * std::size_t(n) - 1;
  t.leaf_vars_.assign(n, 0);
  t.leaf_of_var_.assign(n, kNoVtreeNode);
  t.left_.assign(n - 1, kNoVtreeNode);
  t.right_.assign(n - 1, kNoVtreeNode);
  t.parent_.assign(size, kNoVtreeNode);
  t.first_.assign(size, 0);
  t.last_.assign(size, 0);
  t.depth_.assign(size, 0);
  // In-order numbering without recursion: a linear vtree is as deep as it has variables.
  struct Visit {
    Index part;
    std::uint32_t depth;
    std::uint8_t stage;  // 0: left subtree next, 1: right subtree next, 2: both numbered
  };
  std::vector<VtreeNode> position(parts_.size(), kNoVtreeNode);
  std::vector<Visit> stack{{root, 0, 0}};
  VtreeNode next = 0;
  auto number = [&](Index part, std::uint32_t depth) {
    // A part reached twice means the builder shared a subtree; the size check also stops numbering
    // past the arrays.
    if (position[part] != kNoVtreeNode || next >= size) fail("vtree builder: a subtree is used twice");
    const VtreeNode v = next++;
    position[part] = v;
    t.depth_[v] = depth;
    t.height_ = std::max(t.height_, depth);
    return v;
  };
  while (!stack.empty()) {
    Visit& x = stack.back();
    const Part& p = parts_[x.part];
    if (p.left == kLeaf) {
      const VtreeNode v = number(x.part, x.depth);
      if (t.leaf_of_var_[p.var] != kNoVtreeNode) fail("vtree builder: variable " + std::to_string(p.var) + " twice");
      t.leaf_of_var_[p.var] = v;
      // In-order numbering of a full binary tree alternates leaf and internal node, so leaves get
      // even numbers and internal nodes odd ones. v / 2 then indexes leaf_vars_ for leaves and
      // left_/right_ for internal nodes.
      t.leaf_vars_[v / 2] = p.var;
      // first_ and last_ bound a subtree's contiguous in-order numbers; an internal node takes
      // them from its outer children.
      t.first_[v] = t.last_[v] = v;
      stack.pop_back();
    } else if (x.stage == 0) {
      // The stage is set before push_back, because push_back may reallocate the stack and leave x
      // dangling; for the same reason, the depth is copied at the next stage.
      x.stage = 1;
      stack.push_back({p.left, x.depth + 1, 0});
    } else if (x.stage == 1) {
      x.stage = 2;
      const std::uint32_t depth = x.depth;
      number(x.part, depth);
      stack.push_back({p.right, depth + 1, 0});
    } else {
      const VtreeNode v = position[x.part], l = position[p.left], r = position[p.right];
      t.left_[v / 2] = l;
      t.right_[v / 2] = r;
      t.parent_[l] = t.parent_[r] = v;
      t.first_[v] = t.first_[l];
      t.last_[v] = t.last_[r];
      stack.pop_back();
    }
  }
  // Parts the root does not reach are ignored. If fewer than n leaves lie under the root, next
  // stays below size and the build fails.
  if (next != size) fail("vtree builder: the tree does not hold every variable once");
  t.root_ = position[root];
  return t;
}

}  // namespace fenlo
