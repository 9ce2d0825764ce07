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
  // Units, first eliminated first; the core (below) last, in its order.
  std::vector<std::uint32_t> order;
  // By unit: the neighbour eliminated first among those left when the unit was eliminated,
  // or kNoParent for a root (a unit eliminated with no neighbours left). A unit of the core
  // has the next one of the core as its parent.
  std::vector<std::uint32_t> parent;
  // The most neighbours a unit had left when it was eliminated: the decomposition's width
  // (its treewidth bound when every unit is a single variable), the core left out.
  std::size_t width = 0;
  // The units left uneliminated (see MinFillLimits): the last `core` units of `order`.
  std::size_t core = 0;

  static constexpr std::uint32_t kNoParent = UINT32_MAX;
};

// Where min-fill stops. Eliminating a unit with d neighbours left costs d² steps and adds up
// to d²/2 edges; on a structure without small separators (targets reading sources picked at
// random) d grows with the graph, and with it the elimination's time and memory with the
// square of the graph (diagnosis, bench/diagrams/min_fill_bench: 4.6 s at 5,120 atoms, 87 s
// of a compile at 20,480), although each target's diagram spans a handful of atoms and the
// vtree of the dense part is no better than a plain order. So a unit whose turn comes with
// more than `max_width` neighbours left is not eliminated: it goes to the core, which is
// kept in the order of `rank` as a chain (each core unit's parent the next one; an
// eliminated subtree hangs from the first core unit it met), which the balanced shape makes
// a balanced tree over that order with the eliminated subtrees beside their core units. The
// forest is still a tree decomposition. The elimination then adds at most max_width²/2
// edges per unit, whatever the structure (measured: diagnosis at 81,920 atoms in about a
// second, bench/RESULTS.md); the programs of bench/diagram that have small separators (chains,
// layers of noisy-or, alarm, sensor fusion: widths 2 to 11) are eliminated whole. 16 leaves
// room above the widest of them at a third of the cost of 32 on the random structure.
struct MinFillLimits {
  std::size_t max_width = 16;
  // By variable: the position of the variable in the order the core keeps (units by their
  // first variable); empty: the variables' own numbering.
  std::span<const std::uint32_t> rank = {};
};

// Min-fill elimination (ties: fewer neighbours, then the unit holding the lower variable).
// Deterministic.
EliminationForest min_fill_elimination(const PrimalGraph& graph, VariableGroups groups = {},
                                       const MinFillLimits& limits = {});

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
