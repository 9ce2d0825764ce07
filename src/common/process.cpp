#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.hpp"

extern char** environ;

namespace fenlo {
namespace {

// A started child process; reaped on destruction if not waited for before.
class ChildProcess {
 public:
  ChildProcess() = default;
  // The process has one owner that reaps it.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { wait(); }

  void adopt(pid_t pid) { pid_ = pid; }
  // Waits for the child to end; returns its wait status (0 when there was no child).
  int wait() {
    if (pid_ <= 0) return 0;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_;
};

Error start_failure(const std::string& tool, int error_number) {
  return Error{ErrorKind::OS, tool + ": " + os_error_text(error_number)};
}

// A pipe whose ends do not leak into processes started elsewhere.
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

// Reads both pipes until both reach end of file.
Status drain(UniqueFd& out_pipe, UniqueFd& err_pipe, ProcessOutput& output) {
  char buffer[65536];
  pollfd fds[2] = {{out_pipe.get(), POLLIN, 0}, {err_pipe.get(), POLLIN, 0}};
  std::string* texts[2] = {&output.out, &output.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return os_error(errno);
      }
      if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_pipes;
      } else {
        texts[i]->append(buffer, std::size_t(n));
      }
    }
  }
  return Ok{};
}

}  // namespace

std::string path_argument(const std::string& path) { return path.starts_with('-') ? "./" + path : path; }

Result<ProcessOutput> run_process(const std::string& tool, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv_text{tool};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  for (const std::string& text : argv_text)
    if (text.find('\0') != std::string::npos) return start_failure(tool, EINVAL);
  std::vector<char*> argv;
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  // Declared before the pipes so that they are closed (and a child still writing sees
  // the end) before the child is reaped on an early return.
  ChildProcess child;
  UniqueFd out_read, out_write, err_read, err_write;
  if (int error = make_pipe(out_read, out_write)) return start_failure(tool, error);
  if (int error = make_pipe(err_read, err_write)) return start_failure(tool, error);

  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return start_failure(tool, ENOMEM);
  int error = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!error) error = ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  if (!error) error = ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
  // The interpreter ignores SIGPIPE and threads may block signals; the tool gets the
  // defaults, as from a shell.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&empty);
  if (!error) error = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  if (!error) error = ::posix_spawnattr_setsigmask(attributes.get(), &empty);
  if (!error) error = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (error) return start_failure(tool, error);

  pid_t pid;
  error = ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
  if (error) return start_failure(tool, error);
  child.adopt(pid);
  out_write.reset();
  err_write.reset();

  ProcessOutput output;
  const Status drained = drain(out_read, err_read, output);
  out_read.reset();
  err_read.reset();
  const int status = child.wait();
  if (!drained) return drained.error();
  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else {
    output.exit_code = -1;
    output.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return output;
}

}  // namespace fenlo
