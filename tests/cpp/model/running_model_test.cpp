#include "model/running_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "model/model_support.hpp"
#include "language/umbrella_model.hpp"

namespace fenlo {
namespace {

using testing::compile;
using testing::evaluate;
using testing::kUmbrellaModel;
using testing::names;

TEST(Compile, UmbrellaWorkedExample) {
  ::testing::internal::CaptureStdout();
  auto compiled = testing::start<LogProb>(kUmbrellaModel, 1, true, 1e-3, std::nullopt);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(compiled.ok());
  auto& m = *compiled.value();
  EXPECT_EQ(names(m), (std::vector<std::string>{"rain", "-rain", "u_temp_0", "u_temp_1", "u_temp_2", "sunny",
                                                "cloudy", "wet_cause_0", "-wet_cause_0", "wet_cause_1",
                                                "-wet_cause_1"}));
  EXPECT_TRUE(out.starts_with("Fenlo setup with 11 source signals\nGenerated ASP program for target umbrella:\n{rain}.\n"));
  EXPECT_NE(out.find(":- not umbrella.\n\nCompiled Fenlo for target atom umbrella into formula over 11 models\n"),
            std::string::npos);
  m.shared_circuit()->with([](auto& c) {
    const AlgebraicCircuit& node = c.structure.node(c.targets.at("/advice/umbrella"));
    ASSERT_EQ(node.minterms.size(), 11u);
    std::vector<std::vector<std::uint32_t>> products;
    for (const Minterm& minterm : node.minterms) {
      std::vector<std::uint32_t> leaves;
      for (std::size_t col : minterm) leaves.push_back(node.columns[col].index);
      std::sort(leaves.begin(), leaves.end());
      products.push_back(leaves);
    }
    EXPECT_NE(std::find(products.begin(), products.end(), std::vector<std::uint32_t>{0, 3, 5, 7, 10}), products.end());
  });
  // rain 0.7, temp in (10, 20], sunny: wet only through rain.
  auto p = evaluate(m, {{"rain", 0.7}, {"-rain", 0.3}, {"u_temp_0", 0}, {"u_temp_1", 1}, {"sunny", 1}, {"cloudy", 0}});
  EXPECT_NEAR(p.at("/advice/umbrella"), 0.63, 1e-12);
}

TEST(Compile, QuietAndEdgeModels) {
  ::testing::internal::CaptureStdout();
  auto no_targets = compile("a <- source(\"/a\", Probability). b if a.");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  no_targets->shared_circuit()->with([](auto& c) {
    EXPECT_EQ(c.leafs.size(), 2u);
    EXPECT_EQ(c.structure.node_count(), 0u);
  });
  auto m = compile("f. never if f, g. never -> target(\"/never\"). f -> target(\"/f\").");
  auto p = evaluate(*m, {});
  EXPECT_EQ(p.at("/never"), 0.0);  // no stable model
  EXPECT_EQ(p.at("/f"), 1.0);      // one model naming no leaf: the empty product
}

TEST(Compile, Errors) {
  auto twice = testing::start<LogProb>("a. b. a -> target(\"/x\"). b -> target(\"/x\").", 1, false, 1e-3,
                                               std::nullopt);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "Target channel '/x' is declared twice");
  auto limited = testing::start<LogProb>(kUmbrellaModel, 1, false, 1e-3, 10);
  ASSERT_FALSE(limited.ok());
  auto batched = testing::start<ProbGradient>(kUmbrellaModel, 2, false, 1e-3, std::nullopt);
  ASSERT_FALSE(batched.ok());
  EXPECT_EQ(batched.error().kind, ErrorKind::Value);
  EXPECT_EQ(batched.error().message, "ProbGradient does not support batching (value_size must be 1, got 2)");
  for (std::size_t size : {0u, 6u}) {
    auto refused = testing::start<CriticalExplanation>(kUmbrellaModel, size, false, 1e-3, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Value);
  }
  auto huge = testing::start<LogProb>(kUmbrellaModel, std::size_t(1) << 62, false, 1e-3, std::nullopt);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind, ErrorKind::Memory);
  for (std::size_t size : {4u, 8u})
    EXPECT_TRUE(testing::start<CriticalExplanation>(kUmbrellaModel, size, false, 1e-3, std::nullopt).ok());
  auto empty = testing::start<LogProb>(kUmbrellaModel, 0, false, 1e-3, std::nullopt);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "value_size must be at least 1, got 0");
  for (double threshold : {-1.0, std::nan("")}) {
    auto refused = testing::start<LogProb>(kUmbrellaModel, 1, false, threshold, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Value);
  }
  // One atom from two sources: a model error at the second, naming the first's line.
  auto two = testing::start<LogProb>("rain <- source(\"/a\", Probability).\n\nrain <- source(\"/b\", Number).\n",
                                             1, false, 1e-3, std::nullopt);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().kind, ErrorKind::Model);
  ASSERT_TRUE(two.error().location.has_value());
  EXPECT_EQ(two.error().location->line, 3u);
  EXPECT_TRUE(two.error().message.starts_with("line 3, column 1: rain <- source(\"/b\", Number).\nthe atom 'rain' is "
                                              "already read from the source on line 1;"))
      << two.error().message;
}

