#include <clingo.h>
#include <gtest/gtest.h>

// The clingo wheel's header and exported C API link and load.
TEST(ClingoLink, VersionMatchesHeader) {
  int major = 0, minor = 0, revision = 0;
  clingo_version(&major, &minor, &revision);
  EXPECT_EQ(major, CLINGO_VERSION_MAJOR);
  EXPECT_EQ(minor, CLINGO_VERSION_MINOR);
  EXPECT_EQ(revision, CLINGO_VERSION_REVISION);
}
