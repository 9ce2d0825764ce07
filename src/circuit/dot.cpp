#include "circuit/dot.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

extern char** environ;

namespace fenlo {
namespace {

// ------------------------------------------------------------------------- DOT text

constexpr std::string_view kMiddleDot = "\u00b7";

// The semirings that store logarithms show their edges' values exponentiated.
template <Semiring S>
constexpr bool kStoresLogarithms =
    std::is_same_v<S, LogProb> || std::is_same_v<S, MaxProduct> || std::is_same_v<S, CriticalExplanation>;

// Two decimals; NaN and the infinities spelled "NaN", "inf" and "-inf".
std::string two_decimals(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buffer[400];  // enough for the integer digits of the largest finite double
  const int n = std::snprintf(buffer, sizeof buffer, "%.2f", x);
  return std::string(buffer, std::size_t(n));
}

// Joins the labels of a product's columns with the middle dot.
template <class Label>
std::string product_text(const AlgebraicCircuit& circuit, const Minterm& product, Label&& label) {
  std::string text;
  for (std::size_t i = 0; i < product.size(); ++i) {
    check_index(product[i], circuit.columns.size());
    if (i > 0) text += kMiddleDot;
    text += label(circuit.columns[product[i]]);
  }
  return text;
}

std::string memory_label(const Column& column) { return "M" + std::to_string(column.index); }

std::string index_label(const Column& column) {
  return (column.is_leaf() ? "L" : "M") + std::to_string(column.index);
}

template <Semiring S>
std::string node_label(const ReactiveCircuit<S>& circuit, std::uint32_t node,
                       const std::vector<std::string>& node_targets) {
  const AlgebraicCircuit& formula = circuit.structure.node(node);
  auto named = [&](const Column& column) -> std::string {
    if (!column.is_leaf()) return memory_label(column);
    if (column.index < circuit.leafs.size() && !circuit.leafs[column.index].name.empty())
      return circuit.leafs[column.index].name;
    return "L" + std::to_string(column.index);
  };
  std::string products;
  for (std::size_t i = 0; i < formula.minterms.size(); ++i) {
    if (i > 0) products += " + ";
    products += product_text(formula, formula.minterms[i], named);
  }
  if (node_targets.empty()) return products;
  std::string label;
  for (std::size_t i = 0; i < node_targets.size(); ++i) {
    if (i > 0) label += ", ";
    label += node_targets[i];
  }
  return label + "\\n" + products;
}

template <Semiring S>
double plain_value(const ValuePtr& value) {
  if (!value || value->empty()) fail("ReactiveCircuit edge without a value cannot be rendered");
  const double first = value->front();
  if constexpr (kStoresLogarithms<S>) return std::exp(first);
  return first;
}

// ------------------------------------------------------------------------- files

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
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now; returns the error number, or 0. EINTR from close(2) still closes the
  // descriptor on Linux, so it is not an error here.
  int close() {
    if (fd_ < 0) return 0;
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

Error os_error(int error_number) { return Error{ErrorKind::OS, os_error_text(error_number)}; }

// A file opened for writing from its start.
class OutputFile {
 public:
  static Result<OutputFile> create(const std::string& path) {
    if (path.find('\0') != std::string::npos)
      return Error{ErrorKind::OS, "file name contained an unexpected NUL byte"};
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error(errno);
    return OutputFile(UniqueFd(fd));
  }

  Status write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      data.remove_prefix(std::size_t(n));
    }
    return Ok{};
  }

  Status sync() {
    while (::fsync(fd_.get()) != 0)
      if (errno != EINTR) return os_error(errno);
    return Ok{};
  }

  Status close() {
    if (const int error = fd_.close()) return os_error(error);
    return Ok{};
  }

 private:
  explicit OutputFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Returns early from the enclosing function with the error of a failed Status.
#define FENLO_TRY(expression)            \
  do {                                   \
    Status status_ = (expression);       \
    if (!status_) return status_.error(); \
  } while (false)

// ------------------------------------------------------------------------- processes

// A started child process; reaped on destruction if not waited for before.
class ChildProcess {
 public:
  ChildProcess() = default;
  // The process has one owner that reaps it.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { wait(); }

  void adopt(pid_t pid) { pid_ = pid; }
  // Waits for the child to end; its status is of no interest.
  void wait() {
    if (pid_ <= 0) return;
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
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
  return Error{ErrorKind::OS, std::string(kGraphvizFailureMessage) + " " + tool + ": " + os_error_text(error_number)};
}

// A pipe whose ends do not leak into processes started elsewhere.
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

// Reads both pipes until both reach end of file; keeps what comes from `kept`.
Result<std::string> drain(UniqueFd& kept, UniqueFd& discarded) {
  std::string out;
  char buffer[65536];
  pollfd fds[2] = {{kept.get(), POLLIN, 0}, {discarded.get(), POLLIN, 0}};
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
      } else if (i == 0) {
        out.append(buffer, std::size_t(n));
      }
    }
  }
  return out;
}

