#include "circuit/reactive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <sstream>

namespace fenlo {
namespace {

template <Semiring S>
void add_leaves(ReactiveCircuit<S>& c, const std::vector<double>& probabilities) {
  for (double p : probabilities) c.add_leaf(Vector(c.value_size, p), "l", 0.0);
}

double value(ReactiveCircuit<LogProb>& c, const std::string& target) { return c.full_update().at(target)[0]; }

TEST(Restructure, MergeEquivalentNodes) {
  ReactiveCircuit<LogProb> c(1);
  add_leaves(c, {0.5, 0.5, 0.5});
  c.add_sum_product({{1, 2}}, "s");
  c.add_sum_product({{2, 1}}, "t");
  c.invalid_nodes.erase(c.targets.at("s"));
  const std::uint32_t marked = c.targets.at("t");
  c.update();
  c.invalid_nodes.insert(marked);
  c.merge_equivalent_nodes();
  EXPECT_EQ(c.structure.node_count(), 1u);
  EXPECT_EQ(c.targets.at("s"), c.targets.at("t"));
  EXPECT_EQ(c.invalid_nodes, NodeSet{c.targets.at("s")});
  EXPECT_FALSE(c.levels.has_value());
  EXPECT_EQ(c.update().size(), 2u);
}

// Parents whose children merged compare equal in the same pass.
TEST(Restructure, MergeCascadesToParents) {
  ReactiveCircuit<LogProb> c(1);
  add_leaves(c, {0.5});
  c.add_sum_product({{0}}, "c1");
  c.add_sum_product({{0}}, "c2");
  c.add_sum_product({{}}, "p1");
  c.add_sum_product({{}}, "p2");
  c.connect(c.targets.at("p1"), c.targets.at("c1"), 0);
  c.connect(c.targets.at("p2"), c.targets.at("c2"), 0);
  c.merge_equivalent_nodes();
  EXPECT_EQ(c.structure.node_count(), 2u);
  EXPECT_EQ(c.targets.at("p1"), c.targets.at("p2"));
  c.update_dependencies();
  EXPECT_DOUBLE_EQ(value(c, "p2"), 0.5);
}

// t = leaf·x + y, read only by a root target: lifting makes a new root leaf·A + B.
TEST(Restructure, LiftOutOfARootTarget) {
  ReactiveCircuit<LogProb> c(1);
  add_leaves(c, {0.5, 0.4, 0.3});
  c.add_sum_product({{0, 1}, {2}}, "t");
  const std::uint32_t old = c.targets.at("t");
  const double before = value(c, "t");
  c.lift_leaf(0, true);
  EXPECT_FALSE(c.structure.contains_node(old));
  const std::uint32_t root = c.targets.at("t");
  const AlgebraicCircuit& r = c.structure.node(root);
  EXPECT_TRUE(r.leaf_columns.contains(0));
  EXPECT_EQ(r.minterms.size(), 2u);
  EXPECT_EQ(c.structure.outgoing(root).size(), 2u);  // A = x and B = y
  EXPECT_NEAR(value(c, "t"), before, 1e-12);
}

TEST(Restructure, LiftOfALeafAloneNeedsNoNodeA) {
  ReactiveCircuit<LogProb> c(1);
  add_leaves(c, {0.5, 0.4});
  c.add_sum_product({{0}, {1}}, "t");
  const double before = value(c, "t");
  c.lift_leaf(0, true);
  const AlgebraicCircuit& r = c.structure.node(c.targets.at("t"));
  EXPECT_EQ(c.structure.outgoing(c.targets.at("t")).size(), 1u);  // only B
  EXPECT_NE(std::find(r.minterms.begin(), r.minterms.end(), Minterm{r.leaf_columns.at(0)}), r.minterms.end());
  EXPECT_NEAR(value(c, "t"), before, 1e-12);
}

// A product that reads two children keeps both when a lift copies it: r = p·x + q·y with
// x = u0 + u1 and y = u1. Lifting u1 copies p·x into p·u1, whose grouping with q·u1 must
// not take p away from the product p·(u0) that stays behind.
TEST(Restructure, LiftCopiesAProductOfSeveralChildren) {
  for (const bool keep_tree : {true, false}) {
    ReactiveCircuit<LogProb> c(1);
    add_leaves(c, {0.3, 0.6, 0.7, 0.2});
    c.add_sum_product({{0}, {1}}, "x");
    c.add_sum_product({{1}}, "y");
    c.add_sum_product({{2}}, "p");
    c.add_sum_product({{3}}, "q");
    c.add_sum_product({{}, {}}, "r");
    const std::uint32_t r = c.targets.at("r");
    c.connect(r, c.targets.at("p"), 0);
    c.connect(r, c.targets.at("x"), 0);
    c.connect(r, c.targets.at("q"), 1);
    c.connect(r, c.targets.at("y"), 1);
    c.update_dependencies();
    const double expected = 0.7 * (0.3 + 0.6) + 0.2 * 0.6;
    EXPECT_NEAR(value(c, "r"), expected, 1e-12);
    c.lift_leaf(1, keep_tree);
    EXPECT_NEAR(value(c, "r"), expected, 1e-12) << keep_tree;
  }
}

TEST(Restructure, DropCopiesASharedChild) {
  ReactiveCircuit<LogProb> c(1);
  add_leaves(c, {0.5, 0.4, 0.3});
  c.add_sum_product({{1}}, "c");
  c.add_sum_product({{0}}, "t");
  c.add_sum_product({{2}}, "u");
  const std::uint32_t child = c.targets.at("c");
  c.connect(c.targets.at("t"), child, 0);
  c.connect(c.targets.at("u"), child, 0);
  c.update_dependencies();
  const TargetValues before = c.full_update();
  c.drop_leaf(0, true);
  EXPECT_FALSE(c.structure.node(c.targets.at("t")).leaf_columns.contains(0));
  EXPECT_FALSE(c.structure.node(child).leaf_columns.contains(0));  // the shared child is untouched
  const TargetValues after = c.full_update();
  for (const auto& [token, v] : before) EXPECT_NEAR(after.at(token)[0], v[0], 1e-12) << token;
}

TEST(Restructure, DropOutOfLeafOnlyProducts) {
  for (bool keep_tree : {true, false}) {
    ReactiveCircuit<LogProb> c(1);
    add_leaves(c, {0.5, 0.4, 0.3});
    c.add_sum_product({{0, 1}, {0, 2}}, "t");
    const double before = value(c, "t");
    c.drop_leaf(0, keep_tree);
    const std::uint32_t t = c.targets.at("t");
    EXPECT_FALSE(c.structure.node(t).leaf_columns.contains(0));
    std::set<std::uint32_t> children;
    for (std::uint32_t e : c.structure.outgoing(t)) children.insert(c.structure.target(e));
    EXPECT_EQ(children.size(), keep_tree ? 2u : 1u) << keep_tree;
    EXPECT_NEAR(value(c, "t"), before, 1e-12);
  }
}

TEST(Restructure, GroupRowsFactorsSharedLeaves) {
  ReactiveCircuit<LogProb> c(1);
  add_leaves(c, {0.5, 0.4, 0.3, 0.2, 0.9});
  c.add_sum_product({{1}}, "c1");
  c.add_sum_product({{2}}, "c2");
  c.add_sum_product({{3}}, "c3");
  c.add_sum_product({{0}, {0}, {0, 4}}, "n");
  const std::uint32_t n = c.targets.at("n");
  c.connect(n, c.targets.at("c1"), 0);
  c.connect(n, c.targets.at("c2"), 1);
  c.connect(n, c.targets.at("c3"), 2);
  c.update_dependencies();
  const TargetValues before = c.full_update();
  c.group_rows(n);
  EXPECT_EQ(c.structure.node(n).minterms.size(), 2u);  // a·N and a·b·c3
  const TargetValues after = c.full_update();
  for (const auto& [token, v] : before) EXPECT_NEAR(after.at(token)[0], v[0], 1e-12) << token;
}

// Adaptation moves leaves by their frequency class: a first adaptation relative to the
// median class, later ones by how the class changed.
TEST(Restructure, AdaptationDirections) {
  ReactiveCircuit<LogProb> c(1);
  add_leaves(c, {0.5, 0.4, 0.3});
  c.add_sum_product({{0, 1, 2}}, "t");
  c.leafs[0].frequency = 5.0;  // depth 0: the most frequent class
  c.leafs[1].frequency = 1.5;  // depth 1
  c.leafs[2].frequency = 0.5;  // depth 2
  const double before = value(c, "t");
  c.adapt(1.0, 2, true);
  EXPECT_EQ(c.leaf_bins, (std::vector<std::uint32_t>{0, 1, 2}));
  // Leaf 0 was lifted to the new root, leaf 2 dropped below the old one.
  EXPECT_TRUE(c.structure.node(c.targets.at("t")).leaf_columns.contains(0));
  EXPECT_FALSE(c.structure.node(c.targets.at("t")).leaf_columns.contains(2));
  EXPECT_NEAR(value(c, "t"), before, 1e-12);
  const std::size_t nodes = c.structure.node_count();
  c.adapt(1.0, 2, true);  // same frequencies: nothing moves
  EXPECT_EQ(c.structure.node_count(), nodes);
  // Leaf 2 became the most frequent: it moves towards the roots.
  c.leafs[2].frequency = 9.0;
  ASSERT_FALSE(c.structure.node(c.targets.at("t")).leaf_columns.contains(2));
  c.adapt(1.0, 2, true);
  EXPECT_EQ(c.leaf_bins[2], 0u);
  // Two levels up (new class minus previous class is -2): back in the root with leaf 0.
  EXPECT_TRUE(c.structure.node(c.targets.at("t")).leaf_columns.contains(2));
  EXPECT_TRUE(c.structure.node(c.targets.at("t")).leaf_columns.contains(0));
  EXPECT_NEAR(value(c, "t"), before, 1e-12);
}

// What adaptation cannot place it leaves alone: a circuit without leaves, a leaf whose
// frequency is no number; and any number of bins costs what the leaves need.
TEST(Restructure, AdaptationLeavesAloneWhatItCannotPlace) {
  ReactiveCircuit<LogProb> empty(1);
  empty.adapt(1.0, 2, true);
  EXPECT_TRUE(empty.leaf_bins.empty());

  ReactiveCircuit<LogProb> c(1);
  add_leaves(c, {0.5, 0.4, 0.3});
  c.add_sum_product({{0, 1, 2}}, "t");
  c.leafs[0].frequency = std::numeric_limits<double>::quiet_NaN();
  c.leafs[1].frequency = 5.0;
  c.leafs[2].frequency = 0.5;
  const double before = value(c, "t");
  c.adapt(1.0, std::size_t(1) << 40, true);
  // Leaves 1 and 2 are placed by their classes relative to the median class (leaf 2's):
  // leaf 1 is lifted to a new root, leaf 0 stays with leaf 2, at the median depth.
  EXPECT_EQ(c.leaf_bins, (std::vector<std::uint32_t>{1, 0, 1}));
  const AlgebraicCircuit& root = c.structure.node(c.targets.at("t"));
  EXPECT_TRUE(root.leaf_columns.contains(1));
  EXPECT_FALSE(root.leaf_columns.contains(0));
  EXPECT_FALSE(root.leaf_columns.contains(2));
  EXPECT_NEAR(value(c, "t"), before, 1e-12);
}

// Restructuring never changes a value: random circuits, random moves in both modes with
// random leaf updates before and after them, compared to an unrestructured copy. Every
// semiring whose sums and products distribute exactly; CriticalExplanation is left out
// because the explanation it keeps among equal maxima depends on the order of the products.
template <Semiring S>
struct PropertyCase;
template <>
struct PropertyCase<LogProb> {
  static std::size_t value_size(int) { return 2; }
  static Vector raw(std::mt19937& rng, std::size_t) { return {probability(rng), probability(rng)}; }
  // Relative agreement: the log of the values.
  static double shown(double x) { return std::log(x); }
  static double probability(std::mt19937& rng) { return std::uniform_real_distribution<double>(0.01, 0.99)(rng); }
};
template <>
struct PropertyCase<MaxProduct> : PropertyCase<LogProb> {};
template <>
struct PropertyCase<Fuzzy> : PropertyCase<LogProb> {
  static double shown(double x) { return x; }
};
template <>
struct PropertyCase<Boolean> : PropertyCase<Fuzzy> {
  static Vector raw(std::mt19937& rng, std::size_t) { return {double(rng() % 2), double(rng() % 2)}; }
};
// One probability slot and one derivative slot per leaf.
template <>
struct PropertyCase<ProbGradient> : PropertyCase<Fuzzy> {
  static std::size_t value_size(int leaves) { return std::size_t(leaves) + 1; }
  static Vector raw(std::mt19937& rng, std::size_t value_size) {
    Vector v(value_size, 0.0);
    v[0] = probability(rng);
    return v;
  }
};

// Writes the same random values to up to two random leaves of both circuits: writes before
// a move mark nodes the move may replace.
template <Semiring S>
void write_some(ReactiveCircuit<S>& moved, ReactiveCircuit<S>& plain, std::mt19937& rng, std::uint32_t n_leaves,
                std::size_t value_size, int step) {
  for (int k = 0, n = int(rng() % 3); k < n; ++k) {
    const std::uint32_t i = rng() % n_leaves;
    const Vector v = PropertyCase<S>::raw(rng, value_size);
    update(moved, i, v, double(step));
    update(plain, i, v, double(step));
  }
}

template <class S>
class RestructureProperty : public ::testing::Test {};
using DistributiveSemirings = ::testing::Types<LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient>;
TYPED_TEST_SUITE(RestructureProperty, DistributiveSemirings);

TYPED_TEST(RestructureProperty, ValuesAreKept) {
  using S = TypeParam;
  using Case = PropertyCase<S>;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0.01, 0.99);
  for (int trial = 0; trial < 40; ++trial) {
    const int n_leaves = 6 + int(rng() % 4);
    std::vector<SumProduct> formulas;
    for (int t = 0; t < 3; ++t) {
      SumProduct sp;
      for (int p = 0, n = 1 + int(rng() % 4); p < n; ++p) {
        Product product;
        for (int k = 0, m = 1 + int(rng() % 3); k < m; ++k) product.push_back(rng() % n_leaves);
        sp.push_back(product);
      }
      formulas.push_back(sp);
    }
    const std::size_t value_size = Case::value_size(n_leaves);
    ReactiveCircuit<S> moved(value_size);
    ReactiveCircuit<S> plain(value_size);
    for (int i = 0; i < n_leaves; ++i) {
      const Vector v = Case::raw(rng, value_size);
      moved.add_leaf(v, "l", 0.0);
      plain.add_leaf(v, "l", 0.0);
    }
    for (std::size_t t = 0; t < formulas.size(); ++t) {
      moved.add_sum_product(formulas[t], "t" + std::to_string(t));
      plain.add_sum_product(formulas[t], "t" + std::to_string(t));
    }
    for (int step = 0; step < 12; ++step) {
      // Writes before a move mark nodes the move may replace.
      write_some(moved, plain, rng, std::uint32_t(n_leaves), value_size, step);
      const bool keep_tree = rng() % 2;
      const std::uint32_t leaf = rng() % n_leaves;
      switch (rng() % 4) {
        case 0:
        case 1:
          moved.lift_leaf(leaf, keep_tree);
          break;
        case 2:
          moved.drop_leaf(leaf, keep_tree);
          break;
        default:
          for (auto& l : moved.leafs) l.frequency = unit(rng) * 4;
          moved.adapt(1.0, 3, keep_tree);
      }
      write_some(moved, plain, rng, std::uint32_t(n_leaves), value_size, step);
      // The incremental update after a move agrees as well as the full one.
      for (const TargetValues& got : {moved.update(), moved.full_update()}) {
        const TargetValues expected = plain.full_update();
        for (const auto& [token, v] : got) {
          ASSERT_TRUE(expected.contains(token));
          ASSERT_EQ(v.size(), expected.at(token).size());
          for (std::size_t k = 0; k < v.size(); ++k)
            ASSERT_NEAR(Case::shown(v[k]), Case::shown(expected.at(token)[k]), 1e-9)
                << "trial " << trial << " step " << step << " " << token << "[" << k << "]";
        }
      }
      ASSERT_EQ(moved.full_update().size(), plain.full_update().size());
    }
  }
}

// Circuits whose products read several children, as a decision diagram over a balanced
// ordering makes them: random decomposable circuits (the leaves of a product and of each of
// its children are disjoint), children shared between products and parents, some inner
// nodes targets. Nodes are listed children first; a product names its leaves and the
// positions of its children in the list.
struct RandomNode {
  std::vector<std::pair<Product, std::vector<std::size_t>>> products;
  std::set<std::uint32_t> leaves;  // read by the node or below it
  bool target = false;
};

class RandomCircuit {
 public:
  RandomCircuit(std::mt19937& rng, std::uint32_t n_leaves) : rng_(rng) {
    std::vector<std::uint32_t> all(n_leaves);
    for (std::uint32_t i = 0; i < n_leaves; ++i) all[i] = i;
    for (int root = 0; root < 2; ++root) {
      const std::size_t made = make(all, 0);
      nodes[made].target = true;
    }
  }

