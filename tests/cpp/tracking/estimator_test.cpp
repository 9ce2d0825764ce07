/*
 * Tests FoCEstimator, which takes timestamps through update and returns a frequency. The
 * parameterized suite replays each timestamp sequence on a fresh estimator and checks every
 * returned value. The other tests read the state fields x, x_pred, p and last_timestamp after
 * chosen calls. The first update only primes the estimator, so expected values start at 0.0.
 */
#include "tracking/estimator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace fenlo {
namespace {

struct Sequence {
  const char* name;
  std::vector<double> timestamps;
  std::vector<double> expected;  // frequency returned by each update
  double tolerance;
};

class EstimatorSequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(EstimatorSequences, ReturnsTheFilteredFrequency) {
  const Sequence& s = GetParam();
  FoCEstimator e = FoCEstimator::make(0.0);
  for (std::size_t i = 0; i < s.timestamps.size(); ++i) {
    const double f = e.update(s.timestamps[i]);
    // The bound scales with the expected value, and the 1e-12 term keeps it above zero at the
    // priming step where 0.0 is expected.
    EXPECT_NEAR(f, s.expected[i], s.expected[i] * s.tolerance + 1e-12) << s.name << " step " << i;
  }
}

// A 500 s gap gives 0.01, or 1/100, and a backward step gives 10000, or 1/0.0001, which shows the
// interval clamps. Repeated timestamps feed zero gaps, so the frequency climbs at each step.
INSTANTIATE_TEST_SUITE_P(
    Cases, EstimatorSequences,
    ::testing::Values(
        Sequence{"every second", {0, 1, 2, 3}, {0.0, 1.000384, 0.999073, 1.000037}, 1e-5},
        Sequence{"every tenth", {0, 0.1, 0.2, 0.3, 0.4, 0.5}, {0.0, 10.0161, 9.9872, 9.9946, 9.9996, 10.0006}, 1e-4},
        Sequence{"long pause clamps at 100", {0, 500}, {0.0, 0.01}, 1e-12},
        Sequence{"repeated timestamps fall to the clamp",
                 {0, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3},
                 {0.0, 1.000384, 0.999073, 1.000037, 2.997, 7.992, 20.98, 54.94, 143.9, 376.6, 986.0, 2581},
                 2e-3},
        Sequence{"older timestamp clamps at 0.0001", {0, 1, 2, 1}, {0.0, 1.000384, 0.999073, 10000.0}, 1e-6}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "every second" becomes
      // "every_second".
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// make seeds x(0, 0), and the first update sets p(0, 0) to 30.
TEST(Estimator, FirstUpdateOnlyPrimes) {
  FoCEstimator e = FoCEstimator::make(7.0);
  EXPECT_EQ(e.update(42.0), 0.0);
  EXPECT_EQ(e.last_timestamp, 42.0);
  EXPECT_EQ(e.x(0, 0), 7.0);
  EXPECT_EQ(e.p(0, 0), 30.0);
}

TEST(Estimator, StateAfterFirstChange) {
  FoCEstimator e = FoCEstimator::make(0.0);
  e.update(0.0);
  e.update(1.0);
  EXPECT_NEAR(e.x(0, 0), 0.99962, 1e-5);
  EXPECT_NEAR(e.x(1, 0), 0.77633, 1e-5);
}

// Gaps of 0.5 s settle to 1/0.5 = 2.0.
TEST(Estimator, SteadyChangesConverge) {
  FoCEstimator e = FoCEstimator::make(0.0);
  double f = 0;
  for (int i = 0; i < 200; ++i) f = e.update(i * 0.5);
  EXPECT_NEAR(f, 2.0, 1e-6);
}

// The clamped interval is stored: the next prediction starts from 100, not from the
// filter's unclamped output.
TEST(Estimator, ClampIsStoredInTheState) {
  FoCEstimator e = FoCEstimator::make(0.0);
  e.update(0.0);
  e.update(500.0);
  ASSERT_EQ(e.x(0, 0), 100.0);
  const double drift = e.x(1, 0);
  e.update(501.0);
  // The 1.0 factor is the gap from 500 to 501.
  EXPECT_EQ(e.x_pred(0, 0), 100.0 + 1.0 * drift);
}

TEST(Estimator, NaNPropagates) {
  FoCEstimator e = FoCEstimator::make(0.0);
  e.update(0.0);
  // A NaN timestamp is not rejected and flows out as the result.
  EXPECT_TRUE(std::isnan(e.update(std::nan(""))));
}

}  // namespace
}  // namespace fenlo