// ------------------------------------------------------------------------- rendering steps

Status write_dot_file(const std::string& path, const std::string& text) { return write_file(path, text, false); }

Status replace_with_output(const std::string& tool, const std::string& option, const std::string& path) {
  Result<std::string> output = run_tool(tool, {option, path_argument(path)});
  if (!output) return output.error();
  return write_file(path, output.value(), true);
}

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* description = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

Status write_file(const std::string& path, const std::string& content, bool sync) {
  Result<OutputFile> file = OutputFile::create(path);
  if (!file) return file.error();
  FENLO_TRY(file.value().write(content));
  if (sync) FENLO_TRY(file.value().sync());
  return file.value().close();
}

std::string path_argument(const std::string& path) { return path.starts_with('-') ? "./" + path : path; }

Result<std::string> run_tool(const std::string& tool, const std::vector<std::string>& arguments) {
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

  Result<std::string> output = drain(out_read, err_read);
  out_read.reset();
  err_read.reset();
  child.wait();
  return output;
}

template <Semiring S>
std::string to_dot_text(const ReactiveCircuit<S>& circuit) {
  std::vector<std::vector<std::string>> targets_of(circuit.structure.node_bound());
  for (const auto& [token, node] : circuit.targets)
    if (node < targets_of.size()) targets_of[node].push_back(token);

  std::string text =
      "digraph ReactiveCircuit {\n"
      "    node [color=\"chartreuse3\" margin=0 penwidth=2];\n"
      "    edge [color=\"gray25\" penwidth=2];\n";
  for (std::uint32_t node : circuit.structure.node_indices()) {
    std::vector<std::string>& tokens = targets_of[node];
    std::sort(tokens.begin(), tokens.end());
    text += "    " + std::to_string(node) + " [shape=\"box\" style=\"rounded\" label=\"" +
            node_label(circuit, node, tokens) + "\"];\n";
  }
  std::vector<std::uint32_t> edges;
  for (std::uint32_t node : circuit.structure.node_indices())
    edges.insert(edges.end(), circuit.structure.outgoing(node).begin(), circuit.structure.outgoing(node).end());
  std::sort(edges.begin(), edges.end());
  for (std::uint32_t edge : edges) {
    text += "    " + std::to_string(circuit.structure.source(edge)) + " -> " +
            std::to_string(circuit.structure.target(edge)) + " [label=\"M" + std::to_string(edge) + "=" +
            two_decimals(plain_value<S>(circuit.structure.edge(edge))) + "\" decorate=\"true\"];\n";
  }
  text += "}\n";
  return text;
}

std::string to_dot_text(const AlgebraicCircuit& circuit) {
  std::string rows;
  for (std::size_t i = 0; i < circuit.minterms.size(); ++i) {
    if (i > 0) rows += " | ";
    rows += product_text(circuit, circuit.minterms[i], index_label);
  }
  return "digraph AlgebraicCircuit {\n"
         "  node [shape=record];\n"
         "  matrix [label=\"{" +
         rows +
         "}\" shape=record];\n"
         "}\n";
}

template <Semiring S>
Status to_dot(const ReactiveCircuit<S>& circuit, const std::string& path) {
  return write_dot_file(path, to_dot_text(circuit));
}

template <Semiring S>
Status to_svg(const ReactiveCircuit<S>& circuit, const std::string& path, bool keep_dot) {
  const std::string dot_path = keep_dot ? path + ".dot" : path;
  FENLO_TRY(write_dot_file(dot_path, to_dot_text(circuit)));
  Result<std::string> svg = run_tool("dot", {"-Tsvg", path_argument(dot_path)});
  if (!svg) return svg.error();
  return write_file(path, svg.value(), true);
}

template <Semiring S>
Status to_combined_svg(const ReactiveCircuit<S>& circuit, const std::string& path) {
  {
    Result<OutputFile> file = OutputFile::create(path);
    if (!file) return file.error();
    FENLO_TRY(file.value().write(to_dot_text(circuit)));
    for (std::uint32_t node : circuit.structure.node_indices())
      FENLO_TRY(file.value().write(to_dot_text(circuit.structure.node(node))));
    FENLO_TRY(file.value().sync());
    FENLO_TRY(file.value().close());
  }
  FENLO_TRY(replace_with_output("gvpack", "-u", path));
  return replace_with_output("dot", "-Tsvg", path);
}

#define FENLO_DEFINE_RENDERING(S)                                                   \
  template std::string to_dot_text<S>(const ReactiveCircuit<S>&);                   \
  template Status to_dot<S>(const ReactiveCircuit<S>&, const std::string&);         \
  template Status to_svg<S>(const ReactiveCircuit<S>&, const std::string&, bool);   \
  template Status to_combined_svg<S>(const ReactiveCircuit<S>&, const std::string&);
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_RENDERING)
#undef FENLO_DEFINE_RENDERING

}  // namespace fenlo
