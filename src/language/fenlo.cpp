#include "language/fenlo.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_set>

#include "common/error.hpp"
#include "language/matching.hpp"

namespace fenlo {

namespace {

constexpr double kThresholdTolerance = 1e-12;

std::string join(std::span<const std::string> items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

}  // namespace

std::vector<double> sorted_thresholds(std::span<const ComparisonEntry> entries) {
  std::vector<double> values;
  values.reserve(entries.size());
  for (const ComparisonEntry& entry : entries) values.push_back(entry.threshold);
  // A total order, so that a NaN cannot break the sort.
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
  std::vector<double> kept;
  for (double value : values) {
    if (kept.empty() || !(std::fabs(value - kept.back()) < kThresholdTolerance)) {
      kept.push_back(value);
    }
  }
  return kept;
}

Fenlo Fenlo::from_str(std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    line = trim(line.substr(0, line.find('#')));
    if (!line.empty()) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(line);
    }
    start = end + 1;
  }

  Fenlo model;
  for (const std::string& raw : split_statements(joined)) {
    const std::string_view statement = trim(raw);
    if (auto categorical = CategoricalSource::from_str(statement)) {
      model.categorical_sources.push_back(std::move(*categorical));
    } else if (auto source = Source::from_str(statement)) {
      model.sources.push_back(std::move(*source));
    } else if (auto target = Target::from_str(statement)) {
      model.targets.push_back(std::move(*target));
    } else if (auto clause = Clause::from_str(statement)) {
      model.clauses.push_back(std::move(*clause));
    }
  }
  return model;
}

std::string cause_counter_key(std::string_view head) {
  if (!has_variable_arg(head)) return std::string(head);
  const std::optional<std::vector<std::string>> args = args_of(head);
  if (!args) return std::string(head);
  std::unordered_map<std::string, std::size_t> renamed;
  std::string key = std::string(predicate_of(head)) + "(";
  for (std::size_t i = 0; i < args->size(); ++i) {
    const std::string& arg = (*args)[i];
    if (i > 0) key += ", ";
    if (starts_uppercase(arg)) {
      auto [it, inserted] = renamed.try_emplace(arg, renamed.size());
      key += "V" + std::to_string(it->second);
    } else {
      key += arg;
    }
  }
  return key + ")";
}

std::vector<std::string> Fenlo::cause_condition(const Clause& clause) const {
  std::unordered_set<std::string_view> source_predicates;
  for (const Source& source : sources) source_predicates.insert(predicate_of(source.atom));
  std::vector<std::string> condition;
  for (const std::string& literal : clause.body) {
    const std::string_view atom = strip_negation(literal);
    if (!atom.starts_with("fenlo_") && !source_predicates.contains(predicate_of(atom))) condition.push_back(literal);
  }
  if (condition.empty()) condition = clause.body;
  return condition;
}

std::string Fenlo::to_asp(std::size_t target_index) const {
  check_index(target_index, targets.size());

  std::unordered_set<std::string_view> atoms;
  std::unordered_set<std::string_view> predicates;
  for (const Clause& clause : clauses) {
    for (const std::string& literal : clause.body) {
      const std::string_view atom = strip_negation(literal);
      atoms.insert(atom);
      if (has_variable_arg(atom)) predicates.insert(predicate_of(atom));
    }
  }
  // A source that is itself the target is a free choice too, or the program could never
  // hold it.
  atoms.insert(targets[target_index].atom);

  std::string program;

  // Sources: free choices, and for numeric ones a choice of one threshold interval that
  // derives every comparison holding in it.
  for (const Source& source : sources) {
    switch (source.dtype) {
      case DataType::Probability:
      case DataType::Boolean:
        if (atoms.contains(source.atom) || predicates.contains(predicate_of(source.atom))) {
          program += "{" + source.atom + "}.\n";
        }
        break;
      case DataType::Number:
      case DataType::Density: {
        const auto found = comparison_registry.find(source.atom);
        if (found == comparison_registry.end() || found->second.empty()) break;
        const std::vector<ComparisonEntry>& entries = found->second;
        const std::vector<double> thresholds = sorted_thresholds(entries);
        const std::size_t intervals = thresholds.size() + 1;
        std::vector<std::string> names;
        for (std::size_t k = 0; k < intervals; ++k) {
          names.push_back(interval_atom_name(source.atom, k));
        }
        program += "1 { " + join(names, " ; ") + " } 1.\n";
        for (const ComparisonEntry& entry : entries) {
          const auto boundary = std::find_if(thresholds.begin(), thresholds.end(), [&](double t) {
            return std::fabs(t - entry.threshold) < kThresholdTolerance;
          });
          if (boundary == thresholds.end()) fail("threshold not in registry");
          const auto j = static_cast<std::size_t>(boundary - thresholds.begin());
          const std::size_t first = entry.greater ? j + 1 : 0;
          const std::size_t last = entry.greater ? intervals - 1 : j;
          for (std::size_t k = first; k <= last; ++k) {
            program += entry.name + " :- " + names[k] + ".\n";
          }
        }
        break;
      }
      case DataType::Categorical:
        fail("A source of type Categorical cannot be translated");
    }
  }

  for (const CategoricalSource& source : categorical_sources) {
    program += "1 { " + join(source.categories, " ; ") + " } 1.\n";
  }

  // Comparisons with variables hold for a grounding when the ground comparison does.
  std::unordered_set<std::string> grounding_rules;
  for (const Clause& clause : clauses) {
    for (const ComparisonLiteral& comparison : clause.comparisons) {
      if (!comparison.has_variable) continue;
      const std::string predicate = parameterized_comparison_predicate(
          predicate_of(comparison.atom), comparison.op, comparison.threshold);
      for (const Source& source : sources) {
        if (source.dtype != DataType::Density && source.dtype != DataType::Number) continue;
        const std::optional<ComparisonLiteral> ground = comparison.ground_for(source.atom);
        const auto arguments = args_of(source.atom);
        if (!ground || !arguments) continue;
        std::string rule = predicate + "(" + join(*arguments, ", ") + ") :- " + ground->name + ".\n";
        if (grounding_rules.insert(rule).second) program += rule;
      }
    }
  }

  // Clauses; a weighted one holds only when its freely chosen cause atom does.
  std::unordered_map<std::string, std::size_t> head_counters;
  for (const Clause& clause : clauses) {
    if (!clause.probability) {
      program += clause.to_asp();
      continue;
    }
    const std::size_t k = head_counters[cause_counter_key(clause.atom)]++;
    std::string cause;
    if (!has_variable_arg(clause.atom)) {
      cause = cause_atom_name(clause.atom, k);
      program += "{" + cause + "}.\n";
    } else {
      const auto head_args = args_of(clause.atom);
      cause = cause_atom_base_name(clause.atom, k) + "(" +
              (head_args ? join(*head_args, ", ") : std::string()) + ")";
      program += "{" + cause + "} :- " + join(cause_condition(clause), ", ") + ".\n";
    }
    program += clause.atom + " :- " + cause;
    for (const std::string& literal : clause.body) program += ", " + literal;
    program += ".\n";
  }

  program += ":- not " + targets[target_index].atom + ".\n";
  return program;
}

}  // namespace fenlo
