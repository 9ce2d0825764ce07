/*
 * Tests ReactiveCircuit: nodes are built as sums of products over leaf columns, and nodes are
 * linked by edges whose child values the parent reads through memory columns. Updates are
 * incremental: update evaluates only nodes in invalid_nodes and the ancestors a change reaches,
 * and reports the targets it touched. The usual order is to add leaves, add one sum product per
 * target, connect nodes, call update_dependencies, then evaluate with full_update or update. Leaf
 * changes go through the free update function, which marks dependents. The tests also cover caller
 * errors thrown as InternalFailure, Status errors, cached levels, a randomized check against naive
 * recursion, and all six semirings.
 */
#include "circuit/reactive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>

namespace fenlo {
namespace {

// Adds a leaf with every one of value_size slots set to p, at time 0.0, and returns the index
// add_leaf gives.
template <Semiring S>
std::uint32_t leaf(ReactiveCircuit<S>& c, double p, const char* name = "") {
  return c.add_leaf(Vector(c.value_size, p), name, 0.0);
}

// Reads slot 0 of a target; at throws when the token is absent, so a target missing from a report
// fails the test.
double probability(const TargetValues& values, const std::string& token) { return values.at(token).at(0); }

TEST(ReactiveCircuit, ZeroValueSizeFails) {
  try {
    ReactiveCircuit<LogProb> c(0);
    // Reached only if the constructor did not throw.
    FAIL();
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), kValueSizeMessage);
  }
}

TEST(ReactiveCircuit, AddSumProductExtendsTheTargetNode) {
  ReactiveCircuit<LogProb> c(1);
  for (int i = 0; i < 3; ++i) leaf(c, 0.5);
  // A second call with the same token appends minterms to the existing node instead of creating
  // one: one node, minterms {0,1} and {2}, giving 0.5·0.5 + 0.5 = 0.75.
  c.add_sum_product({{0, 1}}, "t");
  c.add_sum_product({{2}}, "t");
  ASSERT_EQ(c.structure.node_count(), 1u);
  const std::uint32_t n = c.targets.at("t");
  EXPECT_EQ(c.structure.node(n).minterms, (std::vector<Minterm>{{0, 1}, {2}}));
  for (const auto& l : c.leafs) EXPECT_EQ(l.dependents, std::set<std::uint32_t>{n});
  EXPECT_TRUE(c.invalid_nodes.contains(n));
  EXPECT_DOUBLE_EQ(probability(c.update(), "t"), 0.75);
}

// Evaluation keeps a flat copy of each node's products; changing a node through the
// structure must be seen by the next update.
TEST(ReactiveCircuit, UpdatesSeeNodesChangedThroughTheStructure) {
  ReactiveCircuit<LogProb> c(1);
  for (double p : {0.5, 0.4, 0.3}) leaf(c, p);
  c.add_sum_product({{0, 1}}, "t");
  // 0.5·0.4 = 0.2. Adding a minterm of leaf 2 gives 0.2 + 0.3 = 0.5. Erasing the first minterm
  // leaves 0.3.
  EXPECT_DOUBLE_EQ(probability(c.full_update(), "t"), 0.2);
  const std::uint32_t n = c.targets.at("t");
  AlgebraicCircuit& node = c.structure.node(n);
  node.push_minterm({node.ensure_leaf(2)});
  EXPECT_NEAR(probability(c.full_update(), "t"), 0.5, 1e-15);
  c.structure.node(n).minterms.erase(c.structure.node(n).minterms.begin());
  EXPECT_NEAR(probability(c.full_update(), "t"), 0.3, 1e-15);
  // A removed node whose index is reused by a new node.
  c.structure.remove_node(n);
  // "t" still names the removed node; clearing the targets drops it before its index is reused.
  c.targets.clear();
  c.add_sum_product({{1}}, "u");
  ASSERT_EQ(c.targets.at("u"), n);
  EXPECT_NEAR(probability(c.full_update(), "u"), 0.4, 1e-15);
}

