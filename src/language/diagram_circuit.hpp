// Decision diagrams (see diagram.hpp) emitted as the nodes of a reactive circuit.
//
// Every diagram node becomes one circuit node whose products are, for each branch that does
// not lead to false, the leaves of that decision (the true or the false literals of its
// variable; for an exactly-one group, one product per member: that member's true literals and
// the others' false ones) and the memory of the branch's child. A branch that skips levels
// passes through smoothing nodes: a skipped choice variable stands for both of its values,
// so it contributes the sum of its true and its false side (two empty products when it has no
// leaves: both choices count), while a skipped auxiliary variable contributes nothing, and
// so does a pair of a leaf and its complement in a semiring where the two sum to one (a
// target then reads only the pairs it depends on: its cone). Every product reads at most
// one child. Nodes are shared by every target of the diagram; each target gets a root node
// of its own holding the facts' leaves and the smoothing above its diagram's top. An update
// then re-evaluates only the nodes on the paths from a changed leaf to the roots.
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

// The plan built into `circuit`: adds the diagram's nodes and maps topics[i] to the root of target i. Leaves
// are found by their names in `leaf_index` (a literal whose text names no leaf contributes
// nothing). The new nodes are marked; leaf dependencies are not recomputed. Every few
// thousand nodes the nodes made so far are counted on `progress` and `cancellation` is
// polled: false when it was cancelled, with the circuit partly built.
template <Semiring S>
bool emit_diagram(ReactiveCircuit<S>& circuit, const Diagram& diagram,
                  const std::unordered_map<std::string, std::uint32_t>& leaf_index,
                  const std::vector<std::string>& topics, const Cancellation* cancellation = nullptr,
                  Progress* progress = nullptr);

}  // namespace fenlo
