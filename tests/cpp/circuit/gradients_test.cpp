#include "circuit/gradients.hpp"

#include <gtest/gtest.h>

namespace fenlo {
namespace {

TEST(Gradients, UnpackAndFit) {
  ReactiveCircuit<ProbGradient> c(3);
  c.add_leaf(Vector{0.5}, "a", 0.0);
  c.add_leaf(Vector{0.4}, "b", 0.0);
  c.leafs[0].value = share(ProbGradient::encode_leaf_vec(Vector{0.5, 0, 0}, 0));
  c.leafs[1].value = share(ProbGradient::encode_leaf_vec(Vector{0.4, 0, 0}, 1));
  c.add_sum_product({{0, 1}}, "t");
  UnpackedGradients g = unpack_gradients(c.leafs, c.leafs.size(), c.full_update());
  EXPECT_NEAR(g.at("t").probability, 0.2, 1e-15);
  EXPECT_EQ(g.at("t").gradients, (GradientMap{{"a", 0.4}, {"b", 0.5}}));
  EXPECT_TRUE(unpack_gradients(c.leafs, 5, c.full_update()).empty());  // another length is left out

  fit(c, {{"a", -5.0}, {"b", 20.0}}, 0.1, 1.0, std::nullopt, 1.0);
  EXPECT_EQ((*c.leafs[0].value)[0], 1.0);
  EXPECT_EQ((*c.leafs[1].value)[0], 0.0);
  fit(c, {{"a", 5.0}}, 0.1, 1.0, std::vector<std::string>{}, 2.0);
  EXPECT_EQ((*c.leafs[0].value)[0], 1.0);
  fit(c, {{"a", 5.0}, {"b", -5.0}}, 0.1, 1.0, std::vector<std::string>{"a"}, 3.0);
  EXPECT_EQ((*c.leafs[0].value)[0], 0.5);
  EXPECT_EQ((*c.leafs[1].value)[0], 0.0);
}

// A cause and its negation stepped together: under the threshold 0.001 the step from 0.3 to
// 0.29900000000000004 stays within it, the step of the negation, rounded differently, does
// not. Judged alone only the negation moves, and the pair stops summing to one.
TEST(Gradients, JoinedStepsAreJudgedTogether) {
  for (const bool joined : {true, false}) {
    ReactiveCircuit<ProbGradient> c(1);
    c.add_leaf(Vector{0.3}, "k", 0.0);
    c.add_leaf(Vector{1.0 - 0.3}, "-k", 0.0);
    const double p = descend(0.3, 0.0009999999999999176, 1.0);
    const LeafStep steps[] = {{0, p}, {1, 1.0 - p, joined}};
    apply_steps(c, steps, 1.0);
    EXPECT_EQ((*c.leafs[0].value)[0], joined ? p : 0.3) << joined;
    EXPECT_EQ((*c.leafs[1].value)[0], 1.0 - p) << joined;
  }
}

}  // namespace
}  // namespace fenlo