// A leaf index outside the circuit is the caller's error: reported, and nothing is added.
TEST(ReactiveCircuit, UnknownLeafIsRefusedWithNothingAdded) {
  ReactiveCircuit<LogProb> c(1);
  for (int i = 0; i < 3; ++i) leaf(c, 0.5);
  c.add_sum_product({{0}}, "u");
  // check_sum_product reports leaf 5 of three as an Index error without throwing. The add calls
  // below throw instead.
  const Status checked = c.check_sum_product({{1}, {5}});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().kind, ErrorKind::Index);
  EXPECT_THROW(c.add_sum_product({{1}, {5}}, "t"), InternalFailure);
  EXPECT_THROW(c.add_sum_product({{1}, {5}}, "u"), InternalFailure);
  EXPECT_FALSE(c.targets.contains("t"));
  EXPECT_EQ(c.structure.node_count(), 1u);
  EXPECT_EQ(c.structure.node(c.targets.at("u")).minterms.size(), 1u);
  // The valid product {1} was refused with the invalid {5}: no dependent was recorded and "u" kept
  // its one minterm.
  EXPECT_TRUE(c.leafs[1].dependents.empty());
}

TEST(ReactiveCircuit, AddRootTakesOverTheTargets) {
  ReactiveCircuit<LogProb> c(1);
  leaf(c, 0.3);
  c.add_sum_product({{0}}, "t");
  const std::uint32_t n = c.targets.at("t");
  c.update();
  // r is the new root and e the edge from r to n. r's single minterm reads n only through memory
  // column e.
  auto [r, e] = c.add_root(n);
  EXPECT_EQ(c.targets.at("t"), r);
  EXPECT_EQ(c.structure.node(r).minterms, (std::vector<Minterm>{{0}}));
  EXPECT_EQ(c.structure.node(r).columns[0], Column::memory(e));
  EXPECT_TRUE(c.invalid_nodes.contains(r));
  EXPECT_FALSE(c.invalid_nodes.contains(n));
  // The new root reads the placeholder until its child is evaluated again.
  EXPECT_EQ(probability(c.update(), "t"), 0.0);
  // n must be evaluated again to write its value into edge e. update_dependencies follows the
  // change in structure, and r is marked so it reads the new value: 0.3.
  c.invalid_nodes.insert(n);
  c.update_dependencies();
  c.invalid_nodes.insert(r);
  EXPECT_DOUBLE_EQ(probability(c.update(), "t"), 0.3);
}

TEST(ReactiveCircuit, ConnectTwiceAddsTwoColumnsToTheProduct) {
  ReactiveCircuit<LogProb> c(1);
  leaf(c, 0.5);
  c.add_sum_product({{0}}, "p");
  c.add_sum_product({{0}}, "child");
  const std::uint32_t p = c.targets.at("p"), child = c.targets.at("child");
  // Each connect adds its own edge and its own column to minterm 0: one leaf plus two children,
  // 0.5·0.5·0.5 = 0.125.
  c.connect(p, child, 0);
  c.connect(p, child, 0);
  EXPECT_EQ(c.structure.edge_count(), 2u);
  EXPECT_EQ(c.structure.node(p).minterms[0].size(), 3u);
  // p has one minterm and node 99 does not exist; both calls throw and leave the edge count at 2.
  EXPECT_THROW(c.connect(p, child, 1), InternalFailure);
  EXPECT_THROW(c.connect(99, child, 0), InternalFailure);
  EXPECT_EQ(c.structure.edge_count(), 2u);
  c.mark_all_nodes();
  EXPECT_DOUBLE_EQ(probability(c.update(), "p"), 0.125);
}

