// CircuitPlan: the nodes and products of a circuit, free of any semiring, and the one
// builder that adds them to a ReactiveCircuit of a chosen semiring.
//
// A compile method describes the circuit of its targets once, as a plan: node k of the plan
// is a sum of products, each product some leaves (indices of the circuit's leaves) times the
// memories of some plan nodes, and each target topic names its root node. Products are kept
// in the order they were made, so that building a plan gives the nodes, columns and edges
// the order a direct construction would (circuit node indices follow plan node order).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "circuit/reactive.hpp"
#include "common/cancellation.hpp"

namespace fenlo {

struct PlanProduct {
  std::uint32_t node = 0;                // the plan node it belongs to
  std::vector<std::uint32_t> leaves;     // circuit leaf indices
  std::vector<std::uint32_t> children;   // plan nodes whose memories it reads, each through an edge of its own
};

struct CircuitPlan {
  std::uint32_t node_count = 0;
  std::vector<PlanProduct> products;                         // in the order they were made
  std::vector<std::pair<std::string, std::uint32_t>> targets;  // topic, root plan node

  std::uint32_t add_node() { return node_count++; }
};

// Adds the plan's nodes to `circuit` (each marked for evaluation), their products, and maps
// each target topic to its root. Leaf dependencies are not recomputed (update_dependencies).
// Polls `cancellation` every few thousand products: false when it was cancelled, with the
// circuit partly built.
template <Semiring S>
bool build_from_plan(ReactiveCircuit<S>& circuit, const CircuitPlan& plan, const Cancellation* cancellation = nullptr);

}  // namespace fenlo
