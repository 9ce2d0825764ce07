#include "common/text.hpp"

#include <gtest/gtest.h>

namespace fenlo {
namespace {

TEST(Text, CountsAndLists) {
  EXPECT_EQ(count_text(0, "leaf", "leaves"), "0 leaves");
  EXPECT_EQ(count_text(1, "leaf", "leaves"), "1 leaf");
  EXPECT_EQ(quoted_list({}, 2), "");
  EXPECT_EQ(quoted_list({"/a", "/b"}, 2), "'/a', '/b'");
  EXPECT_EQ(quoted_list({"/a", "/b", "/c"}, 2), "'/a', '/b', ...");
}

}  // namespace
}  // namespace fenlo
