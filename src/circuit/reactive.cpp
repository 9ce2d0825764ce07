#include "circuit/reactive.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <utility>

#include "common/error.hpp"
#include "channels/clustering.hpp"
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
  AlgebraicCircuit& circuit = structure.node(parent);
  auto column = circuit.memory_columns.find(edge);
  if (column == circuit.memory_columns.end())
    fail("ReactiveCircuit memory column of edge " + std::to_string(edge) + " is missing");
  circuit.remap_memory(column->second, edge, moved);
  structure.remove_edge(edge);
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

namespace {

// A circuit input as compared when merging: leaves before nodes, then by index.
using Var = std::pair<std::uint8_t, std::uint32_t>;
using Signature = std::vector<std::vector<Var>>;

}  // namespace

template <Semiring S>
void ReactiveCircuit<S>::merge_equivalent_nodes() {
  const std::vector<std::uint32_t> order = topological_order();
  std::map<Signature, std::uint32_t> seen;
  bool merged = false;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::uint32_t n = *it;
    const AlgebraicCircuit& circuit = structure.node(n);
    Signature signature;
    signature.reserve(circuit.minterms.size());
    for (const Minterm& m : circuit.minterms) {
      std::vector<Var> product;
      product.reserve(m.size());
      for (std::size_t c : m) {
        check_index(c, circuit.columns.size());
        const Column column = circuit.columns[c];
        if (column.is_leaf()) {
          product.emplace_back(0, column.index);
        } else {
          if (!structure.contains_edge(column.index)) fail(kEdgeMissingMessage);
          product.emplace_back(1, structure.target(column.index));
        }
      }
      std::sort(product.begin(), product.end());
      signature.push_back(std::move(product));
    }
    std::sort(signature.begin(), signature.end());
    auto [found, inserted] = seen.try_emplace(std::move(signature), n);
    if (inserted) continue;
    const std::uint32_t h = found->second;
    const std::vector<std::uint32_t> entering = structure.incoming(n);
    for (std::uint32_t e : entering) retarget_edge(e, h);
    for (auto& [token, node] : targets)
      if (node == n) node = h;
    if (invalid_nodes.erase(n)) invalid_nodes.insert(h);
    structure.remove_node(n);
    merged = true;
  }
  if (merged) levels.reset();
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

// --- Restructuring.

namespace {

// The first memory column of a product, if any.
std::optional<std::size_t> first_memory_column(const AlgebraicCircuit& circuit, const Minterm& product) {
  for (std::size_t c : product)
    if (!circuit.columns.at(c).is_leaf()) return c;
  return std::nullopt;
}

}  // namespace

template <Semiring S>
void ReactiveCircuit<S>::group_rows(std::uint32_t n) {
  // Products with exactly one memory column, keyed by their leaves.
  std::map<std::vector<std::uint32_t>, std::vector<std::size_t>> groups;
  {
    const AlgebraicCircuit& circuit = structure.node(n);
    for (std::size_t r = 0; r < circuit.minterms.size(); ++r) {
      std::vector<std::uint32_t> leaves;
      std::size_t memories = 0;
      for (std::size_t c : circuit.minterms[r]) {
        const Column column = circuit.columns.at(c);
        if (column.is_leaf()) {
          leaves.push_back(column.index);
        } else {
          ++memories;
        }
      }
      if (memories != 1) continue;
      std::sort(leaves.begin(), leaves.end());
      groups[leaves].push_back(r);
    }
  }
  if (std::none_of(groups.begin(), groups.end(), [](const auto& g) { return g.second.size() >= 2; })) return;

  levels.reset();
  std::vector<std::size_t> dropped_products;
  std::vector<std::uint32_t> dropped_edges;
  std::vector<std::uint32_t> created;
  for (const auto& [leaves, rows] : groups) {
    if (rows.size() < 2) continue;
    std::vector<std::uint32_t> edges;
    for (std::size_t r : rows) {
      const AlgebraicCircuit& circuit = structure.node(n);
      edges.push_back(circuit.columns.at(*first_memory_column(circuit, circuit.minterms.at(r))).index);
    }
    const std::uint32_t fresh = structure.add_node(AlgebraicCircuit(value_size));
    for (std::uint32_t e : edges) {
      const AlgebraicCircuit child = structure.node(structure.target(e));  // copied: edges are added below
      for (const Minterm& product : child.minterms) {
        Minterm translated;
        for (std::size_t c : product) {
          const Column column = child.columns.at(c);
          if (column.is_leaf()) {
            translated.push_back(structure.node(fresh).ensure_leaf(column.index));
          } else {
            const ValuePtr value = structure.edge(column.index);
            if (!value) fail(kEdgeMissingMessage);
            const std::uint32_t copy = structure.add_edge(fresh, structure.target(column.index), value);
            translated.push_back(structure.node(fresh).create_memory(copy));
          }
        }
        structure.node(fresh).push_minterm(std::move(translated));
      }
    }
    const std::uint32_t link = structure.add_edge(n, fresh, placeholder());
    AlgebraicCircuit& circuit = structure.node(n);
    const std::size_t link_column = circuit.create_memory(link);
    Minterm& first = circuit.minterms.at(rows[0]);
    std::erase(first, circuit.memory_columns.at(edges[0]));
    insert_sorted(first, link_column);
    dropped_products.insert(dropped_products.end(), rows.begin() + 1, rows.end());
    dropped_edges.insert(dropped_edges.end(), edges.begin(), edges.end());
    created.push_back(fresh);
  }
  for (std::uint32_t e : dropped_edges) {
    AlgebraicCircuit& circuit = structure.node(n);
    auto column = circuit.memory_columns.find(e);
    if (column == circuit.memory_columns.end()) fail("ReactiveCircuit memory column of edge " + std::to_string(e) + " is missing");
    circuit.remove_col_inner(column->second);
    const std::uint32_t child = structure.target(e);
    structure.remove_edge(e);
    const bool targeted = std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.second == child; });
    if (structure.incoming(child).empty() && !targeted) {
      invalid_nodes.erase(child);
      structure.remove_node(child);
    }
  }
  std::sort(dropped_products.begin(), dropped_products.end(), std::greater<>());
  for (std::size_t r : dropped_products) {
    auto& minterms = structure.node(n).minterms;
    minterms.erase(minterms.begin() + std::ptrdiff_t(r));
  }
  invalid_nodes.insert(n);
  for (std::uint32_t fresh : created) {
    invalid_nodes.insert(fresh);
    group_rows(fresh);
  }
}