TEST(ReactiveCircuit, RetargetKeepsTheEdgeValue) {
  ReactiveCircuit<LogProb> c(1);
  leaf(c, 0.4);
  leaf(c, 0.9);
  c.add_sum_product({{0}}, "old");
  c.add_sum_product({{1}}, "new");
  // An empty sum product creates the node with no minterms; the empty minterm added next is the
  // one connect extends.
  c.add_sum_product({}, "p");
  const std::uint32_t p = c.targets.at("p");
  c.structure.node(p).push_minterm({});
  c.connect(p, c.targets.at("old"), 0);
  c.mark_all_nodes();
  EXPECT_DOUBLE_EQ(probability(c.update(), "p"), 0.4);
  const std::uint32_t edge = c.structure.outgoing(p).at(0);
  // The edge's stored child value goes with it, so re-evaluating only p still yields the old
  // child's 0.4. "new" must be evaluated too, to overwrite it with 0.9.
  c.retarget_edge(edge, c.targets.at("new"));
  EXPECT_FALSE(c.structure.contains_edge(edge) && c.structure.source(edge) == p &&
               c.structure.target(edge) == c.targets.at("old"));
  c.invalid_nodes.insert(p);
  EXPECT_DOUBLE_EQ(probability(c.update(), "p"), 0.4);  // still the old child's value
  c.invalid_nodes.insert(c.targets.at("new"));
  c.invalid_nodes.insert(p);
  EXPECT_DOUBLE_EQ(probability(c.update(), "p"), 0.9);
}

// Chain root → a → b with a and b reading leaf 0.
struct Chain : ::testing::Test {
  void SetUp() override {
    leaf(c, 0.5);
    // b is added first, so it gets the lower node index; root gets an empty minterm before the
    // edges are attached to it.
    c.add_sum_product({{0}}, "b");
    c.add_sum_product({{0}}, "a");
    c.add_sum_product({}, "root");
    a = c.targets.at("a");
    b = c.targets.at("b");
    root = c.targets.at("root");
    c.structure.node(root).push_minterm({});
    c.connect(root, a, 0);
    c.connect(a, b, 0);
    c.update_dependencies();
  }
  ReactiveCircuit<LogProb> c{1};
  std::uint32_t a = 0, b = 0, root = 0;
};

TEST_F(Chain, NodesWithLeafInTopologicalOrder) {
  // true lists parents before children, false children first; only nodes reading leaf 0 directly
  // appear.
  EXPECT_EQ(c.nodes_with_leaf(0, true), (std::vector<std::uint32_t>{a, b}));
  EXPECT_EQ(c.nodes_with_leaf(0, false), (std::vector<std::uint32_t>{b, a}));
  EXPECT_EQ(c.leafs[0].dependents, (std::set<std::uint32_t>{a, b}));  // the root is reached through them
}

TEST_F(Chain, LeafChangeReachesTheRootOnce) {
  // Clears the marks left by setup, so the next update reports only what the leaf write caused.
  c.update();
  update(c, 0, Vector{0.8}, 1.0);
  const TargetValues values = c.update();
  EXPECT_EQ(values.size(), 3u);
  // b = 0.8, a = leaf·b = 0.64, and root reads a.
  EXPECT_NEAR(probability(values, "root"), 0.8 * 0.8, 1e-15);
  EXPECT_TRUE(c.update().empty());
  update(c, 0, Vector{0.8004}, 2.0);  // below the threshold
  EXPECT_TRUE(c.update().empty());
}

TEST_F(Chain, LevelsAreCachedUntilTheStructureChanges) {
  c.invalid_nodes.clear();
  EXPECT_TRUE(c.update().empty());
  ASSERT_TRUE(c.levels.has_value());
  // Nodes are grouped bottom-up, one per level along the chain.
  EXPECT_EQ(*c.levels, (Levels{{b}, {a}, {root}}));
  c.add_root(root);
  EXPECT_FALSE(c.levels.has_value());
}

