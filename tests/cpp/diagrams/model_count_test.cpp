/*
 * Compares weighted and plain model counts of SDDs with brute-force enumeration of truth tables,
 * for every vtree kind the support code provides and for 1, 5 and 14 variables. A second test
 * checks that weights too short for the variables, or an SDD from another manager, raise
 * InternalFailure.
 */
#include "diagrams/model_count.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/error.hpp"
#include "diagrams/sdd_support.hpp"

namespace fenlo {
namespace {

// Sums, over each assignment where the table holds, the product of each variable's positive or
// negative weight; bit v of `a` is variable v. For example, with n=2 and a=2 the term is
// negative[0]*positive[1].
double brute_force(const testing::Table& table, const LiteralWeights& w, std::uint32_t n) {
  double total = 0;
  // Enumerates all 2^n assignments, which is 16384 for n=14.
  for (std::size_t a = 0; a < (std::size_t(1) << n); ++a) {
    if (!testing::value_at(table, a)) continue;
    double product = 1;
    for (std::uint32_t v = 0; v < n; ++v) product *= (a >> v) & 1 ? w.positive[v] : w.negative[v];
    total += product;
  }
  return total;
}

LiteralWeights random_weights(std::mt19937& rng, std::uint32_t n) {
  std::uniform_real_distribution<double> weight(0.0, 2.0);
  LiteralWeights w;
  for (std::uint32_t v = 0; v < n; ++v) {
    w.positive.push_back(weight(rng));
    w.negative.push_back(v % 5 == 0 ? 0.0 : weight(rng));  // some zeros: no division anywhere
  }
  return w;
}

TEST(ModelCountTest, CountsEqualEnumeration) {
  std::mt19937 rng(8);
  for (const testing::VtreeKind& kind : testing::vtree_kinds()) {
    for (std::uint32_t n : {1u, 5u, 14u}) {
      SCOPED_TRACE(kind.name + " n=" + std::to_string(n));
      SddManager m(kind.make(n, rng));
      const LiteralWeights w = random_weights(rng, n);
      for (int round = 0; round < 4; ++round) {
        // Shallow formulas mention few variables: the count smooths over the others.
        const testing::Formula f = testing::random_formula(rng, n, round + 2);
        const testing::Table table = testing::formula_table(f, n);
        const Sdd built = testing::build(m, f, testing::Way::direct);
        const double expected = brute_force(table, w, n);
        // The tolerance is relative to the expected count, and becomes an absolute 1e-12 when the
        // count is below 1.
        EXPECT_NEAR(weighted_model_count(m, built, w), expected, 1e-12 * std::max(1.0, expected));
        const LiteralWeights ones{std::vector<double>(n, 1.0), std::vector<double>(n, 1.0)};
        // With every weight 1 each model adds exactly 1, so the two counts are compared for exact
        // equality.
        EXPECT_EQ(model_count(m, built), brute_force(table, ones, n));
      }
      // The true constant has every assignment as a model, 2^n in all.
      EXPECT_EQ(model_count(m, m.constant(true)), std::ldexp(1.0, int(n)));
      EXPECT_EQ(model_count(m, m.constant(false)), 0.0);
    }
  }
}

TEST(ModelCountTest, WrongWeightsFail) {
  SddManager m(Vtree::balanced(natural_order(3)));
  // Two weights per polarity for a manager of three variables.
  const LiteralWeights short_weights{{1.0, 1.0}, {1.0, 1.0}};
  EXPECT_THROW(weighted_model_count(m, m.literal(0), short_weights), InternalFailure);
  SddManager other(Vtree::balanced(natural_order(3)));
  // The literal comes from a different manager than the one asked to count it.
  EXPECT_THROW(model_count(m, other.literal(0)), InternalFailure);
}

}  // namespace
}  // namespace fenlo
