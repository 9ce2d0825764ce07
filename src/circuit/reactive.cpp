#include "circuit/reactive.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/error.hpp"
#include "common/worker_pool.hpp"

namespace fenlo {

template <Semiring S>
ReactiveCircuit<S>::ReactiveCircuit(std::size_t value_size) : value_size(value_size) {
  if (value_size == 0) fail(kValueSizeMessage);
}

template <Semiring S>
std::uint32_t ReactiveCircuit<S>::add_leaf(View value, std::string name, double timestamp) {
  if (leafs.size() >= std::numeric_limits<std::uint32_t>::max()) fail("the leaf index space is exhausted");
  const auto index = std::uint32_t(leafs.size());
  leafs.push_back(Leaf<S>::make(value, std::move(name), index, timestamp));
  return index;
}

template <Semiring S>
void ReactiveCircuit<S>::add_sum_product(const SumProduct& sum_product, const std::string& target_token) {
  levels.reset();
  auto it = targets.find(target_token);
  if (it == targets.end()) it = targets.emplace(target_token, structure.add_node(AlgebraicCircuit(value_size))).first;
  const std::uint32_t n = it->second;
  structure.node(n).add_sum_product(sum_product);
  for (const Product& product : sum_product) {
    for (std::uint32_t leaf : product) {
      check_index(leaf, leafs.size());
      leafs[leaf].dependents.insert(n);
    }
  }
  invalid_nodes.insert(n);
}

template <Semiring S>
std::pair<std::uint32_t, std::uint32_t> ReactiveCircuit<S>::add_root(std::uint32_t child) {
  levels.reset();
  const std::uint32_t r = structure.add_node(AlgebraicCircuit(value_size));
  const std::uint32_t e = structure.add_edge(r, child, placeholder());
  invalid_nodes.insert(r);
  AlgebraicCircuit& circuit = structure.node(r);
  circuit.push_minterm({circuit.create_memory(e)});
  for (auto& [token, node] : targets)
    if (node == child) node = r;
  return {r, e};
}

template <Semiring S>
void ReactiveCircuit<S>::connect(std::uint32_t parent, std::uint32_t child, std::size_t minterm) {
  levels.reset();
  check_index(minterm, structure.node(parent).minterms.size());
  const std::uint32_t e = structure.add_edge(parent, child, placeholder());
  AlgebraicCircuit& circuit = structure.node(parent);
  const std::size_t c = circuit.create_memory(e);
  Minterm& m = circuit.minterms[minterm];
  auto pos = std::lower_bound(m.begin(), m.end(), c);
  if (pos == m.end() || *pos != c) m.insert(pos, c);
}

template <Semiring S>
void ReactiveCircuit<S>::retarget_edge(std::uint32_t edge, std::uint32_t new_child) {
  levels.reset();
  const ValuePtr value = structure.edge(edge);
  if (!value) fail(kEdgeMissingMessage);
  const std::uint32_t parent = structure.source(edge);
  const std::uint32_t moved = structure.add_edge(parent, new_child, value);
  const std::size_t column = memory_column(parent, edge);
  structure.node(parent).remap_memory(column, edge, moved);
  structure.remove_edge(edge);
}

template <Semiring S>
bool ReactiveCircuit<S>::is_target(std::uint32_t node) const {
  return std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.second == node; });
}

template <Semiring S>
std::size_t ReactiveCircuit<S>::memory_column(std::uint32_t node, std::uint32_t edge) const {
  const AlgebraicCircuit& circuit = structure.node(node);
  auto column = circuit.memory_columns.find(edge);
  if (column == circuit.memory_columns.end())
    fail("ReactiveCircuit memory column of edge " + std::to_string(edge) + " is missing");
  return column->second;
}

template <Semiring S>
std::vector<std::uint32_t> ReactiveCircuit<S>::topological_order() const {
  auto order = structure.toposort();
  if (!order) fail(kNotDagMessage);
  return std::move(*order);
}

