// A saved program runs, in every semiring, as a fresh compilation of its text does.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <type_traits>

#include "language/compile.hpp"
#include "language/program_file.hpp"
#include "model/model_support.hpp"
#include "model/running_model.hpp"

namespace fenlo {
namespace {

// Every source kind appears, along with a predicate over arguments, negation and two rules for
// hot; the four target declarations give the target count checked below.
constexpr std::string_view kModel =
    "rain <- source(\"/rain\", Probability). alarm <- source(\"/alarm\", Boolean).\n"
    "t <- source(\"/t\", Number). d <- source(\"/d\", Density). {dry, wet} <- source(\"/sky\", Categorical).\n"
    "s(a) <- source(\"/s/a\", Probability). s(b) <- source(\"/s/b\", Probability). u <- source(\"/u\", Probability).\n"
    "q(X) <- P(0.7) if s(X). hot <- P(0.2) if t > 25. hot <- P(0.4) if d > 30.\n"
    "umbrella <- P(0.9) if rain and wet. umbrella if q(a) and not dry. stay if not q(b) and alarm.\n"
    "umbrella -> target(\"/umbrella\"). hot -> target(\"/hot\"). stay -> target(\"/stay\"). rain -> target(\"/rain_out\").\n";

// Compiled with both plan flavours so that every semiring can start from the saved program; the
// last test shows MaxProduct refusing a program compiled with PairsSumToOne alone.
constexpr std::array<PlanFlavour, 2> kBoth{PlanFlavour::PairsSumToOne, PlanFlavour::PairsOpen};

// The same raw values on the source leaves of `m`'s circuit (a pair's sides summing to
// one), then every target's value.
template <Semiring S>
TargetValues evaluate_with_values(RunningModel<S>& m) {
  const Program& program = m.program();
  const std::size_t width = m.value_size();
  return m.shared_circuit()->with([&](ReactiveCircuit<S>& c) {
    for (std::uint32_t id = 0; id < program.leaves.size(); ++id) {
      // The value depends only on the leaf id, so both models get identical inputs; it runs from
      // 0.05 (id 0) to about 0.903, e.g. id 1 gives (37 % 19) = 18 and 0.05 + 0.9 * 18 / 19 ≈
      // 0.903.
      const double v = 0.05 + 0.9 * double((id * 37) % 19) / 19.0;
      switch (program.leaves[id].role) {
        case LeafRole::SourceValue:
          // A source value's leaf and the leaf after it are set as a pair, v and 1 - v, so the
          // pair sums to one.
          update(c, id, Vector(width, v), 1.0);
          update(c, id + 1, Vector(width, 1.0 - v), 1.0);
          break;
        case LeafRole::Interval:
        // Interval and category leaves take v alone; leaves of other roles keep their starting
        // values.
        case LeafRole::Category: update(c, id, Vector(width, v), 1.0); break;
        default: break;
      }
    }
    return c.full_update();
  });
}

// Exact equality of two target maps: the same tokens, the same lengths and equal entries, with NaN
// counted equal to NaN because NaN == NaN is false.
bool same(const TargetValues& a, const TargetValues& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [token, value] : a) {
    auto it = b.find(token);
    if (it == b.end() || it->second.size() != value.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!(value[i] == it->second[i] || (std::isnan(value[i]) && std::isnan(it->second[i])))) return false;
  }
  return true;
}

TEST(SavedProgram, RunsInEverySemiringAsAFreshCompilation) {
  // Each compile method's program is encoded once; the bytes are decoded anew for each semiring
  // because start takes the program by move.
  for (CompileMethod method : {CompileMethod::Models, CompileMethod::Diagram}) {
    Result<Program> compiled = compile(kModel, CompileOptions{.method = method}, kBoth);
    ASSERT_TRUE(compiled.ok()) << compiled.error().message;
    const std::string bytes = encode_program(compiled.value());
    for (std::size_t tag = 0; tag < AllSemirings::size; ++tag) {
      with_semiring(SemiringTag(tag), [&]<class S>(std::type_identity<S>) {
        // CriticalExplanation runs with four values per leaf, every other semiring with one.
        const std::size_t value_size = std::is_same_v<S, CriticalExplanation> ? 4 : 1;
        auto fresh = testing::start<S>(kModel, value_size, CompileOptions{.method = method});
        ASSERT_TRUE(fresh.ok()) << fresh.error().message;
        Result<Program> loaded = decode_program(bytes);
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
        auto again = RunningModel<S>::start(std::move(loaded).value(), value_size, 1e-3);
        ASSERT_TRUE(again.ok()) << again.error().message;
        EXPECT_EQ(again.value()->leaf_names(), fresh.value()->leaf_names());
        EXPECT_EQ(again.value()->leaf_values(), fresh.value()->leaf_values()) << S::name;
        const TargetValues want = evaluate_with_values(*fresh.value());
        const TargetValues got = evaluate_with_values(*again.value());
        EXPECT_EQ(want.size(), 4u);
        EXPECT_TRUE(same(got, want)) << S::name << " " << int(method);
        EXPECT_EQ(again.value()->summary(), fresh.value()->summary());
      });
    }
  }
}

TEST(SavedProgram, LearnedParametersAreKept) {
  auto learner = testing::compile<ProbGradient>(kModel);
  // Gradients for the leaf of q(a), the negated leaf of q(b), and hot's second cause.
  const GradientMap gradients = {{"q_cause_0(a)", 0.5}, {"-q_cause_0(b)", -0.25}, {"hot_cause_1", 1.0}};
  ASSERT_TRUE(learner->fit_parameters(gradients, 0.1, 1.0, std::nullopt, 1.0).ok());
  Program learned = learner->current_program();
  const std::vector<std::string> names = learner->leaf_names();
  const std::vector<Vector> values = learner->leaf_values();
  // complete_plans must succeed on the learned program inside the encode call; the program then
  // goes through a save and a reload.
  Result<Program> back = decode_program(encode_program([&] {
    EXPECT_TRUE(complete_plans(learned).ok());
    return learned;
  }()));
  ASSERT_TRUE(back.ok()) << back.error().message;
  auto served = RunningModel<LogProb>::start(std::move(back).value(), 1, 1e-3);
  ASSERT_TRUE(served.ok()) << served.error().message;
  const std::vector<Vector> served_values = served.value()->leaf_values();
  int moved = 0;
  for (std::size_t id = 0; id < names.size(); ++id) {
    // Every reloaded leaf keeps its learned value to within 1e-12, so fitting survives encoding.
    EXPECT_NEAR(served_values[id][0], values[id][0], 1e-12) << names[id];
    if (names[id] == "q_cause_0(a)" || names[id] == "hot_cause_1") {
      // Both moved leaves must differ from their compiled probabilities: 0.7 for q's cause with
      // argument a, and 0.4 for hot's second rule.
      EXPECT_NE(values[id][0], names[id] == "hot_cause_1" ? 0.4 : 0.7);
      ++moved;
    }
  }
  EXPECT_EQ(moved, 2);
}

TEST(SavedProgram, AProgramWithoutThePlanOfASemiringDoesNotStart) {
  const std::array<PlanFlavour, 1> one{PlanFlavour::PairsSumToOne};
  Result<Program> program = compile(kModel, CompileOptions{}, one);
  ASSERT_TRUE(program.ok());
  // With only PairsSumToOne plans, starting in MaxProduct must fail with an error that names the
  // semiring.
  auto refused = RunningModel<MaxProduct>::start(std::move(program).value(), 1, 1e-3);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "the program has no plan for the MaxProduct semiring");
}

}  // namespace
}  // namespace fenlo
