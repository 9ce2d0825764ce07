/*
 * Tests the parsers for model statements: clauses, sources, targets, categorical sources, data
 * type names, the grounding of comparison literals, the rule text handed to clingo and the
 * canonical form of atoms. Most tests are tables of statement text run through a `from_str`
 * function, with each row checking the parsed fields or an empty optional. `SCOPED_TRACE` or a
 * streamed statement names the failing row.
 */
#include "language/concepts.hpp"

#include <gtest/gtest.h>

namespace fenlo {
namespace {

using Strings = std::vector<std::string>;

// A comparison on an atom with variables becomes a `fenlo_`-prefixed literal that carries the
// variables as its arguments and takes the comparison's place in the body. The recorded comparison
// keeps the original atom, the new name, threshold 16.5, operator '<' and true for having a
// variable.
TEST(ClauseFromStr, SpecExampleWithVariableComparison) {
  const auto clause = Clause::from_str("cold <- P(0.8) if temp(X) < 16.5 and not heating(X).");
  ASSERT_TRUE(clause.has_value());
  EXPECT_EQ(clause->atom, "cold");
  EXPECT_EQ(clause->probability, 0.8);
  EXPECT_EQ(clause->text, "cold <- P(0.8) if temp(X) < 16.5 and not heating(X).");
  EXPECT_EQ(clause->body, (Strings{"fenlo_temp_lt_16_5(X)", "not heating(X)"}));
  ASSERT_EQ(clause->comparisons.size(), 1u);
  EXPECT_EQ(clause->comparisons[0],
            (ComparisonLiteral{"temp(X)", "fenlo_temp_lt_16_5(X)", 16.5, '<', true}));
}

// Each row gives the head atom, the optional probability, the body literals and the names of any
// comparisons. Names are built from the atom, operator and threshold: "t > -2.5" gives t_gt_neg2_5
// (minus as "neg", point as underscore), and "+7" loses its sign. The last row shows the body
// literal canonicalised as "fenlo_p_gt_2(X,Y)" while the comparison name keeps the written "X, Y".
TEST(ClauseFromStr, StatementForms) {
  struct Case {
    std::string_view statement;
    std::string atom;
    std::optional<double> probability;
    Strings body;
    Strings comparison_names;
  };
  const Case cases[] = {
      {"alarm_armed.", "alarm_armed", std::nullopt, {}, {}},
      {"burglary <- P(0.01).", "burglary", 0.01, {}, {}},
      {"alarm <- P(0.9) if burglary.", "alarm", 0.9, {"burglary"}, {}},
      {"wet if rain and not roof.", "wet", std::nullopt, {"rain", "not roof"}, {}},
      {"cold <- P(0.8) if temp(kitchen) < 16.5.", "cold", 0.8, {"temp_kitchen_lt_16_5"},
       {"temp_kitchen_lt_16_5"}},
      {"heat if t > 3 and t < 10.", "heat", std::nullopt, {"t_gt_3", "t_lt_10"},
       {"t_gt_3", "t_lt_10"}},
      {"h if t > -2.5 and t < +7.", "h", std::nullopt, {"t_gt_neg2_5", "t_lt_7"},
       {"t_gt_neg2_5", "t_lt_7"}},
      // Without spaces around the operator there is no comparison, only words.
      {"x if t>3.", "x", std::nullopt, {"t", "3"}, {}},
      // The keyword needs word boundaries; commas and other characters separate literals.
      {"x if y andz.", "x", std::nullopt, {"y", "andz"}, {}},
      {"x if y, z.", "x", std::nullopt, {"y", "z"}, {}},
      // Atoms are read as clingo prints them, whatever their spacing.
      {"x if a ; b & c(1, 2).", "x", std::nullopt, {"a", "b", "c(1,2)"}, {}},
      {"x if not  b.", "x", std::nullopt, {"not  b"}, {}},
      {"foo bar.", "bar", std::nullopt, {}, {}},
      {"p(a, b) <- P(1.5).", "p(a,b)", 1.5, {}, {}},
      // P(1) does not fit the probability: the match starts at "P(1)" itself.
      {"w <- P(1) if x.", "P(1)", std::nullopt, {"x"}, {}},
      {"r(X) if q(X) and p(X, Y) > 2.", "r(X)", std::nullopt, {"q(X)", "fenlo_p_gt_2(X,Y)"},
       {"fenlo_p_gt_2(X, Y)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const auto clause = Clause::from_str(c.statement);
    ASSERT_TRUE(clause.has_value());
    EXPECT_EQ(clause->atom, c.atom);
    EXPECT_EQ(clause->probability, c.probability);
    EXPECT_EQ(clause->body, c.body);
    // Only the comparison names are compared here; their other fields are covered by the tests
    // above and below.
    Strings names;
    for (const ComparisonLiteral& comparison : clause->comparisons) names.push_back(comparison.name);
    EXPECT_EQ(names, c.comparison_names);
  }
}

// Each statement here must yield no clause. This covers a digit outside ASCII in a probability or
// a threshold, a threshold hundreds of digits long, and text with no statement form at all.
TEST(ClauseFromStr, NumbersInOtherScriptsDropTheStatement) {
  // `\d` admits these digits, but they do not read as a number.
  const std::string_view statements[] = {
      "w <- P(0.\u0663) if x.",
      "h if t > \u0663.",
      "h if t > 3\u0663 and u.",
      "h if t > 1" "000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000000000000000000000000000000.",
      "no clause here",
  };
  for (std::string_view statement : statements) {
    EXPECT_FALSE(Clause::from_str(statement).has_value()) << statement;
  }
}

// A source needs a path starting with '/', a space on each side of the arrow and after the comma,
// and a kind spelled exactly as one of the four shown. Categorical is refused here because it has
// its own form.
TEST(SourceFromStr, DeclarationsAndTypos) {
  const auto source = Source::from_str(R"(temp(kitchen) <- source("/home/kitchen/temp", Number).)");
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(*source, (Source{"temp(kitchen)", "/home/kitchen/temp", DataType::Number}));
  struct Case {
    std::string_view statement;
    std::optional<DataType> dtype;
  };
  const Case cases[] = {
      {R"(rain <- source("/weather/rain", Probability).)", DataType::Probability},
      {R"(d <- source("/d", Density).)", DataType::Density},
      {R"(b <- source("/b", Boolean).)", DataType::Boolean},
      {R"(rain <- source("/weather/rain", Numbr).)", std::nullopt},
      {R"(rain <- source("/weather/rain", Categorical).)", std::nullopt},
      {R"(rain <- source("weather", Number).)", std::nullopt},
      {R"(rain <-source("/w", Number).)", std::nullopt},
      {R"(rain <- source("/w",Number).)", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = Source::from_str(c.statement);
    EXPECT_EQ(parsed ? std::optional(parsed->dtype) : std::nullopt, c.dtype) << c.statement;
  }
}

// Without spaces around the arrow the target declaration is not read.
TEST(TargetFromStr, Declaration) {
  EXPECT_EQ(Target::from_str(R"(umbrella -> target("/advice/umbrella").)"),
            (Target{"umbrella", "/advice/umbrella"}));
  EXPECT_FALSE(Target::from_str(R"(umbrella->target("/advice").)").has_value());
}

// Categories are trimmed and empty entries dropped, so "{ , }" gives an empty list rather than no
// match. Any kind other than Categorical gives nothing.
TEST(CategoricalSourceFromStr, CategoriesAreTrimmedAndEmptyOnesDropped) {
  EXPECT_EQ(CategoricalSource::from_str(
                R"({sunny, cloudy, rainy} <- source("/weather/sky", Categorical).)"),
            (CategoricalSource{{"sunny", "cloudy", "rainy"}, "/weather/sky"}));
  EXPECT_EQ(CategoricalSource::from_str(R"({a, , b} <- source("/s", Categorical).)"),
            (CategoricalSource{{"a", "b"}, "/s"}));
  EXPECT_EQ(CategoricalSource::from_str(R"({ , } <- source("/s", Categorical).)"),
            (CategoricalSource{{}, "/s"}));
  EXPECT_FALSE(CategoricalSource::from_str(R"({a} <- source("/s", Number).)").has_value());
}

// Every kind's name parses back to that kind, and parsing is case-sensitive: "number" is not
// Number.
TEST(DataType, TextForms) {
  for (DataType dtype : {DataType::Probability, DataType::Density, DataType::Number,
                         DataType::Boolean, DataType::Categorical}) {
    EXPECT_EQ(data_type_from_str(data_type_name(dtype)), dtype);
  }
  EXPECT_EQ(data_type_from_str("number"), std::nullopt);
}

// A ground atom matches if it has the comparison's predicate and arity, and any constant arguments
// must agree. A bare "temp" still matches with no arguments. The ground name follows the atom text
// as given: "d(x, a)" gives d_x__a_lt_1, since the comma and the space each become an underscore,
// while "d(x,a)" gives d_x_a_lt_1.
TEST(ComparisonLiteral, GroundFor) {
  const ComparisonLiteral hot{"temp(X)", "fenlo_temp_gt_30(X)", 30, '>', true};
  const ComparisonLiteral pair{"d(X, a)", "fenlo_d_lt_1(X, a)", 1, '<', true};
  struct Case {
    const ComparisonLiteral* comparison;
    std::string_view ground;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {&hot, "temp(kitchen)", "temp_kitchen_gt_30"},
      {&hot, "temp", "temp_gt_30"},  // one side without arguments: not compared
      {&hot, "tempo(kitchen)", std::nullopt},
      {&hot, "temp(a, b)", std::nullopt},
      {&pair, "d(x, a)", "d_x__a_lt_1"},
      {&pair, "d(x,a)", "d_x_a_lt_1"},
      {&pair, "d(x, b)", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto ground = c.comparison->ground_for(c.ground);
    EXPECT_EQ(ground ? std::optional(ground->name) : std::nullopt, c.name) << c.ground;
    if (ground) {
      EXPECT_EQ(ground->atom, c.ground);
      EXPECT_EQ(ground->threshold, c.comparison->threshold);
      EXPECT_EQ(ground->op, c.comparison->op);
      EXPECT_FALSE(ground->has_variable);
    }
  }
  // A comparison that already has no variable grounds to nothing, even for its own atom.
  const ComparisonLiteral ground_already{"temp(a)", "temp_a_gt_30", 30, '>', false};
  EXPECT_FALSE(ground_already.ground_for("temp(a)").has_value());
}

// A fact stays as it is, "if" with commas becomes ":-", and a probabilistic head becomes a choice
// "{a}". Each rule ends in a newline.
TEST(ClauseToAsp, RuleText) {
  EXPECT_EQ(Clause::from_str("a.")->to_asp(), "a.\n");
  EXPECT_EQ(Clause::from_str("a if b, not c.")->to_asp(), "a :- b, not c.\n");
  EXPECT_EQ(Clause::from_str("a <- P(0.5) if b.")->to_asp(), "{a} :- b.\n");
}

// Only layout is removed, matching clingo's printing. Text clingo does not read as a term is
// returned unchanged.
TEST(CanonicalAtom, AsClingoPrintsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"rain", "rain"},
      {"e(a, b)", "e(a,b)"},
      {"e( a ,b )", "e(a,b)"},
      {"p( 1 , -2 )", "p(1,-2)"},
      {"p(01)", "p(01)"},         // clingo reads no term here: kept as written
      {"temp(X, kitchen)", "temp(X,kitchen)"},  // variables: only the layout goes
      {"p(a b)", "p(a b)"},       // not a term: kept as written
      {"p(\u00e9t\u00e9, b)", "p(\u00e9t\u00e9,b)"},
  };
  for (const auto& [atom, canonical] : cases) EXPECT_EQ(canonical_atom(atom), canonical) << atom;
}

}  // namespace
}  // namespace fenlo
