// The model record: the statements of a parsed model and the tables read when it is
// translated to answer-set programs.
//
// Fenlo::from_str reads model text into the four statement lists. Before translation the
// comparison registry is filled (per Number or Density source, its threshold comparisons);
// Fenlo::to_asp then writes one program per target. The record knows nothing of circuits
// or channels; the compiled model holds one and adds those.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "language/concepts.hpp"

namespace fenlo {

// One comparison of a Number or Density source against a threshold.
struct ComparisonEntry {
  double threshold = 0.0;
  bool greater = false;  // the operator is '>'
  std::string name;      // the comparison's canonical name

  bool operator==(const ComparisonEntry&) const = default;
};

// Source atom text -> its comparisons, without duplicate names.
using ComparisonRegistry = std::unordered_map<std::string, std::vector<ComparisonEntry>>;

// Group key "<head predicate>#<k>" -> positive cause leaf names sharing one P(...).
using ParameterGroups = std::unordered_map<std::string, std::vector<std::string>>;

// The thresholds ascending, each value closer than 1e-12 to the last one kept dropped, so
// every threshold of `entries` lies within 1e-12 of exactly one result value.
std::vector<double> sorted_thresholds(std::span<const ComparisonEntry> entries);

// The text by which weighted clause heads are counted: a head with variables has them
// renamed in order of appearance, so p(X) and p(Y) count as one head.
std::string cause_counter_key(std::string_view head);

struct Fenlo {
  std::vector<Clause> clauses;
  std::vector<Source> sources;
  std::vector<CategoricalSource> categorical_sources;
  std::vector<Target> targets;
  ComparisonRegistry comparison_registry;
  ParameterGroups parameter_groups;

  // Reads model text into the statement lists; tables stay empty. Never fails: statements
  // that match no form are dropped.
  static Fenlo from_str(std::string_view text);

  // The condition of the cause choice of a weighted clause with a variable head: its body
  // literals other than source atoms and comparisons, or its whole body when none is left
  // (a choice without a body would leave the head's variables unbound).
  std::vector<std::string> cause_condition(const Clause& clause) const;

  // The answer-set program for the target at `target_index`, each statement ending in ".\n".
  // Internal failure for an index outside `targets`, a source of type Categorical, or a
  // registry threshold missing from its own sorted thresholds.
  std::string to_asp(std::size_t target_index) const;
};

}  // namespace fenlo