  template <Semiring S>
  void build(ReactiveCircuit<S>& c) const {
    std::vector<std::uint32_t> index;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      SumProduct sum_product;
      for (const auto& [leaves, children] : nodes[i].products) sum_product.push_back(leaves);
      c.add_sum_product(sum_product, token(i));
      index.push_back(c.targets.at(token(i)));
      for (std::size_t p = 0; p < nodes[i].products.size(); ++p)
        for (std::size_t child : nodes[i].products[p].second) c.connect(index[i], index[child], p);
    }
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (!nodes[i].target) c.targets.erase(token(i));
    c.update_dependencies();
  }

  static std::string token(std::size_t i) { return "n" + std::to_string(i); }

  std::vector<RandomNode> nodes;

 private:
  // A node over some of `scope`; its products split their leaves among the product itself
  // and up to three children, each made anew or an earlier node that fits.
  std::size_t make(std::vector<std::uint32_t> scope, int depth) {
    RandomNode node;
    node.target = rng_() % 8 == 0;
    for (int p = 0, n = 1 + int(rng_() % 3); p < n; ++p) {
      std::shuffle(scope.begin(), scope.end(), rng_);
      const std::size_t used = 1 + rng_() % scope.size();
      const std::size_t buckets = depth < 3 && used > 1 ? 3 + rng_() % 2 : 1;
      std::vector<std::vector<std::uint32_t>> parts(buckets);
      for (std::size_t k = 0; k < used; ++k) parts[rng_() % buckets].push_back(scope[k]);
      Product leaves = parts[0];
      std::vector<std::size_t> children;
      for (std::size_t b = 1; b < buckets; ++b) {
        if (parts[b].empty()) continue;
        std::sort(parts[b].begin(), parts[b].end());
        std::vector<std::size_t> fitting;
        for (std::size_t i = 0; i < nodes.size(); ++i)
          if (std::includes(parts[b].begin(), parts[b].end(), nodes[i].leaves.begin(), nodes[i].leaves.end()))
            fitting.push_back(i);
        if (!fitting.empty() && rng_() % 3 == 0) {
          children.push_back(fitting[rng_() % fitting.size()]);
        } else {
          children.push_back(make(parts[b], depth + 1));
        }
      }
      for (std::uint32_t leaf : leaves) node.leaves.insert(leaf);
      for (std::size_t child : children) node.leaves.insert(nodes[child].leaves.begin(), nodes[child].leaves.end());
      node.products.emplace_back(std::move(leaves), std::move(children));
    }
    nodes.push_back(std::move(node));
    return nodes.size() - 1;
  }

