/*
 * Turns values into bin positions against the given boundaries, then into depths. `binning` picks,
 * for each value, the first bound not below it. `partitioning` ranks the distinct occupied bins
 * densely and reverses that rank, so the highest occupied bin gets depth 0.
 */
#include "channels/clustering.hpp"

#include <algorithm>
#include <limits>

#include "common/error.hpp"

namespace fenlo {

std::vector<std::uint32_t> binning(std::span<const double> values, std::span<const double> boundaries) {
  std::vector<double> bounds(boundaries.begin(), boundaries.end());
  // The sentinel catches every finite value above the last boundary. With boundaries [1, 5], the
  // value 9 gets bin 2. The scan stops at the first bound not below v.
  bounds.push_back(std::numeric_limits<double>::max());
  std::vector<std::uint32_t> bins;
  for (double v : values) {
    for (std::size_t j = 0; j < bounds.size(); ++j) {
      if (bounds[j] >= v) {
        bins.push_back(std::uint32_t(j));
        break;
      }
    }
  }
  return bins;
}

std::vector<std::uint32_t> partitioning(std::span<const double> values, std::span<const double> boundaries) {
  const std::vector<std::uint32_t> bins = binning(values, boundaries);
  if (bins.empty()) fail("cannot partition leaves: no frequency falls into a bin");
  std::vector<std::uint32_t> present = bins;
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  const auto top = std::uint32_t(present.size() - 1);
  std::vector<std::uint32_t> depths;
  depths.reserve(bins.size());
  for (std::uint32_t bin : bins) {
    // Worked case: bins [0, 3, 3, 1] give present [0, 1, 3] and top 2. Bin 3 has dense rank 2, so
    // depth 0; bin 1 gives depth 1; bin 0 gives depth 2.
    const auto dense = std::uint32_t(std::lower_bound(present.begin(), present.end(), bin) - present.begin());
    depths.push_back(top - dense);
  }
  return depths;
}

}  // namespace fenlo
