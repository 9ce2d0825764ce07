/*
 * Tests the learning calls of a model compiled in ProbGradient. fit_parameters lowers each leaf of
 * the chosen parameter groups by the group's summed gradient times a step, keeps each complement
 * at one minus it, and clamps to [0, 1]. source_gradients picks a source's gradients out of a map
 * by atom or channel. Both calls are refused in other semirings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/model_support.hpp"
#include "model/running_model.hpp"

namespace fenlo {
namespace {

using testing::compile;

// Both wet facts fall in one parameter group and dry in another; t, the light categories and s are
// the sources source_gradients is checked against.
constexpr std::string_view kWetModel =
    "wet(a) <- P(0.5). wet(b) <- P(0.5). dry <- P(0.3)."
    " t <- source(\"/t\", Number). {r, g} <- source(\"/light\", Categorical). s <- source(\"/s\", Probability)."
    " x if t > 5 and t < 10 and s and r.";

// The probability each leaf holds, by name.
std::map<std::string, double> probabilities(const RunningModel<ProbGradient>& m) {
  // Slot 0 of each leaf's vector is read as its probability; the gradient slots after it are left
  // out.
  std::map<std::string, double> out;
  const std::vector<std::string> names = m.leaf_names();
  const std::vector<Vector> values = m.leaf_values();
  for (std::size_t i = 0; i < names.size(); ++i) out[names[i]] = values[i][0];
  return out;
}

TEST(Learning, OneStepMovesWholeGroups) {
  auto m = compile<ProbGradient>(kWetModel);
  // Both wet facts share the key wet#0, so a step on that group moves both leaves together.
  EXPECT_EQ(testing::groups(*m).at("wet#0"), (std::vector<std::string>{"wet_a_cause_0", "wet_b_cause_0"}));
  const GradientMap gradients = {{"wet_a_cause_0", 0.2}, {"wet_b_cause_0", 0.1}, {"dry_cause_0", 0.5}};

  // Only the named group moves: g = 0.3, step 0.5 * 2 = 1, p = 0.5 - 0.3.
  ASSERT_TRUE(m->fit_parameters(gradients, 0.5, 2.0, std::vector<std::string>{"wet#0"}, 1.0).ok());
  auto p = probabilities(*m);
  for (const char* name : {"wet_a_cause_0", "wet_b_cause_0"}) EXPECT_NEAR(p.at(name), 0.2, 1e-15) << name;
  for (const char* name : {"-wet_a_cause_0", "-wet_b_cause_0"}) EXPECT_NEAR(p.at(name), 0.8, 1e-15) << name;
  // dry is outside the named group, so its gradient of 0.5 is not applied.
  EXPECT_NEAR(p.at("dry_cause_0"), 0.3, 1e-15);

  // Every group, clamped at 0 and 1; an empty list moves nothing.
  ASSERT_TRUE(m->fit_parameters(gradients, 10.0, 1.0, std::nullopt, 2.0).ok());
  p = probabilities(*m);
  // 0.2 - 10 * 0.3 is below zero and clamps to 0, so its complement becomes 1.
  EXPECT_EQ(p.at("wet_a_cause_0"), 0.0);
  EXPECT_EQ(p.at("-wet_a_cause_0"), 1.0);
  EXPECT_EQ(p.at("dry_cause_0"), 0.0);
  // The negative gradient would raise dry, but the empty list names no group, so it stays at 0.
  ASSERT_TRUE(m->fit_parameters({{"dry_cause_0", -1.0}}, 1.0, 1.0, std::vector<std::string>{}, 3.0).ok());
  EXPECT_EQ(probabilities(*m).at("dry_cause_0"), 0.0);

  // A NaN step propagates into the probability rather than being clamped away.
  ASSERT_TRUE(m->fit_parameters(gradients, std::numeric_limits<double>::quiet_NaN(), 1.0,
                                std::vector<std::string>{"dry#0"}, 4.0)
                  .ok());
  EXPECT_TRUE(std::isnan(probabilities(*m).at("dry_cause_0")));
}

TEST(Learning, SourceGradientsBySourceOrChannel) {
  auto m = compile<ProbGradient>(kWetModel);
  // wet_a_cause_0 is not a source leaf and appears in no expected result.
  const GradientMap gradients = {{"s", 0.1},        {"-s", 0.2},       {"u_t_0", 0.3}, {"u_t_1", 0.4},
                                 {"u_t_2", 0.5},    {"r", 0.6},        {"g", 0.7},     {"wet_a_cause_0", 0.8}};
  struct Case {
    const char* name;
    GradientMap expected;
  } cases[] = {
      {"s", {{"s", 0.1}}},
      {"/s", {{"s", 0.1}}},
      {"/t", {{"u_t_0", 0.3}, {"u_t_1", 0.4}, {"u_t_2", 0.5}}},
      {"/light", {{"r", 0.6}, {"g", 0.7}}},
      {"r", {}},  // categories are found by channel only
      {"nothing", {}},
  };
  // The Probability source returns only s, not -s; the Number channel returns all three of its
  // threshold leaves.
  for (const Case& c : cases) EXPECT_EQ(m->source_gradients(gradients, c.name).value(), c.expected) << c.name;
}

TEST(Learning, OtherSemiringsAreRefused) {
  // compile defaults to LogProb, so both calls fail with a message naming the semiring they need.
  auto m = compile(kWetModel);
  EXPECT_EQ(m->fit_parameters({}, 0.1, 1.0, std::nullopt, 0.0).error().message,
            "fit_parameters requires the ProbGradient semiring");
  EXPECT_EQ(m->source_gradients({}, "s").error().message, "source_gradients requires the ProbGradient semiring");
}

}  // namespace
}  // namespace fenlo
