// Frequency classes of leaves, for restructuring by change frequency.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fenlo {

// For each value, the first position j with bound[j] >= value, the bounds being
// `boundaries` followed by the largest finite double. Values with no such bound (NaN, +inf)
// get no entry.
std::vector<std::uint32_t> binning(std::span<const double> values, std::span<const double> boundaries);

// binning() with the boundaries bin_size, 2·bin_size, ..., number_bins·bin_size, computed
// per value instead of listed: any number of bins costs the same. Bin indexes can exceed
// 32 bits here.
std::vector<std::uint64_t> uniform_binning(std::span<const double> values, double bin_size, std::uint64_t number_bins);

// A depth per binned value: 0 for the most frequently changing class, one more for each
// rarer occupied class. An empty result of binning is an internal failure.
std::vector<std::uint32_t> partitioning(std::span<const double> values, std::span<const double> boundaries);
// The same for bins as uniform_binning gives them.
std::vector<std::uint32_t> uniform_partitioning(std::span<const double> values, double bin_size,
                                                std::uint64_t number_bins);

}  // namespace fenlo
