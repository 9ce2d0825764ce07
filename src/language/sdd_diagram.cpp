/*
 * Converts a diagram's ordered BDDs into SDDs over a balanced vtree, in a fresh SddManager that
 * the result owns; vtree_from_name parses the vtree option.
 */
#include "language/sdd_diagram.hpp"

#include <string>
#include <unordered_map>

namespace fenlo {

Result<VtreeKind> vtree_from_name(std::string_view name) {
  if (name == "right-linear") return VtreeKind::RightLinear;
  if (name == "balanced") return VtreeKind::Balanced;
  return Error{ErrorKind::Value, "vtree must be \"right-linear\" or \"balanced\", got \"" + std::string(name) + "\""};
}

SddDiagram diagram_to_sdd(const Diagram& diagram, VtreeKind kind, SddLimits limits) {
  if (kind != VtreeKind::Balanced) fail("diagram_to_sdd: only the balanced vtree makes SDDs");
  const BddManager& bdd = *diagram.manager;
  const std::uint32_t count = bdd.variable_count();
  Vtree vtree;
  // With no variables the vtree stays default-constructed, and only the two constants can appear.
  if (count > 0) vtree = Vtree::balanced(natural_order(count), diagram.groups);
  SddDiagram out;
  out.manager = std::make_unique<SddManager>(std::move(vtree), limits);
  SddManager& m = *out.manager;
  // Children before parents: each node an if-then-else on its variable over its children's SDDs.
  std::unordered_map<BddNode, Sdd> sdd_of;
  sdd_of.emplace(kBddFalse, m.constant(false));
  sdd_of.emplace(kBddTrue, m.constant(true));
  for (BddNode n : bdd.reachable(diagram.roots)) {
    if (bdd.is_terminal(n)) continue;
    // sdd_of.at throws if a child was not mapped first, so this depends on reachable's order.
    sdd_of.emplace(n, m.ite(m.literal(bdd.var_of(n)), sdd_of.at(bdd.high(n)), sdd_of.at(bdd.low(n))));
  }
  // Roots keep diagram.roots' order, and a repeated root maps to the same SDD.
  for (BddNode root : diagram.roots) out.roots.push_back(sdd_of.at(root));
  return out;
}

}  // namespace fenlo
