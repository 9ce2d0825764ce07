#include "tracking/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/error.hpp"

namespace fenlo {

std::vector<std::uint32_t> binning(std::span<const double> values, std::span<const double> boundaries) {
  std::vector<double> bounds(boundaries.begin(), boundaries.end());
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

std::vector<std::uint64_t> uniform_binning(std::span<const double> values, double bin_size, std::uint64_t number_bins) {
  // The boundary k·bin_size as binning() computes it; for a positive bin_size it does not
  // decrease with k, so the first boundary that reaches a value is found by bisection.
  auto bound = [&](std::uint64_t k) { return double(k) * bin_size; };
  std::vector<std::uint64_t> bins;
  for (double v : values) {
    if (std::isnan(v)) continue;  // reaches no bound
    if (number_bins == 0) {
      if (v <= std::numeric_limits<double>::max()) bins.push_back(0);
      continue;
    }
    // The first k in 1..number_bins with bound(k) >= v, if any; else the value falls in the
    // last bin, bounded by the largest finite double.
    std::optional<std::uint64_t> first;
    if (bin_size > 0) {
      if (bound(number_bins) >= v) {
        std::uint64_t low = 1, high = number_bins;  // bound(high) >= v
        while (low < high) {
          const std::uint64_t middle = low + (high - low) / 2;
          if (bound(middle) >= v) {
            high = middle;
          } else {
            low = middle + 1;
          }
        }
        first = low;
      }
    } else if (bin_size >= v) {
      first = 1;  // every boundary is bin_size or less, the first the largest
    }
    if (first) {
      bins.push_back(*first - 1);
    } else if (v <= std::numeric_limits<double>::max()) {
      bins.push_back(number_bins);
    }
  }
  return bins;
}

namespace {

template <class Bin>
std::vector<std::uint32_t> depths_of(const std::vector<Bin>& bins) {
  if (bins.empty()) fail("cannot partition leaves: no frequency falls into a bin");
  std::vector<Bin> present = bins;
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  const auto top = std::uint32_t(present.size() - 1);
  std::vector<std::uint32_t> depths;
  depths.reserve(bins.size());
  for (Bin bin : bins) {
    const auto dense = std::uint32_t(std::lower_bound(present.begin(), present.end(), bin) - present.begin());
    depths.push_back(top - dense);
  }
  return depths;
}

}  // namespace

std::vector<std::uint32_t> partitioning(std::span<const double> values, std::span<const double> boundaries) {
  return depths_of(binning(values, boundaries));
}

std::vector<std::uint32_t> uniform_partitioning(std::span<const double> values, double bin_size,
                                                std::uint64_t number_bins) {
  return depths_of(uniform_binning(values, bin_size, number_bins));
}

}  // namespace fenlo
