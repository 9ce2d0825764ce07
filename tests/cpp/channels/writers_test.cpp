/*
 * Checks the writers that turn readings into payload vectors and post them as SignalMessages:
 * number and density intervals, boolean, probability and categorical values. A payload is built
 * first, then checked against the lengths and probability rules set by the writer's IpcWriter, and
 * only then posted. A failed check returns a Value error and posts nothing. A default SignalSender
 * is enough where a test only calls payload().
 */
#include "channels/ipc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace fenlo {
namespace {

// Stands for a missing reading.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct NumberCase {
  std::vector<double> thresholds;
  Vector values;
  Vector payload;
};

TEST(Writers, NumberIntervals) {
  // Intervals are closed above. Thresholds {2, 5} give (−∞, 2], (2, 5] and (5, ∞), and each
  // interval gets one block of one entry per value. So 1 and 2 land in block 0, 3 in block 1 and 7
  // in block 2, giving 12 entries.
  const NumberCase cases[] = {
      {{2, 5}, {1, 2, 3, 7}, {1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {{5, 2}, {6}, {0, 0, 1}},
      {{}, {3, 4}, {1, 1}},
      {{1.0, 1.0 + 1e-13, 3.0}, {1.00000000000005}, {0, 1, 0}},
      {{0}, {-kInf, kInf}, {1, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    // payload() alone never posts, so no channel is needed.
    IpcNumberIntervalWriter w(SignalSender(), c.thresholds);
    auto payload = w.payload(c.values);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(payload.value(), c.payload);
  }
  // Thresholds 1e-13 apart collapse into the first one. That is why 1 + 5e-14 falls in (1, 3] in
  // the fourth case.
  EXPECT_EQ(normalise_thresholds({1.0, 1.0 + 1e-13, 3.0}), (std::vector<double>{1.0, 3.0}));
  // Unsorted thresholds are sorted, so {5, 2} acts as {2, 5}.
  EXPECT_EQ(normalise_thresholds({5, 2}), (std::vector<double>{2, 5}));
}

TEST(Writers, NumberWriterRefusesAMissingReading) {
  auto [tx, rx] = make_channel<SignalMessage>();
  IpcNumberIntervalWriter w(tx, {2, 5});
  // The NaN at index 1 is reported as value[1] before anything is posted.
  Status s = w.write(Vector{1.0, kNaN}, 1.0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Value);
  EXPECT_NE(s.error().message.find("value[1]"), std::string::npos);
  EXPECT_FALSE(rx.try_recv().has_value());  // nothing posted
}

struct DensityCase {
  const char* name;
  std::vector<double> thresholds;
  std::vector<Vector> params;
  Vector payload;
};

TEST(Writers, DensityIntervals) {
  const double e1 = 1.0 - std::exp(-1.0);
  const DensityCase cases[] = {
      {"Normal", {0.0}, {{0.0}, {1.0}}, {0.5000000005, 0.4999999995}},
      {"NORMAL", {1.0}, {{0.0}, {1.0}}, {0.8413447361676363, 1.0 - 0.8413447361676363}},
      {"exponential", {-1.0, 1.0}, {{1.0}}, {0.0, e1, 1.0 - e1}},
      {"uniform", {5}, {{0}, {10}}, {0.5, 0.5}},
      {"uniform", {0}, {{0}, {10}}, {0, 1}},
      {"uniform", {10}, {{0}, {10}}, {1, 0}},
      {"lognormal", {-1.0, 1.0}, {{0.0, 0.0}, {1.0, 1.0}}, {0, 0, 0.5000000005, 0.5000000005, 0.4999999995, 0.4999999995}},
      {"normal", {}, {{0.0}, {1.0}}, {1.0}},
      {"normal", {0.0}, {{0.0, 1.0, 2.0}, {1.0}}, {0.5000000005, 0.4999999995}},  // shortest vector wins
  };
  for (const auto& c : cases) {
    IpcDensityIntervalWriter w(SignalSender(), c.thresholds);
    std::vector<ValuePtr> params;
    for (const auto& p : c.params) params.push_back(share(p));
    auto payload = w.payload(c.name, params);
    ASSERT_TRUE(payload.ok()) << c.name;
    ASSERT_EQ(payload.value().size(), c.payload.size()) << c.name;
    for (std::size_t i = 0; i < c.payload.size(); ++i) EXPECT_NEAR(payload.value()[i], c.payload[i], 1e-15) << c.name;
  }
  EXPECT_NEAR(approximate_erf(0.0), 1e-9, 1e-16);
}

TEST(Writers, DensityErrors) {
  IpcDensityIntervalWriter w(SignalSender(), {1.0});
  const std::vector<ValuePtr> one{share({0.0})};
  struct Case {
    const char* name;
    std::size_t n_params;
    const char* message;
  };
  // An unknown name is reported in lower case, and each known distribution names the parameter
  // vectors it needs when given too few.
  const Case cases[] = {
      {"Gamma", 2, "Unknown distribution 'gamma'. Supported: normal, lognormal, exponential, uniform"},
      {"normal", 1, "Normal requires [[means], [stds]]"},
      {"LogNormal", 1, "LogNormal requires [[log_means], [log_stds]]"},
      {"exponential", 0, "Exponential requires [[rates]]"},
      {"uniform", 1, "Uniform requires [[lows], [highs]]"},
  };
  for (const auto& c : cases) {
    std::vector<ValuePtr> params(c.n_params, share({0.0}));
    auto payload = w.payload(c.name, params);
    ASSERT_FALSE(payload.ok()) << c.name;
    EXPECT_EQ(payload.error().kind, ErrorKind::Value);
    EXPECT_EQ(payload.error().message, c.message);
  }
}

TEST(Writers, LengthsTheCircuitCannotEvaluateAreRefusedBeforePosting) {
  auto [tx, rx] = make_channel<SignalMessage>();
  // With three slots per value, a block must hold 1 or 3 values.
  const IpcWriter checked{tx, "/x", accepted_lengths<LogProb>(3)};
  const std::string expected = "channel \"/x\" takes 1 or 3 values per slot block, got 2 values";
  EXPECT_EQ(ProbabilityWriter{checked}.write(share({0.1, 0.2}), 1.0).error().message, expected);
  IpcNumberIntervalWriter number(tx, {5.0});
  number.writer = checked;
  // The check applies to the number of readings (2), not to the 4-entry payload they would
  // produce.
  EXPECT_EQ(number.write(Vector{1.0, 7.0}, 1.0).error().message, expected);
  EXPECT_EQ(number.write(Vector{}, 1.0).error().kind, ErrorKind::Value);
  IpcDensityIntervalWriter density(tx, {5.0});
  density.writer = checked;
  // Parameter vectors of length 2 give two-value blocks, which this writer also refuses.
  EXPECT_EQ(density.write("normal", {share({1.0, 2.0}), share({1.0, 1.0})}, 1.0).error().message, expected);
  EXPECT_FALSE(rx.try_recv().has_value());  // nothing was posted
  // Accepted lengths pass: one value for every slot, and a whole block.
  EXPECT_TRUE(ProbabilityWriter{checked}.write(share({0.1}), 1.0).ok());
  // Three readings against one threshold give 2 intervals × 3 = 6 entries, which is the second
  // message read below.
  EXPECT_TRUE(number.write(Vector{1.0, 7.0, 3.0}, 1.0).ok());
  EXPECT_EQ(rx.try_recv()->values->size(), 1u);
  EXPECT_EQ(rx.try_recv()->values->size(), 6u);
  // ProbGradient takes any length from 1 on.
  const IpcWriter any{tx, "/g", accepted_lengths<ProbGradient>(4)};
  EXPECT_TRUE(ProbabilityWriter{any}.write(share({0.1, 0.2}), 1.0).ok());
  EXPECT_FALSE(ProbabilityWriter{any}.write(share(Vector{}), 1.0).ok());
}

// A value is checked where a leaf reads it as a probability; the other slots (blocks v, tag
// and w of a whole CriticalExplanation vector) are ignored by the leaf and pass.
TEST(Writers, WhatALeafReadsMustBeAProbabilityOrADistribution) {
  auto [tx, rx] = make_channel<SignalMessage>();
  const IpcWriter cells{tx, "/c", accepted_lengths<CriticalExplanation>(8)};  // two cells
  // Only slots 0 and 1 must lie in [0, 1]. The 9, −9 and NaN in the other slots pass.
  EXPECT_TRUE(ProbabilityWriter{cells}.write(share({0.5, 0.25, 9, -9, kNaN, 9, 9, 9}), 1.0).ok());
  EXPECT_EQ(ProbabilityWriter{cells}.write(share({0.5, 1.25}), 1.0).error().message,
            "channel \"/c\" takes probabilities in [0, 1], got 1.25 at value[1]");
  const CategoricalWriter categorical{cells, 2, 8, block_lengths<CriticalExplanation>(8)};
  Vector whole(16, 7.0);  // category c, slot j at c·8 + j; slots 0 and 1 are read
  // Slot 0 sums 0.25 + 0.75 and slot 1 sums 1.0 + 0.0, so both distributions are exactly 1.
  whole[0] = 0.25, whole[1] = 1.0, whole[8] = 0.75, whole[9] = 0.0;
  EXPECT_TRUE(categorical.write(share(Vector(whole)), 1.0).ok());
  whole[9] = 0.5;
  EXPECT_EQ(categorical.write(share(Vector(whole)), 1.0).error().message,
            "channel \"/c\" takes one distribution per slot: the 2 categories of slot 1 sum to 1.5, not 1");
  IpcDensityIntervalWriter density(tx, {});
  density.writer = cells;
  // The zero standard deviation is refused while building the payload, so nothing reaches the
  // channel.
  EXPECT_EQ(density.payload("Normal", {share({0.0}), share({0.0})}).error().message,
            "channel \"/c\": the normal distribution takes standard deviations above 0, got 0 at stds[0]");
  // Only the two accepted writes were posted, in order: the 8-value probability and then the
  // 16-value categorical.
  EXPECT_EQ(rx.try_recv()->values->size(), 8u);
  EXPECT_EQ(rx.try_recv()->values->size(), 16u);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Writers, BooleanProbabilityAndCategorical) {
  auto [tx, rx] = make_channel<SignalMessage>();
  // No timestamp given, so the message is stamped with the current time, checked against now
  // below.
  ASSERT_TRUE(BooleanWriter{IpcWriter{tx}}.write(true, std::nullopt).ok());
  ASSERT_TRUE(BooleanWriter{IpcWriter{tx}}.write(false, 12.5).ok());
  ASSERT_TRUE(ProbabilityWriter{IpcWriter{tx}}.write(share({0.1, 0.9}), 3.0).ok());
  const CategoricalWriter categorical{IpcWriter{tx, "/sky"}, 3, 2, block_lengths<LogProb>(2)};
  // Three categories over two slots take 6 values, or 3 as the message also allows. Two values are
  // refused.
  EXPECT_EQ(categorical.write(share({0.1, 0.2}), 1.0).error().message,
            "channel \"/sky\" expected 6 or 3 values (3 categories), got 2");
  ASSERT_TRUE(categorical.write(share({1, 0, 0, 1, 0, 0}), 4.0).ok());

  const double now = unix_timestamp().value();
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->values, Vector{1.0});
  // A loose five-second margin, because the stamp was taken before now was read.
  EXPECT_NEAR(first->timestamp, now, 5.0);
  auto second = rx.try_recv();
  EXPECT_EQ(*second->values, Vector{0.0});
  EXPECT_EQ(second->timestamp, 12.5);
  auto third = rx.try_recv();
  EXPECT_EQ(*third->values, (Vector{0.1, 0.9}));
  EXPECT_EQ(third->timestamp, 3.0);
  auto fourth = rx.try_recv();
  EXPECT_EQ(fourth->values->size(), 6u);
  EXPECT_FALSE(rx.try_recv().has_value());
}

}  // namespace
}  // namespace fenlo
