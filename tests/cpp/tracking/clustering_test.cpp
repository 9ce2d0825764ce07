/*
 * Checks binning and partitioning against listed ascending boundaries. It also checks that
 * uniform_binning and uniform_partitioning, given a bin size and count, give the same answers as
 * the boundaries bin_size, 2·bin_size and so on.
 */
#include "tracking/clustering.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/error.hpp"

namespace fenlo {
namespace {

TEST(Clustering, BinningAndPartitioning) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A value's bin is the number of boundaries strictly below it: 0.5 gets 0, 3 and 100 get 2. NaN
  // and infinity are left out, so the result is shorter than the input.
  EXPECT_EQ(binning(std::vector<double>{0.5, 3, 100}, std::vector<double>{1, 2}), (std::vector<std::uint32_t>{0, 2, 2}));
  EXPECT_EQ(binning(std::vector<double>{0.5, nan, inf, 1.5}, std::vector<double>{1, 2}),
            (std::vector<std::uint32_t>{0, 1}));
  // The expected results number the occupied bins from the top: 3 and 100 share the top bin and
  // get 0, while 0.5 gets 1.
  EXPECT_EQ(partitioning(std::vector<double>{0.5, 3, 100}, std::vector<double>{1, 2}),
            (std::vector<std::uint32_t>{1, 0, 0}));
  EXPECT_EQ(partitioning(std::vector<double>{0.5, 3, 100}, std::vector<double>{}),
            (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_THROW(partitioning(std::vector<double>{}, std::vector<double>{1}), InternalFailure);
}

// The boundaries bin_size, 2·bin_size, ..., number_bins·bin_size, listed.
std::vector<double> uniform_boundaries(double bin_size, std::uint64_t number_bins) {
  std::vector<double> boundaries;
  // Each boundary is the rounded product k·bin_size; 3·0.1 in doubles is 0.30000000000000004,
  // which is why both 0.3 and that product are among the values.
  for (std::uint64_t k = 1; k <= number_bins; ++k) boundaries.push_back(double(k) * bin_size);
  return boundaries;
}

TEST(Clustering, UniformBinningAgreesWithListedBoundaries) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values on, next to and between boundaries, beyond the last, and odd bin sizes.
  std::vector<double> values{0, 1e-300, 0.1, 0.3, 0.30000000000000004, 0.7, 1, 2.5, 3, 9.9, 10, 10.5, 1e9,
                             std::numeric_limits<double>::max(), inf, nan, -1};
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 12.0);
  for (int i = 0; i < 200; ++i) values.push_back(unit(rng));
  for (double bin_size : {0.1, 0.3, 1.0, 1.0 / 3, 2.5, 0.0, -1.0, nan, inf}) {
    for (std::uint64_t number_bins : {0u, 1u, 2u, 7u, 40u, 130u}) {
      const std::vector<std::uint32_t> listed = binning(values, uniform_boundaries(bin_size, number_bins));
      const std::vector<std::uint64_t> computed = uniform_binning(values, bin_size, number_bins);
      // binning gives 32-bit bins and uniform_binning 64-bit ones, so the listed result is widened
      // before comparing.
      EXPECT_EQ(std::vector<std::uint64_t>(listed.begin(), listed.end()), computed)
          << "bin_size " << bin_size << ", " << number_bins << " bins";
      EXPECT_EQ(uniform_partitioning(values, bin_size, number_bins),
                partitioning(values, uniform_boundaries(bin_size, number_bins)));
    }
  }
}

TEST(Clustering, UniformBinningOfHugeBinCounts) {
  const std::vector<double> values{0.5, 3.0, 1e6, 1e300};
  // With bins of size 1, 3 gets 2 because the boundary 3 is not below it, while 1e300 lies past
  // every boundary and gets the count itself.
  EXPECT_EQ(uniform_binning(values, 1.0, std::uint64_t(1) << 40),
            (std::vector<std::uint64_t>{0, 2, 999999, std::uint64_t(1) << 40}));
  EXPECT_EQ(uniform_binning(values, 1.0, std::numeric_limits<std::uint64_t>::max()).back(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(uniform_partitioning(values, 1.0, std::uint64_t(1) << 62), (std::vector<std::uint32_t>{3, 2, 1, 0}));
}

}  // namespace
}  // namespace fenlo
