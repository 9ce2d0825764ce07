/*
 * Checks how a compiled model lays out its circuit leaves and hands out writers: leaf names and
 * their starting values, how probabilistic causes are grouped per predicate, and which writer type
 * or error each source name or channel yields.
 */
#include <gtest/gtest.h>

#include <variant>

#include "model/model_support.hpp"
#include "model/running_model.hpp"

namespace fenlo {
namespace {

using testing::compile;
using testing::names;

TEST(Wiring, LeavesRegistryAndGroups) {
  auto m = compile(
      "x <- source(\"/x\", Number). d <- source(\"/d\", Density)."
      " t if x > 5. t if x < 2. u if x > 5."
      " a <- P(0.2). a <- P(0.4). a(1) <- P(0.5). a(2) <- P(0.6).");
  // x's two thresholds, 2 and 5, give three interval leaves; each P(...) rule gives a cause leaf
  // followed by its negation; t, u and the unused d add none.
  EXPECT_EQ(names(*m), (std::vector<std::string>{"u_x_0", "u_x_1", "u_x_2", "a_cause_0", "-a_cause_0", "a_cause_1",
                                                 "-a_cause_1", "a_1_cause_0", "-a_1_cause_0", "a_2_cause_0",
                                                 "-a_2_cause_0"}));
  m->shared_circuit()->with([](auto& c) {
    EXPECT_EQ(c.leafs[0].get_value()[0], 1.0);
    EXPECT_EQ(c.leafs[1].get_value()[0], 0.0);
    // Leaf 6 is -a_cause_1, the complement of P(0.4): 1 - 0.4 = 0.6.
    EXPECT_NEAR(c.leafs[6].get_value()[0], 0.6, 1e-15);
  });
  // a and a(1), a(2) are different predicates: groups of their own, with the arity in the key.
  const auto groups = testing::groups(*m);
  EXPECT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups.at("a/0#0"), (std::vector<std::string>{"a_cause_0"}));
  EXPECT_EQ(groups.at("a/0#1"), (std::vector<std::string>{"a_cause_1"}));
  EXPECT_EQ(groups.at("a/1#0"), (std::vector<std::string>{"a_1_cause_0", "a_2_cause_0"}));
}

TEST(Wiring, WritersBySourceAndChannel) {
  auto m = compile(
      "p <- source(\"/p\", Probability). b <- source(\"/b\", Boolean). x <- source(\"/x\", Number)."
      " d <- source(\"/d\", Density). {r, g, y} <- source(\"/light\", Categorical). t if x > 5 and d < 1.");
  EXPECT_TRUE(std::holds_alternative<ProbabilityWriter>(m->make_writer("/p").value()));
  EXPECT_TRUE(std::holds_alternative<BooleanWriter>(m->make_writer_for("b").value()));
  auto number = m->make_writer("/x");
  ASSERT_TRUE(std::holds_alternative<IpcNumberIntervalWriter>(number.value()));
  // The one condition on x, x > 5, gives the single threshold.
  EXPECT_EQ(std::get<IpcNumberIntervalWriter>(number.value()).thresholds, std::vector<double>{5});
  EXPECT_TRUE(std::holds_alternative<IpcDensityIntervalWriter>(m->make_writer("/d").value()));
  // An unknown channel is reported together with the three nearest existing channels.
  EXPECT_EQ(m->make_writer("/nope").error().message,
            "No source with channel '/nope' found; the nearest source channels: '/p', '/b', '/x'");
  EXPECT_EQ(m->make_writer_for("q").error().message, "Source 'q' not found");
  // A categorical writer is refused for a channel whose source is not Categorical; /light's writer
  // has its three categories.
  EXPECT_EQ(m->make_categorical_writer("/p").error().message, "No categorical source with channel '/p' found");
  EXPECT_EQ(m->make_categorical_writer("/light").value().n_categories, 3u);
}

}  // namespace
}  // namespace fenlo
