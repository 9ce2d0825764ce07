#include "circuit/graph.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace fenlo {
namespace {

using Graph = StableGraph<int, int>;
using Indices = std::vector<std::uint32_t>;

TEST(StableGraph, RemovingEdgesKeepsTheOrderOfTheRest) {
  // A hub with many children and a child with many parents: removals mark places that are
  // closed up later, and every list reads in the order its edges were added.
  Graph g;
  const std::uint32_t hub = g.add_node(0);
  Indices children, edges;
  for (int i = 0; i < 10; ++i) {
    children.push_back(g.add_node(i + 1));
    edges.push_back(g.add_edge(hub, children.back(), i));
  }
  for (int i = 0; i < 10; i += 3) g.remove_edge(edges[std::size_t(i)]);  // 0, 3, 6, 9
  EXPECT_EQ(g.outgoing(hub), (Indices{edges[1], edges[2], edges[4], edges[5], edges[7], edges[8]}));
  EXPECT_EQ(g.edge_count(), 6u);
  // Freed indices are reused, most recently freed first; a new edge goes last.
  const std::uint32_t again = g.add_edge(hub, children[0], 42);
  EXPECT_EQ(again, edges[9]);
  EXPECT_EQ(g.outgoing(hub).back(), again);
  EXPECT_EQ(g.incoming(children[0]), Indices{again});
  // Removing all but one of many parents' edges, then reading: one pass closes the list up.
  const std::uint32_t shared = g.add_node(99);
  Indices parents;
  for (int i = 0; i < 7; ++i) parents.push_back(g.add_edge(children[std::size_t(i)], shared, i));
  for (int i = 0; i < 6; ++i) g.remove_edge(parents[std::size_t(i)]);
  EXPECT_EQ(g.in_degree(shared), 1u);
  EXPECT_EQ(g.incoming(shared), Indices{parents[6]});
  // Removing a node removes its edges, marked or not, and the order still holds.
  g.remove_node(children[6]);
  EXPECT_EQ(g.in_degree(shared), 0u);
  EXPECT_EQ(g.outgoing(hub), (Indices{edges[1], edges[2], edges[4], edges[5], edges[7], edges[8], again}));
  const auto order = g.toposort();
  ASSERT_TRUE(order);
  EXPECT_EQ(order->front(), hub);
  EXPECT_EQ(order->size(), g.node_count());
  g.compact();
  EXPECT_EQ(g.incoming(children[1]), Indices{edges[1]});
}

}  // namespace
}  // namespace fenlo
