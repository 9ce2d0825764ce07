#include "language/fenlo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <tuple>
#include <utility>

#include "common/error.hpp"
#include "registry_support.hpp"
#include "umbrella_model.hpp"

namespace fenlo {
namespace {

using testing::wired_model;
using Strings = std::vector<std::string>;

using testing::kUmbrellaModel;

constexpr std::string_view kUmbrellaProgram =
    "{rain}.\n"
    "1 { u_temp_0 ; u_temp_1 ; u_temp_2 } 1.\n"
    "temp_lt_10 :- u_temp_0.\n"
    "temp_gt_20 :- u_temp_2.\n"
    "1 { sunny ; cloudy } 1.\n"
    "{wet_cause_0}.\n"
    "wet :- wet_cause_0, rain.\n"
    "{wet_cause_1}.\n"
    "wet :- wet_cause_1, cloudy, temp_lt_10.\n"
    "cold :- temp_lt_10.\n"
    "warm :- temp_gt_20.\n"
    "umbrella :- wet, not warm.\n"
    ":- not umbrella.\n";

TEST(FenloFromStr, UmbrellaModel) {
  const Fenlo model = Fenlo::from_str(kUmbrellaModel);
  EXPECT_EQ(model.sources,
            (std::vector<Source>{{"rain", "/weather/rain", DataType::Probability},
                                 {"temp", "/weather/temp", DataType::Number}}));
  EXPECT_EQ(model.categorical_sources,
            (std::vector<CategoricalSource>{{{"sunny", "cloudy"}, "/weather/sky"}}));
  EXPECT_EQ(model.targets, (std::vector<Target>{{"umbrella", "/advice/umbrella"}}));
  ASSERT_EQ(model.clauses.size(), 5u);
  EXPECT_EQ(model.clauses[1].text, "wet <- P(0.3) if cloudy and temp < 10.");
  EXPECT_TRUE(model.comparison_registry.empty());
}

TEST(FenloFromStr, LinesCommentsAndStatementBoundaries) {
  struct Case {
    std::string_view text;
    Strings clause_texts;
  };
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n   # another\n", {}},
      {"a. # b.", {"a."}},
      {"w <- P(0.5)\n    if b.", {"w <- P(0.5) if b."}},
      {"a.\r\nb.\r\n", {"a.", "b."}},
      {"a.\nb. c", {"a.", "b."}},
      {"a.\nb\n.", {"a."}},  // "b ." has a space before its period and fits no form
      {"x # a comment ends the line, not the statement\n if y.", {"x if y."}},
      {"w <- P(0.5) if x.", {"w <- P(0.5) if x."}},
  };
  for (const Case& c : cases) {
    const Fenlo model = Fenlo::from_str(c.text);
    Strings texts;
    for (const Clause& clause : model.clauses) texts.push_back(clause.text);
    EXPECT_EQ(texts, c.clause_texts) << c.text;
    EXPECT_TRUE(model.sources.empty() && model.targets.empty() &&
                model.categorical_sources.empty());
  }
  const Fenlo broken = Fenlo::from_str("w <- P(0.5)\n    if b.");
  ASSERT_EQ(broken.clauses.size(), 1u);
  EXPECT_EQ(broken.clauses[0].body, Strings{"b"});
}

TEST(FenloFromStr, ParsersAreTriedInOrder) {
  // Each declaration also contains a clause-shaped stretch ("t.", "x."), which must not win.
  const Fenlo model = Fenlo::from_str(
      "{a, b} <- source(\"/c\", Categorical).\n"
      "s <- source(\"/s\", Boolean).\n"
      "t -> target(\"/t\").\n"
      "x <- source(\"/x\", Numbr).\n");
  EXPECT_EQ(model.categorical_sources.size(), 1u);
  EXPECT_EQ(model.sources.size(), 1u);
  EXPECT_EQ(model.targets.size(), 1u);
  EXPECT_TRUE(model.clauses.empty());
}

TEST(FenloFromStr, StatementsAreLocatedWhereTheyStart) {
  // Columns count characters ("é" is two bytes), and many statements may share a line.
  struct Case {
    std::string_view text;
    std::vector<std::tuple<std::size_t, std::size_t, std::string>> located;  // line, column, text
  };
  const Case cases[] = {
      {"a. b.\n  c. \u00e9 d.\n\n# x\ne\n  if f. g.",
       {{1, 1, "a."}, {1, 4, "b."}, {2, 3, "c."}, {2, 6, "\u00e9 d."}, {5, 1, "e if f."}, {6, 9, "g."}}},
      {"\u00e9 a. \u00e9 b.\n\tc.\n", {{1, 1, "\u00e9 a."}, {1, 6, "\u00e9 b."}, {2, 2, "c."}}},
      // "d." is the first statement to start on line 2, six bytes in, after one that
      // started six bytes (four characters) into line 1.
      {"\u00e9\u00e9. b\nif c. d.", {{1, 1, "\u00e9\u00e9."}, {1, 5, "b if c."}, {2, 7, "d."}}},
      {"a.\n# only a comment\n   b(1) <- source(\"/b\", Number). t if b(1) > 2.\n",
       {{1, 1, "a."}, {3, 4, "b(1) <- source(\"/b\", Number)."}, {3, 34, "t if b(1) > 2."}}},
  };
  for (const Case& c : cases) {
    const Fenlo model = Fenlo::from_str(c.text);
    std::vector<std::tuple<std::size_t, std::size_t, std::string>> located;
    for (const Statement& statement : model.statements) {
      located.emplace_back(statement.location.line, statement.location.column, statement.location.text);
    }
    EXPECT_EQ(located, c.located) << c.text;
  }

  // Statement k of one long line starts 6k characters in.
  std::string line;
  for (int i = 0; i < 300; ++i) line += "\u00e9" + std::to_string(1000 + i) + ".";
  const Fenlo model = Fenlo::from_str(line);
  ASSERT_EQ(model.statements.size(), 300u);
  for (std::size_t k = 0; k < 300; ++k) {
    EXPECT_EQ(model.statements[k].location.line, 1u);
    EXPECT_EQ(model.statements[k].location.column, 1 + 6 * k);
  }
}

TEST(FenloFromStr, StatementsKnowWhereTheyGoOnToANewLine) {
  const Fenlo model = Fenlo::from_str("a if b\n  and c\n# x\n\nd. e.\nf if\ng");
  ASSERT_EQ(model.statements.size(), 3u);
  using Starts = std::vector<std::pair<std::size_t, std::size_t>>;
  // "a if b and c d.": "and c" from line 2 at byte 7, "d." from line 5 at byte 13.
  EXPECT_EQ(model.statements[0].location.text, "a if b and c d.");
  EXPECT_EQ(model.statements[0].line_starts, (Starts{{7, 2}, {13, 5}}));
  EXPECT_EQ(model.statements[1].line_starts, Starts{});
  // Text after the last period is a statement too.
  EXPECT_EQ(model.statements[2].location.text, "f if g");
  EXPECT_EQ(model.statements[2].line_starts, (Starts{{5, 7}}));
}

TEST(FenloFromStr, StopsWhenCancelled) {
  Cancellation cancellation;
  cancellation.cancel();
  EXPECT_THROW(Fenlo::from_str("a. b.", &cancellation), Cancelled);
  Progress progress;
  progress.set("reading: statements");
  EXPECT_EQ(Fenlo::from_str("a. b. c.", nullptr, &progress).statements.size(), 3u);
  EXPECT_EQ(progress.read().count, 2u);  // counted before each statement
}

TEST(FenloToAsp, UmbrellaProgram) {
  const Fenlo model = wired_model(kUmbrellaModel);
  EXPECT_EQ(model.comparison_registry.at("temp"),
            (std::vector<ComparisonEntry>{{10, false, "temp_lt_10"}, {20, true, "temp_gt_20"}}));
  EXPECT_EQ(model.to_asp(0), kUmbrellaProgram);
}

TEST(FenloToAsp, VariableHeadProgram) {
  const Fenlo model = wired_model(
      "temp(kitchen) <- source(\"/kitchen/temp\", Number).\n"
      "hot(X) <- P(0.7) if temp(X) > 30 and room(X).\n"
      "room(kitchen).\n"
      "hot(kitchen) -> target(\"/kitchen/hot\").\n");
  EXPECT_EQ(model.to_asp(0),
            "1 { u_temp_kitchen_0 ; u_temp_kitchen_1 } 1.\n"
            "temp_kitchen_gt_30 :- u_temp_kitchen_1.\n"
            "fenlo_temp_gt_30(kitchen) :- temp_kitchen_gt_30.\n"
            "{hot_cause_0(X)} :- room(X).\n"
            "hot(X) :- hot_cause_0(X), fenlo_temp_gt_30(X), room(X).\n"
            "room(kitchen).\n"
            ":- not hot(kitchen).\n");
}

// The program of a small model with one target "t", whose rule is appended.
std::string program_of(std::string_view statements) {
  std::string text(statements);
  text += "\nt -> target(\"/t\").";
  return wired_model(text).to_asp(0);
}

TEST(FenloToAsp, SourceChoices) {
  struct Case {
    std::string_view model;
    std::string_view program;
  };
  const Case cases[] = {
      // A source that no body mentions gets no choice.
      {"a <- source(\"/a\", Probability). b <- source(\"/b\", Boolean). t if a.",
       "{a}.\nt :- a.\n:- not t.\n"},
      // A body literal with variables makes every source of its predicate a choice.
      {"p(a) <- source(\"/p/a\", Boolean). p(b) <- source(\"/p/b\", Probability). t if p(X).",
       "{p(a)}.\n{p(b)}.\nt :- p(X).\n:- not t.\n"},
      // Negation with any white space still names the source.
      {"b <- source(\"/b\", Boolean). t if not  b.", "{b}.\nt :- not  b.\n:- not t.\n"},
      // A numeric source without comparisons writes nothing.
      {"x <- source(\"/x\", Number). t if x.", "t :- x.\n:- not t.\n"},
      // "<" takes every interval up to its boundary, ">" every one above.
      {"x <- source(\"/x\", Density). t if x < 10. t if x > 10 and x < 20.",
       "1 { u_x_0 ; u_x_1 ; u_x_2 } 1.\n"
       "x_lt_10 :- u_x_0.\n"
       "x_gt_10 :- u_x_1.\nx_gt_10 :- u_x_2.\n"
       "x_lt_20 :- u_x_0.\nx_lt_20 :- u_x_1.\n"
       "t :- x_lt_10.\nt :- x_gt_10, x_lt_20.\n:- not t.\n"},
      // Empty categories.
      {"{ , } <- source(\"/c\", Categorical). t.", "1 {  } 1.\nt.\n:- not t.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(program_of(c.model), c.program) << c.model;
  }
}

TEST(FenloToAsp, NearlyEqualThresholdsShareOneBoundary) {
  // 0.6e-12 merges into 0; 1.2e-12 is 1e-12 or more away from 0, the last value kept, and
  // keeps its own boundary even though it is close to 0.6e-12.
  const Fenlo model = wired_model(
      "x <- source(\"/x\", Number)."
      " t if x > 0.0. t if x > 0.0000000000006. t if x > 0.0000000000012."
      " t -> target(\"/t\").");
  EXPECT_EQ(sorted_thresholds(model.comparison_registry.at("x")),
            (std::vector<double>{0.0, 1.2e-12}));
  EXPECT_EQ(model.to_asp(0),
            "1 { u_x_0 ; u_x_1 ; u_x_2 } 1.\n"
            "x_gt_0 :- u_x_1.\nx_gt_0 :- u_x_2.\n"
            "x_gt_0_0000000000006 :- u_x_1.\nx_gt_0_0000000000006 :- u_x_2.\n"
            "x_gt_0_0000000000012 :- u_x_2.\n"
            "t :- x_gt_0.\nt :- x_gt_0_0000000000006.\nt :- x_gt_0_0000000000012.\n"
            ":- not t.\n");
}

TEST(FenloToAsp, WeightedClauses) {
  struct Case {
    std::string_view model;
    std::string_view program;
  };
  const Case cases[] = {
      {"t <- P(0.01).", "{t_cause_0}.\nt :- t_cause_0.\n:- not t.\n"},
      // Counters run per exact head text.
      {"t <- P(0.1) if a. t <- P(0.2) if b. t(a) <- P(0.3). t(b) <- P(0.4).",
       "{t_cause_0}.\nt :- t_cause_0, a.\n{t_cause_1}.\nt :- t_cause_1, b.\n"
       "{t_a_cause_0}.\nt(a) :- t_a_cause_0.\n{t_b_cause_0}.\nt(b) :- t_b_cause_0.\n"
       ":- not t.\n"},
      // Sources and comparisons do not restrict the cause choice of a variable head...
      {"s(k) <- source(\"/s\", Probability). h(X) <- P(0.5) if s(X) and r(X). r(k). t if h(k).",
       "{s(k)}.\n{h_cause_0(X)} :- r(X).\nh(X) :- h_cause_0(X), s(X), r(X).\nr(k).\n"
       "t :- h(k).\n:- not t.\n"},
      // ...unless nothing else is left: then the whole body binds the head's variables.
      {"s(k) <- source(\"/s\", Probability). n(k) <- source(\"/n\", Number)."
       " h(X) <- P(0.5) if s(X) and n(X) > 1. t if h(k).",
       "{s(k)}.\n1 { u_n_k_0 ; u_n_k_1 } 1.\nn_k_gt_1 :- u_n_k_1.\n"
       "fenlo_n_gt_1(k) :- n_k_gt_1.\n"
       "{h_cause_0(X)} :- s(X), fenlo_n_gt_1(X).\nh(X) :- h_cause_0(X), s(X), fenlo_n_gt_1(X).\n"
       "t :- h(k).\n:- not t.\n"},
      // Heads with variables count alike when only their variable names differ.
      {"p(X) <- P(0.2) if a(X). p(Y) <- P(0.3) if b(Y). p(Z, W) <- P(0.4) if c(Z, W). t if p(k).",
       "{p_cause_0(X)} :- a(X).\np(X) :- p_cause_0(X), a(X).\n"
       "{p_cause_1(Y)} :- b(Y).\np(Y) :- p_cause_1(Y), b(Y).\n"
       "{p_cause_0(Z, W)} :- c(Z,W).\np(Z,W) :- p_cause_0(Z, W), c(Z,W).\n"
       "t :- p(k).\n:- not t.\n"},
      {"h(X, Y) <- P(0.5) if e(X, Y) and not f(Y). t if h(a, b).",
       "{h_cause_0(X, Y)} :- e(X,Y), not f(Y).\n"
       "h(X,Y) :- h_cause_0(X, Y), e(X,Y), not f(Y).\nt :- h(a,b).\n:- not t.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(program_of(c.model), c.program) << c.model;
  }
}

TEST(FenloToAsp, RepeatedLiteralsAreWrittenOnce) {
  // "f(f(a))" reads as the literals f and f(a); each counts once in a conjunction.
  EXPECT_EQ(program_of("t if f(f(f(a))) and b and f. t <- P(0.5) if b, b."),
            "t :- f, f(a), b.\n{t_cause_0}.\nt :- t_cause_0, b.\n:- not t.\n");
}

TEST(FenloToAsp, LongGroundBodiesBecomeChains) {
  // The grounder's work on one rule grows with the square of its body: 512 literals at most.
  std::string body;
  for (int i = 0; i < 1030; ++i) body += (i == 0 ? "" : " and ") + std::string("a") + std::to_string(i);
  const std::string program = program_of("t <- P(0.5) if " + body + ".");
  auto literals = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += ", a" + std::to_string(i);
    return text;
  };
  // The cause comes first, then 511 + 512 literals go into two links, and 7 are left.
  EXPECT_EQ(program, "{t_cause_0}.\n"
                     "fenlo_body_0_1 :- t_cause_0" + literals(0, 511) + ".\n"
                     "fenlo_body_0_2 :- fenlo_body_0_1" + literals(511, 1023) + ".\n"
                     "t :- fenlo_body_0_2" + literals(1023, 1030) + ".\n:- not t.\n");
  // A body with variables stays one rule (a link would have to carry them).
  std::string with_variables;
  for (int i = 0; i < 600; ++i) with_variables += (i == 0 ? "" : " and ") + std::string("p") + std::to_string(i) + "(X)";
  const std::string one_rule = program_of("t(X) if " + with_variables + ". t if t(k).");
  EXPECT_EQ(std::count(one_rule.begin(), one_rule.end(), '\n'), 3);
}

TEST(FenloToAsp, GroundingRulesAreWrittenOnce) {
  const std::string program = program_of(
      "n(a) <- source(\"/a\", Number). n(b) <- source(\"/b\", Number)."
      " h(X) if n(X) > 1. g(X) if n(X) > 1. t if h(a).");
  EXPECT_EQ(program,
            "1 { u_n_a_0 ; u_n_a_1 } 1.\nn_a_gt_1 :- u_n_a_1.\n"
            "1 { u_n_b_0 ; u_n_b_1 } 1.\nn_b_gt_1 :- u_n_b_1.\n"
            "fenlo_n_gt_1(a) :- n_a_gt_1.\nfenlo_n_gt_1(b) :- n_b_gt_1.\n"
            "h(X) :- fenlo_n_gt_1(X).\ng(X) :- fenlo_n_gt_1(X).\nt :- h(a).\n:- not t.\n");
}

TEST(FenloToAsp, GroundingRulesFollowSourcesOfTheComparedPredicate) {
  // Sources of other predicates (m, k) ground nothing of n; a comparison written again
  // (h's) adds no rules, another one on the same atom (n(X) < 0) does; the rules come in
  // source order and are made for the first clause that wrote their comparison.
  const Fenlo model = wired_model(
      "n(b) <- source(\"/b\", Number). n(a) <- source(\"/a\", Number)."
      " m(a) <- source(\"/m\", Number). k <- source(\"/k\", Number).\n"
      "h(X) if n(X) > 1. g(X) if m(X) < 2 and n(X) > 1 and n(X) < 0. h(X) if n(X) > 1. t if h(a).\n"
      "t -> target(\"/t\").");
  std::vector<StatementRef> origins;
  EXPECT_EQ(model.to_asp(0, &origins),
            "1 { u_n_b_0 ; u_n_b_1 ; u_n_b_2 } 1.\nn_b_gt_1 :- u_n_b_2.\nn_b_lt_0 :- u_n_b_0.\n"
            "1 { u_n_a_0 ; u_n_a_1 ; u_n_a_2 } 1.\nn_a_gt_1 :- u_n_a_2.\nn_a_lt_0 :- u_n_a_0.\n"
            "1 { u_m_a_0 ; u_m_a_1 } 1.\nm_a_lt_2 :- u_m_a_0.\n"
            "fenlo_n_gt_1(b) :- n_b_gt_1.\nfenlo_n_gt_1(a) :- n_a_gt_1.\nfenlo_m_lt_2(a) :- m_a_lt_2.\n"
            "fenlo_n_lt_0(b) :- n_b_lt_0.\nfenlo_n_lt_0(a) :- n_a_lt_0.\n"
            "h(X) :- fenlo_n_gt_1(X).\ng(X) :- fenlo_m_lt_2(X), fenlo_n_gt_1(X), fenlo_n_lt_0(X).\n"
            "h(X) :- fenlo_n_gt_1(X).\nt :- h(a).\n:- not t.\n");
  using K = StatementKind;
  const std::vector<std::pair<K, std::size_t>> expected = {
      {K::Source, 0}, {K::Source, 0}, {K::Source, 0}, {K::Source, 1}, {K::Source, 1}, {K::Source, 1},
      {K::Source, 2}, {K::Source, 2}, {K::Clause, 0}, {K::Clause, 0}, {K::Clause, 1}, {K::Clause, 1},
      {K::Clause, 1}, {K::Clause, 0}, {K::Clause, 1}, {K::Clause, 2}, {K::Clause, 3}, {K::Target, 0}};
  std::vector<std::pair<K, std::size_t>> actual;
  for (const StatementRef& origin : origins) actual.emplace_back(origin.kind, origin.index);
  EXPECT_EQ(actual, expected);
}

TEST(FenloToAsp, EachComparisonTakesTheIntervalsOfTheFirstBoundaryWithinTolerance) {
  // Registries of thresholds that crowd within the tolerance of each other, against the
  // definition: a comparison's boundary is the first sorted threshold closer than 1e-12,
  // "<" takes every interval up to it and ">" every one above; a comparison without a
  // boundary is an internal failure.
  const double pool[] = {-0.0, 0.0, 0.4e-12, 0.9e-12, 1.5e-12, 2.2e-12, -0.7e-12, -1.6e-12, 3.0,
                         3.0 + 0.5e-12, 1e300, -1e300, 7.25, std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::quiet_NaN()};
  std::mt19937 random(7);
  Fenlo model = Fenlo::from_str("x <- source(\"/x\", Number). t. t -> target(\"/t\").");
  for (int round = 0; round < 300; ++round) {
    std::vector<ComparisonEntry> entries;
    const std::size_t count = 1 + random() % 8;
    // Infinities and NaN have no boundary; let most registries be free of them.
    const std::size_t choices = round % 4 == 0 ? std::size(pool) : std::size(pool) - 3;
    for (std::size_t i = 0; i < count; ++i) {
      const bool greater = random() % 2 == 0;
      entries.push_back({pool[random() % choices], greater, "c" + std::to_string(i) + (greater ? "_gt" : "_lt")});
    }
    const std::vector<double> thresholds = sorted_thresholds(entries);
    const std::size_t intervals = thresholds.size() + 1;
    std::string expected = "1 {";
    for (std::size_t k = 0; k < intervals; ++k) expected += (k == 0 ? " " : " ; ") + ("u_x_" + std::to_string(k));
    expected += " } 1.\n";
    bool fails = false;
    for (const ComparisonEntry& entry : entries) {
      std::size_t j = 0;
      while (j < thresholds.size() && !(std::fabs(thresholds[j] - entry.threshold) < 1e-12)) ++j;
      if (j == thresholds.size()) {
        fails = true;
        break;
      }
      for (std::size_t k = entry.greater ? j + 1 : 0; k <= (entry.greater ? intervals - 1 : j); ++k)
        expected += entry.name + " :- u_x_" + std::to_string(k) + ".\n";
    }
    model.comparison_registry["x"] = entries;
    if (fails) {
      EXPECT_THROW((void)model.to_asp(0), InternalFailure) << "round " << round;
    } else {
      EXPECT_EQ(model.to_asp(0), expected + "t.\n:- not t.\n") << "round " << round;
    }
  }
}

TEST(FenloToAsp, ProgramPerTarget) {
  const Fenlo model = wired_model("a. b. a -> target(\"/a\"). b -> target(\"/b\").");
  EXPECT_EQ(model.to_asp(0), "a.\nb.\n:- not a.\n");
  EXPECT_EQ(model.to_asp(1), "a.\nb.\n:- not b.\n");
}

TEST(FenloToAsp, InternalFailures) {
  Fenlo model = wired_model("x <- source(\"/x\", Number). t if x > 1. t -> target(\"/t\").");
  EXPECT_THROW((void)model.to_asp(1), InternalFailure);

  Fenlo nan_threshold = model;
  nan_threshold.comparison_registry["x"].push_back(
      {std::numeric_limits<double>::quiet_NaN(), true, "x_gt_nan"});
  try {
    (void)nan_threshold.to_asp(0);
    FAIL() << "expected an internal failure";
  } catch (const InternalFailure& failure) {
    EXPECT_STREQ(failure.what(), "threshold not in registry");
  }

  Fenlo categorical = model;
  categorical.sources[0].dtype = DataType::Categorical;
  EXPECT_THROW((void)categorical.to_asp(0), InternalFailure);
}

TEST(FenloFromStr, AtomsAreCanonical) {
  const Fenlo model = Fenlo::from_str(
      "e(a, b) <- source(\"/e\", Probability). {c(1), c( 2 )} <- source(\"/c\", Categorical)."
      " q(a, b) <- P(0.7) if e(a, b) and not c( 1). t if q(a, b). q(a, b) -> target(\"/q\").");
  EXPECT_EQ(model.sources.at(0).atom, "e(a,b)");
  EXPECT_EQ(model.categorical_sources.at(0).categories, (std::vector<std::string>{"c(1)", "c(2)"}));
  EXPECT_EQ(model.clauses.at(0).atom, "q(a,b)");
  EXPECT_EQ(model.clauses.at(0).body, (std::vector<std::string>{"e(a,b)", "not c(1)"}));
  EXPECT_EQ(model.targets.at(0).atom, "q(a,b)");
}

}  // namespace
}  // namespace fenlo
