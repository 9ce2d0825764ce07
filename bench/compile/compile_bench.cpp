// Compile time of models with n independent probabilistic sources (n = 8, 12, 16): one
// target that holds when any source does, so its program has 2^n − 1 stable models. The
// share spent in clingo is the time of solving the same program alone over the time of the
// whole compilation.
// Usage: compile_bench [n ...]   (default: 8 12 16)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "language/asp.hpp"
#include "model/running_model.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string model_with(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "a" + std::to_string(i) + " <- source(\"/s/" + std::to_string(i) + "\", Probability).\n";
  for (int i = 0; i < n; ++i) text += "t if a" + std::to_string(i) + ".\n";
  text += "t -> target(\"/t\").\n";
  return text;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {8, 12, 16};
  for (int n : sizes) {
    const std::string text = model_with(n);
    const int repeats = n <= 12 ? 5 : 3;
    std::vector<double> compile_times, solve_times;
    std::size_t models = 0;
    for (int r = 0; r < repeats; ++r) {
      auto start = Clock::now();
      auto compiled = fenlo::compile_and_start<fenlo::LogProb>(text);
      compile_times.push_back(seconds_since(start));
      if (!compiled) {
        std::fprintf(stderr, "compile failed: %s\n", compiled.error().message.c_str());
        return 1;
      }
      fenlo::Fenlo parsed = fenlo::Fenlo::from_str(text);
      fenlo::register_comparisons(parsed);
      const std::string program = parsed.to_asp(0);
      start = Clock::now();
      auto dnf = fenlo::solve(program, std::nullopt);
      solve_times.push_back(seconds_since(start));
      models = dnf.value().terms.size();
    }
    std::sort(compile_times.begin(), compile_times.end());
    std::sort(solve_times.begin(), solve_times.end());
    const double compile = compile_times[compile_times.size() / 2];
    const double solve = solve_times[solve_times.size() / 2];
    std::printf("%2d sources: %6zu stable models, compile %8.2f ms, of which clingo (solve and read models) %8.2f ms = %.0f%%\n",
                n, models, compile * 1e3, solve * 1e3, 100.0 * solve / compile);
  }
}
