// Which lengths of raw value vectors a circuit's leaves take, per semiring.
//
// A leaf update (and so every writer and reader that feeds one) accepts a full vector or a
// single entry that stands for all of it. The full length is value_size for the slot-wise
// semirings and n = value_size / 4 for CriticalExplanation (block P; the other three blocks
// are computed, so a whole value_size vector is taken too, of which block P is read). A
// ProbGradient update may carry a vector of any length from 1 on, of which slot 0 is read:
// the gradient slots are the leaf's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "circuit/semiring.hpp"

namespace fenlo {

// The number of raw values one leaf update carries per leaf, at most.
template <Semiring S>
std::size_t full_length(std::size_t value_size) {
  if constexpr (S::shape == ValueShape::ExplanationBlocks) return value_size / 4;
  if constexpr (S::shape == ValueShape::ValueAndGradients) return 1;
  return value_size;
}

// True when a raw vector of `length` entries can be stored in a leaf and evaluated in a
// circuit of `value_size`.
template <Semiring S>
bool evaluable_length(std::size_t length, std::size_t value_size) {
  if constexpr (S::shape == ValueShape::ValueAndGradients) return length >= 1;
  return length == 1 || length == full_length<S>(value_size) || length == value_size;
}

// The lengths one leaf's block of a message may have, longest first: value_size, the full
// length, 1.
template <Semiring S>
std::vector<std::size_t> block_lengths(std::size_t value_size) {
  std::vector<std::size_t> out;
  for (std::size_t length : {value_size, full_length<S>(value_size), std::size_t(1)})
    if (length >= 1 && (out.empty() || out.back() != length)) out.push_back(length);
  return out;
}

// "1 or 3 values", "at least 1 value": the lengths evaluable_length accepts, for messages.
template <Semiring S>
std::string accepted_lengths_text(std::size_t value_size) {
  if constexpr (S::shape == ValueShape::ValueAndGradients) return "at least 1 value";
  std::string text;
  const std::vector<std::size_t> lengths = block_lengths<S>(value_size);
  for (std::size_t i = lengths.size(); i-- > 0;) {
    if (!text.empty()) text += i == 0 ? " or " : ", ";
    text += std::to_string(lengths[i]);
  }
  return text + (lengths.size() == 1 && lengths[0] == 1 ? " value" : " values");
}

// What evaluable_length accepts for one circuit, as a value: writers check their blocks
// with it before they post anything.
struct AcceptedLengths {
  bool any = true;                   // every length from 1 on
  std::vector<std::size_t> lengths;  // otherwise these, longest first
  std::string text;                  // as accepted_lengths_text gives it
  // The leading entries of a block that a leaf reads as its value: the rest (the other
  // blocks of a whole CriticalExplanation vector, ProbGradient slots after the first) is
  // ignored.
  std::size_t read = SIZE_MAX;

  bool accepts(std::size_t length) const {
    if (any) return length >= 1;
    for (std::size_t l : lengths)
      if (l == length) return true;
    return false;
  }
  // The entries of a block of `length` that a leaf reads.
  std::size_t read_of(std::size_t length) const { return length < read ? length : read; }
};

template <Semiring S>
AcceptedLengths accepted_lengths(std::size_t value_size) {
  return {S::shape == ValueShape::ValueAndGradients, block_lengths<S>(value_size), accepted_lengths_text<S>(value_size),
          full_length<S>(value_size)};
}

}  // namespace fenlo
