// AlgebraicCircuit: the flat sum of products held by one node of a reactive circuit.
//
// A product is a sorted, duplicate-free list of column indices; a column reads either a
// leaf of the reactive circuit or the value remembered on one of the node's outgoing
// edges (a memory). evaluate<S>() computes Σ_products Π_columns in semiring S, given a
// function that resolves each column to a read-only view of its current value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "circuit/semiring.hpp"
#include "common/value.hpp"

namespace fenlo {

struct Column {
  enum class Kind : std::uint8_t { Leaf = 0, Memory = 1 };
  Kind kind = Kind::Leaf;
  std::uint32_t index = 0;  // leaf index or edge index

  static Column leaf(std::uint32_t i) { return {Kind::Leaf, i}; }
  static Column memory(std::uint32_t e) { return {Kind::Memory, e}; }
  bool is_leaf() const { return kind == Kind::Leaf; }
  friend bool operator==(const Column&, const Column&) = default;
};

using Minterm = std::vector<std::size_t>;

struct AlgebraicCircuit {
  explicit AlgebraicCircuit(std::size_t value_size) : value_size(value_size) {}

  // The column reading leaf `leaf`, appended when there is none yet.
  std::size_t ensure_leaf(std::uint32_t leaf);
  // The column reading edge `edge`, appended when there is none yet.
  std::size_t create_memory(std::uint32_t edge);
  // Makes `column` read `new_edge` instead of `old_edge`.
  void remap_memory(std::size_t column, std::uint32_t old_edge, std::uint32_t new_edge);
  // Appends the columns, sorted and without repeats, as a new product; returns its position.
  std::size_t push_minterm(Minterm columns);
  void add_sum_product(const SumProduct& sum_product);
  // Deletes a column, renumbering later columns in products and maps.
  void remove_col_inner(std::size_t column);
  // remove_col_inner for each of `removed` (positions as numbered before the call), in one
  // pass over the products instead of one per column.
  void remove_cols_inner(std::vector<std::size_t> removed);
  std::vector<std::size_t> minterms_containing_col(std::size_t column) const;
  // The products with and without `leaf`'s column, as new circuits; both absent when the
  // circuit does not read `leaf`.
  std::pair<std::optional<AlgebraicCircuit>, std::optional<AlgebraicCircuit>> split(std::uint32_t leaf) const;
  // A circuit of the given products (of this circuit) and only the columns they use.
  std::optional<AlgebraicCircuit> sub_circuit(const std::vector<Minterm>& products) const;

  std::vector<Minterm> minterms;
  std::vector<Column> columns;
  std::unordered_map<std::uint32_t, std::size_t> leaf_columns;
  std::unordered_map<std::uint32_t, std::size_t> memory_columns;
  std::size_t value_size;
};

// remove_col_inner, then every product left empty is deleted.
void remove_col(AlgebraicCircuit& circuit, std::size_t column);

// Inserts `column` into a sorted product unless it is there already.
void insert_sorted(Minterm& product, std::size_t column);

// The products of a circuit in one array, for evaluation: product p has the column
// positions columns[offsets[p]] .. columns[offsets[p + 1] - 1].
struct FlatProducts {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> columns;
};

// Fails (InternalFailure) on a column position outside the circuit's columns.
FlatProducts flatten(const AlgebraicCircuit& circuit);

// The buffers an evaluation works in. Small circuits are evaluated very often (a decision
// diagram's nodes have two products each): a caller that evaluates many keeps one and
// passes it to each evaluation, so the views and the running sum are not allocated anew.
template <Semiring S>
struct EvaluationScratch {
  std::vector<View> views;
  std::optional<typename S::Sum> identity;  // the empty sum of the last value size
  std::optional<typename S::Sum> sum;
};

// The number of slots a running sum is made for.
template <class Sum>
std::size_t sum_size(const Sum& sum) {
  if constexpr (requires { sum.value; }) {
    return sum.value.size();
  } else {
    return sum.max.size();
  }
}

// The circuit's value in semiring S, with its products as `flatten` gives them.
// `resolve(column)` returns a view of the column's current value; every column is
// resolved once, before any product is computed.
template <Semiring S, class Resolve>
Vector evaluate(const AlgebraicCircuit& circuit, const FlatProducts& products, Resolve&& resolve,
                EvaluationScratch<S>& scratch) {
  const std::size_t n = circuit.value_size;
  if (circuit.minterms.empty()) return S::empty_value(n);
  std::vector<View>& views = scratch.views;
  views.clear();
  for (const Column& column : circuit.columns) views.push_back(resolve(column));
  if (!scratch.identity || sum_size(*scratch.identity) != n) {
    scratch.identity.emplace(make_sum<S>(n));
    scratch.sum.emplace(*scratch.identity);
  } else {
    *scratch.sum = *scratch.identity;  // same sizes: copied into the buffers it has
  }
  typename S::Sum& sum = *scratch.sum;
  auto sum_products = [&](auto& term) {
    const std::uint32_t* columns = products.columns.data();
    for (std::size_t p = 0; p + 1 < products.offsets.size(); ++p) {
      S::reset_term(term);
      for (std::uint32_t k = products.offsets[p]; k < products.offsets[p + 1]; ++k) S::multiply(term, views[columns[k]]);
      S::add(sum, term);
    }
  };
  if (n == 1) {
    // A product of one slot stays in a register instead of going through memory.
    std::array<double, 1> term{};
    sum_products(term);
  } else {
    Vector term(n);
    sum_products(term);
  }
  return S::finish(sum);
}

template <Semiring S, class Resolve>
Vector evaluate(const AlgebraicCircuit& circuit, const FlatProducts& products, Resolve&& resolve) {
  EvaluationScratch<S> scratch;
  return evaluate<S>(circuit, products, std::forward<Resolve>(resolve), scratch);
}

template <Semiring S, class Resolve>
Vector evaluate(const AlgebraicCircuit& circuit, Resolve&& resolve) {
  return evaluate<S>(circuit, flatten(circuit), std::forward<Resolve>(resolve));
}

}  // namespace fenlo
