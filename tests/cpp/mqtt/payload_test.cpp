/*
 * Checks the path from a payload's text to a message on a circuit channel. decode_payload parses
 * the text against a source's PayloadShape into a DecodedPayload variant. post_payload then hands
 * that variant to a TypedWriter, which builds and sends a SignalMessage. wired() makes a fresh
 * channel per case, so each receiver sees only that case's message, and target_payload is checked
 * for the JSON it writes.
 */
#include "mqtt/payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "circuit/value_length.hpp"

namespace fenlo {
namespace {

const PayloadShape kProbability{DataType::Probability, {}};
const PayloadShape kNumber{DataType::Number, {}};
const PayloadShape kBoolean{DataType::Boolean, {}};
const PayloadShape kDensity{DataType::Density, {}};
// The category list fixes the order of the blocks in a decoded categorical payload: dry, then wet,
// then icy, whatever the order of the JSON keys.
const PayloadShape kSurface{DataType::Categorical, {"dry", "wet", "icy"}};

// Only these two alternatives carry a flat vector; any other fails the test and yields an empty
// vector, so the comparison that follows fails too.
Vector numbers_of(const DecodedPayload& payload) {
  if (const auto* p = std::get_if<NumbersPayload>(&payload)) return p->values;
  if (const auto* p = std::get_if<CategoricalPayload>(&payload)) return p->blocks;
  ADD_FAILURE() << "not a payload of numbers";
  return {};
}

TEST(DecodePayload, TakesEachKindsForms) {
  struct Case {
    const PayloadShape* shape;
    const char* text;
    Vector expected;
  };
  // Categorical values are laid out category by category: in the last case wet has two slots, so
  // dry gives 0, 0, wet gives 1, 0.5 and icy gives 0, 0.
  const Case cases[] = {
      {&kProbability, "0.25", {0.25}},
      {&kProbability, " [0.25, 1] ", {0.25, 1.0}},
      {&kNumber, "7", {7.0}},
      {&kNumber, "[-3.5e2, 0]", {-350.0, 0.0}},
      {&kNumber, " -0.5e-3\n", {-0.0005}},
      {&kNumber, "1E2", {100.0}},
      {&kProbability, "0", {0.0}},
      {&kSurface, R"({"dry": 0.7, "wet": 0.2, "icy": 0.1})", {0.7, 0.2, 0.1}},
      // Categories left out are 0; the order of the keys does not matter.
      {&kSurface, R"({"icy": 0.1, "dry": 0.9})", {0.9, 0.0, 0.1}},
      {&kSurface, R"({"wet": [1, 0.5]})", {0.0, 0.0, 1.0, 0.5, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    Result<DecodedPayload> decoded = decode_payload(c.text, *c.shape);
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().message;
    EXPECT_EQ(numbers_of(decoded.value()), c.expected) << c.text;
  }

  // std::get throws unless the variant holds a TruthPayload.
  for (const auto& [text, value] : {std::pair{"true", true}, std::pair{"false", false}}) {
    Result<DecodedPayload> decoded = decode_payload(text, kBoolean);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(std::get<TruthPayload>(decoded.value()).value, value);
  }

  struct DensityCase {
    const char* text;
    std::vector<Vector> params;
  };
  // Nested params give one inner array per parameter with one entry per slot; plain numbers, as in
  // the uniform case, mean a single slot, so [0, 10] becomes {0} and {10}.
  const DensityCase densities[] = {
      {R"({"dist": "Normal", "params": [[0, 1], [1, 2]]})", {{0.0, 1.0}, {1.0, 2.0}}},
      {R"({"params": [0, 10], "dist": "uniform"})", {{0.0}, {10.0}}},  // one slot: plain numbers
  };
  for (const DensityCase& c : densities) {
    Result<DecodedPayload> decoded = decode_payload(c.text, kDensity);
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().message;
    const auto& density = std::get<DensityPayload>(decoded.value());
    std::vector<Vector> params;
    // Each parameter is held through a ValuePtr and is dereferenced to compare by value.
    for (const ValuePtr& p : density.params) params.push_back(*p);
    EXPECT_EQ(params, c.params) << c.text;
  }
}

TEST(DecodePayload, RefusesWhatDoesNotFitTheSource) {
  struct Case {
    const PayloadShape* shape;
    std::string text;
    const char* message;  // a part of the error message
  };
  // Number syntax is strict JSON: leading zeros, a bare decimal point, a plus sign, a lone minus
  // or exponent, NaN and Infinity are all not JSON. A well-formed number too large for a double,
  // such as 1e999, gets its own out-of-range message, and errors inside arrays name the index.
  const Case cases[] = {
      {&kProbability, "", "not JSON (at byte 1)"},
      {&kProbability, "0.5 0.6", "not JSON"},
      {&kProbability, "[0.1,", "not JSON"},
      {&kProbability, "NaN", "not JSON"},
      {&kProbability, "01", "not JSON"},
      {&kProbability, ".5", "not JSON"},
      {&kProbability, "1.", "not JSON"},
      {&kProbability, "+1", "not JSON"},
      {&kProbability, "-", "not JSON"},
      {&kProbability, "1e", "not JSON"},
      {&kProbability, "Infinity", "not JSON"},
      {&kNumber, "1e999", "a number is out of range"},
      {&kProbability, "\"0.5\"", "value must be a number or an array of numbers, got a string"},
      {&kProbability, "[]", "is an empty array"},
      {&kProbability, "[0.5, null]", "value[1] must be a number, got null"},
      {&kProbability, "[[0.5]]", "value[0] must be a number, got an array"},
      {&kProbability, "[1e999]", "a number is out of range"},
      {&kNumber, "true", "a Number source's value must be a number or an array of numbers, got true"},
      {&kNumber, R"({"value": 3})", "got an object"},
      {&kBoolean, "1", "a Boolean source takes true or false, got a number"},
      {&kBoolean, "\"true\"", "got a string"},
      {&kDensity, "[0, 1]", "a Density source takes {\"dist\": ..., \"params\": [...]}, got an array"},
      {&kDensity, R"({"params": [[0], [1]]})", "needs \"dist\""},
      {&kDensity, R"({"dist": 3, "params": [[0], [1]]})", "needs \"dist\""},
      {&kDensity, R"({"dist": "normal"})", "needs \"params\""},
      {&kDensity, R"({"dist": "normal", "params": [[0], [1]], "mean": 1})", "unexpected key \"mean\""},
      {&kDensity, R"({"dist": "normal", "params": ["a"]})", "params[0] must be a number or an array"},
      {&kSurface, "0.5", "a Categorical source takes an object of category probabilities, got a number"},
      {&kSurface, "{}", "no category given"},
      {&kSurface, R"({"snow": 1})", "unknown category \"snow\""},
      {&kSurface, R"({"dry": [1, 0], "wet": 0})", "different numbers of slots (2 and 1)"},
      {&kSurface, R"({"dry": "x"})", "\"dry\" must be a number or an array of numbers, got a string"},
  };
  for (const Case& c : cases) {
    Result<DecodedPayload> decoded = decode_payload(c.text, *c.shape);
    ASSERT_FALSE(decoded.ok()) << c.text;
    // Every refusal at decoding, of syntax, type or keys, is of kind Value; the message is matched
    // only by a part.
    EXPECT_EQ(decoded.error().kind, ErrorKind::Value);
    EXPECT_NE(decoded.error().message.find(c.message), std::string::npos) << c.text << ": " << decoded.error().message;
  }
}

// A writer of `kind` on a fresh channel, checking the lengths of a LogProb circuit of
// `value_size`, and the channel's receiving end.
struct Wired {
  TypedWriter writer;
  SignalReceiver receiver;
};

// The base IpcWriter sends on /c and accepts only the lengths accepted_lengths allows for a
// LogProb circuit of value_size. The ProbabilityWriter around it stays for Probability. Number and
// Density writers are built from the sender and thresholds, then their writer member is replaced
// by that base writer, so every kind is held to the same lengths.
Wired wired(DataType kind, std::size_t value_size, std::vector<double> thresholds = {}, std::size_t categories = 0) {
  auto [sender, receiver] = make_channel<SignalMessage>();
  IpcWriter writer{sender, "/c", accepted_lengths<LogProb>(value_size)};
  TypedWriter typed = ProbabilityWriter{writer};
  switch (kind) {
    case DataType::Number: {
      IpcNumberIntervalWriter number(sender, thresholds);
      number.writer = writer;
      typed = number;
      break;
    }
    case DataType::Density: {
      IpcDensityIntervalWriter density(sender, thresholds);
      density.writer = writer;
      typed = density;
      break;
    }
    case DataType::Boolean: typed = BooleanWriter{writer}; break;
    case DataType::Categorical:
      typed = CategoricalWriter{writer, categories, value_size, block_lengths<LogProb>(value_size)};
      break;
    case DataType::Probability: break;
  }
  return {std::move(typed), std::move(receiver)};
}

// A decoded payload becomes the message its writer builds: the fan-out of a number over
// the thresholds, the interval probabilities of a density, the blocks of a categorical.
TEST(PostPayload, PostsWhatTheWriterBuilds) {
  struct Case {
    DataType kind;
    std::size_t value_size;
    std::vector<double> thresholds;
    PayloadShape shape;
    const char* text;
    Vector expected;
  };
  // In the Number case, thresholds {5, 2} give three intervals in ascending order, each a block of
  // four slots. 1 and 2 fall in the first (2 counts as not above 2), 3 in the second and 7 in the
  // third: 1,1,0,0 then 0,0,1,0 then 0,0,0,1.
  const Case cases[] = {
      {DataType::Probability, 2, {}, kProbability, "[0.25, 0.5]", {0.25, 0.5}},
      {DataType::Number, 4, {5, 2}, kNumber, "[1, 2, 3, 7]", {1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {DataType::Number, 1, {}, kNumber, "3", {1.0}},
      {DataType::Boolean, 4, {}, kBoolean, "true", {1.0}},
      {DataType::Density, 1, {0.0}, kDensity, R"({"dist": "NORMAL", "params": [[0], [1]]})", {0.5000000005, 0.4999999995}},
      {DataType::Density, 1, {5.0}, kDensity, R"({"dist": "uniform", "params": [0, 10]})", {0.5, 0.5}},
      {DataType::Categorical, 2, {}, kSurface, R"({"dry": [0.5, 1], "icy": [0.5, 0]})", {0.5, 1, 0, 0, 0.5, 0}},
  };
  for (const Case& c : cases) {
    Wired w = wired(c.kind, c.value_size, c.thresholds, c.shape.categories.size());
    Result<DecodedPayload> decoded = decode_payload(c.text, c.shape);
    ASSERT_TRUE(decoded.ok()) << c.text;
    ASSERT_TRUE(post_payload(w.writer, decoded.value(), 12.5).ok()) << c.text;
    std::optional<SignalMessage> message = w.receiver.try_recv();
    ASSERT_TRUE(message.has_value()) << c.text;
    // The length is asserted first so that indexing the message below stays in range; each element
    // is then compared within 1e-15.
    ASSERT_EQ(message->values->size(), c.expected.size()) << c.text;
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR((*message->values)[i], c.expected[i], 1e-15) << c.text;
    EXPECT_EQ(message->timestamp, 12.5);
  }
}

// What a writer refuses is refused here too, and nothing reaches the channel.
TEST(PostPayload, PostsNothingTheWriterRefuses) {
  struct Case {
    DataType kind;
    std::size_t value_size;
    std::vector<double> thresholds;
    PayloadShape shape;
    const char* text;
    const char* message;
  };
  // Each text decodes, so the refusal comes from the writer. Two Probability slots take one or two
  // values, and two slots with one threshold reject three numbers. One categorical slot with a
  // two-value list makes six values where three are taken.
  const Case cases[] = {
      {DataType::Probability, 2, {}, kProbability, "[0.1, 0.2, 0.3]", "takes 1 or 2 values per slot block, got 3"},
      {DataType::Number, 2, {1.0}, kNumber, "[1, 2, 3]", "got 3 values"},
      {DataType::Density, 1, {0.0}, kDensity, R"({"dist": "gamma", "params": [[1], [1]]})",
       "Unknown distribution 'gamma'. Supported: normal, lognormal, exponential, uniform"},
      {DataType::Density, 1, {0.0}, kDensity, R"({"dist": "normal", "params": [[0]]})", "Normal requires [[means], [stds]]"},
      {DataType::Categorical, 1, {}, kSurface, R"({"dry": [1, 0]})", "expected 3 values (3 categories), got 6"},
  };
  for (const Case& c : cases) {
    Wired w = wired(c.kind, c.value_size, c.thresholds, c.shape.categories.size());
    Result<DecodedPayload> decoded = decode_payload(c.text, c.shape);
    ASSERT_TRUE(decoded.ok()) << c.text;
    Status posted = post_payload(w.writer, decoded.value(), std::nullopt);
    ASSERT_FALSE(posted.ok()) << c.text;
    EXPECT_NE(posted.error().message.find(c.message), std::string::npos) << posted.error().message;
    // The channel must stay empty, so a writer has to refuse before it sends any part of a
    // message.
    EXPECT_FALSE(w.receiver.try_recv().has_value()) << c.text;
  }
}

TEST(TargetPayload, IsAValueListAndATimestamp) {
  // Numbers keep a decimal point (1.0, 2.0), and a NaN among the values becomes null, since JSON
  // has no NaN.
  EXPECT_EQ(target_payload(Vector{0.45}, 1700000000.25), R"({"value":[0.45],"timestamp":1700000000.25})");
  EXPECT_EQ(target_payload(Vector{1.0, std::nan("")}, 2.0), R"({"value":[1.0,null],"timestamp":2.0})");
}

}  // namespace
}  // namespace fenlo
