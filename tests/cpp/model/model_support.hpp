// Compiling model texts and starting them in tests, and reading their leaves and targets.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "language/compile.hpp"
#include "model/running_model.hpp"

namespace fenlo::testing {

// The program of `text` with the plan S reads, started in S.
template <Semiring S = LogProb>
Result<std::unique_ptr<RunningModel<S>>> start(std::string_view text, std::size_t value_size,
                                               const CompileOptions& options, double update_threshold = 1e-3) {
  return compile_and_start<S>(text, options, value_size, update_threshold);
}

template <Semiring S = LogProb>
Result<std::unique_ptr<RunningModel<S>>> start(std::string_view text, const CompileOptions& options) {
  return start<S>(text, 1, options);
}

template <Semiring S = LogProb>
Result<std::unique_ptr<RunningModel<S>>> start(std::string_view text, std::size_t value_size, bool verbose,
                                               double update_threshold, std::optional<std::size_t> max_models) {
  return start<S>(text, value_size, CompileOptions{.verbose = verbose, .max_models = max_models}, update_threshold);
}

// Compiles `text` (quietly, threshold 0.001, no model limit) and starts it; a failure fails
// the test.
template <Semiring S = LogProb>
inline std::unique_ptr<RunningModel<S>> compile(std::string_view text, std::size_t value_size = 1) {
  auto compiled = start<S>(text, value_size, CompileOptions{});
  EXPECT_TRUE(compiled.ok()) << (compiled.ok() ? "" : compiled.error().message);
  return std::move(compiled).value();
}

inline std::vector<std::string> names(const Model& m) { return m.leaf_names(); }

// The parameter groups by key.
inline std::map<std::string, std::vector<std::string>> groups(const Model& m) {
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [key, names] : m.parameter_groups()) out[key] = names;
  return out;
}

// Sets leaves by name (directly, as a reader would) and returns the targets' probabilities.
inline std::map<std::string, double> evaluate(RunningModel<LogProb>& m, const std::map<std::string, double>& values) {
  return m.shared_circuit()->with([&](auto& c) {
    for (std::uint32_t i = 0; i < c.leafs.size(); ++i) {
      auto it = values.find(c.leafs[i].name);
      if (it != values.end()) update(c, i, Vector{it->second}, 1.0);
    }
    std::map<std::string, double> out;
    for (const auto& [token, value] : c.full_update()) out[token] = value[0];
    return out;
  });
}

}  // namespace fenlo::testing
