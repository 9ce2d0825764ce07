/*
 * Checks how binning and partitioning map values onto the bin edges {1, 2}, with non-finite
 * values, with no edges and with no values.
 */
#include "channels/clustering.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/error.hpp"

namespace fenlo {
namespace {

TEST(Clustering, BinningAndPartitioning) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(binning(std::vector<double>{0.5, 3, 100}, std::vector<double>{1, 2}), (std::vector<std::uint32_t>{0, 2, 2}));
  // NaN and infinity leave no entry here: four values come back as two bin indices.
  EXPECT_EQ(binning(std::vector<double>{0.5, nan, inf, 1.5}, std::vector<double>{1, 2}),
            (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(partitioning(std::vector<double>{0.5, 3, 100}, std::vector<double>{1, 2}),
            (std::vector<std::uint32_t>{1, 0, 0}));
  EXPECT_EQ(partitioning(std::vector<double>{0.5, 3, 100}, std::vector<double>{}),
            (std::vector<std::uint32_t>{0, 0, 0}));
  // An empty value list is refused with InternalFailure instead of giving an empty result.
  EXPECT_THROW(partitioning(std::vector<double>{}, std::vector<double>{1}), InternalFailure);
}

}  // namespace
}  // namespace fenlo
