// Running a command-line tool without a shell and collecting what it prints.
//
// The tool is looked up through the executable search path and started with posix_spawnp:
// its arguments are passed as given (nothing is interpreted by a shell), standard input is
// empty, standard output and standard error are captured through pipes, and the call waits
// for the tool to end. Signals the interpreter may ignore or block (SIGPIPE, SIGXFSZ) are
// reset to their defaults in the tool.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace fenlo {

struct ProcessOutput {
  std::string out;  // standard output
  std::string err;  // standard error
  // The exit code of a tool that exited, or -1 when it was ended by a signal.
  int exit_code = 0;
  int signal = 0;  // the signal that ended it, or 0
};

// Runs `tool` with `arguments` and returns what it printed and how it ended. A tool that
// cannot be started (not found, not executable, no resources) is an OS error
// "<tool>: <os error text>".
Result<ProcessOutput> run_process(const std::string& tool, const std::vector<std::string>& arguments);

// A path as a command-line argument that no tool can take for an option: a relative path
// beginning with "-" gets "./" in front.
std::string path_argument(const std::string& path);

}  // namespace fenlo
