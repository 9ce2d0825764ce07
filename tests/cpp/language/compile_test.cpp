#include "language/compile.hpp"

#include <gtest/gtest.h>

#include <span>

#include "language/program_file.hpp"

namespace fenlo {
namespace {

TEST(Compile, RegistryOfComparisons) {
  Fenlo model = Fenlo::from_str(
      "x <- source(\"/x\", Number). d <- source(\"/d\", Density). t if x > 5. t if x < 2. u if x > 5.");
  register_comparisons(model);
  const auto& registry = model.comparison_registry;
  ASSERT_EQ(registry.at("x").size(), 2u);
  EXPECT_EQ(registry.at("x")[0], (ComparisonEntry{5, true, "x_gt_5"}));
  EXPECT_EQ(registry.at("x")[1], (ComparisonEntry{2, false, "x_lt_2"}));
  EXPECT_TRUE(registry.at("d").empty());
}

TEST(Compile, RegistryOfRepeatedAndLookalikeComparisons) {
  // n(X) > 1, written in three clauses, is one entry per source of n, after the ground
  // comparisons of that source and in the order first written; x(a,b) and x_a_b name their
  // comparisons alike ("x_a_b_gt_5") and still each get their own.
  Fenlo model = Fenlo::from_str(
      "n(b) <- source(\"/b\", Number). n(a) <- source(\"/a\", Number). m(a) <- source(\"/m\", Number)."
      " x(a, b) <- source(\"/xab\", Number). x_a_b <- source(\"/x_a_b\", Number)."
      " h(X) if n(X) > 1. g(X) if n(X) > 1 and n(X) < 0. k(X) if n(X) > 1. u if n(a) < 3."
      " w if x(a, b) > 5. v if x_a_b > 5.");
  register_comparisons(model);
  const auto& registry = model.comparison_registry;
  EXPECT_EQ(registry.at("n(a)"), (std::vector<ComparisonEntry>{
                                     {3, false, "n_a_lt_3"}, {1, true, "n_a_gt_1"}, {0, false, "n_a_lt_0"}}));
  EXPECT_EQ(registry.at("n(b)"), (std::vector<ComparisonEntry>{{1, true, "n_b_gt_1"}, {0, false, "n_b_lt_0"}}));
  EXPECT_TRUE(registry.at("m(a)").empty());
  EXPECT_EQ(registry.at("x(a,b)"), (std::vector<ComparisonEntry>{{5, true, "x_a_b_gt_5"}}));
  EXPECT_EQ(registry.at("x_a_b"), (std::vector<ComparisonEntry>{{5, true, "x_a_b_gt_5"}}));
}

}  // namespace
}  // namespace fenlo