TEST(ReactiveCircuit, DiamondDependencies) {
  ReactiveCircuit<LogProb> c(1);
  leaf(c, 0.5);
  c.add_sum_product({{0}}, "c");
  c.add_sum_product({{}}, "a");
  c.add_sum_product({{}}, "b");
  c.add_sum_product({{}}, "r");
  const auto& t = c.targets;
  // r reads a and b, and both read c, which reads the leaf: after 0.6, c = a = b = 0.6 and r =
  // 0.6·0.6 = 0.36.
  c.connect(t.at("a"), t.at("c"), 0);
  c.connect(t.at("b"), t.at("c"), 0);
  c.connect(t.at("r"), t.at("a"), 0);
  c.connect(t.at("r"), t.at("b"), 0);
  c.update_dependencies();
  // The leaf lists the node that reads it; its ancestors are re-evaluated with it.
  EXPECT_EQ(c.leafs[0].dependents, (std::set<std::uint32_t>{t.at("c")}));
  c.full_update();
  update(c, 0, Vector{0.6}, 1.0);
  const TargetValues values = c.update();
  EXPECT_EQ(values.size(), 4u);
  EXPECT_NEAR(probability(values, "r"), 0.36, 1e-15);
  EXPECT_NEAR(probability(values, "a"), 0.6, 1e-15);
}

// A node whose new value equals its old one stops the change: its ancestors are not
// evaluated again, and their targets are reported with their unchanged values.
TEST(ReactiveCircuit, UnchangedValuesStopTheUpdate) {
  ReactiveCircuit<LogProb> c(1);
  leaf(c, 0.5);  // 0: changes
  leaf(c, 0.0);  // 1: zero, so every product with it stays zero
  leaf(c, 0.4);  // 2
  c.add_sum_product({{0, 1}}, "low");   // stays 0 whatever leaf 0 does
  c.add_sum_product({{0}}, "plain");    // follows leaf 0
  c.add_sum_product({{2}}, "above");    // reads "low"
  c.add_sum_product({{}}, "top");       // reads "above" and "plain"
  const auto& t = c.targets;
  c.connect(t.at("above"), t.at("low"), 0);
  c.connect(t.at("top"), t.at("above"), 0);
  c.connect(t.at("top"), t.at("plain"), 0);
  c.update_dependencies();
  c.full_update();
  // All four nodes are evaluated the first time.
  ASSERT_EQ(c.last_update_evaluated(), 4u);

  update(c, 0, Vector{0.9}, 1.0);
  const TargetValues values = c.update();
  // "low" and "plain" read the leaf; "above" keeps its value, "top" reads the new "plain".
  EXPECT_EQ(c.last_update_evaluated(), 3u);
  EXPECT_EQ(values.size(), 4u);
  EXPECT_EQ(probability(values, "low"), 0.0);
  EXPECT_EQ(probability(values, "above"), 0.0);
  EXPECT_NEAR(probability(values, "plain"), 0.9, 1e-15);
  EXPECT_EQ(probability(values, "top"), 0.0);

  // A leaf that only "above" reads: "above" stays zero, so "top" is not evaluated.
  update(c, 2, Vector{0.3}, 2.0);
  EXPECT_EQ(c.update().size(), 2u);  // "above" and "top" reported
  // above is evaluated as 0.3·0 = 0 and stays equal, so top is not evaluated but still reported.
  EXPECT_EQ(c.last_update_evaluated(), 1u);
}

// A node whose products a restructuring changed is evaluated again even when its new
// children hold the values of their placeholders (here probability 0).
TEST(ReactiveCircuit, RestructuredNodesAreEvaluatedAgain) {
  ReactiveCircuit<LogProb> c(1);
  leaf(c, 0.5);  // a
  leaf(c, 0.0);  // z
  c.add_sum_product({{0, 1}, {0}}, "n");  // a·z + a
  c.add_sum_product({{}}, "top");
  c.connect(c.targets.at("top"), c.targets.at("n"), 0);
  c.update_dependencies();
  c.full_update();
  update(c, 0, Vector{0.8}, 1.0);
  c.lift_leaf(0, true);  // top becomes a·A + a with A = z
  // After lifting, top's new child holds its placeholder value, which equals the old one; top is
  // still evaluated: 0.8·0 + 0.8 = 0.8.
  EXPECT_NEAR(probability(c.update(), "top"), 0.8, 1e-15);
}

