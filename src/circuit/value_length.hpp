// Which lengths of raw value vectors a circuit's leaves take, per semiring.
//
// A leaf update (and so every writer and reader that feeds one) accepts a full vector or a
// single entry that stands for all of it. The full length is value_size for the slot-wise
// semirings, n = value_size / 4 for CriticalExplanation (its other three blocks are
// computed), and 1 for ProbGradient (its other slots are the gradient, which the leaf
// sets itself; a ProbGradient update may also carry a vector of any length from 1 on, of
// which slot 0 is read).
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

#include "circuit/semiring.hpp"

namespace fenlo {

// The full length of one leaf's raw value.
template <Semiring S>
std::size_t full_length(std::size_t value_size) {
  if constexpr (std::is_same_v<S, CriticalExplanation>) return value_size / 4;
  if constexpr (std::is_same_v<S, ProbGradient>) return 1;
  return value_size;
}

// True when a raw vector of `length` entries can be stored in a leaf and evaluated in a
// circuit of `value_size`.
template <Semiring S>
bool evaluable_length(std::size_t length, std::size_t value_size) {
  if constexpr (std::is_same_v<S, ProbGradient>) return length >= 1;
  return length == 1 || length == full_length<S>(value_size);
}

// The lengths one leaf's block of a message may have: the full length, then 1.
template <Semiring S>
std::vector<std::size_t> block_lengths(std::size_t value_size) {
  const std::size_t full = full_length<S>(value_size);
  if (full == 1) return {1};
  return {full, 1};
}

}  // namespace fenlo
