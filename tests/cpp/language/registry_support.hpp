// Fills a model's comparison registry the way signal wiring does, without creating leaves:
// per Number or Density source, its ground comparisons, then the groundings of the
// comparisons with variables over its predicate, each list without duplicate names.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "language/fenlo.hpp"
#include "language/matching.hpp"

namespace fenlo::testing {

inline void fill_comparison_registry(Fenlo& model) {
  std::unordered_map<std::string, std::vector<const ComparisonLiteral*>> ground;
  std::unordered_map<std::string, std::vector<const ComparisonLiteral*>> parameterized;
  for (const Clause& clause : model.clauses) {
    for (const ComparisonLiteral& comparison : clause.comparisons) {
      if (comparison.has_variable) {
        parameterized[std::string(predicate_of(comparison.atom))].push_back(&comparison);
      } else {
        ground[comparison.atom].push_back(&comparison);
      }
    }
  }
  for (const Source& source : model.sources) {
    if (source.dtype != DataType::Number && source.dtype != DataType::Density) continue;
    std::vector<ComparisonEntry> entries;
    std::unordered_set<std::string> names;
    const auto add = [&](const ComparisonLiteral& comparison) {
      if (names.insert(comparison.name).second) {
        entries.push_back({comparison.threshold, comparison.op == '>', comparison.name});
      }
    };
    for (const ComparisonLiteral* comparison : ground[source.atom]) add(*comparison);
    for (const ComparisonLiteral* comparison :
         parameterized[std::string(predicate_of(source.atom))]) {
      if (const auto grounded = comparison->ground_for(source.atom)) add(*grounded);
    }
    model.comparison_registry[source.atom] = std::move(entries);
  }
}

// A parsed model with its registry filled.
inline Fenlo wired_model(std::string_view text) {
  Fenlo model = Fenlo::from_str(text);
  fill_comparison_registry(model);
  return model;
}

}  // namespace fenlo::testing
