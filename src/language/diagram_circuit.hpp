// Decision diagrams (see diagram.hpp) emitted as the nodes of a reactive circuit.
//
// A decision node at vtree node v becomes one circuit node with one product per element
// (prime p, sub s) whose sub is not false: p's part over v's left variables times s's part
// over its right ones. The part of a function over the variables of a vtree subtree u is its
// node's memory (a literal: the true or false literals of its variable, inline) times the
// smoothing of the variables of u its node does not cover. The smoothing of a subtree is a
// node shared by all: a choice variable stands for both of its values, so it contributes the
// sum of its true and its false side (two empty products when it has no leaves: both choices
// count); an auxiliary variable contributes nothing, since the others determine it, and so
// does a pair of a leaf and its complement in a semiring where the two sum to one (a target
// then reads only the pairs it depends on: its cone); an exactly-one group contributes the sum
// over its members of the member's true literals and the others' false ones; an inner vtree
// node the product of its children's. Nodes are shared by every target of the diagram; each
// target gets a root node of its own holding the facts' leaves and its part over the whole
// vtree. An update then re-evaluates only the nodes on the paths from a changed leaf to the
// roots: O(log n) of them over a balanced vtree.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "circuit/plan.hpp"
#include "common/cancellation.hpp"
#include "common/progress.hpp"
#include "language/diagram.hpp"

namespace fenlo {

// The plan of the diagram's circuit (circuit/plan.hpp), whatever the semiring but whether a
// leaf and its complement sum to its one: appends the nodes to `plan` and maps topics[i] to
// the root of target i. Leaves are found by their names in `leaf_index` (a literal whose
// text names no leaf contributes nothing). Every few thousand nodes the nodes made so far
// are counted on `progress` and `cancellation` is polled: false when it was cancelled.
bool plan_diagram(CircuitPlan& plan, const Diagram& diagram,
                  const std::unordered_map<std::string, std::uint32_t>& leaf_index,
                  const std::vector<std::string>& topics, bool pair_sums_to_one,
                  const Cancellation* cancellation = nullptr, Progress* progress = nullptr);

}  // namespace fenlo