  std::mt19937& rng_;
};

// What the update relies on after a restructuring: each memory column is in exactly one
// product and reads an edge of its own node, each edge is read, each leaf column is used,
// every node is a target or has a parent, and the leaves list the nodes that read them.
template <Semiring S>
std::string unsound(const ReactiveCircuit<S>& c) {
  std::ostringstream out;
  std::vector<std::set<std::uint32_t>> readers(c.leafs.size());
  for (std::uint32_t n : c.structure.node_indices()) {
    const AlgebraicCircuit& circuit = c.structure.node(n);
    for (std::size_t k = 0; k < circuit.columns.size(); ++k) {
      std::size_t products = 0;
      for (const Minterm& m : circuit.minterms) products += std::count(m.begin(), m.end(), k);
      const Column column = circuit.columns[k];
      if (column.is_leaf()) {
        if (products == 0) out << "node " << n << ": leaf column " << k << " is in no product\n";
        if (circuit.leaf_columns.at(column.index) != k) out << "node " << n << ": leaf column " << k << " unlisted\n";
        readers.at(column.index).insert(n);
        continue;
      }
      if (products != 1) out << "node " << n << ": memory column " << k << " is in " << products << " products\n";
      if (!c.structure.contains_edge(column.index) || c.structure.source(column.index) != n)
        out << "node " << n << ": memory column " << k << " reads a missing or foreign edge\n";
      if (circuit.memory_columns.at(column.index) != k) out << "node " << n << ": memory column " << k << " unlisted\n";
    }
    if (circuit.memory_columns.size() != c.structure.outgoing(n).size())
      out << "node " << n << ": " << c.structure.outgoing(n).size() << " edges, " << circuit.memory_columns.size()
          << " memory columns\n";
    bool target = false;
    for (const auto& [token, node] : c.targets) target = target || node == n;
    if (!target && c.structure.in_degree(n) == 0) out << "node " << n << " is neither a target nor a child\n";
  }
  for (std::size_t i = 0; i < c.leafs.size(); ++i)
    if (c.leafs[i].dependents != readers[i]) out << "leaf " << i << " lists other dependents than its readers\n";
  return out.str();
}