template <Semiring S>
std::vector<std::uint32_t> ReactiveCircuit<S>::nodes_with_leaf(std::uint32_t leaf, bool parents_first) const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n : topological_order())
    if (structure.node(n).leaf_columns.contains(leaf)) out.push_back(n);
  if (!parents_first) std::reverse(out.begin(), out.end());
  return out;
}

template <Semiring S>
void ReactiveCircuit<S>::update_dependencies() {
  std::vector<std::set<std::uint32_t>> dependents(leafs.size());
  std::vector<char> seen(structure.node_bound(), 0);
  for (std::uint32_t n : structure.node_indices()) {
    const AlgebraicCircuit& circuit = structure.node(n);
    if (circuit.leaf_columns.empty()) continue;
    // n and all its ancestors, each visited once.
    std::vector<std::uint32_t> reached{n};
    std::fill(seen.begin(), seen.end(), 0);
    seen[n] = 1;
    for (std::size_t head = 0; head < reached.size(); ++head) {
      for (std::uint32_t e : structure.incoming(reached[head])) {
        const std::uint32_t parent = structure.source(e);
        if (!seen[parent]) {
          seen[parent] = 1;
          reached.push_back(parent);
        }
      }
    }
    for (const auto& [leaf, column] : circuit.leaf_columns) {
      check_index(leaf, leafs.size());
      dependents[leaf].insert(reached.begin(), reached.end());
    }
  }
  for (std::size_t i = 0; i < leafs.size(); ++i) leafs[i].dependents = std::move(dependents[i]);
}

template <Semiring S>
std::uint32_t ReactiveCircuit<S>::add_node_with_copied_edges(AlgebraicCircuit circuit) {
  levels.reset();
  const std::vector<std::pair<std::uint32_t, std::size_t>> memories(circuit.memory_columns.begin(),
                                                                    circuit.memory_columns.end());
  const std::uint32_t k = structure.add_node(std::move(circuit));
  for (const auto& [edge, column] : memories) {
    const ValuePtr value = structure.edge(edge);
    if (!value) fail(kEdgeMissingMessage);
    const std::uint32_t copy = structure.add_edge(k, structure.target(edge), value);
    structure.node(k).remap_memory(column, edge, copy);
  }
  return k;
}

template <Semiring S>
void ReactiveCircuit<S>::compute_levels() {
  const std::vector<std::uint32_t> order = topological_order();
  std::vector<std::size_t> level(structure.node_bound(), 0);
  std::size_t top = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::size_t l = 0;
    for (std::uint32_t e : structure.outgoing(*it)) l = std::max(l, level[structure.target(e)] + 1);
    level[*it] = l;
    top = std::max(top, l);
  }
  Levels out(order.empty() ? 0 : top + 1);
  for (std::uint32_t n : structure.node_indices()) out[level[n]].push_back(n);
  levels = std::move(out);
}

template <Semiring S>
Vector ReactiveCircuit<S>::evaluate_node(std::uint32_t node) const {
  return evaluate_node(node, leaf_views(), flatten(structure.node(node)));
}

template <Semiring S>
std::vector<View> ReactiveCircuit<S>::leaf_views() const {
  std::vector<View> views;
  views.reserve(leafs.size());
  for (const Leaf<S>& leaf : leafs) views.emplace_back(*leaf.value);
  return views;
}

template <Semiring S>
const FlatProducts& ReactiveCircuit<S>::products_of(std::uint32_t node) {
  check_index(node, flat_products_.size());
  NodeProducts& cached = flat_products_[node];
  const std::uint64_t version = std::as_const(structure).node_version(node);
  if (cached.version != version) {
    cached.products = flatten(std::as_const(structure).node(node));
    cached.version = version;
  }
  return cached.products;
}

template <Semiring S>
Vector ReactiveCircuit<S>::evaluate_node(std::uint32_t node, const std::vector<View>& leaf_values,
                                         const FlatProducts& products) const {
  return evaluate<S>(structure.node(node), products, [&](const Column& column) -> View {
    if (column.is_leaf()) {
      check_index(column.index, leaf_values.size());
      return leaf_values[column.index];
    }
    if (!structure.contains_edge(column.index)) fail(kEdgeMissingMessage);
    const ValuePtr& value = structure.edge(column.index);
    if (!value) fail(kEdgeMissingMessage);
    return *value;
  });
}

