/*
 * Runs a reactive circuit. Leaves hold encoded inputs, the StableGraph holds one AlgebraicCircuit
 * per node, and each edge holds the latest value of its child, which the parent reads as a memory
 * column. The structural edits reset the cached levels and add edges, columns or marks. update()
 * then evaluates the marked nodes and their ancestors one level at a time, children first. It
 * stores each result on the node's incoming edges and reports target values, stopping a change
 * where a result's bits are unchanged. Flattened products are cached per node version, and target
 * tokens per targets version.
 */
#include "circuit/reactive.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "common/error.hpp"
#include "common/memory.hpp"
#include "common/text.hpp"
#include "common/worker_pool.hpp"

namespace fenlo {

template <Semiring S>
ReactiveCircuit<S>::ReactiveCircuit(std::size_t value_size) : value_size(value_size) {
  // A zero value_size is an internal failure here, while check_value_size reports the same case as
  // a Value error.
  if (value_size == 0) fail(kValueSizeMessage);
}

template <Semiring S>
Status ReactiveCircuit<S>::check_leaf(std::size_t length) const {
  // The new leaf takes index leafs.size(), which must stay below the 32-bit maximum, so a circuit
  // holds at most 2^32 − 1 leaves.
  if (leafs.size() >= std::numeric_limits<std::uint32_t>::max())
    return Error{ErrorKind::Index, "the leaf index space of the circuit is exhausted"};
  if (!evaluable_length<S>(length, value_size)) {
    return Error{ErrorKind::Value, "a value of " + std::to_string(length) + " entries cannot be stored in a leaf of this " +
                                       S::name + " circuit of value_size " + std::to_string(value_size) + ": it takes " +
                                       accepted_lengths_text<S>(value_size)};
  }
  return Ok{};
}

template <Semiring S>
std::uint32_t ReactiveCircuit<S>::add_leaf(View value, std::string name, double timestamp) {
  // The errors check_leaf returns become internal failures here; callers that want a Status call
  // check_leaf first.
  if (const Status checked = check_leaf(value.size()); !checked) fail(checked.error().message);
  const auto index = std::uint32_t(leafs.size());
  ValuePtr encoded = share(encode_for_leaf<S>(value, value_size, index));
  // The new leaf lists no dependents yet; add_sum_product or update_dependencies records the nodes
  // that read it.
  leafs.push_back(Leaf<S>{FoCEstimator::make(timestamp), std::move(name), std::move(encoded), timestamp, index, {}});
  return index;
}

template <Semiring S>
Status ReactiveCircuit<S>::check_sum_product(const SumProduct& sum_product) const {
  // Only leaf indices are checked: an empty sum or an empty product passes.
  for (const Product& product : sum_product) {
    for (std::uint32_t leaf : product) {
      if (leaf >= leafs.size()) {
        return Error{ErrorKind::Index, "leaf index " + std::to_string(leaf) + " is out of range: the circuit has " +
                                           std::to_string(leafs.size()) + " leaves"};
      }
    }
  }
  return Ok{};
}

template <Semiring S>
void ReactiveCircuit<S>::add_sum_product(const SumProduct& sum_product, const std::string& target_token) {
  if (const Status checked = check_sum_product(sum_product); !checked) fail(checked.error().message);
  // Every structural edit drops the cached levels, so the next update() recomputes them before
  // ordering nodes.
  levels.reset();
  // Running out of memory leaves the circuit as it was: the node's new circuit is built
  // aside, every other change is undone, and the new circuit is moved in last.
  auto it = targets.find(target_token);
  const bool fresh = it == targets.end();
  // For an existing target the node's formula is copied and extended aside, so the stored node
  // stays untouched until the final move.
  AlgebraicCircuit formula = fresh ? AlgebraicCircuit(value_size) : structure.node(it->second);
  formula.add_sum_product(sum_product);
  std::size_t mentions = 0;
  for (const Product& product : sum_product) mentions += product.size();
  std::vector<std::uint32_t> added;  // the leaves that did not list the node before
  added.reserve(mentions);
  const std::uint32_t n = fresh ? structure.add_node(AlgebraicCircuit(value_size)) : it->second;
  // Whether n was already marked decides whether the rollback must erase the mark again.
  const bool was_marked = invalid_nodes.contains(n);
  try {
    if (fresh) targets.emplace(target_token, n);
    for (const Product& product : sum_product)
      for (std::uint32_t leaf : product)
        if (leafs[leaf].dependents.insert(n).second) added.push_back(leaf);
    invalid_nodes.insert(n);
  } catch (...) {
    if (!was_marked) invalid_nodes.erase(n);
    for (std::uint32_t leaf : added) leafs[leaf].dependents.erase(n);
    if (fresh) {
      targets.erase(target_token);
      structure.remove_node(n);
    }
    throw;
  }
  // Going through the non-const node() also bumps the node's version, so products_of flattens the
  // new formula at its next evaluation.
  structure.node(n) = std::move(formula);
}

template <Semiring S>
std::pair<std::uint32_t, std::uint32_t> ReactiveCircuit<S>::add_root(std::uint32_t child) {
  // Puts a new node above child that reads only child's value, as a single product of one memory
  // column. Every target that named child now names the new root.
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
  // minterm must index one of parent's existing products; this is checked before any edge is
  // added.
  check_index(minterm, structure.node(parent).minterms.size());
  const std::uint32_t e = structure.add_edge(parent, child, placeholder());
  AlgebraicCircuit& circuit = structure.node(parent);
  const std::size_t c = circuit.create_memory(e);
  Minterm& m = circuit.minterms[minterm];
  // Minterm columns stay sorted, and a column already present is not inserted twice.
  auto pos = std::lower_bound(m.begin(), m.end(), c);
  if (pos == m.end() || *pos != c) m.insert(pos, c);
}

template <Semiring S>
std::size_t ReactiveCircuit<S>::add_product(std::uint32_t node, std::span<const std::uint32_t> leaf_list,
                                            std::span<const std::uint32_t> children,
                                            std::span<const ValuePtr> initial) {
  // Each child edge starts with its own initial value; build_from_plan passes one shared
  // placeholder per child node.
  if (initial.size() != children.size()) fail("a product needs an initial value for each child");
  levels.reset();
  Minterm columns;
  columns.reserve(leaf_list.size() + children.size());
  // Leaf columns come before the memory columns of the children in the new product. Each non-const
  // node() call bumps the node's version, so its products are flattened again.
  for (std::uint32_t leaf : leaf_list) columns.push_back(structure.node(node).ensure_leaf(leaf));
  for (std::size_t i = 0; i < children.size(); ++i) {
    const std::uint32_t e = structure.add_edge(node, children[i], initial[i]);
    columns.push_back(structure.node(node).create_memory(e));
  }
  return structure.node(node).push_minterm(std::move(columns));
}

template <Semiring S>
void ReactiveCircuit<S>::retarget_edge(std::uint32_t edge, std::uint32_t new_child) {
  levels.reset();
  // The edge's current value moves to a new edge from the same parent to new_child. The parent's
  // column is remapped to that edge before the old edge is removed, so the column never names a
  // missing edge.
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
  // A linear scan over every target; several targets may name one node.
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
  // toposort gives nothing on a cycle, which is an internal failure here.
  auto order = structure.toposort();
  if (!order) fail(kNotDagMessage);
  return std::move(*order);
}

template <Semiring S>
std::vector<std::uint32_t> ReactiveCircuit<S>::nodes_with_leaf(std::uint32_t leaf, bool parents_first) const {
  std::vector<std::uint32_t> out;
  // Topological order puts parents before children, so the list is reversed when children are
  // wanted first.
  for (std::uint32_t n : topological_order())
    if (structure.node(n).leaf_columns.contains(leaf)) out.push_back(n);
  if (!parents_first) std::reverse(out.begin(), out.end());
  return out;
}

template <Semiring S>
void ReactiveCircuit<S>::update_dependencies() {
  // Rebuilds every leaf's dependents from scratch out of all nodes' leaf columns, so stale entries
  // disappear. A column naming a leaf past leafs fails before any leaf is changed.
  std::vector<std::set<std::uint32_t>> dependents(leafs.size());
  for (std::uint32_t n : structure.node_indices()) {
    // Reading through as_const keeps node() from bumping versions, which would force every node to
    // be flattened again.
    for (const auto& [leaf, column] : std::as_const(structure).node(n).leaf_columns) {
      check_index(leaf, leafs.size());
      dependents[leaf].insert(n);
    }
  }
  for (std::size_t i = 0; i < leafs.size(); ++i) leafs[i].dependents = std::move(dependents[i]);
}

template <Semiring S>
std::uint32_t ReactiveCircuit<S>::add_node_with_copied_edges(AlgebraicCircuit circuit) {
  levels.reset();
  // The memory columns are copied out first because circuit is moved into the graph. Each column
  // then gets its own new edge to the same child, carrying the same value.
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
  // A node's level is one more than the highest level of its children; nodes without children are
  // level 0. Walking the order backwards visits children first. For example, the chain root→a→b
  // gives b 0, a 1 and root 2.
  const std::vector<std::uint32_t> order = topological_order();
  std::vector<std::uint32_t> level(structure.node_bound(), 0);
  std::uint32_t top = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::uint32_t l = 0;
    for (std::uint32_t e : structure.outgoing(*it)) l = std::max(l, level[structure.target(e)] + 1);
    level[*it] = l;
    top = std::max(top, l);
  }
  // An empty graph has no levels. Otherwise there are top + 1 lists, each holding its nodes in
  // ascending index.
  Levels out(order.empty() ? 0 : top + 1);
  for (std::uint32_t n : structure.node_indices()) out[level[n]].push_back(n);
  levels = std::move(out);
  level_of_ = std::move(level);
}

