// ReactiveCircuit: the runtime form of a compiled model.
//
// The structure and the evaluation are defined in reactive.cpp, the restructuring
// operations (lifting, dropping, grouping, merging, adaptation) in restructure.cpp.
//
// A DAG of nodes, each holding an AlgebraicCircuit over the circuit's leaves and over the
// values remembered on its outgoing edges (the last results of its children), plus a map
// from target tokens to nodes. Leaf updates mark the nodes that depend on the leaf;
// update() re-evaluates exactly the marked nodes, level by level (children first, the
// nodes of one level in parallel), and reports the decoded values of the targets whose
// nodes it evaluated.
//
// Every operation assumes exclusive access: callers hold the circuit's mutex (the circuit
// is shared as SharedCircuit<S>). Failures of invariants throw InternalFailure and leave
// the circuit as far as the operation got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "circuit/algebraic.hpp"
#include "circuit/graph.hpp"
#include "circuit/leaf.hpp"
#include "circuit/semiring.hpp"
#include "common/breakable_mutex.hpp"
#include "common/value.hpp"

namespace fenlo {

inline constexpr const char* kValueSizeMessage = "value_size needs to be positive integer greater than 0!";
inline constexpr const char* kNotDagMessage = "ReactiveCircuit should be a DAG";
inline constexpr const char* kEdgeMissingMessage = "ReactiveCircuit edge was missing!";

using NodeSet = std::unordered_set<std::uint32_t>;
using Levels = std::vector<std::vector<std::uint32_t>>;
using TargetValues = std::unordered_map<std::string, Vector>;

template <Semiring S>
class ReactiveCircuit {
 public:
  using semiring_type = S;
  // Edge weights: the child's last result; null only in an invalid state.
  using Graph = StableGraph<AlgebraicCircuit, ValuePtr>;

  // Fails with kValueSizeMessage when value_size is 0.
  explicit ReactiveCircuit(std::size_t value_size);
  // A circuit is shared by handle behind its mutex; a copy would be a different circuit.
  ReactiveCircuit(const ReactiveCircuit&) = delete;
  ReactiveCircuit& operator=(const ReactiveCircuit&) = delete;

  // Appends a leaf made from the raw `value`; returns its index.
  std::uint32_t add_leaf(View value, std::string name, double timestamp);

  // Adds the products to the target's node (created when the target is new) and marks it.
  void add_sum_product(const SumProduct& sum_product, const std::string& target_token);
  // Puts a pass-through node above `child`, taking over child's targets: (node, edge).
  std::pair<std::uint32_t, std::uint32_t> add_root(std::uint32_t child);
  // An edge from parent to child whose memory column joins product `minterm` of parent.
  void connect(std::uint32_t parent, std::uint32_t child, std::size_t minterm);
  // Points `edge` at another child, keeping its parent, value and column.
  void retarget_edge(std::uint32_t edge, std::uint32_t new_child);
  // The nodes that read `leaf`, in topological order (parents first) or reversed.
  std::vector<std::uint32_t> nodes_with_leaf(std::uint32_t leaf, bool parents_first) const;
  // Recomputes every leaf's dependents: the nodes reading it and all their ancestors.
  void update_dependencies();
  // Adds a node for a circuit copied from another node, with edges of its own.
  std::uint32_t add_node_with_copied_edges(AlgebraicCircuit circuit);
  // Replaces every node by an earlier-seen node with the same formula.
  void merge_equivalent_nodes();

  // Restructuring by change frequency; no target's value changes. keep_tree false merges
  // equivalent nodes afterwards. Node indices are not stable across these.
  // Moves every occurrence of `leaf` one level towards the roots.
  void lift_leaf(std::uint32_t leaf, bool keep_tree);
  // Moves every occurrence of `leaf` one level away from the roots.
  void drop_leaf(std::uint32_t leaf, bool keep_tree);
  // Factors products of `node` that share their leaves and differ in one child: Σ L·c_j → L·N.
  void group_rows(std::uint32_t node);
  void group_all_rows();
  // One frequency-driven step: leaves are lifted or dropped towards the depth of their
  // frequency bin (boundaries bin_size, 2·bin_size, ..., number_bins·bin_size).
  void adapt(double bin_size, std::size_t number_bins, bool keep_tree);

  // Re-evaluates the marked nodes; returns the decoded values of their targets.
  TargetValues update();
  void mark_all_nodes();
  TargetValues full_update() {
    mark_all_nodes();
    return update();
  }

  // Topological order of all nodes, parents first; fails with kNotDagMessage on a cycle.
  std::vector<std::uint32_t> topological_order() const;
  // The node's current value, computed from leaf values and its edges' values.
  Vector evaluate_node(std::uint32_t node) const;

  Graph structure;
  std::vector<Leaf<S>> leafs;
  std::vector<std::uint32_t> leaf_bins;
  std::optional<Levels> levels;
  NodeSet invalid_nodes;
  std::unordered_map<std::string, std::uint32_t> targets;
  std::size_t value_size;
  double update_threshold = 1e-3;

 private:
  void compute_levels();
  // Views of every leaf's current value, by leaf index.
  std::vector<View> leaf_views() const;
  Vector evaluate_node(std::uint32_t node, const std::vector<View>& leaf_values, const FlatProducts& products) const;
  // The node's products as evaluation reads them, flattened again only after the node has
  // been handed out for change. Touches only the node's own slot of flat_products_, so
  // nodes of one level can be served from several threads.
  const FlatProducts& products_of(std::uint32_t node);

  struct NodeProducts {
    std::uint64_t version = 0;  // node versions start at 1
    FlatProducts products;
  };
  std::vector<NodeProducts> flat_products_;  // by node index
  void store_on_incoming_edges(std::uint32_t node, const ValuePtr& result);
  ValuePtr placeholder() const { return share(S::placeholder(value_size)); }
  // Whether some target maps to `node`.
  bool is_target(std::uint32_t node) const;
  // The column of `node` that reads `edge`; fails when there is none.
  std::size_t memory_column(std::uint32_t node, std::uint32_t edge) const;
};

template <Semiring S>
using SharedCircuit = std::shared_ptr<Guarded<ReactiveCircuit<S>>>;

template <Semiring S>
SharedCircuit<S> make_shared_circuit(std::size_t value_size) {
  return std::make_shared<Guarded<ReactiveCircuit<S>>>(value_size);
}

// A one-node circuit computing `sum_product` for `target_token`, with one leaf (empty
// name, value_size zeros, timestamp 0) for every index up to the largest one named; the
// node is marked. Checks, in order: products given, token given, value_size positive.
SharedCircuit<LogProb> from_sum_product(std::size_t value_size, const SumProduct& sum_product,
                                        const std::string& target_token);

#define FENLO_DECLARE_CIRCUIT(S) extern template class ReactiveCircuit<S>;
FENLO_FOR_EACH_SEMIRING(FENLO_DECLARE_CIRCUIT)
#undef FENLO_DECLARE_CIRCUIT

}  // namespace fenlo
