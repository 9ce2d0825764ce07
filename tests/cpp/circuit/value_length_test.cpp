/*
 * Checks, for four semirings, which leaf value lengths `evaluable_length` accepts for a given
 * value size, which block lengths `block_lengths` reports, and how `accepted_lengths_text` words
 * the accepted set. A table of cases drives one loop, which picks the template instantiation by
 * comparing the case's semiring name and probes every length from 0 to 9.
 */
#include "circuit/value_length.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fenlo {
namespace {

TEST(ValueLength, WhichLengthsALeafTakes) {
  struct Case {
    const char* semiring;
    std::size_t value_size;
    std::vector<std::size_t> accepted;  // every length in 0..9 not listed is refused
    // The expected `block_lengths` result, compared as a whole vector, so order counts: LogProb
    // with value size 3 must give {3, 1}, not {1, 3}.
    std::vector<std::size_t> blocks;
  } cases[] = {
      {"LogProb", 3, {1, 3}, {3, 1}},
      {"Fuzzy", 1, {1}, {1}},
      // n = 2 cells, one value standing for both, or a whole vector whose block P is read.
      {"CriticalExplanation", 8, {1, 2, 8}, {8, 2, 1}},
      {"CriticalExplanation", 4, {1, 4}, {4, 1}},
      {"ProbGradient", 12, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {12, 1}},
      {"ProbGradient", 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1}},
  };
  for (const Case& c : cases) {
    const std::string name = c.semiring;
    // Length 0 is probed in every case and never listed, so each semiring must refuse an empty
    // value.
    for (std::size_t length = 0; length < 10; ++length) {
      bool accepted = false;
      if (name == "LogProb") accepted = evaluable_length<LogProb>(length, c.value_size);
      if (name == "Fuzzy") accepted = evaluable_length<Fuzzy>(length, c.value_size);
      if (name == "CriticalExplanation") accepted = evaluable_length<CriticalExplanation>(length, c.value_size);
      if (name == "ProbGradient") accepted = evaluable_length<ProbGradient>(length, c.value_size);
      // ProbGradient lists 1 to 9 for value size 12 and for value size 1 alike, so its accepted
      // lengths within this range do not depend on the value size.
      const bool listed = std::find(c.accepted.begin(), c.accepted.end(), length) != c.accepted.end();
      EXPECT_EQ(accepted, listed) << name << " value_size " << c.value_size << " length " << length;
    }
    std::vector<std::size_t> blocks;
    if (name == "LogProb") blocks = block_lengths<LogProb>(c.value_size);
    if (name == "Fuzzy") blocks = block_lengths<Fuzzy>(c.value_size);
    if (name == "CriticalExplanation") blocks = block_lengths<CriticalExplanation>(c.value_size);
    if (name == "ProbGradient") blocks = block_lengths<ProbGradient>(c.value_size);
    EXPECT_EQ(blocks, c.blocks) << name << " value_size " << c.value_size;
  }
  // The text follows the accepted set: one length takes the singular, two are joined by "or",
  // three take commas and then "or", and ProbGradient's open-ended set reads "at least".
  EXPECT_EQ(accepted_lengths_text<LogProb>(3), "1 or 3 values");
  EXPECT_EQ(accepted_lengths_text<CriticalExplanation>(8), "1, 2 or 8 values");
  EXPECT_EQ(accepted_lengths_text<Fuzzy>(1), "1 value");
  EXPECT_EQ(accepted_lengths_text<ProbGradient>(5), "at least 1 value");
}

}  // namespace
}  // namespace fenlo
