#include "diagrams/primal_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "diagrams/model_count.hpp"
#include "diagrams/sdd.hpp"
#include "diagrams/sdd_support.hpp"

namespace fenlo {
namespace {

using Groups = std::vector<std::vector<std::uint32_t>>;

PrimalGraph path(std::uint32_t n) {
  PrimalGraph g(n);
  for (std::uint32_t i = 0; i + 1 < n; ++i) g.add_clique(std::vector<std::uint32_t>{i, i + 1});
  return g;
}

PrimalGraph grid(std::uint32_t k) {
  PrimalGraph g(k * k);
  for (std::uint32_t r = 0; r < k; ++r) {
    for (std::uint32_t c = 0; c < k; ++c) {
      if (c + 1 < k) g.add_clique(std::vector<std::uint32_t>{r * k + c, r * k + c + 1});
      if (r + 1 < k) g.add_clique(std::vector<std::uint32_t>{r * k + c, (r + 1) * k + c});
    }
  }
  return g;
}

// The forest is a tree decomposition: the two ends of every edge lie on one root path.
void expect_edges_on_root_paths(const PrimalGraph& graph, const EliminationForest& forest) {
  std::vector<std::uint32_t> unit_of(graph.variable_count());
  for (std::uint32_t u = 0; u < forest.units.size(); ++u)
    for (std::uint32_t v : forest.units[u]) unit_of[v] = u;
  auto above = [&](std::uint32_t a, std::uint32_t b) {
    for (; a != EliminationForest::kNoParent; a = forest.parent[a])
      if (a == b) return true;
    return false;
  };
  for (std::uint32_t v = 0; v < graph.variable_count(); ++v) {
    for (std::uint32_t w : graph.neighbours(v)) {
      const std::uint32_t a = unit_of[v], b = unit_of[w];
      EXPECT_TRUE(a == b || above(a, b) || above(b, a)) << v << " " << w;
    }
  }
}

TEST(PrimalGraphTest, MinFillWidthOfKnownGraphs) {
  struct Case {
    std::string name;
    PrimalGraph graph;
    std::size_t width;
  };
  PrimalGraph star(50);
  for (std::uint32_t i = 1; i < 50; ++i) star.add_clique(std::vector<std::uint32_t>{0, i});
  PrimalGraph cycle = path(30);
  cycle.add_clique(std::vector<std::uint32_t>{29, 0});
  PrimalGraph triangles(21);  // x_{i+1} from x_i and c_i: the rules of a chain
  for (std::uint32_t i = 0; i + 2 < 21; i += 2) triangles.add_clique(std::vector<std::uint32_t>{i, i + 1, i + 2});
  const Case cases[] = {
      {"path", path(40), 1},       {"star", std::move(star), 1},           {"cycle", std::move(cycle), 2},
      {"chain", std::move(triangles), 2}, {"grid 6x6", grid(6), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EliminationForest forest = min_fill_elimination(c.graph);
    EXPECT_EQ(forest.width, c.width);
    expect_edges_on_root_paths(c.graph, forest);
  }
}

// A random graph of average degree 4 has no small separators: min-fill's width grows with
// n. Under a width limit the units whose turn comes with more neighbours go to the core,
// which ends the order in the rank asked for, as a chain; the forest is still a tree
// decomposition (groups included), and the vtree keeps every group together. Without the
// limit, and in graphs within it, nothing is left over.
TEST(PrimalGraphTest, EliminationLeavesACoreAboveTheWidthLimit) {
  std::mt19937 rng(17);
  const std::uint32_t n = 600;
  const PrimalGraph graph = testing::random_graph(n, rng);
  const Groups groups = {{5, 6, 7}, {100, 3}};
  std::vector<std::uint32_t> rank(n);
  for (std::uint32_t v = 0; v < n; ++v) rank[v] = n - 1 - v;  // the core in reverse numbering
  const EliminationForest unlimited = min_fill_elimination(graph, groups, MinFillLimits{.max_width = n});
  EXPECT_EQ(unlimited.core, 0u);
  ASSERT_GT(unlimited.width, 20u);
  const EliminationForest forest = min_fill_elimination(graph, groups, MinFillLimits{.max_width = 8, .rank = rank});
  EXPECT_LE(forest.width, 8u);
  ASSERT_GT(forest.core, 10u);
  ASSERT_LT(forest.core, forest.units.size());
  expect_edges_on_root_paths(graph, forest);
  const std::span<const std::uint32_t> core = std::span(forest.order).last(forest.core);
  auto first_rank = [&](std::uint32_t u) {
    std::uint32_t r = n;
    for (std::uint32_t v : forest.units[u]) r = std::min(r, rank[v]);
    return r;
  };
  for (std::size_t i = 0; i + 1 < core.size(); ++i) {
    EXPECT_LT(first_rank(core[i]), first_rank(core[i + 1]));
    EXPECT_EQ(forest.parent[core[i]], core[i + 1]);
  }
  EXPECT_EQ(forest.parent[core.back()], EliminationForest::kNoParent);
  const Vtree t = elimination_vtree(forest, EliminationShape::balanced);
  ASSERT_EQ(t.variable_count(), n);
  for (const std::vector<std::uint32_t>& group : groups) {
    VtreeNode v = t.leaf(group[0]);
    for (std::uint32_t var : group) v = t.lca(v, t.leaf(var));
    EXPECT_TRUE(std::ranges::equal(t.variables(v), group));
  }
  // A unit queued with more neighbours than the limit is looked at again when its turn
  // comes: the centre of a star, once its leaves are gone, and the inside of a path.
  PrimalGraph star(50);
  for (std::uint32_t i = 1; i < 50; ++i) star.add_clique(std::vector<std::uint32_t>{0, i});
  EXPECT_EQ(min_fill_elimination(star, {}, MinFillLimits{.max_width = 1}).core, 0u);
  EXPECT_EQ(min_fill_elimination(path(40), {}, MinFillLimits{.max_width = 1}).core, 0u);
  EXPECT_THROW(min_fill_elimination(graph, {}, MinFillLimits{.rank = std::span(rank).first(3)}), InternalFailure);
}

TEST(PrimalGraphTest, GroupsStayTogetherInBothShapes) {
  std::mt19937 rng(5);
  const std::uint32_t n = 60;
  const PrimalGraph graph = testing::random_graph(n, rng);
  const Groups groups = {{3, 40, 7}, {59, 0}, {10, 11, 12, 13, 14, 15}};
  const EliminationForest forest = min_fill_elimination(graph, groups);
  expect_edges_on_root_paths(graph, forest);
  for (EliminationShape shape : {EliminationShape::tree, EliminationShape::balanced}) {
    const Vtree t = elimination_vtree(forest, shape);
    ASSERT_EQ(t.variable_count(), n);
    for (const std::vector<std::uint32_t>& group : groups) {
      VtreeNode v = t.leaf(group[0]);
      for (std::uint32_t var : group) v = t.lca(v, t.leaf(var));
      EXPECT_TRUE(std::ranges::equal(t.variables(v), group));
    }
  }
}

TEST(PrimalGraphTest, PostorderKeepsEverySubtreeContiguous) {
  std::mt19937 rng(9);
  const PrimalGraph graph = testing::random_graph(80, rng);
  const EliminationForest forest = min_fill_elimination(graph);
  const std::vector<std::uint32_t> order = postorder_variables(forest);
  ASSERT_EQ(order.size(), 80u);
  std::vector<std::size_t> position(80);
  for (std::size_t i = 0; i < order.size(); ++i) position[order[i]] = i;
  // A unit comes after its descendants, and they fill the positions right before it.
  std::vector<std::size_t> descendants(forest.units.size(), 0);
  for (std::uint32_t u : forest.order)
    if (forest.parent[u] != EliminationForest::kNoParent) descendants[forest.parent[u]] += descendants[u] + 1;
  for (std::uint32_t u = 0; u < forest.units.size(); ++u) {
    const std::size_t at = position[forest.units[u][0]];
    for (std::uint32_t w = 0; w < forest.units.size(); ++w) {
      bool below = false;
      for (std::uint32_t a = forest.parent[w]; a != EliminationForest::kNoParent; a = forest.parent[a]) below |= a == u;
      const std::size_t other = position[forest.units[w][0]];
      if (below) {
        EXPECT_TRUE(other < at && other + descendants[u] >= at) << u << " " << w;
      }
    }
  }
}

TEST(PrimalGraphTest, ShapesOfAChain) {
  const std::uint32_t n = 1024;
  const EliminationForest forest = min_fill_elimination(path(n));
  // The forest of a path is a path: its own shape is linear, the balanced one logarithmic.
  EXPECT_GE(elimination_vtree(forest, EliminationShape::tree).height(), n / 2);
  EXPECT_LE(elimination_vtree(forest, EliminationShape::balanced).height(), 10u);
}

// Implications along a path whose variables are numbered at random: the min-fill vtrees
// find the path, and the diagram stays linear; a balanced vtree over the numbering does not.
TEST(PrimalGraphTest, MinFillVtreesFollowTheStructure) {
  const std::uint32_t n = 200;
  std::mt19937 rng(12);
  const std::vector<std::uint32_t> path_order = testing::shuffled_order(n, rng);
  PrimalGraph graph(n);
  for (std::uint32_t i = 0; i + 1 < n; ++i) graph.add_clique(std::vector<std::uint32_t>{path_order[i], path_order[i + 1]});
  auto size_over = [&](Vtree vtree) {
    SddManager m(std::move(vtree), {.max_nodes = 100 * n});
    std::vector<Sdd> links;
    for (std::uint32_t i = 0; i + 1 < n; ++i) links.push_back(m.disjoin(m.literal(path_order[i], false), m.literal(path_order[i + 1])));
    try {
      const Sdd chain = m.conjoin_all(links);
      EXPECT_EQ(model_count(m, chain), double(n) + 1);
      return m.node_count(std::vector<SddNodeId>{chain.id()});
    } catch (const SddLimitExceeded&) {
      return std::size_t(100) * n;
    }
  };
  EXPECT_LE(size_over(min_fill_vtree(graph, {}, EliminationShape::balanced)), 8 * n);
  EXPECT_LE(size_over(min_fill_vtree(graph, {}, EliminationShape::tree)), 8 * n);
  EXPECT_GT(size_over(Vtree::balanced(natural_order(n))), 40 * n);
}

// Vertices that the vtree does not order (atoms that are not variables) leave their units
// empty: such a unit adds no leaf, and in the forest's own shape the variables below every
// unit still form one subtree.
TEST(PrimalGraphTest, UnitsWithoutVariablesOnlyJoinTheirChildren) {
  std::mt19937 rng(21);
  const std::uint32_t n = 90;
  EliminationForest forest = min_fill_elimination(testing::random_graph(n, rng));
  // Every third vertex is no variable; the others are numbered in order.
  std::uint32_t count = 0;
  for (std::vector<std::uint32_t>& unit : forest.units) {
    std::vector<std::uint32_t> kept;
    for (std::uint32_t v : unit)
      if (v % 3 != 0) kept.push_back(count++);
    unit = std::move(kept);
  }
  for (EliminationShape shape : {EliminationShape::tree, EliminationShape::balanced}) {
    const Vtree t = elimination_vtree(forest, shape);
    ASSERT_EQ(t.variable_count(), count);
    ASSERT_EQ(t.size(), 2 * std::size_t(count) - 1);
  }
  const Vtree t = elimination_vtree(forest, EliminationShape::tree);
  std::vector<std::vector<std::uint32_t>> below(forest.units.size());
  for (std::uint32_t u : forest.order) {
    below[u].insert(below[u].end(), forest.units[u].begin(), forest.units[u].end());
    if (forest.parent[u] != EliminationForest::kNoParent)
      below[forest.parent[u]].insert(below[forest.parent[u]].end(), below[u].begin(), below[u].end());
    if (below[u].empty()) continue;
    VtreeNode v = t.leaf(below[u][0]);
    for (std::uint32_t var : below[u]) v = t.lca(v, t.leaf(var));
    std::vector<std::uint32_t> expected = below[u], got(t.variables(v).begin(), t.variables(v).end());
    std::ranges::sort(expected);
    std::ranges::sort(got);
    EXPECT_EQ(got, expected) << u;
  }
}

TEST(PrimalGraphTest, OutOfRangeVariablesFail) {
  PrimalGraph graph(3);
  EXPECT_THROW(graph.add_clique(std::vector<std::uint32_t>{0, 3}), InternalFailure);
  const Groups overlapping = {{0, 1}, {1, 2}};
  EXPECT_THROW(min_fill_elimination(graph, overlapping), InternalFailure);
}

}  // namespace
}  // namespace fenlo
