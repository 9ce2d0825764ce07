// Vtrees: the full binary trees over the variables that sentential decision diagrams follow.
//
// A vtree's leaves are the variables 0 .. n-1, each once. A decision diagram node at an
// internal vtree node v splits its function into primes over the variables of v's left
// subtree and subs over those of its right subtree, so the shape decides both the size of
// the diagrams and their depth: a right-linear vtree makes ordered BDDs (depth n), a
// balanced one keeps "any of n" and long conjunctions at depth O(log n).
//
// Nodes are numbered by their in-order position (0 .. 2n-2): a subtree occupies the
// positions first(v) .. last(v), its left subtree lies below v and its right subtree above
// it, and the leaves sit at the even positions. Immutable once built; safe to share between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fenlo {

using VtreeNode = std::uint32_t;
inline constexpr VtreeNode kNoVtreeNode = UINT32_MAX;

// Variables that must stay together in one subtree of the vtree (for example the members
// of an exactly-one group), each group in the order its members should appear. A variable
// belongs to one group at most.
using VariableGroups = std::span<const std::vector<std::uint32_t>>;

class Vtree {
 public:
  Vtree() = default;  // over no variables

  // Over `order`, a permutation of 0 .. n-1, whose variables appear left to right. A group
  // takes the place of its first member in the order and becomes a subtree of the same
  // kind over its members. A wrong order or group is an internal failure.
  static Vtree balanced(std::span<const std::uint32_t> order, VariableGroups groups = {});
  // Every left child a leaf (or a group): diagrams over it are ordered BDDs.
  static Vtree right_linear(std::span<const std::uint32_t> order, VariableGroups groups = {});
  // Every right child a leaf (or a group).
  static Vtree left_linear(std::span<const std::uint32_t> order, VariableGroups groups = {});
  // Made by the caller from a tree shape (see vtree.cpp's Builder); used by the other
  // constructors of this library.
  class Builder;

  std::uint32_t variable_count() const { return std::uint32_t(leaf_vars_.size()); }
  std::size_t size() const { return parent_.size(); }  // nodes: 2n-1, or 0 without variables
  VtreeNode root() const { return root_; }             // kNoVtreeNode without variables

  bool is_leaf(VtreeNode v) const { return v % 2 == 0; }
  VtreeNode left(VtreeNode v) const { return left_[v / 2]; }    // v internal
  VtreeNode right(VtreeNode v) const { return right_[v / 2]; }  // v internal
  VtreeNode parent(VtreeNode v) const { return parent_[v]; }    // kNoVtreeNode for the root
  std::uint32_t var(VtreeNode leaf) const { return leaf_vars_[leaf / 2]; }
  VtreeNode leaf(std::uint32_t var) const { return leaf_of_var_[var]; }
  std::uint32_t position(VtreeNode v) const { return v; }  // the in-order position: the id itself
  std::uint32_t depth(VtreeNode v) const { return depth_[v]; }  // the root's is 0
  std::uint32_t height() const { return height_; }              // the greatest depth of a leaf
  // The positions a subtree spans.
  VtreeNode first(VtreeNode v) const { return first_[v]; }
  VtreeNode last(VtreeNode v) const { return last_[v]; }
  // Whether v lies in the subtree of `ancestor` (v == ancestor included).
  bool contains(VtreeNode ancestor, VtreeNode v) const { return first_[ancestor] <= v && v <= last_[ancestor]; }
  // The lowest common ancestor; costs the distance from the nearer of the two to it.
  VtreeNode lca(VtreeNode a, VtreeNode b) const;
  // The variables below v, left to right.
  std::span<const std::uint32_t> variables(VtreeNode v) const {
    return std::span(leaf_vars_).subspan(first_[v] / 2, (last_[v] - first_[v]) / 2 + 1);
  }

  // Fails unless v is a node of this vtree.
  void check_node(VtreeNode v) const;

 private:
  std::vector<std::uint32_t> leaf_vars_;    // by leaf (position / 2)
  std::vector<VtreeNode> leaf_of_var_;      // by variable
  std::vector<VtreeNode> left_, right_;     // by internal node (position / 2)
  std::vector<VtreeNode> parent_, first_, last_;
  std::vector<std::uint32_t> depth_;
  VtreeNode root_ = kNoVtreeNode;
  std::uint32_t height_ = 0;
};

// A tree shape under construction: leaves for variables, internal nodes joining two
// subtrees. finish() numbers it into a Vtree; every variable 0 .. n-1 must be a leaf once.
class Vtree::Builder {
 public:
  using Index = std::uint32_t;
  explicit Builder(std::uint32_t variable_count) : variable_count_(variable_count) {}

  Index leaf(std::uint32_t var);
  Index join(Index left, Index right);
  // Subtrees of the given kind over a list of subtrees, in order (at least one).
  Index balanced(std::span<const Index> parts, std::span<const std::size_t> weights = {});
  Index right_linear(std::span<const Index> parts);
  Index left_linear(std::span<const Index> parts);
  Vtree finish(Index root) const;

 private:
  struct Part {
    Index left, right;  // kLeaf for a leaf
    std::uint32_t var;
  };
  static constexpr Index kLeaf = UINT32_MAX;
  Index balanced_range(std::span<const Index> parts, std::span<const std::size_t> prefix, std::size_t begin,
                       std::size_t end);

  std::uint32_t variable_count_;
  std::vector<Part> parts_;
};

// 0, 1, ..., n-1.
std::vector<std::uint32_t> natural_order(std::uint32_t variable_count);

}  // namespace fenlo
