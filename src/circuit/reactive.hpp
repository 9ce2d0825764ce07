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
#include <new>
#include <optional>
#include <span>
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

// The target tokens of a circuit and the node each maps to: a hash map whose every access
// that could change an entry counts as a change (see version()), so that what is derived
// from it can be kept until it changes.
class TargetMap {
 public:
  using Map = std::unordered_map<std::string, std::uint32_t>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  iterator begin() { return touched().begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  iterator find(const std::string& token) { return touched().find(token); }
  const_iterator find(const std::string& token) const { return map_.find(token); }
  std::uint32_t& at(const std::string& token) { return touched().at(token); }
  std::uint32_t at(const std::string& token) const { return map_.at(token); }
  std::uint32_t& operator[](const std::string& token) { return touched()[token]; }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return touched().emplace(std::forward<Args>(args)...);
  }
  std::size_t erase(const std::string& token) { return touched().erase(token); }
  void clear() { touched().clear(); }
  bool contains(const std::string& token) const { return map_.contains(token); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // Differs from every earlier value whenever an entry may have changed since.
  std::uint64_t version() const { return version_; }

 private:
  Map& touched() {
    ++version_;
    return map_;
  }
  Map map_;
  std::uint64_t version_ = 1;
};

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

  // The caller's errors of add_leaf with a value of `length` entries: a length the
  // semiring cannot evaluate (Value), a full leaf index space (Index).
  Status check_leaf(std::size_t length) const;
  // Appends a leaf made from the raw `value`, prepared as a leaf update prepares it (a
  // single entry stands for every slot); returns its index. What check_leaf reports is an
  // internal failure here, with nothing changed.
  std::uint32_t add_leaf(View value, std::string name, double timestamp);

  // The caller's error of add_sum_product: a leaf index outside the leaf list (Index).
  Status check_sum_product(const SumProduct& sum_product) const;
  // Adds the products to the target's node (created when the target is new) and marks it.
  // What check_sum_product reports is an internal failure here, with nothing changed.
  void add_sum_product(const SumProduct& sum_product, const std::string& target_token);
  // Puts a pass-through node above `child`, taking over child's targets: (node, edge).
  std::pair<std::uint32_t, std::uint32_t> add_root(std::uint32_t child);
  // An edge from parent to child whose memory column joins product `minterm` of parent.
  void connect(std::uint32_t parent, std::uint32_t child, std::size_t minterm);
  // A new product of `node`: the leaves' columns and, for each child, the memory column of a
  // new edge to it holding initial[i] (placeholder() for a fresh child; the edges into one
  // child may share it, as they share its results once it is evaluated). Returns its row.
  std::size_t add_product(std::uint32_t node, std::span<const std::uint32_t> leaf_list,
                          std::span<const std::uint32_t> children, std::span<const ValuePtr> initial);
  // The value of an edge whose child has not been evaluated yet.
  ValuePtr placeholder() const { return share(S::placeholder(value_size)); }
  // Points `edge` at another child, keeping its parent, value and column.
  void retarget_edge(std::uint32_t edge, std::uint32_t new_child);
  // The nodes that read `leaf`, in topological order (parents first) or reversed.
  std::vector<std::uint32_t> nodes_with_leaf(std::uint32_t leaf, bool parents_first) const;
  // Recomputes every leaf's dependents: the nodes whose circuits read it. (An update
  // re-evaluates the ancestors of every node it re-evaluates, so they are not listed.)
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
  // A copy of product `base` of node p times a leaf column, its memory columns on new edges.
  Minterm copy_with_leaf(std::uint32_t p, const Minterm& base, std::size_t leaf_column);
  // One frequency-driven step: leaves are lifted or dropped towards the depth of their
  // frequency bin (boundaries bin_size, 2·bin_size, ..., number_bins·bin_size).
  void adapt(double bin_size, std::size_t number_bins, bool keep_tree);

  // Brings the marked nodes and all their ancestors up to date, children before parents,
  // and returns the decoded values of the targets among them. A marked node is evaluated; an
  // ancestor only when a value on one of its edges changed in this update (a node whose
  // new value equals its old one stops the change), its targets reported unchanged
  // otherwise. If it fails, the marks it took are put back, so a later update evaluates
  // those nodes again.
  TargetValues update();
  // How many nodes the last update evaluated.
  std::size_t last_update_evaluated() const { return evaluated_; }
  void mark_all_nodes();
  // Every target's decoded value as of the last update that evaluated it; targets no
  // update has evaluated yet are missing.
  TargetValues values() const;
  // "LogProb, value_size 1: 9 leaves, 4 nodes, 1 target ('/alarm')": what the circuit is,
  // its first five target tokens in sorted order.
  std::string summary() const;
  TargetValues full_update() {
    mark_all_nodes();
    return update();
  }

