// Vtrees from the structure of a program: its primal graph and a min-fill elimination.
//
// The primal graph has a vertex per variable and an edge between variables that occur in
// one rule or constraint. Eliminating its vertices one by one (making each one's remaining
// neighbours a clique) yields a tree decomposition; min-fill picks at each step the vertex
// whose elimination adds the fewest edges. Variables eliminated early sit deep in the
// elimination forest, and the variables of one subtree meet the rest of the program only
// through their ancestors' few variables, so a vtree that keeps each subtree together keeps
// the diagrams small (size exponential in the width of the decomposition, not in the number
// of variables).
//
// Groups (exactly-one groups of categories, threshold intervals) are eliminated as one
// vertex, so each group ends up as one subtree of the vtree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "diagrams/vtree.hpp"

namespace fenlo {

class PrimalGraph {
 public:
  explicit PrimalGraph(std::uint32_t variable_count) : adjacency_(variable_count) {}

  std::uint32_t variable_count() const { return std::uint32_t(adjacency_.size()); }
  // Makes the variables pairwise adjacent (the variables of one rule): quadratic in their
  // number. Out-of-range variables are an internal failure; repeats are ignored.
  void add_clique(std::span<const std::uint32_t> variables);
  // The neighbours of v as added (unsorted, possibly repeated).
  const std::vector<std::uint32_t>& neighbours(std::uint32_t v) const { return adjacency_[v]; }

 private:
  std::vector<std::vector<std::uint32_t>> adjacency_;
};

// The elimination forest over units: a unit is a group or a variable in no group.
struct EliminationForest {
  std::vector<std::vector<std::uint32_t>> units;  // the variables of each unit
  std::vector<std::uint32_t> order;               // units, first eliminated first
  // By unit: the neighbour eliminated first among those left when the unit was eliminated,
  // or kNoParent for a root (a unit eliminated with no neighbours left).
  std::vector<std::uint32_t> parent;
  // The most neighbours a unit had left when it was eliminated: the decomposition's width
  // (its treewidth bound when every unit is a single variable).
  std::size_t width = 0;

  static constexpr std::uint32_t kNoParent = UINT32_MAX;
};

// Min-fill elimination (ties: fewer neighbours, then the unit holding the lower variable).
// Deterministic.
EliminationForest min_fill_elimination(const PrimalGraph& graph, VariableGroups groups = {});

// The variables in post-order of the forest: each subtree's variables contiguous, children
// in elimination order, a group's members in the group's order.
std::vector<std::uint32_t> postorder_variables(const EliminationForest& forest);

enum class EliminationShape {
  // The forest itself: each unit to the right of a balanced tree over its children's
  // subtrees. As deep as the forest (a chain of rules gives a linear vtree).
  tree,
  // The forest's heavy paths (from each unit on through the child with the most
  // variables) balanced: each path becomes a balanced tree over its units, bottom first,
  // each unit preceded by the subtrees of its other children, which are made the same way.
  // A subtree of the vtree is then a stretch of one path with whole side subtrees, which
  // meets the rest only through the units at its two ends; the depth is O(log^2 n).
  balanced,
};

// A unit may hold no variables (a vertex of the graph that the vtree does not order, such as
// an atom that is not a variable of the diagrams): it adds no leaf, and its children's
// subtrees are joined as it would join them.
Vtree elimination_vtree(const EliminationForest& forest, EliminationShape shape);

// min_fill_elimination then elimination_vtree.
Vtree min_fill_vtree(const PrimalGraph& graph, VariableGroups groups = {},
                     EliminationShape shape = EliminationShape::balanced);

}  // namespace fenlo
