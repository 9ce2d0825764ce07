// A fresh temporary directory for a test, removed with its contents at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fenlo::test_support {

class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and creates a uniquely named directory, so the
  // pattern becomes the path; failure throws.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fenlo-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Errors while removing are ignored, so the destructor does not throw.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Only joins the name to the directory; nothing is created.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace fenlo::test_support