template <Semiring S>
void ReactiveCircuit<S>::group_all_rows() {
  for (std::uint32_t n : topological_order())
    if (structure.contains_node(n)) group_rows(n);
}

template <Semiring S>
void ReactiveCircuit<S>::lift_leaf(std::uint32_t leaf, bool keep_tree) {
  levels.reset();
  for (std::uint32_t n : nodes_with_leaf(leaf, true)) {
    auto targeted = [&] { return std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.second == n; }); };
    if (targeted() && !structure.incoming(n).empty()) add_root(n);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parents;
    for (std::uint32_t e : structure.incoming(n)) parents.emplace_back(structure.source(e), e);
    if (parents.empty()) parents.push_back(add_root(n));

    auto [in_scope, out_of_scope] = structure.node(n).split(leaf);
    if (!in_scope) fail("in_scope must exist");
    std::optional<std::uint32_t> b;
    if (out_of_scope) b = add_node_with_copied_edges(std::move(*out_of_scope));
    const std::size_t leaf_column = in_scope->leaf_columns.at(leaf);
    const auto alone = std::size_t(std::count(in_scope->minterms.begin(), in_scope->minterms.end(), Minterm{leaf_column}));
    remove_col(*in_scope, leaf_column);
    std::optional<std::uint32_t> a = add_node_with_copied_edges(std::move(*in_scope));
    if (structure.node(*a).minterms.empty()) {
      structure.remove_node(*a);
      a.reset();
    }

    for (const auto& [p, unused] : parents) {
      (void)unused;
      std::optional<std::uint32_t> edge;
      for (std::uint32_t e : structure.outgoing(p)) {
        if (structure.target(e) == n) {
          edge = e;
          break;
        }
      }
      if (!edge) fail(kEdgeMissingMessage);
      AlgebraicCircuit& circuit = structure.node(p);
      auto column = circuit.memory_columns.find(*edge);
      if (column == circuit.memory_columns.end()) fail("ReactiveCircuit memory column of edge " + std::to_string(*edge) + " is missing");
      const std::size_t c = column->second;
      const std::vector<std::size_t> containing = circuit.minterms_containing_col(c);
      if (containing.empty()) fail("ReactiveCircuit memory column " + std::to_string(c) + " is in no product");
      const std::size_t j = containing.front();
      circuit.remove_col_inner(c);
      structure.remove_edge(*edge);
      AlgebraicCircuit& parent = structure.node(p);
      const Minterm base = parent.minterms.at(j);
      const std::size_t lc = parent.ensure_leaf(leaf);
      Minterm with_leaf = base;
      insert_sorted(with_leaf, lc);
      for (std::size_t k = 0; k < alone; ++k) parent.push_minterm(with_leaf);
      if (a) {
        const std::size_t r = structure.node(p).push_minterm(with_leaf);
        connect(p, *a, r);
        invalid_nodes.insert(*a);
      }
      if (b) {
        connect(p, *b, j);
        invalid_nodes.insert(*b);
      } else {
        auto& minterms = structure.node(p).minterms;
        minterms.erase(minterms.begin() + std::ptrdiff_t(j));
      }
    }
    invalid_nodes.erase(n);
    structure.remove_node(n);
  }
  group_all_rows();
  if (!keep_tree) merge_equivalent_nodes();
  update_dependencies();
}

