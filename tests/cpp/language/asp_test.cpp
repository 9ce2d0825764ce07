/*
 * Runs solve on ASP programs and checks the Dnf it returns: one term per stable model, each a list
 * of literal texts with '-' marking a false atom. It also keeps structured atoms alongside the
 * texts. The programs come either from a Fenlo model through to_asp(0) or straight from program
 * text. The tests check term counts, the order and signs of literals, Dnf::remove, and the
 * max_models limit. They also check that parse and grounding failures become located Model errors,
 * and how SolveOptions cancellation, memory_budget, stop_after and progress end or report the
 * enumeration.
 */
#include "language/asp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "language/fenlo.hpp"
#include "registry_support.hpp"
#include "umbrella_model.hpp"

namespace fenlo {
namespace {

using Strings = std::vector<std::string>;

// Drops one leading '-', so a literal and its false form map to the same atom name: "-wet" gives
// "wet", and "--d" gives "-d".
std::string_view atom_of(std::string_view literal) {
  return literal.starts_with('-') ? literal.substr(1) : literal;
}

TEST(Solve, UmbrellaModelHasElevenStableModels) {
  const Fenlo model = testing::wired_model(testing::kUmbrellaModel);
  // With std::nullopt as the limit, every stable model is enumerated.
  Result<Dnf> result = solve(model.to_asp(0), std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error().message;
  Dnf dnf = std::move(result).value();
  ASSERT_EQ(dnf.terms.size(), 11u);
  // Each term becomes a vector of literal strings, true atoms unsigned and false ones prefixed
  // with '-'.
  const std::vector<Strings> terms = dnf.texts();

  // The fourteen atoms that every term must mention, whether true or false.
  const std::set<std::string_view> base = {
      "rain",        "u_temp_0",    "u_temp_1",   "u_temp_2", "sunny",  "cloudy", "wet_cause_0",
      "wet_cause_1", "temp_lt_10",  "temp_gt_20", "wet",      "cold",   "warm",   "umbrella"};
  // Holding each term as a set of its literals lets distinct count how many of the eleven terms
  // really differ.
  std::set<std::set<std::string>> distinct;
  for (const Strings& term : terms) {
    // Every atom once, true ones first, and the target true in every model.
    std::set<std::string_view> atoms;
    for (const std::string& literal : term) atoms.insert(atom_of(literal));
    EXPECT_EQ(atoms, base);
    // The atom set alone would hide an atom listed twice, once true and once false; matching the
    // size rules that out.
    EXPECT_EQ(term.size(), base.size());
    // The predicate holds for unsigned literals, so this checks that all true atoms come before
    // every '-' literal.
    EXPECT_TRUE(std::is_partitioned(term.begin(), term.end(),
                                    [](const std::string& l) { return !l.starts_with('-'); }));
    EXPECT_NE(std::find(term.begin(), term.end(), "umbrella"), term.end());
    distinct.emplace(term.begin(), term.end());
  }
  EXPECT_EQ(distinct.size(), 11u);

  // After the target is removed, exactly one term must equal the expected thirteen literals, no
  // more and no fewer.
  dnf.remove("umbrella");
  const std::set<std::string> expected = {
      "rain",   "u_temp_1",    "sunny",       "wet_cause_0", "wet",   "-wet_cause_1", "-u_temp_0",
      "-u_temp_2", "-cloudy", "-temp_lt_10", "-temp_gt_20", "-cold", "-warm"};
  const std::vector<Strings> removed = dnf.texts();
  EXPECT_EQ(std::count_if(removed.begin(), removed.end(),
                          [&](const Strings& term) {
                            return std::set<std::string>(term.begin(), term.end()) == expected;
                          }),
            1);
}

// The rule for hot has a variable X, so grounding names the cause atom with the argument kitchen,
// and the uncertainty atoms carry the constant in their names.
TEST(Solve, VariableHeadModelGroundsTheCauses) {
  const Fenlo model = testing::wired_model(
      "temp(kitchen) <- source(\"/kitchen/temp\", Number).\n"
      "hot(X) <- P(0.7) if temp(X) > 30 and room(X).\n"
      "room(kitchen).\n"
      "hot(kitchen) -> target(\"/kitchen/hot\").\n");
  Result<Dnf> result = solve(model.to_asp(0), std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(result.value().terms.size(), 1u);
  const Strings term = result.value().texts()[0];
  for (const char* literal : {"hot_cause_0(kitchen)", "u_temp_kitchen_1", "-u_temp_kitchen_0"}) {
    EXPECT_NE(std::find(term.begin(), term.end(), literal), term.end()) << literal;
  }
  // Atoms keep the structure clingo knows them by.
  const std::vector<DnfAtom>& atoms = result.value().atoms;
  const auto cause = std::find_if(atoms.begin(), atoms.end(), [](const DnfAtom& a) { return a.text == "hot_cause_0(kitchen)"; });
  ASSERT_NE(cause, atoms.end());
  // The grounded cause keeps its predicate name and argument list apart from its text, while the
  // plain atom's name equals its text and it has no arguments; the last field differs between the
  // two.
  EXPECT_EQ(*cause, (DnfAtom{"hot_cause_0(kitchen)", "hot_cause_0", {"kitchen"}, true}));
  const auto plain = std::find_if(atoms.begin(), atoms.end(), [](const DnfAtom& a) { return a.text == "u_temp_kitchen_1"; });
  ASSERT_NE(plain, atoms.end());
  EXPECT_EQ(*plain, (DnfAtom{"u_temp_kitchen_1", "u_temp_kitchen_1", {}, false}));
}

TEST(Solve, ModelCountsAndTheLimit) {
  // A choice of exactly one of three atoms has three stable models.
  constexpr std::string_view kThree = "1 { a ; b ; c } 1.";
  // Two independent choices have four stable models, one more than a limit of 3 allows.
  constexpr std::string_view kFour = "{a}. {b}.";
  struct Case {
    std::string_view program;
    std::optional<std::size_t> max_models;
    std::optional<std::size_t> terms;  // nothing: the limit error
  };
  // A value in terms means success with that many terms; nullopt means the limit error for that
  // max_models. "a." has one model, which already exceeds a limit of 0. The empty program has a
  // single empty model, so it gives one term.
  const Case cases[] = {
      {kThree, 3, 3},
      {kFour, 3, std::nullopt},
      {kFour, std::nullopt, 4},
      {"a. :- not b.", 0, 0},  // unsatisfiable: no terms, and no limit error even at 0
      {"a.", 0, std::nullopt},
      {"", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program));
    const Result<Dnf> result = solve(c.program, c.max_models);
    if (c.terms) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result.value().terms.size(), *c.terms);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, ErrorKind::Runtime);
      // The message embeds the limit as passed, so a limit of 3 reads "found more than 3 stable
      // model(s)".
      EXPECT_EQ(result.error().message,
                "Stable model limit exceeded: found more than " + std::to_string(*c.max_models) +
                    " stable model(s). Simplify the program or increase max_models.");
    }
  }
}

