// The stages of compiling one model text, timed one by one: reading the text
// (Fenlo::from_str), the comparison registry (register_comparisons), translation
// (Fenlo::to_asp), grounding and enumeration (solve()), and the whole compile and start
// (compile_and_start). Building the circuit is timed inside that
// compile: it runs verbosely into a pipe, and the circuit takes from the line that reports
// the last target's formula to the end.
//
//   long_bodies_bench MODEL_FILE PROGRAM_FILE [repeats] [translate-only]
//
// Prints one JSON line with the median of each stage and writes the program of the first
// target to PROGRAM_FILE, so that clingo can be timed on that text alone. With
// "translate-only" the stages end at to_asp (for models whose programs have too many
// stable models to enumerate).
// bench/language/bench_long_bodies.py builds and runs it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "language/asp.hpp"
#include "model/running_model.hpp"
#include "language/fenlo.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// 0 for a stage that did not run.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs `work` with standard output going into a pipe, and returns when the last line
// containing `marker` came out of it (as the time since `start`), or -1.
template <class Work>
double when_printed(std::string_view marker, Clock::time_point start, Work&& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  std::atomic<double> printed{-1};
  std::thread reader([&] {
    std::string window;  // the end of what came so far, enough to hold a marker split by reads
    char buffer[1 << 16];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
      window.append(buffer, std::size_t(n));
      if (window.find(marker) != std::string::npos) printed = seconds_since(start);
      window.erase(0, window.size() > marker.size() ? window.size() - marker.size() : 0);
    }
    close(fds[0]);
  });
  work();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);  // the pipe's last writer goes: the reader sees its end
  close(saved);
  reader.join();
  return printed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: long_bodies_bench MODEL_FILE PROGRAM_FILE [repeats] [translate-only]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const bool translate_only = argc > 4 && std::string(argv[4]) == "translate-only";

  using S = fenlo::LogProb;
  std::vector<double> parse, wire, translate, solve, compile, circuit;
  std::size_t program_bytes = 0, program_lines = 0, models = 0, literals = 0, body = 0;
  for (int r = 0; r < repeats; ++r) {
    auto start = Clock::now();
    fenlo::Fenlo wired = fenlo::Fenlo::from_str(text);
    parse.push_back(seconds_since(start));
    body = 0;
    for (const fenlo::Clause& clause : wired.clauses) body = std::max(body, clause.body.size());

    start = Clock::now();
    fenlo::register_comparisons(wired);
    wire.push_back(seconds_since(start));

    start = Clock::now();
    const std::string program = wired.to_asp(0);
    translate.push_back(seconds_since(start));
    program_bytes = program.size();
    program_lines = std::size_t(std::count(program.begin(), program.end(), '\n'));
    if (r == 0) std::ofstream(argv[2], std::ios::binary) << program;
    if (translate_only) continue;

    start = Clock::now();
    fenlo::Result<fenlo::Dnf> solved = fenlo::solve(program, fenlo::SolveOptions{});
    solve.push_back(seconds_since(start));
    if (!solved) {
      std::fprintf(stderr, "solve failed: %s\n", solved.error().message.c_str());
      return 1;
    }
    models = solved.value().terms.size();
    literals = 0;
    for (const auto& term : solved.value().terms) literals += term.size();

    start = Clock::now();
    std::optional<fenlo::Result<std::unique_ptr<fenlo::RunningModel<S>>>> compiled;
    const double formulas_done = when_printed("Compiled Fenlo for target atom", start, [&] {
      compiled.emplace(fenlo::compile_and_start<S>(text, fenlo::CompileOptions{.verbose = true}));
    });
    compile.push_back(seconds_since(start));
    if (!*compiled) {
      std::fprintf(stderr, "compile failed: %s\n", compiled->error().message.c_str());
      return 1;
    }
    if (formulas_done >= 0) circuit.push_back(compile.back() - formulas_done);
  }
  std::printf("{\"model_bytes\": %zu, \"longest_body\": %zu, \"program_bytes\": %zu, \"program_lines\": %zu, "
              "\"models\": %zu, \"literals\": %zu, \"parse_s\": %.6f, \"wire_s\": %.6f, \"translate_s\": %.6f, "
              "\"solve_s\": %.6f, \"circuit_s\": %.6f, \"compile_s\": %.6f}\n",
              text.size(), body, program_bytes, program_lines, models, literals, median(parse), median(wire),
              median(translate), median(solve), median(circuit), median(compile));
  return 0;
}
