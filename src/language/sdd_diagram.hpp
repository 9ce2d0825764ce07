// The decision diagrams of the targets (see diagram.hpp) as sentential decision diagrams.
//
// An ordered BDD is an SDD over a right-linear vtree: a change of a variable deep in the
// order re-evaluates every node above it, and "any of n" is a chain of n nodes. Over a
// balanced vtree whose leaves are the diagram's variables in level order (each exactly-one
// group one subtree of its own) such a diagram has depth O(log n), and it stays
// deterministic: the primes of a decision are mutually exclusive, so its circuit is exact in
// every semiring. The SDDs are made from the BDDs, node by node (an if-then-else on the
// node's variable), so they stand for the same functions of the same variables.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "diagrams/sdd.hpp"
#include "language/diagram.hpp"

namespace fenlo {

// The shape of the vtree that method="diagram" compiles over.
enum class VtreeKind {
  RightLinear,  // ordered BDDs, as built
  Balanced,     // SDDs over a balanced vtree
};

// "right-linear" or "balanced"; anything else is a Value error listing the names.
Result<VtreeKind> vtree_from_name(std::string_view name);

struct SddDiagram {
  std::unique_ptr<SddManager> manager;  // declared first: the roots go before it
  std::vector<Sdd> roots;               // by target, as Diagram::roots
};

// The SDDs of `diagram`'s roots over a vtree of the given kind (not RightLinear) over its
// variables in level order, its groups kept together. SddLimitExceeded and SddCancelled
// pass through.
SddDiagram diagram_to_sdd(const Diagram& diagram, VtreeKind kind, SddLimits limits);

}  // namespace fenlo