  // Runs op(); if it runs out of memory, the circuit is put back as it was before and the
  // failure rethrown. For operations that change the circuit in many steps (restructuring,
  // fitting): a copy of the structure, leaves, bins, marks and targets is taken first.
  template <class Op>
  void undoable(Op&& op) {
    Graph saved_structure = structure;
    std::vector<Leaf<S>> saved_leafs = leafs;
    std::vector<std::uint32_t> saved_bins = leaf_bins;
    NodeSet saved_marks = invalid_nodes;
    TargetMap saved_targets = targets;
    try {
      std::forward<Op>(op)();
    } catch (const std::bad_alloc&) {
      structure = std::move(saved_structure);
      leafs = std::move(saved_leafs);
      leaf_bins = std::move(saved_bins);
      invalid_nodes = std::move(saved_marks);
      targets = std::move(saved_targets);
      levels.reset();
      throw;
    }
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
  TargetMap targets;
  std::size_t value_size;
  double update_threshold = 1e-3;
  // The number of update() calls so far: who updates in the background can tell when
  // another caller has taken marks meanwhile.
  std::uint64_t updates = 0;

 private:
  void compute_levels();
  // The marked nodes and their ancestors, sorted by level and then by index.
  std::vector<std::uint32_t> nodes_to_evaluate(const NodeSet& marked);
  // The target tokens by node, rebuilt when the targets changed since the last update.
  const std::vector<std::vector<std::string>>& tokens_by_node();
  Vector evaluate_node(std::uint32_t node, const FlatProducts& products, EvaluationScratch<S>& scratch) const;
  // The node's products as evaluation reads them, flattened again only after the node has
  // been handed out for change. Touches only the node's own slot of flat_products_, so
  // nodes of one level can be served from several threads.
  const FlatProducts& products_of(std::uint32_t node);

  struct NodeProducts {
    std::uint64_t version = 0;  // node versions start at 1
    FlatProducts products;
  };
  std::vector<NodeProducts> flat_products_;  // by node index
  std::vector<std::uint32_t> level_of_;       // by node index, computed with `levels`
  std::vector<std::uint8_t> reached_;         // by node index, all 0 between updates
  std::vector<std::vector<std::string>> tokens_;  // by node index, for targets.version()
  std::unordered_map<std::string, ValuePtr> last_values_;  // by target token, encoded
  std::uint64_t tokens_version_ = 0;
  std::vector<std::uint8_t> pending_;        // by node index, all 0 between updates: to evaluate
  std::size_t evaluated_ = 0;
  // Store a node's result on the edges from its parents; a parent whose edge value changes
  // is marked pending.
  void store_on_incoming_edges(std::uint32_t node, const ValuePtr& result);
  // Writes `value` into the vector the node's incoming edges hold when they all hold one
  // vector that nothing else holds (made by share()); false when the value must be stored
  // as a new vector.
  bool overwrite_incoming_edges(std::uint32_t node, const Vector& value);
  // Whether some target maps to `node`.
  bool is_target(std::uint32_t node) const;
  // Deletes product j of node p, its memory columns and their edges (each read by it
  // alone); children left unread go as well (remove_if_unread).
  void remove_product(std::uint32_t p, std::size_t j);
  // Removes `node` when no edge enters it and no target maps to it, then its children
  // that this leaves unread, and so on down.
  void remove_if_unread(std::uint32_t node);
  // The column of `node` that reads `edge`; fails when there is none.
  std::size_t memory_column(std::uint32_t node, std::uint32_t edge) const;
};

template <Semiring S>
using SharedCircuit = std::shared_ptr<Guarded<ReactiveCircuit<S>>>;

template <Semiring S>
SharedCircuit<S> make_shared_circuit(std::size_t value_size) {
  return std::make_shared<Guarded<ReactiveCircuit<S>>>(value_size);
}

// The caller's errors of a value size for a new circuit: 0 (Value, kValueSizeMessage), or
// a size whose value vectors the machine could not hold several of at once (Memory).
Status check_value_size(std::size_t value_size);

// A one-node circuit computing `sum_product` for `target_token`, with one leaf (empty
// name, value_size zeros, timestamp 0) for every index up to the largest one named; the
// node is marked. Checks, in order, each a Value error: products given, token given,
// value_size positive; then leaves beyond what the machine can hold are a Memory error.
Result<SharedCircuit<LogProb>> from_sum_product(std::size_t value_size, const SumProduct& sum_product,
                                                const std::string& target_token);

#define FENLO_DECLARE_CIRCUIT(S) extern template class ReactiveCircuit<S>;
FENLO_FOR_EACH_SEMIRING(FENLO_DECLARE_CIRCUIT)
#undef FENLO_DECLARE_CIRCUIT

}  // namespace fenlo
