/*
 * Checks Vtree construction and queries. The balanced, right-linear and left-linear constructors,
 * over shuffled orders and with variable groups, must give trees whose parent links, depths,
 * in-order positions, leaf lookups and variable lists all agree, and each kind must have the shape
 * it promises. lca and contains are checked against brute-force ancestor paths, and groups must
 * come out as subtrees that keep their own listed order. Malformed orders, groups, out-of-range
 * lookups and Builder trees that miss a variable or reuse a subtree must throw InternalFailure.
 */
#include "diagrams/vtree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "diagrams/sdd_support.hpp"

namespace fenlo {
namespace {

using testing::shuffled_order;
using Groups = std::vector<std::vector<std::uint32_t>>;

// Every query agrees with the tree the parent links describe.
void expect_consistent(const Vtree& t, std::uint32_t n) {
  ASSERT_EQ(t.variable_count(), n);
  // A full binary tree with n leaves has n − 1 internal nodes, 2n − 1 in all.
  ASSERT_EQ(t.size(), 2 * std::size_t(n) - 1);
  ASSERT_EQ(t.parent(t.root()), kNoVtreeNode);
  std::set<std::uint32_t> vars;
  for (VtreeNode v = 0; v < t.size(); ++v) {
    if (v != t.root()) {
      const VtreeNode p = t.parent(v);
      ASSERT_TRUE(t.left(p) == v || t.right(p) == v) << v;
      EXPECT_EQ(t.depth(v), t.depth(p) + 1);
    }
    if (t.is_leaf(v)) {
      // Leaf lookup must round-trip, and vars collects one variable per leaf; n distinct variables
      // at the end means no variable has two leaves.
      EXPECT_EQ(t.leaf(t.var(v)), v);
      vars.insert(t.var(v));
      EXPECT_EQ(t.first(v), v);
      EXPECT_EQ(t.last(v), v);
      ASSERT_EQ(t.variables(v).size(), 1u);
      EXPECT_EQ(t.variables(v)[0], t.var(v));
      continue;
    }
    // In-order positions: the left subtree right below v, the right one right above.
    EXPECT_EQ(t.last(t.left(v)) + 1, v);
    EXPECT_EQ(t.first(t.right(v)), v + 1);
    EXPECT_EQ(t.first(v), t.first(t.left(v)));
    EXPECT_EQ(t.last(v), t.last(t.right(v)));
    std::vector<std::uint32_t> below(t.variables(t.left(v)).begin(), t.variables(t.left(v)).end());
    below.insert(below.end(), t.variables(t.right(v)).begin(), t.variables(t.right(v)).end());
    // A node's variables are its left subtree's followed by its right subtree's, which is the leaf
    // order.
    EXPECT_TRUE(std::ranges::equal(below, t.variables(v)));
  }
  EXPECT_EQ(vars.size(), n);
}

std::vector<VtreeNode> ancestors(const Vtree& t, VtreeNode v) {
  std::vector<VtreeNode> path;
  // The path runs from v itself up to the root.
  for (; v != kNoVtreeNode; v = t.parent(v)) path.push_back(v);
  return path;
}

// The subtree that holds exactly the group's variables, or kNoVtreeNode.
VtreeNode subtree_of(const Vtree& t, const std::vector<std::uint32_t>& group) {
  // The lca of all the group's leaves is the smallest subtree holding the group. It is the group's
  // subtree only if it holds nothing else, compared as sorted lists. The group must be non-empty
  // because group[0] is read.
  VtreeNode v = t.leaf(group[0]);
  for (std::uint32_t var : group) v = t.lca(v, t.leaf(var));
  std::vector<std::uint32_t> below(t.variables(v).begin(), t.variables(v).end());
  std::vector<std::uint32_t> wanted = group;
  std::sort(below.begin(), below.end());
  std::sort(wanted.begin(), wanted.end());
  return below == wanted ? v : kNoVtreeNode;
}

struct Constructor {
  std::string name;
  std::function<Vtree(std::span<const std::uint32_t>, VariableGroups)> make;
};

const std::vector<Constructor>& constructors() {
  // Built once, on first call, and shared by every test.
  static const std::vector<Constructor> all = {
      {"balanced", [](auto order, auto groups) { return Vtree::balanced(order, groups); }},
      {"right_linear", [](auto order, auto groups) { return Vtree::right_linear(order, groups); }},
      {"left_linear", [](auto order, auto groups) { return Vtree::left_linear(order, groups); }},
  };
  return all;
}

TEST(VtreeTest, ConstructorsMakeConsistentTreesInTheGivenOrder) {
  std::mt19937 rng(7);
  for (const Constructor& c : constructors()) {
    for (std::uint32_t n : {1u, 2u, 3u, 5u, 8u, 13u, 64u}) {
      SCOPED_TRACE(c.name + " n=" + std::to_string(n));
      const std::vector<std::uint32_t> order = shuffled_order(n, rng);
      const Vtree t = c.make(order, {});
      expect_consistent(t, n);
      // The leaves left to right are the order.
      EXPECT_TRUE(std::ranges::equal(t.variables(t.root()), order));
    }
  }
}

TEST(VtreeTest, ShapesOfTheKinds) {
  const std::uint32_t n = 100;
  const std::vector<std::uint32_t> order = natural_order(n);
  const Vtree balanced = Vtree::balanced(order);
  EXPECT_EQ(balanced.height(), 7u);  // ceil(log2 100)
  const Vtree right = Vtree::right_linear(order);
  const Vtree left = Vtree::left_linear(order);
  // A linear tree adds one level per variable after the first, so 100 variables give height 99.
  EXPECT_EQ(right.height(), n - 1);
  EXPECT_EQ(left.height(), n - 1);
  for (VtreeNode v = 0; v < right.size(); ++v) {
    if (!right.is_leaf(v)) {
      // Right-linear nodes have a leaf as left child; left-linear ones, mirrored, have a leaf as
      // right child.
      EXPECT_TRUE(right.is_leaf(right.left(v)));
    }
    if (!left.is_leaf(v)) {
      EXPECT_TRUE(left.is_leaf(left.right(v)));
    }
  }
}

TEST(VtreeTest, LowestCommonAncestorMatchesTheAncestorPaths) {
  std::mt19937 rng(11);
  for (const Constructor& c : constructors()) {
    // 21 variables give 41 nodes, and every ordered pair is checked.
    const Vtree t = c.make(shuffled_order(21, rng), {});
    for (VtreeNode a = 0; a < t.size(); ++a) {
      const std::vector<VtreeNode> up = ancestors(t, a);
      for (VtreeNode b = 0; b < t.size(); ++b) {
        const std::vector<VtreeNode> other = ancestors(t, b);
        VtreeNode expected = kNoVtreeNode;
        // The first entry of a's upward path that also lies on b's path is their lowest common
        // ancestor.
        for (VtreeNode x : up) {
          if (std::ranges::find(other, x) != other.end()) {
            expected = x;
            break;
          }
        }
        ASSERT_EQ(t.lca(a, b), expected) << c.name << " " << a << " " << b;
        // a contains b exactly when a lies on b's path to the root, so every node contains itself.
        EXPECT_EQ(t.contains(a, b), std::ranges::find(other, a) != other.end());
      }
    }
  }
}

TEST(VtreeTest, GroupsBecomeSubtreesInTheirOwnOrder) {
  std::mt19937 rng(3);
  const std::uint32_t n = 40;
  // Members scattered through the order; one group larger than half the variables.
  const Groups groups = {{5, 30, 2}, {17, 3}, {0, 1, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24}};
  for (const Constructor& c : constructors()) {
    SCOPED_TRACE(c.name);
    const Vtree t = c.make(shuffled_order(n, rng), groups);
    expect_consistent(t, n);
    for (const std::vector<std::uint32_t>& group : groups) {
      const VtreeNode v = subtree_of(t, group);
      ASSERT_NE(v, kNoVtreeNode);
      // Variables inside a group keep the group's listed order, such as 5, 30, 2, not their places
      // in the shuffled order.
      EXPECT_TRUE(std::ranges::equal(t.variables(v), group));
    }
  }
  // A large group does not make the balanced tree lopsided.
  EXPECT_LE(Vtree::balanced(natural_order(n), groups).height(), 7u);
}

TEST(VtreeTest, EmptyVtreeHasNoNodes) {
  // An empty order gives no nodes and no root.
  const Vtree t = Vtree::balanced({});
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.root(), kNoVtreeNode);
}

TEST(VtreeTest, WrongOrdersAndGroupsFail) {
  const std::vector<std::uint32_t> duplicate = {0, 1, 1};
  const std::vector<std::uint32_t> out_of_range = {0, 3, 1};
  const std::vector<std::uint32_t> order = {0, 1, 2};
  const Groups overlapping = {{0, 1}, {1, 2}};
  const Groups unknown = {{0, 5}};
  const Groups empty = {{}};
  // A repeated variable, then variable 3 in a three-variable order, groups sharing variable 1, a
  // group naming unknown variable 5, an empty group and lca with node 9 beyond the five nodes of a
  // three-variable tree.
  EXPECT_THROW(Vtree::balanced(duplicate), InternalFailure);
  EXPECT_THROW(Vtree::right_linear(out_of_range), InternalFailure);
  EXPECT_THROW(Vtree::balanced(order, overlapping), InternalFailure);
  EXPECT_THROW(Vtree::left_linear(order, unknown), InternalFailure);
  EXPECT_THROW(Vtree::balanced(order, empty), InternalFailure);
  EXPECT_THROW(Vtree::balanced(order).lca(0, 9), InternalFailure);
  // A builder tree that misses a variable or uses a subtree twice.
  Vtree::Builder missing(3);
  // Variable 2 never gets a leaf.
  EXPECT_THROW(missing.finish(missing.join(missing.leaf(0), missing.leaf(1))), InternalFailure);
  Vtree::Builder twice(3);
  const auto leaf = twice.leaf(0);
  // The same leaf is used as a child twice.
  EXPECT_THROW(twice.finish(twice.join(twice.join(leaf, twice.leaf(1)), leaf)), InternalFailure);
}

}  // namespace
}  // namespace fenlo