TEST(ReactiveCircuit, TargetsSharingANodeAreBothReported) {
  ReactiveCircuit<Fuzzy> c(1);
  leaf(c, 0.25);
  c.add_sum_product({{0}, {0}}, "x");
  c.add_sum_product({{0}}, "y");
  c.merge_equivalent_nodes();  // {0},{0} and {0} differ as multisets
  EXPECT_EQ(c.structure.node_count(), 2u);
  // A second token for the same node; full_update reports each token, so three entries.
  c.targets["z"] = c.targets.at("y");
  const TargetValues values = c.full_update();
  EXPECT_EQ(values.size(), 3u);
  EXPECT_EQ(values.at("y"), values.at("z"));
}

TEST(ReactiveCircuit, ValuesHoldEveryTargetAsLastEvaluated) {
  ReactiveCircuit<LogProb> c(1);
  leaf(c, 0.5);
  leaf(c, 0.25);
  c.add_sum_product({{0}}, "a");
  c.add_sum_product({{1}}, "b");
  EXPECT_TRUE(c.values().empty());  // nothing evaluated yet
  c.update();
  update(c, 0, Vector{0.75}, 1.0);
  // values() shows the last evaluation, not leaf writes since then.
  EXPECT_NEAR(probability(c.values(), "a"), 0.5, 1e-15);  // the write is not evaluated yet
  EXPECT_EQ(c.update().size(), 1u);                         // reports only "a"
  const TargetValues values = c.values();
  EXPECT_EQ(values.size(), 2u);
  EXPECT_NEAR(probability(values, "a"), 0.75, 1e-15);
  EXPECT_NEAR(probability(values, "b"), 0.25, 1e-15);
  c.lift_leaf(0, true);  // restructuring keeps every value
  EXPECT_NEAR(probability(c.values(), "a"), 0.75, 1e-15);
}

TEST(ReactiveCircuit, CyclesAreReported) {
  ReactiveCircuit<LogProb> c(1);
  c.add_sum_product({{}}, "a");
  c.add_sum_product({{}}, "b");
  c.connect(c.targets.at("a"), c.targets.at("b"), 0);
  c.connect(c.targets.at("b"), c.targets.at("a"), 0);
  // Each operation must detect the cycle, even nodes_with_leaf on a circuit with no leaf 0.
  for (auto op : std::vector<std::function<void()>>{[&] { c.merge_equivalent_nodes(); }, [&] { c.update(); },
                                                    [&] { c.nodes_with_leaf(0, true); }}) {
    try {
      op();
      FAIL();
    } catch (const InternalFailure& e) {
      EXPECT_STREQ(e.what(), kNotDagMessage);
    }
  }
}

TEST(ReactiveCircuit, EmptyCircuitUpdates) {
  ReactiveCircuit<LogProb> c(1);
  EXPECT_TRUE(c.update().empty());
  EXPECT_TRUE(c.full_update().empty());
}

TEST(ReactiveCircuit, CopiedNodeGetsItsOwnEdges) {
  ReactiveCircuit<LogProb> c(1);
  leaf(c, 0.5);
  leaf(c, 0.2);
  c.add_sum_product({{0}}, "child");
  c.add_sum_product({{1}}, "p");
  const std::uint32_t p = c.targets.at("p");
  c.connect(p, c.targets.at("child"), 0);
  c.full_update();
  // k gets its own new edge to child, keyed in its memory_columns. The edge payload compares equal
  // to p's, and k evaluates to 0.2·0.5 = 0.1 once marked and named as a target.
  const std::uint32_t k = c.add_node_with_copied_edges(c.structure.node(p));
  ASSERT_EQ(c.structure.outgoing(k).size(), 1u);
  const std::uint32_t e = c.structure.outgoing(k)[0];
  EXPECT_EQ(c.structure.target(e), c.targets.at("child"));
  EXPECT_EQ(c.structure.node(k).memory_columns.begin()->first, e);
  EXPECT_EQ(c.structure.edge(e), c.structure.edge(c.structure.outgoing(p)[0]));  // shared, not copied
  c.targets["copy"] = k;
  c.invalid_nodes.insert(k);
  EXPECT_DOUBLE_EQ(probability(c.update(), "copy"), 0.1);
}

