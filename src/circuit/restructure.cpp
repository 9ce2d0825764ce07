/*
 * Restructures a ReactiveCircuit's DAG while keeping every target's value: lift_leaf and drop_leaf
 * move each occurrence of a leaf one level towards or away from the roots, group_rows factors
 * products that share their leaves, and merge_equivalent_nodes folds together nodes with the same
 * formula. adapt drives lifting and dropping from leaf frequencies and records each leaf's depth
 * in leaf_bins, so the next call moves a leaf only by how much its depth changed. Lifting and
 * dropping end with group_all_rows, an optional merge and update_dependencies. Products are taken
 * apart through remove_product and remove_if_unread, which delete a child once no edge enters it
 * and no target maps to it. The steps mark the nodes whose results must be recomputed, and levels
 * is reset so the next update rebuilds it.
 */
#include "circuit/reactive.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "tracking/clustering.hpp"
#include "common/error.hpp"

namespace fenlo {

namespace {

// A circuit input as compared when merging: leaves before nodes, then by index.
using Var = std::pair<std::uint8_t, std::uint32_t>;
using Signature = std::vector<std::vector<Var>>;

}  // namespace

template <Semiring S>
void ReactiveCircuit<S>::merge_equivalent_nodes() {
  // Walked children first (reversed), so by the time a parent is signed its children have already
  // been merged, and its memory columns name the surviving node h.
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
        // A signature names the child node, not the edge: two edges to the same child, or edges
        // holding different values, compare equal.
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
    // Sorting the products makes row order irrelevant; duplicate products are kept, so L + L and L
    // differ.
    std::sort(signature.begin(), signature.end());
    // The first node seen with a signature survives; a later one hands its entering edges, its
    // targets and its mark to it and is removed.
    auto [found, inserted] = seen.try_emplace(std::move(signature), n);
    if (inserted) continue;
    const std::uint32_t h = found->second;
    const std::vector<std::uint32_t> entering = structure.incoming(n);
    for (std::uint32_t e : entering) retarget_edge(e, h);
    for (auto& [token, node] : targets)
      if (node == n) node = h;
    // A pending mark moves to the survivor so the next update still evaluates what n stood for.
    if (invalid_nodes.erase(n)) invalid_nodes.insert(h);
    structure.remove_node(n);
    merged = true;
  }
  // Only a removal changes the node set, so levels stays valid when nothing merged.
  if (merged) levels.reset();
}

namespace {

// The first memory column of a product, if any.
std::optional<std::size_t> first_memory_column(const AlgebraicCircuit& circuit, const Minterm& product) {
  // Returns the position in circuit.columns, not the edge index that column reads.
  for (std::size_t c : product)
    if (!circuit.columns.at(c).is_leaf()) return c;
  return std::nullopt;
}

}  // namespace

// Example: n = L·c1 + L·c2 + M·c3 gives the groups {L}: rows 0,1 and {M}: row 2; only {L} has two
// rows, so a fresh node takes the products of c1 and c2 and n becomes L·fresh + M·c3.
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
      // Rows with no child or with several children are never grouped.
      if (memories != 1) continue;
      std::sort(leaves.begin(), leaves.end());
      groups[leaves].push_back(r);
    }
  }
  // With nothing to factor, the node, levels and the marks are left untouched.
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
      // Each grouped row has exactly one memory column, so the first is the only one.
      edges.push_back(circuit.columns.at(*first_memory_column(circuit, circuit.minterms.at(r))).index);
    }
    // fresh computes Σ c_j: every product of every grouped child is copied in, leaf columns
    // translated and each memory column given a new edge from fresh to the same grandchild with
    // the same value.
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
    // The link starts as placeholder(); fresh is marked below, so the next update replaces it with
    // fresh's result.
    const std::uint32_t link = structure.add_edge(n, fresh, placeholder());
    AlgebraicCircuit& circuit = structure.node(n);
    const std::size_t link_column = circuit.create_memory(link);
    // The first row of the group keeps its leaves and swaps its child column for the link column;
    // the other rows are dropped further down.
    Minterm& first = circuit.minterms.at(rows[0]);
    std::erase(first, circuit.memory_columns.at(edges[0]));
    insert_sorted(first, link_column);
    // Every edge of the group goes, edges[0] included, since the link replaces it.
    dropped_products.insert(dropped_products.end(), rows.begin() + 1, rows.end());
    dropped_edges.insert(dropped_edges.end(), edges.begin(), edges.end());
    created.push_back(fresh);
  }
  // All at once: one pass over n's products rather than one per edge, which made grouping
  // a node of many products quadratic.
  std::vector<std::size_t> dropped_columns;
  dropped_columns.reserve(dropped_edges.size());
  // Columns are looked up while the edges still exist, since memory_column fails for an edge n no
  // longer reads.
  for (std::uint32_t e : dropped_edges) dropped_columns.push_back(memory_column(n, e));
  structure.node(n).remove_cols_inner(std::move(dropped_columns));
  for (std::uint32_t e : dropped_edges) {
    const std::uint32_t child = structure.target(e);
    structure.remove_edge(e);
    // A child still read by another edge or mapped by a target stays; a removed child loses its
    // mark as well.
    if (structure.in_degree(child) == 0 && !is_target(child)) {
      invalid_nodes.erase(child);
      structure.remove_node(child);
    }
  }
  // The recorded row numbers refer to n's rows before any was erased, so they are applied in a
  // single mask pass in which position counts the original rows.
  std::vector<std::uint8_t> dropped(structure.node(n).minterms.size(), 0);
  for (std::size_t r : dropped_products) dropped.at(r) = 1;
  std::size_t position = 0;
  std::erase_if(structure.node(n).minterms, [&](const Minterm&) { return dropped[position++] != 0; });
  invalid_nodes.insert(n);
  for (std::uint32_t fresh : created) {
    invalid_nodes.insert(fresh);
    // fresh's copied products may themselves share leaves, so it is grouped in turn.
    group_rows(fresh);
  }
}

