/*
 * Checks that vtree_from_name accepts only the two exact names and refuses any other spelling with
 * a Value error that quotes it.
 */
#include "language/sdd_diagram.hpp"

#include <gtest/gtest.h>

namespace fenlo {
namespace {

TEST(VtreeFromName, KnowsItsNamesAndListsThemOtherwise) {
  EXPECT_EQ(vtree_from_name("right-linear").value(), VtreeKind::RightLinear);
  EXPECT_EQ(vtree_from_name("balanced").value(), VtreeKind::Balanced);
  // Wrong case, an underscore, an unknown kind and the empty name are all refused.
  for (const char* wrong : {"Balanced", "right_linear", "min-fill", ""}) {
    const Result<VtreeKind> refused = vtree_from_name(wrong);
    ASSERT_FALSE(refused.ok()) << wrong;
    EXPECT_EQ(refused.error().kind, ErrorKind::Value);
    EXPECT_EQ(refused.error().message,
              "vtree must be \"right-linear\" or \"balanced\", got \"" + std::string(wrong) + "\"");
  }
}

}  // namespace
}  // namespace fenlo