template <Semiring S>
std::vector<std::uint32_t> ReactiveCircuit<S>::nodes_to_evaluate(const NodeSet& marked) {
  // reached_ is scratch kept between calls and is all zeros between uses; it only grows, following
  // node_bound.
  if (reached_.size() < structure.node_bound()) reached_.resize(structure.node_bound(), 0);
  std::vector<std::uint32_t> nodes;
  for (std::uint32_t n : marked) {
    // Marks of removed nodes and repeated marks are skipped.
    if (!structure.contains_node(n) || reached_[n]) continue;
    reached_[n] = 1;
    nodes.push_back(n);
  }
  // Every ancestor of a marked node reads, through its children, a value that may change.
  for (std::size_t head = 0; head < nodes.size(); ++head) {
    for (std::uint32_t e : structure.incoming(nodes[head])) {
      const std::uint32_t parent = structure.source(e);
      if (!reached_[parent]) {
        reached_[parent] = 1;
        nodes.push_back(parent);
      }
    }
  }
  // Cleared again so the next call finds reached_ all zeros.
  for (std::uint32_t n : nodes) reached_[n] = 0;
  // Sorted by level, lowest first, then by index. Each level thus forms one contiguous run, and
  // children come before their parents.
  std::sort(nodes.begin(), nodes.end(), [&](std::uint32_t a, std::uint32_t b) {
    return level_of_[a] != level_of_[b] ? level_of_[a] < level_of_[b] : a < b;
  });
  return nodes;
}