template <Semiring S>
void ReactiveCircuit<S>::group_all_rows() {
  // group_rows can remove children of the node it groups, so nodes later in the order are checked
  // before use.
  for (std::uint32_t n : topological_order())
    if (structure.contains_node(n)) group_rows(n);
}

// A copy of product `base` of node p times the leaf column `leaf_column`. Each memory
// column of the copy reads an edge of its own (to the same child, with its value): a column
// belongs to one product, which the restructuring steps rely on when they remove one.
template <Semiring S>
Minterm ReactiveCircuit<S>::copy_with_leaf(std::uint32_t p, const Minterm& base, std::size_t leaf_column) {
  Minterm copy;
  for (std::size_t c : base) {
    const Column column = structure.node(p).columns.at(c);
    if (column.is_leaf()) {
      copy.push_back(c);
      continue;
    }
    const ValuePtr value = structure.edge(column.index);
    if (!value) fail(kEdgeMissingMessage);
    const std::uint32_t edge = structure.add_edge(p, structure.target(column.index), value);
    copy.push_back(structure.node(p).create_memory(edge));
  }
  // The new memory columns may sort after the leaf columns, so the copy is sorted before the leaf
  // column is inserted in order.
  std::sort(copy.begin(), copy.end());
  insert_sorted(copy, leaf_column);
  return copy;
}

template <Semiring S>
void ReactiveCircuit<S>::remove_product(std::uint32_t p, std::size_t j) {
  AlgebraicCircuit& circuit = structure.node(p);
  check_index(j, circuit.minterms.size());
  std::vector<std::size_t> columns;
  std::vector<std::uint32_t> edges;
  for (std::size_t c : circuit.minterms[j]) {
    const Column column = circuit.columns.at(c);
    if (column.is_leaf()) continue;
    columns.push_back(c);
    edges.push_back(column.index);
  }
  circuit.minterms.erase(circuit.minterms.begin() + std::ptrdiff_t(j));
  // A product of leaves alone takes no edge with it, so the graph and levels are unchanged.
  if (edges.empty()) return;
  levels.reset();
  circuit.remove_cols_inner(std::move(columns));
  for (std::uint32_t e : edges) {
    const std::uint32_t child = structure.target(e);
    structure.remove_edge(e);
    remove_if_unread(child);
  }
}

template <Semiring S>
void ReactiveCircuit<S>::remove_if_unread(std::uint32_t node) {
  // A worklist rather than recursion, so a long chain of unread nodes cannot exhaust the stack.
  std::vector<std::uint32_t> pending{node};
  while (!pending.empty()) {
    const std::uint32_t n = pending.back();
    pending.pop_back();
    // A node may be pushed once per edge from a removed parent; repeats that are already gone or
    // still read are skipped.
    if (!structure.contains_node(n) || structure.in_degree(n) != 0 || is_target(n)) continue;
    // Children are pushed before n goes, and examined only after it, when n's edges no longer
    // enter them.
    for (std::uint32_t e : structure.outgoing(n)) pending.push_back(structure.target(e));
    invalid_nodes.erase(n);
    structure.remove_node(n);
  }
}

