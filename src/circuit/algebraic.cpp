/*
 * Keeps one node's sum of products as a table of columns plus a list of products holding column
 * positions, with two maps from leaf index and edge index back to the column that reads it.
 * ensure_leaf and create_memory append a column the first time it is used. Products are stored
 * sorted and without repeats, which minterms_containing_col, split and insert_sorted rely on for
 * binary search. Removing columns shifts later positions down in the products and in both maps
 * together, so all three stay consistent. sub_circuit copies chosen products into a fresh circuit
 * with compact numbering, and flatten packs products into offset arrays for evaluation.
 */
#include "circuit/algebraic.hpp"

#include <algorithm>
#include <limits>

#include "common/error.hpp"

namespace fenlo {

std::size_t AlgebraicCircuit::ensure_leaf(std::uint32_t leaf) {
  // try_emplace offers columns.size() as the new column's position, and the push below makes that
  // position real; a leaf already mapped keeps its column, so a second call returns the same
  // value.
  auto [it, inserted] = leaf_columns.try_emplace(leaf, columns.size());
  if (inserted) columns.push_back(Column::leaf(leaf));
  return it->second;
}

std::size_t AlgebraicCircuit::create_memory(std::uint32_t edge) {
  // Same scheme as ensure_leaf, keyed by edge index in the memory map.
  auto [it, inserted] = memory_columns.try_emplace(edge, columns.size());
  if (inserted) columns.push_back(Column::memory(edge));
  return it->second;
}

void AlgebraicCircuit::remap_memory(std::size_t column, std::uint32_t old_edge, std::uint32_t new_edge) {
  check_index(column, columns.size());
  // The column keeps its position, so products that use it read the new edge without being
  // touched.
  columns[column] = Column::memory(new_edge);
  memory_columns.erase(old_edge);
  memory_columns[new_edge] = column;
}

namespace {

void sort_unique(Minterm& m) {
  // Products of at most 20 columns are insertion-sorted in place; longer ones go to std::sort.
  if (m.size() <= 20) {
    for (std::size_t i = 1; i < m.size(); ++i) {
      const std::size_t v = m[i];
      std::size_t j = i;
      for (; j > 0 && m[j - 1] > v; --j) m[j] = m[j - 1];
      m[j] = v;
    }
  } else {
    std::sort(m.begin(), m.end());
  }
  // Duplicates are adjacent after sorting, so unique drops them: {3, 1, 3} becomes {1, 3}.
  m.erase(std::unique(m.begin(), m.end()), m.end());
}

}  // namespace

std::size_t AlgebraicCircuit::push_minterm(Minterm columns_of_product) {
  // Products must stay sorted and duplicate-free because lookups elsewhere use binary_search and
  // lower_bound.
  sort_unique(columns_of_product);
  minterms.push_back(std::move(columns_of_product));
  return minterms.size() - 1;
}

void AlgebraicCircuit::add_sum_product(const SumProduct& sum_product) {
  for (const Product& product : sum_product) {
    Minterm m;
    m.reserve(product.size());
    // Each leaf is turned into its column, which is created on first use.
    for (std::uint32_t leaf : product) m.push_back(ensure_leaf(leaf));
    push_minterm(std::move(m));
  }
}

void AlgebraicCircuit::remove_col_inner(std::size_t column) {
  check_index(column, columns.size());
  const Column removed = columns[column];
  (removed.is_leaf() ? leaf_columns : memory_columns).erase(removed.index);
  columns.erase(columns.begin() + std::ptrdiff_t(column));
  for (Minterm& m : minterms) {
    // Dropping the column and then decrementing larger positions keeps each product sorted:
    // removing 1 from {0, 1, 3} gives {0, 2}. A product may be left empty; only remove_col deletes
    // those.
    std::erase(m, column);
    for (std::size_t& c : m)
      if (c > column) --c;
  }
  // Both maps are shifted the same way, so they still point at the right columns.
  for (auto* map : {&leaf_columns, &memory_columns})
    for (auto& [key, c] : *map)
      if (c > column) --c;
}

void AlgebraicCircuit::remove_cols_inner(std::vector<std::size_t> removed) {
  for (std::size_t column : removed) check_index(column, columns.size());
  constexpr std::size_t kRemoved = std::numeric_limits<std::size_t>::max();
  // renumbered maps each old position to its new one, or to kRemoved; a position listed twice is
  // simply marked twice.
  std::vector<std::size_t> renumbered(columns.size(), 0);
  for (std::size_t column : removed) renumbered[column] = kRemoved;
  std::size_t kept = 0;
  // One compaction pass: with five columns and removed {1, 3}, renumbered becomes {0, R, 1, R, 2},
  // and columns 0, 2 and 4 move to 0, 1 and 2.
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (renumbered[c] == kRemoved) {
      (columns[c].is_leaf() ? leaf_columns : memory_columns).erase(columns[c].index);
      continue;
    }
    renumbered[c] = kept;
    columns[kept++] = columns[c];
  }
  columns.resize(kept);
  // Renumbering keeps the order, so products stay sorted.
  for (Minterm& m : minterms) {
    // Positions are checked before renumbered is indexed with them.
    for (std::size_t c : m) check_index(c, renumbered.size());
    // Removed columns are erased first, then the rest are renamed; products left empty are kept.
    std::erase_if(m, [&](std::size_t c) { return renumbered[c] == kRemoved; });
    for (std::size_t& c : m) c = renumbered[c];
  }
  for (auto* map : {&leaf_columns, &memory_columns})
    for (auto& [key, c] : *map) c = renumbered[c];
}