template <Semiring S>
const std::vector<std::vector<std::string>>& ReactiveCircuit<S>::tokens_by_node() {
  // Rebuilt when the targets changed (by their version) or the graph grew past the cached size.
  // Targets naming a node beyond node_bound are left out.
  if (tokens_version_ != targets.version() || tokens_.size() < structure.node_bound()) {
    std::vector<std::vector<std::string>> tokens(structure.node_bound());
    for (const auto& [token, node] : std::as_const(targets))
      if (node < tokens.size()) tokens[node].push_back(token);
    tokens_ = std::move(tokens);
    tokens_version_ = targets.version();
  }
  return tokens_;
}

template <Semiring S>
Vector ReactiveCircuit<S>::evaluate_node(std::uint32_t node) const {
  // A one-off evaluation with fresh scratch and freshly flattened products, leaving the caches
  // alone.
  EvaluationScratch<S> scratch;
  return evaluate_node(node, flatten(structure.node(node)), scratch);
}

template <Semiring S>
const FlatProducts& ReactiveCircuit<S>::products_of(std::uint32_t node) {
  // flat_products_ must already cover node; update() sizes it beforehand so that parallel workers
  // each write only their own slot without reallocation.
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
Vector ReactiveCircuit<S>::evaluate_node(std::uint32_t node, const FlatProducts& products,
                                         EvaluationScratch<S>& scratch) const {
  // Leaf columns read the leaf's stored encoded value; memory columns read the edge value that the
  // child's last evaluation stored.
  return evaluate<S>(structure.node(node), products, [&](const Column& column) -> View {
    if (column.is_leaf()) {
      check_index(column.index, leafs.size());
      return *leafs[column.index].value;
    }
    if (!structure.contains_edge(column.index)) fail(kEdgeMissingMessage);
    const ValuePtr& value = structure.edge(column.index);
    if (!value) fail(kEdgeMissingMessage);
    return *value;
  }, scratch);
}

namespace {

// Bit for bit: a node whose inputs hold the same bits computes the same bits again.
bool same_bits(const Vector& a, const Vector& b) {
  // Compared with memcmp, so +0 and −0 differ while two NaNs with the same bits are equal.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Whether `stored` would change if `result` were stored over it (a result of length 1 is
// spread over every slot of a longer edge value).
bool changes(const Vector& stored, const Vector& result) {
  // A result of equal length, or of any length other than 1, is compared whole. A length-1 result
  // is compared with every slot; for example, stored {0.5, 0.5} against result {0.5} is no change.
  if (stored.size() == result.size() || result.size() != 1) return !same_bits(stored, result);
  std::uint64_t bits;
  std::memcpy(&bits, result.data(), sizeof bits);
  for (double x : stored) {
    std::uint64_t stored_bits;
    std::memcpy(&stored_bits, &x, sizeof stored_bits);
    if (stored_bits != bits) return true;
  }
  return false;
}

}  // namespace

template <Semiring S>
bool ReactiveCircuit<S>::overwrite_incoming_edges(std::uint32_t node, const Vector& value) {
  // Writes the new value into the vector the edges already share instead of allocating a new one.
  // True means the edges are handled: either the bits were equal, or the vector was overwritten
  // and the parents made pending. False means the caller must store a new vector.
  const std::vector<std::uint32_t>& incoming = structure.incoming(node);
  if (incoming.empty()) return false;
  const ValuePtr& first = structure.edge(incoming.front());
  // Every holder of the vector is an incoming edge of this node: nobody else sees it change.
  if (!first || first->size() != value.size() || std::size_t(first.use_count()) != incoming.size()) return false;
  for (std::uint32_t e : incoming)
    if (structure.edge(e) != first) return false;
  // Equal bits: nothing is written and no parent becomes pending, so the change stops at this
  // node.
  if (same_bits(*first, value)) return true;
  // share() made the vector as a mutable object; only its holders' view of it is const.
  const_cast<Vector&>(*first) = value;
  for (std::uint32_t e : incoming) pending_[structure.source(e)] = 1;
  return true;
}

template <Semiring S>
void ReactiveCircuit<S>::store_on_incoming_edges(std::uint32_t node, const ValuePtr& result) {
  // Each edge keeps its own length: an equal-length result is shared, and a length-1 result is
  // spread into a new vector of the edge's length. Only edges whose value changes are written and
  // make their source pending.
  for (std::uint32_t e : structure.incoming(node)) {
    ValuePtr& stored = structure.edge(e);
    if (!stored) fail(kEdgeMissingMessage);
    if (stored->size() != result->size() && result->size() != 1) {
      fail("length mismatch: a node result of length " + std::to_string(result->size()) +
           " cannot be stored on an edge of length " + std::to_string(stored->size()));
    }
    if (!changes(*stored, *result)) continue;
    pending_[structure.source(e)] = 1;
    stored = stored->size() == result->size() ? result : share(Vector(stored->size(), (*result)[0]));
  }
}

namespace {

// Below this many products a level is evaluated on the calling thread: handing it to the
// worker pool would cost more than it saves.
constexpr std::size_t kParallelProducts = 64;

}  // namespace

// The marked nodes are evaluated, and so is every ancestor whose inputs changed on the way:
// a node whose new value equals the one its parents hold stops the change there (its
// parents' inputs are the same bits, so evaluating them would give the same bits). The
// targets of the ancestors that were not evaluated are reported with their unchanged values,
// as if they had been.
template <Semiring S>
TargetValues ReactiveCircuit<S>::update() {
  ++updates;
  TargetValues results;
  // The marks are taken out up front; on failure the catch block puts them back.
  NodeSet taken = std::exchange(invalid_nodes, {});
  std::vector<std::uint32_t> nodes;
  evaluated_ = 0;
  try {
    if (!levels) compute_levels();
    nodes = nodes_to_evaluate(taken);
    const std::vector<std::vector<std::string>>& tokens = tokens_by_node();
    // Sized before the evaluations, which each fill the slot of their own node.
    if (flat_products_.size() < structure.node_bound()) flat_products_.resize(structure.node_bound());
    if (pending_.size() < structure.node_bound()) pending_.resize(structure.node_bound(), 0);
    for (std::uint32_t n : nodes) {
      // Marked, or changed in structure since it was last evaluated (its products are
      // flattened again then).
      if (taken.contains(n) || flat_products_[n].version != std::as_const(structure).node_version(n)) {
        pending_[n] = 1;
        continue;
      }
      // A target nothing has evaluated yet has no value to report unchanged.
      for (const std::string& token : tokens[n])
        if (!last_values_.contains(token)) pending_[n] = 1;
    }
    auto report = [&](std::uint32_t node, const ValuePtr& value) {
      for (const std::string& token : tokens[node]) {
        results.insert_or_assign(token, S::decode_vec(*value));
        last_values_.insert_or_assign(token, value);
      }
    };
    std::vector<std::uint32_t> due;
    std::vector<ValuePtr> outcome;
    EvaluationScratch<S> scratch;  // for the levels evaluated on this thread
    // Goes one level at a time. A node that is not pending reports its targets' last values;
    // pending nodes are gathered in due and evaluated.
    for (std::size_t first = 0; first < nodes.size();) {
      std::size_t last = first;
      std::size_t products = 0;
      due.clear();
      for (; last < nodes.size() && level_of_[nodes[last]] == level_of_[nodes[first]]; ++last) {
        const std::uint32_t node = nodes[last];
        if (!pending_[node]) {
          for (const std::string& token : tokens[node])
            results.insert_or_assign(token, S::decode_vec(*last_values_.at(token)));
          continue;
        }
        products += std::as_const(structure).node(node).minterms.size();
        due.push_back(node);
      }
      evaluated_ += due.size();
      // A level's nodes read only lower levels, so each result can be stored at once.
      if (due.size() > 1 && products >= kParallelProducts) {
        outcome.assign(due.size(), nullptr);
        parallel_for(due.size(), [&](std::size_t i) {
          EvaluationScratch<S> own;
          outcome[i] = share(evaluate_node(due[i], products_of(due[i]), own));
        });
        for (std::size_t i = 0; i < due.size(); ++i) {
          store_on_incoming_edges(due[i], outcome[i]);
          report(due[i], outcome[i]);
        }
      } else {
        for (const std::uint32_t node : due) {
          Vector value = evaluate_node(node, products_of(node), scratch);
          // The sequential path first tries the in-place overwrite and allocates only when it is
          // refused.
          if (overwrite_incoming_edges(node, value)) {
            // The value is reported from the edge's shared vector, which last_values_ then also
            // holds, so this node's next update falls back to a new vector.
            if (!tokens[node].empty()) report(node, structure.edge(structure.incoming(node).front()));
          } else {
            const ValuePtr result = share(std::move(value));
            store_on_incoming_edges(node, result);
            report(node, result);
          }
        }
      }
      first = last;
    }
  } catch (...) {
    // The nodes of this update stay marked, and so do those it found due; the values
    // already stored are current ones.
    for (std::uint32_t n : nodes) {
      if (pending_[n]) invalid_nodes.insert(n);
      pending_[n] = 0;
    }
    // The taken marks return as well, including any that nodes_to_evaluate skipped.
    invalid_nodes.merge(taken);
    throw;
  }
  // pending_ is left all zeros between updates, which the next update relies on.
  for (std::uint32_t n : nodes) pending_[n] = 0;
  return results;
}

template <Semiring S>
TargetValues ReactiveCircuit<S>::values() const {
  TargetValues values;
  // Only targets reported at least once appear, decoded from their last stored value.
  for (const auto& [token, node] : targets) {
    const auto it = last_values_.find(token);
    if (it != last_values_.end()) values.emplace(token, S::decode_vec(*it->second));
  }
  return values;
}

template <Semiring S>
std::string ReactiveCircuit<S>::summary() const {
  std::vector<std::string> tokens;
  for (const auto& [token, node] : targets) tokens.push_back(token);
  // Target names are sorted so that the text does not depend on the map's order.
  std::sort(tokens.begin(), tokens.end());
  return std::string(S::name) + ", value_size " + std::to_string(value_size) + ": " +
         count_text(leafs.size(), "leaf", "leaves") + ", " + count_text(structure.node_count(), "node", "nodes") +
         ", " + count_text(tokens.size(), "target", "targets") +
         (tokens.empty() ? "" : " (" + quoted_list(tokens, 5) + ")");
}

template <Semiring S>
void ReactiveCircuit<S>::mark_all_nodes() {
  for (std::uint32_t n : structure.node_indices()) invalid_nodes.insert(n);
}

Status check_value_size(std::size_t value_size) {
  if (value_size == 0) return Error{ErrorKind::Value, kValueSizeMessage};
  // An update holds a handful of vectors per node at once (term, running sum, result) on
  // every worker; sizes that leave no room for that are refused before anything is built.
  const std::size_t memory = physical_memory();
  constexpr std::size_t kVectorsAtOnce = 16;
  // With 16 GiB of physical memory, for example, the limit is 17,179,869,184 / 8 / 16 =
  // 134,217,728 slots. When physical_memory() gives 0, this check is skipped.
  if (memory != 0 && value_size > memory / sizeof(double) / kVectorsAtOnce) {
    return Error{ErrorKind::Memory, "value_size " + std::to_string(value_size) + " is too large: one value vector takes " +
                                        memory_text(double(value_size) * sizeof(double)) +
                                        ", and an update needs several at once, on a machine with " +
                                        memory_text(double(memory))};
  }
  return Ok{};
}

Result<SharedCircuit<LogProb>> from_sum_product(std::size_t value_size, const SumProduct& sum_product,
                                                const std::string& target_token) {
  if (sum_product.empty()) return Error{ErrorKind::Value, "sum_product cannot be empty!"};
  if (target_token.empty()) return Error{ErrorKind::Value, "target_token cannot be empty!"};
  FENLO_RETURN_IF_ERROR(check_value_size(value_size));
  // largest stays empty when every product is empty, and then no leaves are made.
  std::optional<std::uint32_t> largest;
  for (const Product& product : sum_product)
    for (std::uint32_t leaf : product) largest = std::max(largest.value_or(0), leaf);
  // Every leaf holds a value vector and its bookkeeping.
  const double leaf_bytes = double(sizeof(Leaf<LogProb>) + 64 + value_size * sizeof(double));
  const double needed = largest ? (double(*largest) + 1) * leaf_bytes : 0.0;
  if (needed > double(available_memory_for_process()) / 2) {
    return Error{ErrorKind::Memory, "sum_product names leaf index " + std::to_string(*largest) + ": its " +
                                        std::to_string(std::uint64_t(*largest) + 1) + " leaves would take " +
                                        memory_text(needed) + ", more than is available"};
  }
  auto shared = make_shared_circuit<LogProb>(value_size);
  ReactiveCircuit<LogProb>& circuit = shared->value;
  if (largest) {
    const Vector zeros(value_size, 0.0);
    // The 64-bit counter cannot wrap when largest is the 32-bit maximum. Leaves get empty names
    // and all-zero raw values.
    for (std::uint64_t i = 0; i <= *largest; ++i) circuit.add_leaf(zeros, "", 0.0);
  }
  AlgebraicCircuit formula(value_size);
  formula.add_sum_product(sum_product);
  const std::uint32_t node = circuit.structure.add_node(std::move(formula));
  circuit.targets.emplace(target_token, node);
  // Each leaf's dependents are derived from the node's leaf columns instead of being listed by
  // hand.
  circuit.update_dependencies();
  circuit.invalid_nodes.insert(node);
  if (circuit.structure.node_count() != 1) fail("from_sum_product must build exactly one node");
  if (circuit.structure.edge_count() != 0) fail("from_sum_product must build no edges");
  return shared;
}

// Instantiates ReactiveCircuit for each semiring in FENLO_FOR_EACH_SEMIRING.
#define FENLO_DEFINE_CIRCUIT(S) template class ReactiveCircuit<S>;
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_CIRCUIT)
#undef FENLO_DEFINE_CIRCUIT

}  // namespace fenlo
