/*
 * Checks text helpers: counts with singular or plural nouns, quoted lists cut off after a limit,
 * edit distance, and ranking of candidate names by nearness to a given name.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace fenlo {
namespace {

TEST(Text, CountsAndLists) {
  EXPECT_EQ(count_text(0, "leaf", "leaves"), "0 leaves");
  EXPECT_EQ(count_text(1, "leaf", "leaves"), "1 leaf");
  EXPECT_EQ(quoted_list({}, 2), "");
  EXPECT_EQ(quoted_list({"/a", "/b"}, 2), "'/a', '/b'");
  // With a limit of 2, the third item is replaced by "...".
  EXPECT_EQ(quoted_list({"/a", "/b", "/c"}, 2), "'/a', '/b', ...");
}

TEST(Text, NearestNames) {
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("/wether/rain", "/weather/rain"), 1u);
  const std::vector<std::string> channels{"/weather/temp", "/weather/rain", "/sky", "/weather/rain"};
  // The trailing slash puts "/weather/rain" at distance 1; its duplicate is listed once, and the
  // limit of 2 cuts the rest.
  EXPECT_EQ(nearest_names("/weather/rain/", channels, 2), (std::vector<std::string>{"/weather/rain", "/weather/temp"}));
  // Ties keep the given order; repeats count once.
  EXPECT_EQ(nearest_names("/x", channels, 5), (std::vector<std::string>{"/sky", "/weather/temp", "/weather/rain"}));
  // No candidates give an empty result.
  EXPECT_EQ(nearest_names("/x", {}, 3), std::vector<std::string>{});
}

}  // namespace
}  // namespace fenlo
