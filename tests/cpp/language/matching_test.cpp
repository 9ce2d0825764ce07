/*
 * Checks the text helpers beneath the parser: splitting text into statements at periods, Unicode
 * trimming, strict decimal reading, the underscore form of thresholds used in atom names, name
 * sanitizing and the naming scheme built on it, argument extraction, negation stripping, and the
 * clause and literal patterns, including on invalid UTF-8. Each case table pairs an input with the
 * exact expected output.
 */
#include "language/matching.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>

#include "common/error.hpp"

namespace fenlo {
namespace {

// A period followed by a digit stays inside the statement, as in "x.5". Text after the last period
// is dropped, "a..b." yields a lone "." statement, and each statement is trimmed of Unicode white
// space such as the ideographic and no-break spaces.
TEST(SplitStatements, PeriodsEndStatementsUnlessADigitFollows) {
  struct Case {
    std::string_view text;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"", {}},
      {"a. b.", {"a.", "b."}},
      {"w <- P(0.5) if x.", {"w <- P(0.5) if x."}},
      {"a. trailing words", {"a."}},
      {"a..b.", {"a.", ".", "b."}},
      {"x.5 y.z", {"x.5 y."}},
      {" \t a. \u3000b.\u00a0", {"a.", "b."}},
      {"no period at all", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_statements(c.text), c.statements) << c.text;
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  // Both ends lose Unicode White_Space, including no-break space, ideographic space and paragraph
  // separator. Inner spaces stay.
  EXPECT_EQ(trim("\u00a0\u3000 a b \t\r\n\u2029"), "a b");
  // Trimming stops at a stray byte, so the spaces between the stray bytes and the letter are kept.
  EXPECT_EQ(trim(" \xff a \xc3 "), "\xff a \xc3");  // stray bytes are not white space
  EXPECT_EQ(trim("\u200b a"), "\u200b a");           // ZERO WIDTH SPACE is not White_Space
  EXPECT_EQ(trim(" \t "), "");
}

// A value needs an optional sign, ASCII digits and, if there is a point, digits on both sides of
// it. Anything beyond a full match is rejected. A value too large for a double gives nullopt,
// while one that underflows reads as 0.0.
TEST(ReadDecimal, AcceptsOnlyAsciiDecimals) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"16.5", 16.5},
      {"+3", 3.0},
      {"-3.25", -3.25},
      {"0.1", 0.1},
      {"\u0663", std::nullopt},   // ARABIC-INDIC DIGIT THREE, which `\d` admits
      {"3\u0663", std::nullopt},  // a valid prefix does not make a number
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"inf", std::nullopt},
      {"+-3", std::nullopt},
      {"1" + std::string(400, '0'), std::nullopt},
      {"0." + std::string(400, '0') + "1", 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_decimal(c.text), c.value) << c.text;
  }
  // The sign of negative zero survives the reading.
  ASSERT_TRUE(read_decimal("-0").has_value());
  EXPECT_TRUE(std::signbit(*read_decimal("-0")));
}

// The decimal point becomes '_' and the minus sign becomes "neg", and there is never an exponent.
// For example, 1e21 is written as 22 digits, and the smallest subnormal, 5e-324, as "0_" followed
// by 323 zeros and a 5.
TEST(ThresholdText, ShortestRoundTripWithoutExponent) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {16.0, "16"},
      {16.5, "16_5"},
      {0.1, "0_1"},
      {1e21, "1" + std::string(21, '0')},
      {-3.0, "neg3"},
      {-0.0, "neg0"},
      {-0.25, "neg0_25"},
      {5e-324, "0_" + std::string(323, '0') + "5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threshold_text(c.value), c.text) << c.value;
  }
}