TEST(Solve, TargetOnlyProgramLeavesAnEmptyTerm) {
  // The only atom t is forced true, so the single term is just "t".
  Result<Dnf> result = solve("t. :- not t.\n", std::nullopt);
  ASSERT_TRUE(result.ok());
  Dnf dnf = std::move(result).value();
  EXPECT_EQ(dnf.texts(), (std::vector<Strings>{{"t"}}));
  dnf.remove("t");
  // Removing the only atom leaves one term with no literals, not an empty list of terms.
  EXPECT_EQ(dnf.texts(), (std::vector<Strings>{{}}));
}

TEST(Solve, FalseClassicallyNegatedAtomKeepsItsSign) {
  // -d may be chosen but the constraint forbids it, so in the one model -d is false and is written
  // "--d": the false-marking '-' followed by the atom's own classical sign.
  const Result<Dnf> result = solve("{-d}. :- -d.", std::nullopt);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().texts(), (std::vector<Strings>{{"--d"}}));
}

// A program clingo rejects because of its text is the model's error, located in the program.
TEST(Solve, RejectedProgramsAreModelErrors) {
  // Each case gives the start of the expected message and the program line the error must be
  // located on.
  struct Case {
    std::string program;
    std::string_view message_start;
    std::size_t line;
  };
  // The NUL case is built with an explicit length of 6 so the string keeps the embedded NUL and
  // "b." after it. In the two grounding cases, X appears in no positive body literal, so it is
  // unsafe and clingo refuses to ground the line.
  const Case cases[] = {
      {"a.\np(.", "clingo cannot read the program", 2},
      {std::string("a.\n\0b.", 6), "the program text contains a NUL character", 2},
      {"{h_cause_0(X)}.", "clingo cannot ground the program", 1},
      {"q.\np(X) :- not q(X).", "clingo cannot ground the program", 2},
  };
  for (const Case& c : cases) {
    const Result<Dnf> result = solve(c.program, std::nullopt);
    ASSERT_FALSE(result.ok()) << c.program;
    EXPECT_EQ(result.error().kind, ErrorKind::Model) << c.program;
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << result.error().message;
    ASSERT_TRUE(result.error().location.has_value()) << result.error().message;
    EXPECT_EQ(result.error().location->line, c.line) << result.error().message;
  }
}

// Cancelling stops the enumeration at once, and a budget too small for the formula stops it
// with the number of models read.
TEST(Solve, CancellationAndMemoryBudget) {
  // Twenty free choices give 2^20 = 1048576 stable models, far more than any of the calls here
  // reads.
  constexpr std::string_view kMany = "{a;b;c;d;e;f;g;h;i;j;k;l;m;n;o;p;q;r;s;t}.";
  Cancellation cancelled;
  // The flag is set before the call, so the enumeration is interrupted as soon as it checks it.
  cancelled.cancel();
  const Result<Dnf> interrupted = solve(kMany, SolveOptions{.cancellation = &cancelled});
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error().kind, ErrorKind::Interrupted);

  // A memory_budget of 100000 is exceeded partway through, and the error message reports how many
  // models had been read by then.
  const Result<Dnf> out_of_memory = solve(kMany, SolveOptions{.memory_budget = 100000});
  ASSERT_FALSE(out_of_memory.ok());
  EXPECT_EQ(out_of_memory.error().kind, ErrorKind::Memory);
  EXPECT_TRUE(out_of_memory.error().message.starts_with("stopped after ")) << out_of_memory.error().message;

  Progress progress;
  // stop_after ends the enumeration successfully after one model, and progress reports that count.
  const Result<Dnf> first = solve(kMany, SolveOptions{.stop_after = 1, .progress = &progress});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().terms.size(), 1u);
  EXPECT_EQ(progress.read().count, 1u);
}

}  // namespace
}  // namespace fenlo
