#include "circuit/plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fenlo {
namespace {

// (a + b)·shared and c·shared, with shared = d: a node read by two products of two nodes.
CircuitPlan small_plan(const std::string& prefix) {
  CircuitPlan plan;
  const std::uint32_t shared = plan.add_node();
  const std::uint32_t first = plan.add_node();
  const std::uint32_t second = plan.add_node();
  plan.products.push_back({shared, {3}, {}});
  plan.products.push_back({first, {0}, {shared}});
  plan.products.push_back({first, {1}, {shared}});
  plan.products.push_back({second, {2}, {shared}});
  plan.targets = {{prefix + "/first", first}, {prefix + "/second", second}};
  return plan;
}

template <Semiring S>
void add_leaves(ReactiveCircuit<S>& c) {
  for (double p : {0.1, 0.2, 0.3, 0.5}) {
    const Vector value{p};
    c.add_leaf(View(value), "leaf", 0.0);
  }
}

// One plan gives the same values in every semiring it is built in, and building it again
// into the same circuit adds nodes of its own beside the first ones.
TEST(BuildFromPlan, BuildsTheSameSumsOfProductsInAnySemiring) {
  ReactiveCircuit<LogProb> prob(1);
  add_leaves(prob);
  ASSERT_TRUE(build_from_plan(prob, small_plan("/a")));
  ASSERT_TRUE(build_from_plan(prob, small_plan("/b")));
  prob.update_dependencies();
  const TargetValues p = prob.full_update();
  for (const char* prefix : {"/a", "/b"}) {
    EXPECT_NEAR(p.at(std::string(prefix) + "/first")[0], (0.1 + 0.2) * 0.5, 1e-12);
    EXPECT_NEAR(p.at(std::string(prefix) + "/second")[0], 0.3 * 0.5, 1e-12);
  }
  EXPECT_EQ(prob.structure.node_count(), 6u);
  EXPECT_NE(prob.targets.at("/a/first"), prob.targets.at("/b/first"));

  ReactiveCircuit<MaxProduct> best(1);
  add_leaves(best);
  ASSERT_TRUE(build_from_plan(best, small_plan("")));
  best.update_dependencies();
  EXPECT_NEAR(best.full_update().at("/first")[0], 0.2 * 0.5, 1e-12);
}

TEST(BuildFromPlan, StopsWhenCancelled) {
  CircuitPlan plan;
  const std::uint32_t node = plan.add_node();
  for (int i = 0; i < 10000; ++i) plan.products.push_back({node, {0}, {}});
  Cancellation cancellation;
  cancellation.cancel();
  ReactiveCircuit<LogProb> c(1);
  add_leaves(c);
  EXPECT_FALSE(build_from_plan(c, plan, &cancellation));
}

}  // namespace
}  // namespace fenlo
