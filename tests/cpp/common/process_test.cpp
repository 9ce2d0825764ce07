/*
 * Checks how external tools are run: `path_argument` makes a path safe to pass as an argument,
 * `run_process` captures both output streams along with the exit code or signal, arguments reach
 * the tool unchanged, and a tool that cannot start yields an OS error naming it.
 */
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace fenlo {
namespace {

TEST(Process, PathArgumentNeverLooksLikeAnOption) {
  // Only a path that begins with '-' gets "./" put in front; paths with a directory part or no
  // leading dash stay as given.
  const std::pair<const char*, const char*> cases[] = {
      {"-Tpng", "./-Tpng"}, {"-", "./-"}, {"a.svg", "a.svg"}, {"/tmp/-a.svg", "/tmp/-a.svg"},
      {"dir/-a.svg", "dir/-a.svg"}, {"./-a.svg", "./-a.svg"},
  };
  for (const auto& [path, argument] : cases) EXPECT_EQ(path_argument(path), argument) << path;
}

TEST(Process, CapturesBothStreamsAndHowTheToolEnded) {
  struct Case {
    const char* script;
    std::size_t out_length;
    const char* out_begins;
    const char* err;
    int exit_code;
    int signal;
  } cases[] = {
      {"printf out; printf err >&2; exit 3", 3, "out", "err", 3, 0},
      {"kill -9 $$", 0, "", "", -1, SIGKILL},
      {"cat", 0, "", "", 0, 0},  // standard input is empty, not the test's own
      // More than a pipe holds on both streams at once.
      {"head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; printf e >&2", 300000, "", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    // Each script runs under sh -c, so the shell's own exit code or signal is what gets checked.
    Result<ProcessOutput> ran = run_process("sh", {"-c", c.script});
    ASSERT_TRUE(ran.ok()) << c.script << ": " << ran.error().message;
    EXPECT_EQ(ran.value().out.size(), c.out_length) << c.script;
    EXPECT_TRUE(ran.value().out.starts_with(c.out_begins)) << c.script;
    // The large case passes nullptr here because its 300001-byte error stream is checked
    // separately below.
    if (c.err != nullptr) {
      EXPECT_EQ(ran.value().err, c.err) << c.script;
    }
    // A tool killed by a signal reports exit code -1 together with the signal number, and a normal
    // exit reports signal 0.
    EXPECT_EQ(ran.value().exit_code, c.exit_code) << c.script;
    EXPECT_EQ(ran.value().signal, c.signal) << c.script;
  }
  Result<ProcessOutput> big = run_process("sh", {"-c", cases[3].script});
  ASSERT_TRUE(big.ok());
  // Both streams are filled past a pipe's capacity at once: 300000 zero bytes on each, plus the
  // trailing "e" on the error stream.
  EXPECT_EQ(big.value().err.size(), 300001u);
}

TEST(Process, ArgumentsArePassedAsGiven) {
  // "$HOME" and "';" arrive literally, so nothing expands, quotes or splits the arguments.
  Result<ProcessOutput> ran = run_process("printf", {"%s|", "a b", "$HOME", "-x", "';"});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran.value().out, "a b|$HOME|-x|';|");
}

TEST(Process, ToolThatCannotStartIsAnOsError) {
  // A missing tool and an argument with an embedded NUL both fail before the tool runs.
  const std::vector<std::string> cases[] = {{"fenlo-no-such-tool"}, {"printf", std::string("a\0b", 3)}};
  for (const auto& command : cases) {
    Result<ProcessOutput> ran = run_process(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().kind, ErrorKind::OS);
    // The message starts with the tool's name and ": ".
    EXPECT_TRUE(ran.error().message.starts_with(command[0] + ": ")) << ran.error().message;
  }
  // The missing tool's message carries errno 2.
  EXPECT_NE(run_process("fenlo-no-such-tool", {}).error().message.find("(os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace fenlo