template <Semiring S>
void ReactiveCircuit<S>::store_on_incoming_edges(std::uint32_t node, const ValuePtr& result) {
  for (std::uint32_t e : structure.incoming(node)) {
    ValuePtr& stored = structure.edge(e);
    if (!stored) fail(kEdgeMissingMessage);
    if (stored->size() == result->size()) {
      stored = result;
    } else if (result->size() == 1) {
      stored = share(Vector(stored->size(), (*result)[0]));
    } else {
      fail("length mismatch: a node result of length " + std::to_string(result->size()) +
           " cannot be stored on an edge of length " + std::to_string(stored->size()));
    }
  }
}

template <Semiring S>
TargetValues ReactiveCircuit<S>::update() {
  TargetValues results;
  const NodeSet taken = std::exchange(invalid_nodes, {});
  if (!levels) compute_levels();
  std::unordered_map<std::uint32_t, ValuePtr> evaluated;
  std::vector<std::uint32_t> marked;
  std::vector<ValuePtr> outcome;
  // Sized before the evaluations, which each fill the slot of their own node.
  if (flat_products_.size() < structure.node_bound()) flat_products_.resize(structure.node_bound());
  // Leaf values looked up once per update; nodes resolve their leaf columns from here.
  const std::vector<View> leaf_values = leaf_views();
  for (const auto& level : *levels) {
    marked.clear();
    for (std::uint32_t n : level)
      if (taken.contains(n)) marked.push_back(n);
    if (marked.empty()) continue;
    outcome.assign(marked.size(), nullptr);
    parallel_for(marked.size(), [&](std::size_t i) {
      outcome[i] = share(evaluate_node(marked[i], leaf_values, products_of(marked[i])));
    });
    for (std::size_t i = 0; i < marked.size(); ++i) {
      store_on_incoming_edges(marked[i], outcome[i]);
      evaluated.emplace(marked[i], std::move(outcome[i]));
    }
  }
  if (!evaluated.empty()) {
    for (const auto& [token, node] : targets) {
      auto it = evaluated.find(node);
      if (it != evaluated.end()) results.emplace(token, S::decode_vec(*it->second));
    }
  }
  return results;
}

template <Semiring S>
void ReactiveCircuit<S>::mark_all_nodes() {
  for (std::uint32_t n : structure.node_indices()) invalid_nodes.insert(n);
}

SharedCircuit<LogProb> from_sum_product(std::size_t value_size, const SumProduct& sum_product,
                                        const std::string& target_token) {
  if (sum_product.empty()) fail("sum_product cannot be empty!");
  if (target_token.empty()) fail("target_token cannot be empty!");
  auto shared = make_shared_circuit<LogProb>(value_size);
  ReactiveCircuit<LogProb>& circuit = shared->value;
  std::optional<std::uint32_t> largest;
  for (const Product& product : sum_product)
    for (std::uint32_t leaf : product) largest = std::max(largest.value_or(0), leaf);
  if (largest) {
    const Vector zeros(value_size, 0.0);
    for (std::uint64_t i = 0; i <= *largest; ++i) circuit.add_leaf(zeros, "", 0.0);
  }
  AlgebraicCircuit formula(value_size);
  formula.add_sum_product(sum_product);
  const std::uint32_t node = circuit.structure.add_node(std::move(formula));
  circuit.targets.emplace(target_token, node);
  circuit.update_dependencies();
  circuit.invalid_nodes.insert(node);
  if (circuit.structure.node_count() != 1) fail("from_sum_product must build exactly one node");
  if (circuit.structure.edge_count() != 0) fail("from_sum_product must build no edges");
  return shared;
}

#define FENLO_DEFINE_CIRCUIT(S) template class ReactiveCircuit<S>;
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_CIRCUIT)
#undef FENLO_DEFINE_CIRCUIT

}  // namespace fenlo