// For a node n = leaf·A + B + leaf, each parent product base·n becomes base·leaf·A + base·B +
// base·leaf, with one base·leaf per product that was the leaf alone; A, B and the lone-leaf count
// come from splitting n's circuit.
template <Semiring S>
void ReactiveCircuit<S>::lift_leaf(std::uint32_t leaf, bool keep_tree) {
  levels.reset();
  for (std::uint32_t n : nodes_with_leaf(leaf, true)) {
    // n is removed below, so a target node with parents gets a pass-through root to hold its
    // targets, and a node without parents gets one so it has an edge to rewrite; after either call
    // the in-degree is nonzero, so at most one root is added.
    if (is_target(n) && structure.in_degree(n) != 0) add_root(n);
    if (structure.in_degree(n) == 0) add_root(n);

    // in_scope holds the products that read the leaf, out_of_scope the rest; B is built only when
    // there is a rest.
    auto [in_scope, out_of_scope] = structure.node(n).split(leaf);
    if (!in_scope) fail("in_scope must exist");
    std::optional<std::uint32_t> b;
    if (out_of_scope) b = add_node_with_copied_edges(std::move(*out_of_scope));
    const std::size_t leaf_column = in_scope->leaf_columns.at(leaf);
    // Products that were the leaf alone are counted before the leaf column is removed, since they
    // are re-created in every parent as base·leaf rather than through A.
    const auto alone = std::size_t(std::count(in_scope->minterms.begin(), in_scope->minterms.end(), Minterm{leaf_column}));
    remove_col(*in_scope, leaf_column);
    std::optional<std::uint32_t> a = add_node_with_copied_edges(std::move(*in_scope));
    // When every product was the leaf alone, A has nothing to compute and is dropped.
    if (structure.node(*a).minterms.empty()) {
      structure.remove_node(*a);
      a.reset();
    }

    // One entering edge at a time, until none is left: a product that reads n through
    // several columns gets copies that still read n, and those are rewritten in turn.
    while (structure.in_degree(n) != 0) {
      const std::uint32_t edge = structure.incoming(n).front();
      const std::uint32_t p = structure.source(edge);
      const std::size_t c = memory_column(p, edge);
      AlgebraicCircuit& circuit = structure.node(p);
      const std::vector<std::size_t> containing = circuit.minterms_containing_col(c);
      if (containing.empty()) fail("ReactiveCircuit memory column " + std::to_string(c) + " is in no product");
      const std::size_t j = containing.front();
      circuit.remove_col_inner(c);
      structure.remove_edge(edge);
      // base is product j with n's column already removed, so each copy reads the other children
      // of j but not n.
      const Minterm base = structure.node(p).minterms.at(j);
      const std::size_t lc = structure.node(p).ensure_leaf(leaf);
      for (std::size_t k = 0; k < alone; ++k) structure.node(p).push_minterm(copy_with_leaf(p, base, lc));
      if (a) {
        const std::size_t r = structure.node(p).push_minterm(copy_with_leaf(p, base, lc));
        connect(p, *a, r);
        invalid_nodes.insert(*a);
      }
      if (b) {
        connect(p, *b, j);
        invalid_nodes.insert(*b);
      } else {
        // Without B, product j has nothing left to multiply by, so it goes with its own edges.
        remove_product(p, j);
      }
      // p now reads the leaf itself: a write to it since the last update marked n, which is
      // going, and nothing below p may be marked (a leaf alone needs no A, no B).
      invalid_nodes.insert(p);
    }
    // n has no parent left and its targets moved to the added root.
    invalid_nodes.erase(n);
    structure.remove_node(n);
  }
  // Lifting leaves parents with many products that differ in one child, which grouping then
  // factors.
  group_all_rows();
  if (!keep_tree) merge_equivalent_nodes();
  update_dependencies();
}

// The reverse of lifting, children first: in n, a product L·rest that reads a child gets L pushed
// into every product of that child, and a product of leaves alone gets L replaced by an edge to a
// node computing L alone.
template <Semiring S>
void ReactiveCircuit<S>::drop_leaf(std::uint32_t leaf, bool keep_tree) {
  levels.reset();
  std::optional<std::uint32_t> shared_leaf_node;
  // Each call builds a fresh one-node circuit whose single product is the leaf.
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
        // A child read by another edge or mapped by a target must keep its value, so this edge
        // gets a copy of it to change instead.
        if (structure.in_degree(c) > 1 || is_target(c)) {
          const std::uint32_t copy = add_node_with_copied_edges(AlgebraicCircuit(structure.node(c)));
          retarget_edge(e, copy);
          c = copy;
        }
        AlgebraicCircuit& child = structure.node(c);
        const std::size_t u = child.ensure_leaf(leaf);
        for (Minterm& product : child.minterms) insert_sorted(product, u);
      } else {
        std::uint32_t target_node;
        // keep_tree gives each product its own leaf node so nodes keep one parent; otherwise one
        // leaf node per call is shared.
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
    // The leaf now reaches n only through its children, so n's column for it goes.
    remove_col(structure.node(n), lc);
    // Every child of n is marked: a changed child must be evaluated, and unchanged ones are merely
    // re-evaluated.
    for (std::uint32_t e : structure.outgoing(n)) invalid_nodes.insert(structure.target(e));
  }
  group_all_rows();
  if (!keep_tree) merge_equivalent_nodes();
  update_dependencies();
}