std::vector<std::size_t> AlgebraicCircuit::minterms_containing_col(std::size_t column) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < minterms.size(); ++i)
    if (std::binary_search(minterms[i].begin(), minterms[i].end(), column)) out.push_back(i);
  return out;
}

std::pair<std::optional<AlgebraicCircuit>, std::optional<AlgebraicCircuit>> AlgebraicCircuit::split(
    std::uint32_t leaf) const {
  auto it = leaf_columns.find(leaf);
  if (it == leaf_columns.end()) return {std::nullopt, std::nullopt};
  const std::size_t c = it->second;
  std::vector<Minterm> with, without;
  for (const Minterm& m : minterms)
    (std::binary_search(m.begin(), m.end(), c) ? with : without).push_back(m);
  return {sub_circuit(with), sub_circuit(without)};
}

std::optional<AlgebraicCircuit> AlgebraicCircuit::sub_circuit(const std::vector<Minterm>& products) const {
  if (products.empty()) return std::nullopt;
  std::vector<std::size_t> used;
  for (const Minterm& m : products) used.insert(used.end(), m.begin(), m.end());
  // Sorting the used positions makes the new columns keep their old relative order, so renamed
  // products stay sorted without another sort.
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());

  AlgebraicCircuit out(value_size);
  std::unordered_map<std::size_t, std::size_t> renumber;
  for (std::size_t old : used) {
    check_index(old, columns.size());
    const Column column = columns[old];
    const std::size_t fresh = out.columns.size();
    out.columns.push_back(column);
    (column.is_leaf() ? out.leaf_columns : out.memory_columns)[column.index] = fresh;
    renumber[old] = fresh;
  }
  for (const Minterm& m : products) {
    Minterm renamed;
    renamed.reserve(m.size());
    // at cannot miss here, since every column of every product was added to renumber above.
    for (std::size_t c : m) renamed.push_back(renumber.at(c));
    out.minterms.push_back(std::move(renamed));
  }
  return out;
}

void remove_col(AlgebraicCircuit& circuit, std::size_t column) {
  circuit.remove_col_inner(column);
  // Products left empty by the removal are dropped here.
  std::erase_if(circuit.minterms, [](const Minterm& m) { return m.empty(); });
}

FlatProducts flatten(const AlgebraicCircuit& circuit) {
  // Positions and offsets are stored as uint32_t, so sizes beyond that range fail instead of
  // wrapping.
  if (circuit.columns.size() > std::numeric_limits<std::uint32_t>::max())
    fail("an algebraic circuit has too many columns to evaluate");
  FlatProducts flat;
  flat.offsets.reserve(circuit.minterms.size() + 1);
  // offsets starts at 0 and gains one entry per product: products {0, 2} and {1} give offsets {0,
  // 2, 3} and columns {0, 2, 1}.
  flat.offsets.push_back(0);
  for (const Minterm& product : circuit.minterms) {
    for (std::size_t c : product) {
      check_index(c, circuit.columns.size());
      flat.columns.push_back(std::uint32_t(c));
    }
    if (flat.columns.size() > std::numeric_limits<std::uint32_t>::max())
      fail("an algebraic circuit has too many column entries to evaluate");
    flat.offsets.push_back(std::uint32_t(flat.columns.size()));
  }
  return flat;
}

void insert_sorted(Minterm& product, std::size_t column) {
  auto pos = std::lower_bound(product.begin(), product.end(), column);
  // lower_bound finds the first element not below column; inserting there keeps the order, and an
  // equal element there means nothing is inserted.
  if (pos == product.end() || *pos != column) product.insert(pos, column);
}

}  // namespace fenlo
