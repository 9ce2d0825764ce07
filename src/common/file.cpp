/*
 * Wraps POSIX file calls in Result and Status values: each call interrupted by EINTR is retried,
 * and any other errno becomes an OS error naming the file. OutputFile owns a UniqueFd; write_file
 * chains create, write, optional sync and close, stopping at the first error. TemporaryFile makes
 * a uniquely named file, fills it through an OutputFile and unlinks it when destroyed.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fenlo {

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* description = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

Error os_error(int error_number, std::string file) {
  Error error{ErrorKind::OS, os_error_text(error_number)};
  error.file = std::move(file);
  return error;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // fd_ becomes -1 before closing, so a later close() or the destructor returns at once instead of
  // closing the number again.
  const int fd = std::exchange(fd_, -1);
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

Result<OutputFile> OutputFile::create(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Error{ErrorKind::OS, "file name contained an unexpected NUL byte"};
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno, path);
  return OutputFile(UniqueFd(fd), path);
}

Status OutputFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, path_);
    }
    // A short write leaves the unwritten tail in data and the loop writes the rest; n is
    // non-negative at this point.
    data.remove_prefix(std::size_t(n));
  }
  return Ok{};
}

Status OutputFile::sync() {
  while (::fsync(fd_.get()) != 0)
    if (errno != EINTR) return os_error(errno, path_);
  return Ok{};
}

Status OutputFile::close() {
  // fd_.close() returns an errno, or 0 on success or when the descriptor was already closed.
  if (const int error = fd_.close()) return os_error(error, path_);
  return Ok{};
}

Status write_file(const std::string& path, std::string_view content, bool sync) {
  Result<OutputFile> file = OutputFile::create(path);
  if (!file) return file.error();
  FENLO_RETURN_IF_ERROR(file.value().write(content));
  if (sync) FENLO_RETURN_IF_ERROR(file.value().sync());
  return file.value().close();
}

Result<std::string> read_file(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno, path);
  UniqueFd file(fd);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno, path);
    // A read of 0 bytes marks end of file, so an empty file yields an empty string.
    if (n == 0) return content;
    content.append(buffer, std::size_t(n));
  }
}

Result<TemporaryFile> TemporaryFile::create(std::string_view content, std::string_view suffix) {
  const char* dir = std::getenv("TMPDIR");
  std::string name = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  name += "/fenlo-XXXXXX";
  name += suffix;
  int fd;
  // The suffix length keeps the suffix out of the six X characters that mkostemps replaces.
  do fd = ::mkostemps(name.data(), int(suffix.size()), O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno, name);
  // Built before any write, so its destructor unlinks the file when writing or closing returns an
  // error.
  TemporaryFile file(name);  // removed on every way out from here
  OutputFile out(UniqueFd{fd}, name);
  FENLO_RETURN_IF_ERROR(out.write(content));
  FENLO_RETURN_IF_ERROR(out.close());
  return file;
}

TemporaryFile::~TemporaryFile() {
  // A moved-from object holds an empty path and removes nothing.
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace fenlo