TEST(ReactiveCircuit, FromSumProductCreatesLeavesUpToTheLargestIndex) {
  // The largest index 3 yields four unnamed zero leaves; leaf 2 appears in no product, so it has
  // no dependents.
  auto shared = from_sum_product(2, {{0, 3}, {1}}, "t").value();
  auto& c = shared->value;
  ASSERT_EQ(c.leafs.size(), 4u);
  for (const auto& l : c.leafs) {
    EXPECT_EQ(l.name, "");
    EXPECT_EQ(l.get_value(), Vector(2, 0.0));
  }
  EXPECT_EQ(c.leafs[3].dependents.size(), 1u);
  EXPECT_TRUE(c.leafs[2].dependents.empty());
  update(c, 0, Vector{0.5, 1.0}, 1.0);
  update(c, 3, Vector{0.5}, 1.0);
  update(c, 1, Vector{0.1, 0.2}, 1.0);
  const Vector t = c.update().at("t");
  // t = leaf0·leaf3 + leaf1: 0.5·0.5 + 0.1 = 0.35 and 1.0·0.5 + 0.2 = 0.7. The second sum holds
  // only if leaf 3's one-entry input reaches both slots.
  EXPECT_NEAR(t[0], 0.35, 1e-15);
  EXPECT_NEAR(t[1], 0.7, 1e-15);

  struct Case {
    std::size_t value_size;
    SumProduct products;
    const char* token;
    const char* message;
  };
  // Each row also has a value size of 0 and, except the last, an empty token. The expected
  // messages show the order of checks: the products first, then the token, then the value size.
  const Case failures[] = {
      {0, {}, "", "sum_product cannot be empty!"},
      {0, {{0}}, "", "target_token cannot be empty!"},
      {0, {{0}}, "t", kValueSizeMessage},
  };
  for (const auto& f : failures) {
    const auto made = from_sum_product(f.value_size, f.products, f.token);
    ASSERT_FALSE(made.ok()) << f.message;
    EXPECT_EQ(made.error().kind, ErrorKind::Value);
    EXPECT_EQ(made.error().message, f.message);
  }
  // One empty product names no leaf, so none is created.
  EXPECT_EQ(from_sum_product(1, {{}}, "t").value()->value.leafs.size(), 0u);
  // Four billion leaves, or vectors no machine holds, are refused before anything is built.
  EXPECT_EQ(from_sum_product(1, {{4294967295u}}, "t").error().kind, ErrorKind::Memory);
  EXPECT_EQ(check_value_size(std::size_t(1) << 62).error().kind, ErrorKind::Memory);
  EXPECT_TRUE(check_value_size(1000).ok());
}