// Smoothing of the pairs an explanation leaves open (MaxProduct: a pair's sides do not sum
// to one): a source no rule mentions (u) and a cause where its condition fails multiply every
// product by their better side, through chains of nodes in which every product reads at
// most one child and every memory column belongs to one product.
TEST(Compile, OpenPairsAreSmoothedWithOneChildPerProduct) {
  auto m = compile<MaxProduct>(
      "s(b) <- source(\"/s\", Probability). u <- source(\"/u\", Probability). q(X) <- P(0.7) if s(X). "
      "k <- P(0.8). w if s(b). k -> target(\"/k\"). w -> target(\"/w\").");
  const double best = m->shared_circuit()->with([](auto& c) {
    for (std::uint32_t i = 0; i < c.leafs.size(); ++i) {
      const std::map<std::string, double> values{{"s(b)", 0.4}, {"-s(b)", 0.6}, {"u", 0.1}, {"-u", 0.9}};
      if (auto it = values.find(c.leafs[i].name); it != values.end()) update(c, i, Vector{it->second}, 1.0);
    }
    for (std::uint32_t n : c.structure.node_indices()) {
      const AlgebraicCircuit& node = c.structure.node(n);
      std::map<std::size_t, int> uses;
      for (const Minterm& product : node.minterms) {
        int children = 0;
        for (std::size_t column : product) {
          if (node.columns[column].is_leaf()) continue;
          ++children;
          ++uses[column];
        }
        EXPECT_LE(children, 1) << "node " << n;
      }
      for (const auto& [column, count] : uses) EXPECT_EQ(count, 1) << "node " << n << ", column " << column;
    }
    const TargetValues values = c.full_update();
    EXPECT_NEAR(values.at("/w")[0], 0.4 * 0.8 * 0.7 * 0.9, 1e-12);  // s(b), k, the cause of q(b), -u
    return values.at("/k")[0];
  });
  EXPECT_NEAR(best, 0.8 * 0.6 * 0.7 * 0.9, 1e-12);  // k, -s(b), the cause of q(b), -u
}

// Stable models that name the same leaves are one explanation: a cycle through negation that
// no target reads gives each combination of inputs two models.
TEST(Compile, RepeatedExplanationsCountOnce) {
  auto m = compile("a <- source(\"/a\", Probability). q if not r. r if not q. x if a. x -> target(\"/x\").");
  m->shared_circuit()->with([](auto& c) { EXPECT_EQ(c.structure.node(c.targets.at("/x")).minterms.size(), 1u); });
  EXPECT_NEAR(evaluate(*m, {{"a", 0.3}, {"-a", 0.7}}).at("/x"), 0.3, 1e-12);
}

TEST(Compile, ProbGradientLaysOutGradientSlots) {
  auto m = compile<ProbGradient>(kUmbrellaModel);
  m->shared_circuit()->with([](auto& c) {
    EXPECT_EQ(c.value_size, 12u);
    Vector expected(12, 0.0);
    expected[4] = 1.0;
    EXPECT_EQ(*c.leafs[3].value, expected);  // u_temp_1, initially 0
    EXPECT_EQ((*c.leafs[7].value)[0], 0.9);   // wet_cause_0
  });
}