bool agree(double a, double b) { return a == b || std::abs(a - b) <= 1e-12 * std::max(std::abs(a), std::abs(b)); }

// Decoded target values that agree to 1e-12 relative, slot by slot.
template <Semiring S>
struct Agreement {
  static bool same(const Vector& got, const Vector& expected) {
    if (got.size() != expected.size()) return false;
    for (std::size_t k = 0; k < got.size(); ++k)
      if (!agree(got[k], expected[k])) return false;
    return true;
  }
};
// The blocks P, v, tag and w of one cell. The tag is not compared: among equal weakest
// links, which one the explanation keeps depends on the order of the products.
template <>
struct Agreement<CriticalExplanation> {
  static bool same(const Vector& got, const Vector& expected) {
    if (got.size() != 4 || expected.size() != 4) return false;
    return agree(got[0], expected[0]) && agree(got[1], expected[1]) && agree(got[3], expected[3]);
  }
};
template <>
struct PropertyCase<CriticalExplanation> : PropertyCase<LogProb> {
  static std::size_t value_size(int) { return 4; }
  static Vector raw(std::mt19937& rng, std::size_t) { return Vector(4, probability(rng)); }
};

template <class S>
class RestructureSeveralChildren : public ::testing::Test {};
using AllSemirings = ::testing::Types<LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, CriticalExplanation>;
TYPED_TEST_SUITE(RestructureSeveralChildren, AllSemirings);

