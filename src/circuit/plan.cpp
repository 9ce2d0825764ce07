/*
 * Turns a semiring-free CircuitPlan into circuit structure. Every plan node first becomes a new
 * circuit node marked for evaluation. Each product is then added in plan order, with one edge per
 * child. Last, each target topic is mapped to the circuit node of its root.
 */
#include "circuit/plan.hpp"

namespace fenlo {

template <Semiring S>
bool build_from_plan(ReactiveCircuit<S>& circuit, const CircuitPlan& plan, const Cancellation* cancellation) {
  // node_of maps plan node k to the circuit node index that add_node returned for it; products and
  // targets are translated through it.
  std::vector<std::uint32_t> node_of(plan.node_count);
  std::size_t edges = 0;
  for (const PlanProduct& product : plan.products) edges += product.children.size();
  // Room for every node and every edge is reserved up front, so adding them moves no slot.
  circuit.structure.reserve(plan.node_count, edges);
  for (std::uint32_t k = 0; k < plan.node_count; ++k) {
    node_of[k] = circuit.structure.add_node(AlgebraicCircuit(circuit.value_size));
    circuit.invalid_nodes.insert(node_of[k]);
  }
  circuit.levels.reset();
  std::vector<std::uint32_t> children;
  // The edges into a node share one placeholder, which its first evaluation then overwrites
  // in place (every holder is one of its incoming edges) instead of storing a new vector.
  std::vector<ValuePtr> initial_of(plan.node_count);
  std::vector<ValuePtr> initial;
  for (std::size_t p = 0; p < plan.products.size(); ++p) {
    // Cancellation is polled once per 4096 products (at p = 4095, 8191, …). When it is requested,
    // the function returns false and leaves the circuit partly built.
    if (p % 4096 == 4095 && cancellation != nullptr && cancellation->requested()) return false;
    const PlanProduct& product = plan.products[p];
    children.clear();
    initial.clear();
    for (std::uint32_t child : product.children) {
      children.push_back(node_of.at(child));
      if (!initial_of[child]) initial_of[child] = circuit.placeholder();
      initial.push_back(initial_of[child]);
    }
    circuit.add_product(node_of.at(product.node), product.leaves, children, initial);
  }
  for (const auto& [topic, root] : plan.targets) circuit.targets[topic] = node_of.at(root);
  return true;
}

#define FENLO_DEFINE_PLAN_BUILDER(S) \
  template bool build_from_plan<S>(ReactiveCircuit<S>&, const CircuitPlan&, const Cancellation*);
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_PLAN_BUILDER)
#undef FENLO_DEFINE_PLAN_BUILDER

}  // namespace fenlo