// Example with no earlier bins and leaf depths {0, 1, 2}: the median is 1, so the leaf at depth 0
// is lifted once, the one at depth 2 dropped once, and leaf_bins becomes {0, 1, 2}.
template <Semiring S>
void ReactiveCircuit<S>::adapt(double bin_size, std::size_t number_bins, bool keep_tree) {
  // Leaves whose frequency falls in no bin (NaN, or beyond every bound) stay where they are;
  // with none left there is nothing to adapt. The bins are computed per leaf, never
  // listed: any number_bins costs the same.
  std::vector<double> frequencies;
  std::vector<std::uint32_t> binned;  // the leaves of `frequencies`
  for (std::uint32_t i = 0; i < leafs.size(); ++i) {
    // A single-entry span asks whether this leaf's frequency falls in any bin, without listing the
    // bins.
    if (uniform_binning(std::span(&leafs[i].frequency, 1), bin_size, number_bins).empty()) continue;
    frequencies.push_back(leafs[i].frequency);
    binned.push_back(i);
  }
  if (binned.empty()) return;
  const std::vector<std::uint32_t> depths = uniform_partitioning(frequencies, bin_size, number_bins);
  // Leaves added since the last call start at depth 0; leaves outside every bin keep their
  // recorded depth.
  std::vector<std::uint32_t> part = leaf_bins;
  part.resize(leafs.size(), 0);
  for (std::size_t k = 0; k < binned.size(); ++k) part[binned[k]] = depths[k];
  // Positive: the leaf moves away from the roots; negative: towards them.
  auto move = [&](std::uint32_t leaf, std::int64_t d) {
    for (; d > 0; --d) drop_leaf(leaf, keep_tree);
    for (; d < 0; ++d) lift_leaf(leaf, keep_tree);
  };
  // Leaves added since the last adaptation are not moved; their new depth is only recorded.
  if (!leaf_bins.empty()) {
    // A leaf moves by how much its depth changed since the last adaptation.
    for (std::uint32_t i : binned)
      if (i < leaf_bins.size()) move(i, std::int64_t(part[i]) - std::int64_t(leaf_bins[i]));
  } else {
    std::vector<std::uint32_t> sorted = depths;
    std::sort(sorted.begin(), sorted.end());
    // For an even count this is the upper of the two middle depths.
    const std::uint32_t median = sorted[sorted.size() / 2];
    for (std::uint32_t i : binned) move(i, std::int64_t(part[i]) - std::int64_t(median));
    // A leaf that stayed is at the median depth.
    for (std::uint32_t i = 0; i < leafs.size(); ++i)
      if (!std::binary_search(binned.begin(), binned.end(), i)) part[i] = median;
  }
  // binary_search relies on binned being filled in increasing leaf order.
  leaf_bins = part;
}

// The definitions live here, so each semiring's member functions are instantiated explicitly for
// the declarations in the header.
#define FENLO_DEFINE_RESTRUCTURING(S)                                        \
  template void ReactiveCircuit<S>::merge_equivalent_nodes();                \
  template void ReactiveCircuit<S>::group_rows(std::uint32_t);              \
  template void ReactiveCircuit<S>::group_all_rows();                       \
  template Minterm ReactiveCircuit<S>::copy_with_leaf(std::uint32_t, const Minterm&, std::size_t); \
  template void ReactiveCircuit<S>::remove_product(std::uint32_t, std::size_t);                      \
  template void ReactiveCircuit<S>::remove_if_unread(std::uint32_t);                                \
  template void ReactiveCircuit<S>::lift_leaf(std::uint32_t, bool);         \
  template void ReactiveCircuit<S>::drop_leaf(std::uint32_t, bool);         \
  template void ReactiveCircuit<S>::adapt(double, std::size_t, bool);
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_RESTRUCTURING)
#undef FENLO_DEFINE_RESTRUCTURING

}  // namespace fenlo
