/*
 * Checks AlgebraicCircuit, a sum of products whose minterms hold sorted, duplicate-free column
 * positions. Each column is a leaf or a memory, and leaf_columns and memory_columns map those
 * indices back to positions. Circuits are built with push_minterm, add_sum_product, ensure_leaf
 * and create_memory. The tests then check that removing columns renumbers everything consistently,
 * that split and sub_circuit keep only the columns their products use, and that evaluate resolves
 * every column.
 */
#include "circuit/algebraic.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace fenlo {
namespace {

TEST(AlgebraicCircuit, PushMintermSortsAndDeduplicates) {
  AlgebraicCircuit c(1);
  // push_minterm returns the new minterm's index and stores {3, 1, 3, 2} as {1, 2, 3}.
  EXPECT_EQ(c.push_minterm({3, 1, 3, 2}), 0u);
  EXPECT_EQ(c.minterms[0], (Minterm{1, 2, 3}));
  // Long products take the general sort.
  Minterm long_product;
  // Counting 29 down to 0 modulo 25 gives 30 descending entries with 0 to 4 appearing twice, so 25
  // distinct positions must remain, in sorted order.
  for (std::size_t i = 30; i-- > 0;) long_product.push_back(i % 25);
  c.push_minterm(long_product);
  ASSERT_EQ(c.minterms[1].size(), 25u);
  EXPECT_TRUE(std::is_sorted(c.minterms[1].begin(), c.minterms[1].end()));
}

TEST(AlgebraicCircuit, AddSumProductReusesColumns) {
  AlgebraicCircuit c(1);
  // Leaves get columns in order of first use, here leaves 0, 1 and 2 at positions 0, 1 and 2.
  c.add_sum_product({{0, 1}, {1, 2}});
  ASSERT_EQ(c.columns.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(c.columns[i], Column::leaf(i));
  EXPECT_EQ(c.minterms, (std::vector<Minterm>{{0, 1}, {1, 2}}));
  // Leaves already present reuse their columns, so {2, 0} maps to positions 2 and 0 and is stored
  // sorted.
  c.add_sum_product({{2, 0}});
  EXPECT_EQ(c.columns.size(), 3u);
  EXPECT_EQ(c.minterms.back(), (Minterm{0, 2}));
  // An empty product is kept as an empty minterm.
  c.add_sum_product({{}});
  EXPECT_TRUE(c.minterms.back().empty());
}

TEST(AlgebraicCircuit, LeafAndMemoryColumnsAreDistinct) {
  AlgebraicCircuit c(1);
  // Leaf 4 and memory 4 get separate columns, and repeating either call returns the existing
  // position.
  const std::size_t leaf = c.ensure_leaf(4);
  const std::size_t memory = c.create_memory(4);
  EXPECT_NE(leaf, memory);
  EXPECT_EQ(c.ensure_leaf(4), leaf);
  EXPECT_EQ(c.create_memory(4), memory);
  // Remapping rewrites the column and moves its memory_columns key from 4 to 9.
  c.remap_memory(memory, 4, 9);
  EXPECT_EQ(c.columns[memory], Column::memory(9));
  EXPECT_FALSE(c.memory_columns.contains(4));
  EXPECT_EQ(c.memory_columns.at(9), memory);
  // Position 5 holds no column here, and remapping it throws.
  EXPECT_THROW(c.remap_memory(5, 9, 10), InternalFailure);
}

TEST(AlgebraicCircuit, RemoveColumnRenumbers) {
  AlgebraicCircuit c(1);
  c.add_sum_product({{0, 1, 2}, {1}});
  // Removing position 1 drops it from every minterm and shifts later positions down: {0, 1, 2}
  // becomes {0, 1}, {1} becomes {}, and leaf 2 moves to position 1.
  c.remove_col_inner(1);
  EXPECT_EQ(c.minterms, (std::vector<Minterm>{{0, 1}, {}}));
  EXPECT_EQ(c.columns.size(), 2u);
  EXPECT_EQ(c.leaf_columns.at(2), 1u);
  EXPECT_EQ(c.leaf_columns.at(0), 0u);
  EXPECT_FALSE(c.leaf_columns.contains(1));
  EXPECT_THROW(c.remove_col_inner(2), InternalFailure);
  // Minterm 0, now {0, 1}, is the only one holding position 1.
  EXPECT_EQ(c.minterms_containing_col(1), (std::vector<std::size_t>{0}));
}

TEST(AlgebraicCircuit, RemovingColumnsAtOnceIsRemovingThemOneByOne) {
  AlgebraicCircuit c(1);
  // Leaves 0 to 4 take positions 0 to 4, memory 7 takes position 5, and the raw product {5, 2} is
  // stored as {2, 5}.
  c.add_sum_product({{0, 1, 2}, {1}, {3, 4}, {0, 4}});
  c.create_memory(7);
  c.push_minterm({5, 2});
  AlgebraicCircuit one_by_one = c;
  // Positions as numbered before: removing 1, then 3 (now 2), then 5 (now 3).
  one_by_one.remove_col_inner(1);
  one_by_one.remove_col_inner(2);
  one_by_one.remove_col_inner(3);
  // Positions are given as numbered before removal and in any order. Positions 0, 2 and 4 survive
  // as 0, 1 and 2, so {3, 4} becomes {2} and {2, 5} becomes {1}.
  c.remove_cols_inner({5, 1, 3});
  EXPECT_EQ(c.minterms, one_by_one.minterms);
  EXPECT_EQ(c.columns, one_by_one.columns);
  EXPECT_EQ(c.leaf_columns, one_by_one.leaf_columns);
  EXPECT_EQ(c.memory_columns, one_by_one.memory_columns);
  EXPECT_EQ(c.minterms, (std::vector<Minterm>{{0, 1}, {}, {2}, {0, 2}, {1}}));
  // Only three columns remain, so position 3 is out of range and the call throws.
  EXPECT_THROW(c.remove_cols_inner({0, 3}), InternalFailure);
}

TEST(AlgebraicCircuit, SplitByLeaf) {
  AlgebraicCircuit c(1);
  c.add_sum_product({{0, 1}, {0, 2}});
  // split returns the parts with and without the leaf as optionals; both products hold leaf 0, so
  // the part without it is empty.
  auto [with, without] = c.split(0);
  ASSERT_TRUE(with.has_value());
  EXPECT_FALSE(without.has_value());
  EXPECT_EQ(with->minterms.size(), 2u);
  auto [with1, without1] = c.split(1);
  ASSERT_TRUE(with1 && without1);
  EXPECT_EQ(with1->minterms, (std::vector<Minterm>{{0, 1}}));
  EXPECT_EQ(with1->columns, (std::vector<Column>{Column::leaf(0), Column::leaf(1)}));
  // Each part keeps only the columns its products use, renumbered from 0.
  EXPECT_EQ(without1->columns, (std::vector<Column>{Column::leaf(0), Column::leaf(2)}));
  // Leaf 7 has no column, so neither part exists.
  auto [absent1, absent2] = c.split(7);
  EXPECT_FALSE(absent1 || absent2);
}

TEST(AlgebraicCircuit, SubCircuitKeepsOnlyUsedColumns) {
  AlgebraicCircuit c(1);
  for (std::uint32_t i = 0; i < 8; ++i) {
    if (i == 5) {
      c.create_memory(42);
    } else {
      c.ensure_leaf(i);
    }
  }
  // The products name positions of c. Positions 2, 5 and 7 become 0, 1 and 2, and the leaf and
  // memory maps follow; passing no products gives no circuit.
  auto sub = c.sub_circuit({{2, 5}, {5, 7}});
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->columns, (std::vector<Column>{Column::leaf(2), Column::memory(42), Column::leaf(7)}));
  EXPECT_EQ(sub->minterms, (std::vector<Minterm>{{0, 1}, {1, 2}}));
  EXPECT_EQ(sub->memory_columns.at(42), 1u);
  EXPECT_EQ(sub->leaf_columns.at(7), 2u);
  EXPECT_FALSE(c.sub_circuit({}).has_value());
}

TEST(AlgebraicCircuit, EvaluationResolvesEveryColumn) {
  AlgebraicCircuit c(1);
  c.add_sum_product({{0}});
  c.ensure_leaf(5);  // unused by any product
  const std::vector<Vector> leaves{{0.0}};
  auto resolve = [&](const Column& col) -> View {
    check_index(col.index, leaves.size());
    return leaves[col.index];
  };
  // Leaf 5's column is resolved even though no product uses it, and index 5 fails check_index
  // against a single leaf vector.
  EXPECT_THROW(evaluate<LogProb>(c, resolve), InternalFailure);
  // Without products the empty-circuit value comes back, whatever the columns.
  AlgebraicCircuit empty(2);
  empty.ensure_leaf(9);
  // resolve would throw for leaf 9, yet the result is the size-2 vector of minus infinity.
  EXPECT_EQ(evaluate<LogProb>(empty, resolve), Vector(2, -kInf));
}

}  // namespace
}  // namespace fenlo
