// Compiling model texts in tests, and reading their leaves and targets.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "language/compiled.hpp"

namespace fenlo::testing {

// Compiles `text` (quietly, threshold 0.001, no model limit); a failure fails the test.
template <Semiring S = LogProb>
inline std::unique_ptr<CompiledFenlo<S>> compile(std::string_view text, std::size_t value_size = 1) {
  auto compiled = CompiledFenlo<S>::compile(text, value_size, false, 1e-3, std::nullopt);
  EXPECT_TRUE(compiled.ok()) << (compiled.ok() ? "" : compiled.error().message);
  return std::move(compiled).value();
}

inline std::vector<std::string> names(const CompiledFenlo<LogProb>& m) { return m.leaf_names(); }

// Sets leaves by name (directly, as a reader would) and returns the targets' probabilities.
inline std::map<std::string, double> evaluate(CompiledFenlo<LogProb>& m, const std::map<std::string, double>& values) {
  return m.circuit()->with([&](auto& c) {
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
