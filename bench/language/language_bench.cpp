// Benchmarks of the model language: reading and translating a generated model, and
// enumerating the stable models of programs with 2^k models.
//
//   language_bench parse [clauses] [repeats]  time of from_str, registry filling and to_asp
//   language_bench program <k>                 prints the program with 2^k stable models
//   language_bench enumerate <k> [repeats]     time and peak memory of solve() on it
//
// bench/language/run.py runs these next to clingo's own enumeration of the same programs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "language/asp.hpp"
#include "language/fenlo.hpp"
#include "registry_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A model that mixes every statement form: sources of each kind, weighted and plain rules,
// comparisons with and without variables, heads with variables, and one target.
std::string generated_model(int clauses) {
  constexpr int kSources = 50;
  constexpr int kNumbers = 20;
  std::string text;
  for (int i = 0; i < kSources; ++i) {
    text += "s" + std::to_string(i) + " <- source(\"/s/" + std::to_string(i) + "\", Probability).\n";
  }
  for (int i = 0; i < kNumbers; ++i) {
    text += "temp(r" + std::to_string(i) + ") <- source(\"/temp/" + std::to_string(i) +
            "\", Number).\n";
  }
  text += "{sunny, cloudy, rainy} <- source(\"/sky\", Categorical).\n";
  for (int i = 0; i < clauses; ++i) {
    const std::string n = std::to_string(i);
    const std::string s = "s" + std::to_string(i % kSources);
    const std::string r = "r" + std::to_string(i % kNumbers);
    switch (i % 5) {
      case 0: text += "h" + n + " <- P(0.3) if " + s + " and not cloudy.\n"; break;
      case 1: text += "c" + n + " if temp(" + r + ") > " + std::to_string(i % 40) + ".5 and " + s + ".\n"; break;
      case 2: text += "room(" + r + ").\n"; break;
      case 3: text += "cold(X) <- P(0.2) if room(X) and temp(X) < " + std::to_string(10 + i % 7) + ".\n"; break;
      case 4: text += "goal if h" + std::to_string(i - 4) + " and c" + std::to_string(i - 3) + ".\n"; break;
    }
  }
  text += "goal -> target(\"/goal\").\n";
  return text;
}

// k free sources, each used by one rule, and a target that always holds: 2^k stable models
// over an atom base of 2k + 1 atoms.
std::string program_with_models(int k) {
  std::string text;
  for (int i = 0; i < k; ++i) {
    text += "a" + std::to_string(i) + " <- source(\"/a/" + std::to_string(i) + "\", Probability).\n";
    text += "x" + std::to_string(i) + " if a" + std::to_string(i) + ".\n";
  }
  text += "t.\nt -> target(\"/t\").\n";
  return fenlo::testing::wired_model(text).to_asp(0);
}

int parse(int clauses, int repeats) {
  const std::string text = generated_model(clauses);
  std::vector<double> parse_times, wire_times, translate_times;
  std::size_t program_size = 0;
  for (int r = 0; r < repeats; ++r) {
    auto start = Clock::now();
    fenlo::Fenlo model = fenlo::Fenlo::from_str(text);
    parse_times.push_back(seconds_since(start));
    start = Clock::now();
    fenlo::testing::fill_comparison_registry(model);
    wire_times.push_back(seconds_since(start));
    start = Clock::now();
    program_size = model.to_asp(0).size();
    translate_times.push_back(seconds_since(start));
    if (model.clauses.size() != static_cast<std::size_t>(clauses)) {
      std::fprintf(stderr, "parsed %zu clauses\n", model.clauses.size());
      return 1;
    }
  }
  std::printf("{\"clauses\": %d, \"model_bytes\": %zu, \"program_bytes\": %zu, "
              "\"parse_s\": %.6f, \"registry_s\": %.6f, \"translate_s\": %.6f}\n",
              clauses, text.size(), program_size, median(parse_times), median(wire_times),
              median(translate_times));
  return 0;
}

int enumerate(int k, int repeats) {
  const std::string program = program_with_models(k);
  const long rss_before = peak_rss_kib();
  std::vector<double> times;
  std::size_t models = 0, literals = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    fenlo::Result<fenlo::Dnf> result = fenlo::solve(program, std::nullopt);
    times.push_back(seconds_since(start));
    if (!result.ok()) return 1;
    models = result.value().terms.size();
    literals = 0;
    for (const auto& term : result.value().terms) literals += term.size();
  }
  std::printf("{\"k\": %d, \"models\": %zu, \"literals\": %zu, \"solve_s\": %.6f, "
              "\"rss_before_kib\": %ld, \"peak_rss_kib\": %ld}\n",
              k, models, literals, median(times), rss_before, peak_rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  if (mode == "parse") return parse(arg(2, 1000), arg(3, 21));
  if (mode == "program") {
    std::fputs(program_with_models(arg(2, 10)).c_str(), stdout);
    return 0;
  }
  if (mode == "enumerate") return enumerate(arg(2, 10), arg(3, 5));
  std::fprintf(stderr, "usage: language_bench parse|program|enumerate ...\n");
  return 2;
}