// Property: after any sequence of leaf updates, the incrementally updated targets equal a
// from-scratch evaluation of the same structure in probability space.
TEST(ReactiveCircuit, IncrementalUpdatesMatchRecomputation) {
  // A fixed seed keeps every trial reproducible.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    ReactiveCircuit<LogProb> c(3);
    const int n_leaves = 12;
    for (int i = 0; i < n_leaves; ++i) c.add_leaf(Vector{unit(rng), unit(rng), unit(rng)}, "l", 0.0);
    std::vector<std::uint32_t> nodes;
    for (int t = 0; t < 12; ++t) {
      SumProduct sp;
      const int n_products = 1 + int(rng() % 3);
      for (int p = 0; p < n_products; ++p) {
        Product product;
        for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) product.push_back(rng() % n_leaves);
        sp.push_back(product);
      }
      const std::string token = "t" + std::to_string(t);
      c.add_sum_product(sp, token);
      const std::uint32_t node = c.targets.at(token);
      // Hang some earlier nodes below this one (edges only go to older nodes: acyclic).
      for (std::uint32_t child : nodes)
        if (rng() % 4 == 0) c.connect(node, child, rng() % sp.size());
      nodes.push_back(node);
    }
    // Odd trials merge equivalent nodes, so merged and unmerged structures are both checked.
    if (trial % 2) c.merge_equivalent_nodes();
    c.update_dependencies();
    std::map<std::string, Vector> latest;
    // latest starts with every target and is then overwritten only by what each update reports, so
    // a target left unreported must still hold its correct value.
    for (auto& [token, value] : c.full_update()) latest[token] = value;

    // Probability of a node, recomputed from the leaves down.
    std::function<Vector(std::uint32_t)> naive = [&](std::uint32_t n) {
      const AlgebraicCircuit& a = c.structure.node(n);
      Vector sum(3, 0.0);
      for (const Minterm& m : a.minterms) {
        Vector term(3, 1.0);
        for (std::size_t col : m) {
          const Column column = a.columns[col];
          const Vector v = column.is_leaf() ? c.leafs[column.index].get_value() : naive(c.structure.target(column.index));
          for (int k = 0; k < 3; ++k) term[k] *= v[k];
        }
        for (int k = 0; k < 3; ++k) sum[k] += term[k];
      }
      return sum;
    };
    for (int step = 0; step < 30; ++step) {
      for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k)
        update(c, rng() % n_leaves, Vector{unit(rng), unit(rng), unit(rng)}, double(step));
      for (auto& [token, value] : c.update()) latest[token] = value;
      for (const auto& [token, node] : c.targets) {
        const Vector expected = naive(node);
        ASSERT_TRUE(latest.contains(token));
        for (int k = 0; k < 3; ++k)
          ASSERT_NEAR(latest[token][k], expected[k], 1e-9 * std::max(1.0, expected[k]))
              << "trial " << trial << " step " << step << " " << token;
      }
    }
  }
}

// Every semiring evaluates through the reactive update and reports decoded values.
template <class S>
class AllSemirings : public ::testing::Test {};
using SemiringTypes = ::testing::Types<LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, CriticalExplanation>;
TYPED_TEST_SUITE(AllSemirings, SemiringTypes);

TYPED_TEST(AllSemirings, OneProductOfTwoLeaves) {
  using S = TypeParam;
  // ProbGradient needs one probability slot plus a gradient slot per leaf: 1 + 2 = 3.
  const std::size_t n = std::is_same_v<S, ProbGradient> ? 3 : 4;
  ReactiveCircuit<S> c(n);
  c.add_leaf(Vector(n, 0.5), "a", 0.0);
  c.add_leaf(Vector(n, 0.4), "b", 0.0);
  c.add_sum_product({{0, 1}}, "t");
  c.add_sum_product({}, "none");
  const TargetValues values = c.update();
  const Vector& t = values.at("t");
  ASSERT_EQ(t.size(), n);
  // Fuzzy takes the smaller 0.4, Boolean reads any nonzero as 1, and the others multiply: 0.5·0.4
  // = 0.2.
  const double expected = std::is_same_v<S, Fuzzy> ? 0.4 : std::is_same_v<S, Boolean> ? 1.0 : 0.2;
  EXPECT_NEAR(t[0], expected, 1e-15);
  // A target with no products is still reported, as the decoded empty value of the semiring.
  EXPECT_EQ(values.at("none"), S::decode_vec(S::empty_value(n)));
  if constexpr (std::is_same_v<S, ProbGradient>) {
    // The gradient for a is b's 0.4, and the gradient for b is a's 0.5.
    EXPECT_EQ(t, (Vector{0.2, 0.4, 0.5}));
  }
  if constexpr (std::is_same_v<S, CriticalExplanation>) {
    EXPECT_EQ(t[2], 1.0);
  }
}

}  // namespace
}  // namespace fenlo