TEST(ThresholdText, RoundTripsRandomFiniteDoubles) {
  // Random 64-bit patterns with a fixed seed reach every exponent; non-finite ones are skipped.
  // Undoing "neg" and '_' must give text that from_chars reads completely back to the same bits,
  // so -0.0 is checked as well.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    std::string text = threshold_text(value);
    if (text.starts_with("neg")) text.replace(0, 3, "-");
    ASSERT_EQ(text.find_first_not_of("-0123456789_"), std::string::npos) << text;
    std::replace(text.begin(), text.end(), '_', '.');
    double back = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    ASSERT_EQ(end, text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

TEST(Names, FollowTheAtomNamingScheme) {
  // The atom is sanitized, the operator becomes gt or lt, and the threshold is written in its
  // underscore form. For example, "_t(a, b)_" becomes "t_a__b", because the comma and the space
  // each turn into '_' and the edge underscores are removed.
  EXPECT_EQ(canonical_comparison_name("temp(kitchen)", '>', 25), "temp_kitchen_gt_25");
  EXPECT_EQ(canonical_comparison_name("t", '<', -3), "t_lt_neg3");
  EXPECT_EQ(canonical_comparison_name("_t(a, b)_", '<', 0.5), "t_a__b_lt_0_5");
  EXPECT_EQ(parameterized_comparison_predicate("temp", '<', 16.5), "fenlo_temp_lt_16_5");
  // cause_atom_name keeps the sanitized atom with its arguments, while cause_atom_base_name keeps
  // only the predicate, so the variable X disappears.
  EXPECT_EQ(cause_atom_name("wet", 0), "wet_cause_0");
  EXPECT_EQ(cause_atom_name("wet(garden)", 1), "wet_garden_cause_1");
  EXPECT_EQ(cause_atom_base_name("wet(X)", 0), "wet_cause_0");
  EXPECT_EQ(interval_atom_name("temp", 2), "u_temp_2");
  EXPECT_EQ(interval_atom_name("temp(kitchen)", 0), "u_temp_kitchen_0");
}

// Each character that is not a Unicode letter or digit becomes '_', and leading and trailing
// underscores are then removed, so "__" ends up empty. Each stray byte counts as one character.
TEST(Sanitize, KeepsUnicodeLettersAndDigitsOnly) {
  struct Case {
    std::string_view text;
    std::string_view sanitized;
  };
  const Case cases[] = {
      {"temp(kitchen)", "temp_kitchen"},
      {"größe(küche)", "größe_küche"},
      {"x\u0663", "x\u0663"},      // a digit of another script
      {"a\u00a0b", "a_b"},         // NO-BREAK SPACE, one character
      {"a\xff\xfe" "b", "a__b"},   // each stray byte counts as one character
      {"__", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize(c.text), c.sanitized) << c.text;
  }
}

// An atom has a variable if it or one of its arguments begins with an uppercase letter, including
// a non-ASCII one such as "Ä". Arguments are split at commas and trimmed, so "p()" has one empty
// argument. Unbalanced parentheses give no arguments and no variable.
TEST(Atoms, VariablesAndArguments) {
  struct Case {
    std::string_view atom;
    bool has_variable;
    std::optional<std::vector<std::string>> args;
  };
  const Case cases[] = {
      {"p", false, std::nullopt},
      {"X", true, std::nullopt},
      {"", false, std::nullopt},
      {"p(X)", true, std::vector<std::string>{"X"}},
      {"p(a, Y)", true, std::vector<std::string>{"a", "Y"}},
      {"p( X )", true, std::vector<std::string>{"X"}},
      {"p(a,b)", false, std::vector<std::string>{"a", "b"}},
      {"p(a,,b)", false, std::vector<std::string>{"a", "", "b"}},
      {"p()", false, std::vector<std::string>{""}},
      {"p(Äpfel)", true, std::vector<std::string>{"Äpfel"}},
      {"p(äpfel)", false, std::vector<std::string>{"äpfel"}},
      // Unbalanced texts do not come out of the patterns, but must not break the helpers.
      {"p(", false, std::nullopt},
      {"p(X", false, std::nullopt},
      {")p(", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_variable_arg(c.atom), c.has_variable) << c.atom;
    EXPECT_EQ(args_of(c.atom), c.args) << c.atom;
  }
  EXPECT_EQ(predicate_of("temp(kitchen)"), "temp");
  EXPECT_EQ(predicate_of("temp"), "temp");
}

// "not" is removed only when white space follows it, and this repeats for every leading "not";
// "not" alone and "not_a" are left unchanged.
TEST(StripNegation, RemovesEveryLeadingNotWithItsWhiteSpace) {
  struct Case {
    std::string_view literal;
    std::string_view atom;
  };
  const Case cases[] = {
      {"a", "a"},           {"not a", "a"},         {"not  a", "a"},
      {"not\ta(X)", "a(X)"}, {"not not a", "a"},     {"nothing", "nothing"},
      {"not", "not"},       {"not_a", "not_a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_negation(c.literal), c.atom) << c.literal;
  }
}

// The search returns the leftmost match. An optional group that took no part in the match gives
// nullopt, and asking for a group name the pattern lacks throws InternalFailure.
TEST(Pattern, LeftmostMatchWithOptionalGroups) {
  // At "junk" and "here" nothing fitting follows, so the match starts at "wet".
  const auto match = CLAUSE_REGEX->search("junk here wet <- P(0.5) if rain.");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->group("atom"), "wet");
  EXPECT_EQ(match->group("probability"), "0.5");
  EXPECT_EQ(match->group("body"), "rain");
  const auto fact = CLAUSE_REGEX->search("foo bar.");
  ASSERT_TRUE(fact.has_value());
  EXPECT_EQ(fact->group("atom"), "bar");
  EXPECT_EQ(fact->group("body"), std::nullopt);
  EXPECT_THROW((void)fact->group("missing"), InternalFailure);
}

TEST(Pattern, InvalidUtf8NeverMatchesButDoesNotHideValidText) {
  // No match spans invalid bytes: the truncated sequence right after "rain" stops "rain" from
  // starting a match, so the first match is "wet.".
  const auto match = CLAUSE_REGEX->search("\xff\xc3 rain\xe2\x82 wet.");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->text(), "wet.");
  EXPECT_FALSE(LITERAL_REGEX->search("\xff\xfe\xc0\xaf").has_value());
}

}  // namespace
}  // namespace fenlo
