// Sentential decision diagrams of the targets (see sdd_diagram.hpp) emitted as the nodes of
// a reactive circuit, with exactly the values emit_diagram gives their ordered BDDs.
//
// A decision node at vtree node v becomes one circuit node with one product per element
// (prime p, sub s) whose sub is not false: p's part over v's left variables times s's part
// over its right ones. The part of a function over the variables of a vtree subtree u is its
// node's memory (a literal: the true or false literals of its variable, inline) times the
// smoothing of the variables of u its node does not cover; the smoothing of a subtree is a
// node shared by all (a choice variable: the sum of its two sides; an auxiliary one: nothing,
// since it is determined by the others, nor a leaf and its complement where they sum to one; an exactly-one group: the sum over its members of
// the member's true literals and the others' false ones; an inner vtree node: the product of
// its children's). A change of a leaf then re-evaluates O(log n) nodes over a balanced vtree.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "circuit/plan.hpp"
#include "circuit/reactive.hpp"
#include "common/cancellation.hpp"
#include "common/progress.hpp"
#include "language/diagram.hpp"
#include "language/sdd_diagram.hpp"

namespace fenlo {

// As plan_diagram, for the SDDs of `diagram`'s roots.
bool plan_sdd_diagram(CircuitPlan& plan, const Diagram& diagram, const SddDiagram& sdd,
                      const std::unordered_map<std::string, std::uint32_t>& leaf_index,
                      const std::vector<std::string>& topics, bool pair_sums_to_one,
                      const Cancellation* cancellation = nullptr, Progress* progress = nullptr);

// As emit_diagram, for the SDDs of `diagram`'s roots: adds the nodes to `circuit` and maps
// topics[i] to the root of target i; false when cancelled, with the circuit partly built.
template <Semiring S>
bool emit_sdd_diagram(ReactiveCircuit<S>& circuit, const Diagram& diagram, const SddDiagram& sdd,
                      const std::unordered_map<std::string, std::uint32_t>& leaf_index,
                      const std::vector<std::string>& topics, const Cancellation* cancellation = nullptr,
                      Progress* progress = nullptr);

}  // namespace fenlo