TYPED_TEST(RestructureSeveralChildren, ValuesAreKept) {
  using S = TypeParam;
  using Case = PropertyCase<S>;
  const bool sanitized = std::getenv("FENLO_SANITIZED") != nullptr;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0.01, 0.99);
  for (int trial = 0, trials = sanitized ? 12 : 30; trial < trials; ++trial) {
    const auto n_leaves = std::uint32_t(6 + rng() % 4);
    const RandomCircuit shape(rng, n_leaves);
    const std::size_t value_size = Case::value_size(int(n_leaves));
    ReactiveCircuit<S> moved(value_size);
    ReactiveCircuit<S> plain(value_size);
    for (std::uint32_t i = 0; i < n_leaves; ++i) {
      const Vector v = Case::raw(rng, value_size);
      moved.add_leaf(v, "l", 0.0);
      plain.add_leaf(v, "l", 0.0);
    }
    shape.build(moved);
    shape.build(plain);
    ASSERT_EQ(unsound(moved), "");
    moved.full_update();
    for (int step = 0; step < 10; ++step) {
      write_some(moved, plain, rng, std::uint32_t(n_leaves), value_size, step);
      const bool keep_tree = rng() % 2;
      const std::uint32_t leaf = rng() % n_leaves;
      std::string move;
      switch (rng() % 5) {
        case 0:
        case 1:
          move = "lift_leaf(" + std::to_string(leaf) + ")";
          moved.lift_leaf(leaf, keep_tree);
          break;
        case 2:
        case 3:
          move = "drop_leaf(" + std::to_string(leaf) + ")";
          moved.drop_leaf(leaf, keep_tree);
          break;
        default:
          move = "adapt";
          for (auto& l : moved.leafs) l.frequency = unit(rng) * 4;
          moved.adapt(1.0, 3, keep_tree);
      }
      const std::string where = "trial " + std::to_string(trial) + " step " + std::to_string(step) + " " + move +
                                (keep_tree ? " keeping the tree" : " merging");
      ASSERT_EQ(unsound(moved), "") << where;
      write_some(moved, plain, rng, std::uint32_t(n_leaves), value_size, step);
      // The incremental update after a move agrees as well as the full one.
      for (const TargetValues& got : {moved.update(), moved.full_update()}) {
        const TargetValues expected = plain.full_update();
        for (const auto& [token, v] : got) {
          ASSERT_TRUE(expected.contains(token)) << where;
          ASSERT_TRUE(Agreement<S>::same(v, expected.at(token)))
              << where << ": " << token << " " << ::testing::PrintToString(v) << " instead of "
              << ::testing::PrintToString(expected.at(token));
        }
      }
      ASSERT_EQ(moved.full_update().size(), plain.full_update().size()) << where;
    }
  }
}

}  // namespace
}  // namespace fenlo
