/*
 * Exercises the file helpers: the wording of OS errors, temporary files that hold given contents
 * and are removed when their owner goes, whole-file writes with and without sync, and the error
 * kind that failed writes report.
 */
#include "common/file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "support/temp_dir.hpp"

namespace fenlo {
namespace {

using test_support::read_file;
using test_support::TempDir;

TEST(File, OsErrorText) {
  // The text is the system message followed by the numeric errno in parentheses.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(File, TemporaryFilesAreOwnAndRemoved) {
  std::string first_path;
  {
    Result<TemporaryFile> first = TemporaryFile::create("one", ".dot");
    Result<TemporaryFile> second = TemporaryFile::create("two", ".dot");
    ASSERT_TRUE(first.ok() && second.ok());
    first_path = first.value().path();
    // Two files created in a row get distinct paths, and each keeps the requested suffix.
    EXPECT_NE(first_path, second.value().path());
    EXPECT_TRUE(first_path.ends_with(".dot"));
    EXPECT_EQ(read_file(first_path), "one");
    EXPECT_EQ(read_file(second.value().path()), "two");
    TemporaryFile moved = std::move(first).value();  // the moved-from one removes nothing
    EXPECT_EQ(read_file(moved.path()), "one");
  }
  // Only `moved` still owned the first file at scope end, and its removal means the path no longer
  // opens.
  EXPECT_FALSE(std::ifstream(first_path).good());
}

TEST(File, WriteFileCreatesAndTruncates) {
  TempDir dir;
  const std::string path = dir.file("f.txt");
  { std::ofstream(path) << std::string(10000, 'x'); }
  for (bool sync : {false, true}) {
    ASSERT_TRUE(write_file(path, "short", sync).ok());
    EXPECT_EQ(read_file(path), "short");
  }
}

TEST(File, FailuresAreOsErrors) {
  TempDir dir;
  const Status cases[] = {
      write_file(dir.file("missing/f.txt"), "x", false),
      write_file(std::string("a\0b", 3), "", false),
  };
  for (const Status& status : cases) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ErrorKind::OS);
  }
  EXPECT_EQ(cases[0].error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace fenlo
