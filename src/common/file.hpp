// Files written by the library: owned descriptors, whole-file writes, and the text of an
// operating-system error.
//
// Failures are returned as OS errors whose message is the system's description followed by
// the error number, "(os error N)". Descriptors are opened close-on-exec so that processes
// started elsewhere never inherit them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace fenlo {

// "<description> (os error N)", the text of an operating-system error.
std::string os_error_text(int error_number);

// An OS error carrying os_error_text(error_number), about `file` when one is given.
Error os_error(int error_number, std::string file = {});

// One owned file descriptor; closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1);
  // Closes now; returns the error number, or 0. EINTR from close(2) still closes the
  // descriptor on Linux, so it is not an error here.
  int close();

 private:
  int fd_ = -1;
};

// A file opened for writing from its start: created if absent, truncated if present,
// permissions 0666 before the umask. Its errors name the file.
class TemporaryFile;

class OutputFile {
 public:
  static Result<OutputFile> create(const std::string& path);

  Status write(std::string_view data);
  // Forces what was written to stable storage.
  Status sync();
  Status close();

 private:
  friend class TemporaryFile;
  OutputFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// Creates or truncates `path`, writes `content` and, when `sync`, forces it to stable
// storage before closing.
Status write_file(const std::string& path, std::string_view content, bool sync);

// The whole content of the file at `path`. Its errors name the file.
Result<std::string> read_file(const std::string& path);

// A new file of its own in the temporary directory ($TMPDIR, else /tmp), created with a
// unique name (mode 0600) and holding `content`; removed again on destruction.
class TemporaryFile {
 public:
  // `suffix` ends the name, e.g. ".dot".
  static Result<TemporaryFile> create(std::string_view content, std::string_view suffix);

  TemporaryFile(TemporaryFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const std::string& path() const { return path_; }

 private:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace fenlo
