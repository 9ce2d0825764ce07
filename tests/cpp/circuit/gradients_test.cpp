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

}  // namespace
}  // namespace fenlo