// A negated cause enters a product only where its choice could have been made.
TEST(Compile, CausesOfVariableHeads) {
  auto forced = compile(
      "{calm, windy} <- source(\"/w\", Categorical). hot(X) <- P(0.7) if windy and room(X). room(kitchen)."
      " z if calm. z -> target(\"/z\").");
  EXPECT_NEAR(evaluate(*forced, {{"calm", 0.4}, {"windy", 0.6}}).at("/z"), 0.4, 1e-12);

  // No uncertain body literal: the choice is conditioned on the whole body.
  auto bodyless = compile(
      "temp(kitchen) <- source(\"/t\", Number). hot(X) <- P(0.7) if temp(X) > 30. room(kitchen)."
      " warm if hot(kitchen). warm -> target(\"/warm\"). cool if not hot(kitchen). cool -> target(\"/cool\").");
  auto p = evaluate(*bodyless, {{"u_temp_kitchen_0", 0.25}, {"u_temp_kitchen_1", 0.75}});
  EXPECT_NEAR(p.at("/warm"), 0.7 * 0.75, 1e-12);
  EXPECT_NEAR(p.at("/cool"), 1 - 0.7 * 0.75, 1e-12);

  // Heads that differ only in variable names are separate clauses with their own causes.
  auto two = compile(
      "a(k) <- source(\"/a\", Probability). b(k) <- source(\"/b\", Probability). r(k)."
      " p(X) <- P(0.2) if a(X) and r(X). p(Y) <- P(0.3) if b(Y) and r(Y). q if p(k). q -> target(\"/q\").");
  const auto leaves = names(*two);
  EXPECT_NE(std::find(leaves.begin(), leaves.end(), "p_cause_0(k)"), leaves.end());
  EXPECT_NE(std::find(leaves.begin(), leaves.end(), "p_cause_1(k)"), leaves.end());
  EXPECT_EQ(testing::groups(*two).at("p#1"), (std::vector<std::string>{"p_cause_1(k)"}));
  auto q = evaluate(*two, {{"a(k)", 1.0}, {"-a(k)", 0.0}, {"b(k)", 1.0}, {"-b(k)", 0.0}});
  EXPECT_NEAR(q.at("/q"), 1 - 0.8 * 0.7, 1e-12);
}

// A target that is itself a leaf reads that leaf.
TEST(Compile, TargetsThatAreLeaves) {
  auto m = compile(
      "{sunny, rainy} <- source(\"/sky\", Categorical). s <- source(\"/s\", Probability)."
      " sunny -> target(\"/sunny\"). s -> target(\"/s_out\").");
  auto p = evaluate(*m, {{"sunny", 0.3}, {"rainy", 0.7}, {"s", 0.8}, {"-s", 0.2}});
  EXPECT_NEAR(p.at("/sunny"), 0.3, 1e-12);
  EXPECT_NEAR(p.at("/s_out"), 0.8, 1e-12);
}

// The way a model spaces an atom never changes a result.
TEST(Compile, AtomsMeetWhateverTheirSpacing) {
  auto m = compile(
      "e(a, b) <- source(\"/e\", Probability). q if e(a,b). q -> target(\"/q\")."
      " r if e( a , b ). r -> target(\"/r\").");
  const auto p = evaluate(*m, {{"e(a,b)", 0.7}, {"-e(a,b)", 0.3}});
  EXPECT_NEAR(p.at("/q"), 0.7, 1e-12);
  EXPECT_NEAR(p.at("/r"), 0.7, 1e-12);
}

// A cause condition that mentions the target is judged on the whole model, target included.
TEST(Compile, CauseConditionsSeeTheTarget) {
  const char* models[] = {
      "r <- source(\"/r\", Probability). p(a) if r. h(X) <- P(0.6) if p(X). p(a) -> target(\"/t\").",
      "r <- source(\"/r\", Probability). dom(a). p(a) if r. h(X) <- P(0.5) if dom(X) and not p(X)."
      " p(a) -> target(\"/t\").",
  };
  for (const char* text : models) {
    auto m = compile(text);
    EXPECT_NEAR(evaluate(*m, {{"r", 0.3}, {"-r", 0.7}}).at("/t"), 0.3, 1e-12) << text;
  }
}

// A condition that leaves a head variable unbound conditions the choice on the whole body.
TEST(Compile, ConditionsThatLeaveHeadVariablesUnbound) {
  auto m = compile(
      "r(a) <- source(\"/r\", Probability). {k, n} <- source(\"/k\", Categorical)."
      " h(X) <- P(0.6) if r(X) and k. h(a) -> target(\"/h\").");
  EXPECT_NEAR(evaluate(*m, {{"r(a)", 0.5}, {"-r(a)", 0.5}, {"k", 0.4}, {"n", 0.6}}).at("/h"), 0.5 * 0.4 * 0.6, 1e-12);
}

}  // namespace
}  // namespace fenlo
