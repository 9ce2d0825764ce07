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

// A depth per binned value: 0 for the most frequently changing class, one more for each
// rarer occupied class. An empty result of binning is an internal failure.
std::vector<std::uint32_t> partitioning(std::span<const double> values, std::span<const double> boundaries);

}  // namespace fenlo