template <Semiring S>
void ReactiveCircuit<S>::drop_leaf(std::uint32_t leaf, bool keep_tree) {
  levels.reset();
  std::optional<std::uint32_t> shared_leaf_node;
  auto leaf_node = [&] {
    AlgebraicCircuit only(value_size);
    only.add_sum_product({{leaf}});
    return structure.add_node(std::move(only));
  };
  for (std::uint32_t n : nodes_with_leaf(leaf, false)) {
    auto found = structure.node(n).leaf_columns.find(leaf);
    if (found == structure.node(n).leaf_columns.end())
      fail("ReactiveCircuit node " + std::to_string(n) + " has no column for leaf " + std::to_string(leaf));
    const std::size_t lc = found->second;
    for (std::size_t r : structure.node(n).minterms_containing_col(lc)) {
      const std::optional<std::size_t> memory = first_memory_column(structure.node(n), structure.node(n).minterms.at(r));
      if (memory) {
        const std::uint32_t e = structure.node(n).columns.at(*memory).index;
        std::uint32_t c = structure.target(e);
        const bool targeted =
            std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.second == c; });
        if (structure.incoming(c).size() > 1 || targeted) {
          const std::uint32_t copy = add_node_with_copied_edges(AlgebraicCircuit(structure.node(c)));
          retarget_edge(e, copy);
          c = copy;
        }
        AlgebraicCircuit& child = structure.node(c);
        const std::size_t u = child.ensure_leaf(leaf);
        for (Minterm& product : child.minterms) insert_sorted(product, u);
      } else {
        std::uint32_t target_node;
        if (keep_tree) {
          target_node = leaf_node();
        } else {
          if (!shared_leaf_node) shared_leaf_node = leaf_node();
          target_node = *shared_leaf_node;
        }
        const std::uint32_t e = structure.add_edge(n, target_node, placeholder());
        AlgebraicCircuit& circuit = structure.node(n);
        insert_sorted(circuit.minterms.at(r), circuit.create_memory(e));
      }
    }
    remove_col(structure.node(n), lc);
    for (std::uint32_t e : structure.outgoing(n)) invalid_nodes.insert(structure.target(e));
  }
  group_all_rows();
  if (!keep_tree) merge_equivalent_nodes();
  update_dependencies();
}

template <Semiring S>
void ReactiveCircuit<S>::adapt(double bin_size, std::size_t number_bins, bool keep_tree) {
  std::vector<double> boundaries;
  for (std::size_t k = 1; k <= number_bins; ++k) boundaries.push_back(double(k) * bin_size);
  std::vector<double> frequencies;
  for (const Leaf<S>& leaf : leafs) frequencies.push_back(leaf.frequency);
  const std::vector<std::uint32_t> part = partitioning(frequencies, boundaries);
  // Positive: the leaf moves away from the roots; negative: towards them.
  auto move = [&](std::uint32_t leaf, std::int64_t d) {
    for (; d > 0; --d) drop_leaf(leaf, keep_tree);
    for (; d < 0; ++d) lift_leaf(leaf, keep_tree);
  };
  if (!leaf_bins.empty()) {
    // A leaf moves by how much its depth changed since the last adaptation.
    for (std::size_t i = 0; i < std::min(leaf_bins.size(), part.size()); ++i)
      move(std::uint32_t(i), std::int64_t(part[i]) - std::int64_t(leaf_bins[i]));
  } else {
    std::vector<std::uint32_t> sorted = part;
    std::sort(sorted.begin(), sorted.end());
    const std::uint32_t median = sorted[sorted.size() / 2];
    for (std::size_t i = 0; i < part.size(); ++i) move(std::uint32_t(i), std::int64_t(part[i]) - std::int64_t(median));
  }
  leaf_bins = part;
}

void fit(ReactiveCircuit<ProbGradient>& circuit, const GradientMap& gradients, double lr, double loss,
         const std::optional<std::vector<std::string>>& atoms, double timestamp) {
  std::vector<std::pair<std::uint32_t, double>> chosen;
  for (std::uint32_t i = 0; i < circuit.leafs.size(); ++i) {
    const Leaf<ProbGradient>& leaf = circuit.leafs[i];
    if (atoms && std::find(atoms->begin(), atoms->end(), leaf.name) == atoms->end()) continue;
    auto g = gradients.find(leaf.name);
    if (g == gradients.end()) continue;
    if (leaf.value->empty()) check_index(0, 0);
    const double p = (*leaf.value)[0] - (lr * loss) * g->second;
    chosen.emplace_back(i, p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p));
  }
  for (const auto& [i, p] : chosen) update(circuit, i, Vector(circuit.value_size, p), timestamp);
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
