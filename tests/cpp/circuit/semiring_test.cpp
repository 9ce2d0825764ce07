/*
 * Tests the semiring types the circuit evaluates with: how each one encodes raw leaf values,
 * combines columns through evaluate_columns and decodes the result. The calls pass a list of
 * products of column indices, the columns, and the number of value slots to produce. Further cases
 * cover complements, what empty or wrongly sized input yields, how names select tags, and that
 * tags, names and types line up. The file ends with a small type of its own that meets the
 * Semiring concept.
 */
#include "circuit/semiring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "test_support.hpp"

namespace fenlo {
namespace {

using testing::evaluate_columns;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One raw leaf value with its expected encodings; Fuzzy is expected to keep the raw value
// unchanged.
struct EncodeCase {
  double raw;
  double log_encoded;  // LogProb and MaxProduct
  double boolean;
};

// Values above 1 encode as log 1 = 0, and zero or negative values as -inf. Boolean gives 1 only
// for a positive value, so 0.0001 is 1 and 0.0 is 0.
TEST(Semiring, EncodingTable) {
  const EncodeCase cases[] = {
      {0.3, std::log(0.3), 1.0}, {1.7, 0.0, 1.0}, {-0.2, -kInf, 0.0}, {0.0001, std::log(0.0001), 1.0},
      {-3.0, -kInf, 0.0},        {0.0, -kInf, 0.0},
  };
  for (const auto& c : cases) {
    const Vector raw{c.raw};
    EXPECT_EQ(LogProb::encode_leaf_vec(raw, 0)[0], c.log_encoded) << c.raw;
    EXPECT_EQ(MaxProduct::encode_leaf_vec(raw, 0)[0], c.log_encoded) << c.raw;
    EXPECT_EQ(Boolean::encode_leaf_vec(raw, 0)[0], c.boolean) << c.raw;
    EXPECT_EQ(Fuzzy::encode_leaf_vec(raw, 0)[0], c.raw) << c.raw;
  }
  // NaN passes through the log encoding, while Boolean turns it into 0.
  EXPECT_TRUE(std::isnan(LogProb::encode_leaf_vec(Vector{kNaN}, 0)[0]));
  EXPECT_EQ(Boolean::encode_leaf_vec(Vector{kNaN}, 0)[0], 0.0);
  EXPECT_DOUBLE_EQ(LogProb::decode_vec(LogProb::encode_leaf_vec(Vector{0.3}, 0))[0], 0.3);
}

TEST(Semiring, SumsAndProductsOfProbabilities) {
  // The columns hold log-encoded probabilities. LogProb adds the two products, 0.2 + 0.3 = 0.5,
  // while MaxProduct keeps the larger one, 0.3. The product 0.5·0.4 = 0.2 is the same in both.
  const std::vector<Vector> columns{{std::log(0.2)}, {std::log(0.3)}, {std::log(0.5)}, {std::log(0.4)}};
  // Two products {0.2} and {0.3}.
  EXPECT_DOUBLE_EQ(std::exp(evaluate_columns<LogProb>({{0}, {1}}, columns, 1)[0]), 0.5);
  EXPECT_DOUBLE_EQ(std::exp(evaluate_columns<MaxProduct>({{0}, {1}}, columns, 1)[0]), 0.3);
  // One product {0.5, 0.4}.
  EXPECT_DOUBLE_EQ(std::exp(evaluate_columns<LogProb>({{2, 3}}, columns, 1)[0]), 0.2);
  EXPECT_DOUBLE_EQ(std::exp(evaluate_columns<MaxProduct>({{2, 3}}, columns, 1)[0]), 0.2);
}

TEST(Semiring, LogSumExpOfImpossibleTermsIsImpossible) {
  const std::vector<Vector> columns{{-kInf}, {-kInf}};
  // The expected result is -inf, not the NaN that -inf minus -inf would give.
  EXPECT_EQ(evaluate_columns<LogProb>({{0}, {1}}, columns, 1)[0], -kInf);
  // A mix of an impossible term and a certain one.
  const std::vector<Vector> mixed{{-kInf}, {0.0}};
  EXPECT_EQ(evaluate_columns<LogProb>({{0}, {1}}, mixed, 1)[0], 0.0);
}

// The streaming form stays exact where a naive exp-then-log underflows.
TEST(Semiring, LogSumExpIsStableForTinyProbabilities) {
  // exp(-1000) underflows to 0 in double, so exponentiating first and then taking the log would
  // give -inf. The expected result is about -999.14.
  const std::vector<Vector> columns{{-1000.0}, {-1000.0}, {-1001.0}};
  const double got = evaluate_columns<LogProb>({{0}, {1}, {2}}, columns, 1)[0];
  EXPECT_NEAR(got, -1000.0 + std::log(2.0 + std::exp(-1.0)), 1e-12);
}

// Fuzzy takes min for a product and max for a sum: min(0.4, 0.7) = 0.4 and max = 0.7. For Boolean,
// 1 and 0 is 0, and (1 and 0) or 1 is 1.
TEST(Semiring, FuzzyAndBoolean) {
  const std::vector<Vector> fuzzy{{0.4}, {0.7}};
  EXPECT_EQ(evaluate_columns<Fuzzy>({{0, 1}}, fuzzy, 1)[0], 0.4);
  EXPECT_EQ(evaluate_columns<Fuzzy>({{0}, {1}}, fuzzy, 1)[0], 0.7);
  const std::vector<Vector> boolean{{1.0}, {0.0}, {1.0}};
  EXPECT_EQ(evaluate_columns<Boolean>({{0, 1}}, boolean, 1)[0], 0.0);
  EXPECT_EQ(evaluate_columns<Boolean>({{0, 1}, {2}}, boolean, 1)[0], 1.0);
  // max and min ignore a NaN operand.
  const std::vector<Vector> with_nan{{kNaN}, {0.6}};
  EXPECT_EQ(evaluate_columns<Fuzzy>({{0, 1}}, with_nan, 1)[0], 0.6);
  // The product {NaN} keeps the identity 1, which then wins the sum.
  EXPECT_EQ(evaluate_columns<Fuzzy>({{0}, {1}}, with_nan, 1)[0], 1.0);
}

TEST(Semiring, ProbGradientDualProducts) {
  const std::vector<Vector> columns{ProbGradient::encode_leaf_vec(Vector{0.5, 0, 0}, 0),
                                    ProbGradient::encode_leaf_vec(Vector{0.4, 0, 0}, 1)};
  EXPECT_EQ(evaluate_columns<ProbGradient>({{0, 1}}, columns, 3), (Vector{0.2, 0.4, 0.5}));
  EXPECT_EQ(evaluate_columns<ProbGradient>({{0, 1}, {0, 1}}, columns, 3), (Vector{0.4, 0.8, 1.0}));
  // p0 + p1: value 0.9, each derivative 1.
  EXPECT_EQ(evaluate_columns<ProbGradient>({{0}, {1}}, columns, 3), (Vector{0.9, 1.0, 1.0}));
  // Encoding keeps only slot 0 of the raw value, and leaf index 5 has no slot when value_size is
  // 3. An empty raw value throws.
  EXPECT_EQ(ProbGradient::encode_leaf_vec(Vector{0.7, 9, 9}, 5), (Vector{0.7, 0, 0}));
  EXPECT_THROW(ProbGradient::encode_leaf_vec(Vector{}, 0), InternalFailure);
}

// Slots are the log total, the log of the best product, the tag of that product's least probable
// leaf, and the log of that leaf's probability. Here 0.9·0.6 = 0.54, so the tag is leaf 7 and the
// last slot is log 0.6.
TEST(Semiring, CriticalExplanationPicksTheLeastProbableLeaf) {
  auto leaf = [](double p, std::uint32_t i) { return CriticalExplanation::encode_leaf_vec(Vector{p, 0, 0, 0}, i); };
  const Vector product = evaluate_columns<CriticalExplanation>({{0, 1}}, {leaf(0.9, 2), leaf(0.6, 7)}, 4);
  EXPECT_NEAR(product[0], std::log(0.54), 1e-15);
  EXPECT_NEAR(product[1], std::log(0.54), 1e-15);
  EXPECT_EQ(product[2], 7.0);
  EXPECT_EQ(product[3], std::log(0.6));

  const Vector tie = evaluate_columns<CriticalExplanation>({{0, 1}}, {leaf(0.5, 9), leaf(0.5, 4)}, 4);
  EXPECT_EQ(tie[2], 4.0);

  // A leaf of probability 0 makes both the tag and the weakest-link slot +inf.
  const Vector impossible = evaluate_columns<CriticalExplanation>({{0, 1}}, {leaf(0.0, 3), leaf(0.5, 4)}, 4);
  EXPECT_EQ(impossible[2], kInf);
  EXPECT_EQ(impossible[3], kInf);

  // The sum keeps the best product and adds the probabilities.
  const Vector sum =
      evaluate_columns<CriticalExplanation>({{0, 1}, {2}}, {leaf(0.9, 0), leaf(0.6, 1), leaf(0.7, 2)}, 4);
  // The total is 0.54 + 0.7 = 1.24. Since 0.7 > 0.54, the lone leaf 2 is the best product and
  // gives the tag.
  EXPECT_NEAR(std::exp(sum[0]), 0.54 + 0.7, 1e-12);
  EXPECT_NEAR(std::exp(sum[1]), 0.7, 1e-15);
  EXPECT_EQ(sum[2], 2.0);
  const Vector decoded = CriticalExplanation::decode_vec(sum);
  EXPECT_NEAR(decoded[0], 1.24, 1e-12);
  EXPECT_EQ(decoded[2], 2.0);
  EXPECT_NEAR(decoded[3], 0.7, 1e-15);
}

// A raw value shorter than four slots encodes as zeros of its own length.
TEST(Semiring, CriticalExplanationShortRawIsZeros) {
  EXPECT_EQ(CriticalExplanation::encode_leaf_vec(Vector{0.5, 0.5}, 3), (Vector{0, 0}));
}

// An empty sum gives the semiring's zero in every slot: -inf in the log semirings, 0 in the
// others.
TEST(Semiring, EmptyCircuitValues) {
  const std::vector<Vector> none;
  for (double v : evaluate_columns<LogProb>({}, none, 2)) EXPECT_EQ(v, -kInf);
  for (double v : evaluate_columns<MaxProduct>({}, none, 2)) EXPECT_EQ(v, -kInf);
  for (double v : evaluate_columns<CriticalExplanation>({}, none, 4)) EXPECT_EQ(v, -kInf);
  for (double v : evaluate_columns<Fuzzy>({}, none, 2)) EXPECT_EQ(v, 0.0);
  for (double v : evaluate_columns<Boolean>({}, none, 2)) EXPECT_EQ(v, 0.0);
  for (double v : evaluate_columns<ProbGradient>({}, none, 2)) EXPECT_EQ(v, 0.0);
  // An empty product is the product identity.
  EXPECT_EQ(evaluate_columns<LogProb>({{}}, none, 1)[0], 0.0);
}

// A one-slot column is spread over value_size in LogProb and MaxProduct, but Fuzzy and Boolean
// throw. A column longer than one slot yet shorter than value_size throws.
TEST(Semiring, ColumnLengths) {
  const std::vector<Vector> one{{std::log(0.5)}};
  EXPECT_EQ(evaluate_columns<MaxProduct>({{0}}, one, 4), Vector(4, std::log(0.5)));
  EXPECT_EQ(evaluate_columns<LogProb>({{0}}, one, 4), Vector(4, std::log(0.5)));
  EXPECT_THROW(evaluate_columns<Fuzzy>({{0}}, one, 4), InternalFailure);
  EXPECT_THROW(evaluate_columns<Boolean>({{0}}, one, 4), InternalFailure);
  EXPECT_THROW(evaluate_columns<LogProb>({{0}}, {{0.0, 0.0}}, 4), InternalFailure);
  EXPECT_THROW(evaluate_columns<ProbGradient>({{0}}, {{0.5, 1.0}}, 3), InternalFailure);
  // Longer columns are read up to value_size.
  EXPECT_EQ(evaluate_columns<ProbGradient>({{0}}, {{0.5, 1.0, 0.0, 7.0}}, 3), (Vector{0.5, 1.0, 0.0}));
}

// complement takes a raw x and returns the encoding of 1 - x. So 1.5 gives -inf and -1.0 gives log
// 1 = 0, while Fuzzy leaves -0.3 as it is.
TEST(Semiring, Complements) {
  EXPECT_NEAR(LogProb::complement(Vector{0.2})[0], std::log(0.8), 1e-15);
  EXPECT_EQ(LogProb::complement(Vector{1.5})[0], -kInf);
  EXPECT_EQ(LogProb::complement(Vector{-1.0})[0], 0.0);
  // The encoding of 1 - x, as a reader stores a source's negation: 0.8 is possible.
  EXPECT_EQ(Boolean::complement(Vector{0.2}), (Vector{1.0}));
  EXPECT_EQ(Boolean::complement(Vector{1.0}), (Vector{0.0}));
  EXPECT_EQ(Boolean::complement(Vector{0.0}), (Vector{1.0}));
  EXPECT_NEAR(Fuzzy::complement(Vector{1.3})[0], -0.3, 1e-15);
  EXPECT_NEAR(ProbGradient::complement(Vector{0.25})[0], 0.75, 1e-15);
  for (double x : {0.0, 0.1, 0.9, 0.999, 1.0}) {
    EXPECT_EQ(LogProb::complement(Vector{x}), LogProb::encode_leaf_vec(Vector{1.0 - x}, 0)) << x;
    EXPECT_EQ(MaxProduct::complement(Vector{x}), MaxProduct::encode_leaf_vec(Vector{1.0 - x}, 0)) << x;
  }
}

// The sum of a leaf and its complement, x + not x, in a slot-wise semiring S over raw x.
template <Semiring S>
double pair_sum(double x) {
  // Column 0 is x and column 1 its complement, each its own product, so the result is their sum
  // decoded.
  const Vector raw{x};
  return S::decode_vec(evaluate_columns<S>({{0}, {1}}, {S::encode_leaf_vec(raw, 0), S::complement(raw)}, 1))[0];
}

// pair_sums_to_one says whether a choice an explanation leaves open needs no factor: the
// sum of its two sides is the semiring's one for every probability.
TEST(Semiring, WhetherALeafPairSumsToOne) {
  static_assert(LogProb::pair_sums_to_one && Boolean::pair_sums_to_one);
  static_assert(!MaxProduct::pair_sums_to_one && !Fuzzy::pair_sums_to_one && !ProbGradient::pair_sums_to_one &&
                !CriticalExplanation::pair_sums_to_one);
  // Under Boolean, at x = 0.5 both sides encode as 1, and "or" still gives 1.
  for (double x : {0.0, 0.3, 0.5, 0.9991, 1.0}) {
    EXPECT_NEAR(pair_sum<LogProb>(x), 1.0, 1e-15) << x;
    EXPECT_EQ(pair_sum<Boolean>(x), 1.0) << x;
  }
  // MaxProduct and Fuzzy keep the larger side: max(0.3, 0.7) = 0.7.
  EXPECT_EQ(pair_sum<MaxProduct>(0.3), 0.7);
  EXPECT_EQ(pair_sum<Fuzzy>(0.3), 0.7);
  // The value sums to one, the gradient slots (each leaf's own) do not vanish.
  EXPECT_EQ(ProbGradient::decode_vec(evaluate_columns<ProbGradient>(
                {{0}, {1}}, {ProbGradient::encode_leaf_vec(Vector{0.3, 0, 0}, 0), ProbGradient::encode_leaf_vec(Vector{0.7, 0, 0}, 1)}, 3)),
            (Vector{1.0, 1.0, 1.0}));
  // CriticalExplanation: the best explanation (v) of the pair is 0.7, not 1.
  const Vector sum = CriticalExplanation::decode_vec(evaluate_columns<CriticalExplanation>(
      {{0}, {1}}, {CriticalExplanation::encode_leaf_vec(Vector{0.3, 0, 0, 0}, 0), CriticalExplanation::encode_leaf_vec(Vector{0.7, 0, 0, 0}, 1)}, 4));
  EXPECT_NEAR(sum[0], 1.0, 1e-15);
  EXPECT_NEAR(sum[1], 0.7, 1e-15);
}

// placeholder is the text the refusal message is expected to quote.
struct NameCase {
  std::optional<std::string> name;
  std::optional<SemiringTag> tag;  // absent: refused
  const char* placeholder;
};

// These matches ignore case and underscores, and an absent name selects LogProb. Hyphens, a
// trailing space and a non-ASCII letter are refused, and the message lower-cases only the ASCII
// letters.
TEST(Semiring, SelectionByName) {
  const NameCase cases[] = {
      {std::nullopt, SemiringTag::LogProb, ""},
      {"LOG_PROB", SemiringTag::LogProb, ""},
      {"LogProb", SemiringTag::LogProb, ""},
      {"logprob", SemiringTag::LogProb, ""},
      {"Max_Product", SemiringTag::MaxProduct, ""},
      {"FUZZY", SemiringTag::Fuzzy, ""},
      {"boolean", SemiringTag::Boolean, ""},
      {"ProbGradient", SemiringTag::ProbGradient, ""},
      {"critical_explanation", SemiringTag::CriticalExplanation, ""},
      {"Log-Prob", std::nullopt, "log-prob"},
      {"", std::nullopt, ""},
      {"LOGPROB ", std::nullopt, "logprob "},
      {"FÜZZY", std::nullopt, "fÜzzy"},
  };
  for (const auto& c : cases) {
    auto got = semiring_from_name(c.name);
    if (c.tag) {
      ASSERT_TRUE(got.ok()) << c.name.value_or("<none>");
      EXPECT_EQ(got.value(), *c.tag);
    } else {
      ASSERT_FALSE(got.ok()) << *c.name;
      EXPECT_EQ(got.error().kind, ErrorKind::Runtime);
      EXPECT_EQ(got.error().message,
                std::string("Unknown semiring '") + c.placeholder +
                    "'. Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient, CriticalExplanation");
    }
  }
}

// The tag a name selects and the type with_semiring hands over are the same semiring.
TEST(Semiring, TagsNamesAndTypesComeFromOneList) {
  // The loop turns each index into a tag, so the tags 0 to 5 must each name a semiring.
  // with_semiring hands the lambda std::type_identity of the tag's type, and that type's name must
  // select the same tag again.
  ASSERT_EQ(AllSemirings::size, 6u);
  for (std::size_t i = 0; i < AllSemirings::size; ++i) {
    const auto tag = SemiringTag(i);
    const std::string name = with_semiring(tag, []<class S>(std::type_identity<S>) { return std::string(S::name); });
    Result<SemiringTag> selected = semiring_from_name(name);
    ASSERT_TRUE(selected.ok()) << name;
    EXPECT_EQ(selected.value(), tag) << name;
  }
}

// A semiring is a type with the operations and traits the concept asks for: this one counts
// the explanations whose inputs are all present (docs/extending.md adds it to the list).
struct CountExplanations {
  static constexpr const char* name = "CountExplanations";
  // pair_sums_to_one is false because a leaf and its complement can count 1 + 1 = 2 at once.
  static constexpr bool pair_sums_to_one = false;  // 1 + 0 or 1 + 1
  static constexpr bool stores_logarithms = false;
  static constexpr ValueShape shape = ValueShape::SlotWise;

  // Each slot counts as present (1) when positive, otherwise 0.
  static Vector encode_leaf_vec(View raw, std::uint32_t) {
    Vector out(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) out[i] = raw[i] > 0.0 ? 1.0 : 0.0;
    return out;
  }
  static Vector decode_vec(View v) { return Vector(v.begin(), v.end()); }
  // The raw value is flipped before encoding, so 0.5 gives 1 for both a and not a.
  static Vector complement(View raw) {
    Vector flipped(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) flipped[i] = 1.0 - raw[i];
    return encode_leaf_vec(flipped, 0);
  }
  static Vector empty_value(std::size_t n) { return Vector(n, 0.0); }
  static Vector placeholder(std::size_t n) { return Vector(n, 0.0); }
  // A product starts at 1 and a sum at 0, the identities of multiply and add.
  static void reset_term(MutView term) { std::fill(term.begin(), term.end(), 1.0); }
  static void multiply(MutView term, View column) {
    // A one-slot column is read for every slot of the term.
    for (std::size_t k = 0; k < term.size(); ++k) term[k] *= column.size() == 1 ? column[0] : column[k];
  }
  struct Sum {
    explicit Sum(std::size_t n) : value(n, 0.0) {}
    Vector value;
  };
  static void add(Sum& sum, View term) {
    for (std::size_t k = 0; k < term.size(); ++k) sum.value[k] += term[k];
  }
  static Vector finish(Sum& sum) { return sum.value; }
};
// This compiles only if the struct provides every operation and trait the concept asks for.
static_assert(Semiring<CountExplanations>);

TEST(Semiring, ATypeOfOneTestIsASemiring) {
  // (a and b) or c or (not a and c), with a = 0.5, b = 0, c = 1: two explanations hold.
  const Vector a = CountExplanations::encode_leaf_vec(Vector{0.5}, 0);
  const Vector b = CountExplanations::encode_leaf_vec(Vector{0.0}, 1);
  const Vector c = CountExplanations::encode_leaf_vec(Vector{1.0}, 2);
  const Vector not_a = CountExplanations::complement(Vector{0.5});
  // With a = 1, b = 0, c = 1 and not a = 1, the products give 0, 1 and 1, so the sum counts 2.
  EXPECT_EQ(evaluate_columns<CountExplanations>({{0, 1}, {2}, {3, 2}}, {a, b, c, not_a}, 1), (Vector{2.0}));
}

}  // namespace
}  // namespace fenlo
