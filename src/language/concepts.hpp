// The statements of the model language and their parsers.
//
// Each parser takes one statement text (as split_statements produces it) and returns the
// record, or nothing when the statement does not have that form. Parsing never reports an
// error: the model reader tries the parsers in a fixed order and drops a statement that
// none of them accepts. The records are plain values that the translation to ASP and the
// signal wiring read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "language/source_kinds.hpp"

namespace fenlo {

// An atom as clingo prints it, so that the way a model spaces an atom never matters: the
// whitespace next to the parentheses and commas of its argument list is removed, and a
// ground atom is then read and printed by clingo ("p( a , 01 )" gives "p(a,1)"). An atom
// with variables, or one clingo cannot read, keeps the first form.
std::string canonical_atom(std::string_view atom);

// rain <- source("/weather/rain", Probability).
struct Source {
  std::string atom;
  std::string topic;
  DataType dtype = DataType::Probability;

  static std::optional<Source> from_str(std::string_view statement);
  bool operator==(const Source&) const = default;
};

// umbrella -> target("/advice/umbrella").
struct Target {
  std::string atom;
  std::string topic;

  static std::optional<Target> from_str(std::string_view statement);
  bool operator==(const Target&) const = default;
};

// {sunny, cloudy, rainy} <- source("/weather/sky", Categorical).
struct CategoricalSource {
  std::vector<std::string> categories;  // trimmed, empty pieces dropped
  std::string topic;

  static std::optional<CategoricalSource> from_str(std::string_view statement);
  bool operator==(const CategoricalSource&) const = default;
};

// A comparison "atom < threshold" or "atom > threshold" in a clause body; `name` is the
// atom that stands for it in the rewritten body.
struct ComparisonLiteral {
  std::string atom;
  std::string name;
  double threshold = 0.0;
  char op = '<';
  bool has_variable = false;

  // This comparison applied to the ground atom `ground`: nothing unless the comparison has
  // variables, the predicates agree and every non-variable argument equals the one of
  // `ground` at the same position (when both atoms have argument lists).
  std::optional<ComparisonLiteral> ground_for(std::string_view ground) const;
  bool operator==(const ComparisonLiteral&) const = default;
};

// A fact or rule, optionally weighted: "head <- P(p) if body." with both parts optional.
struct Clause {
  std::optional<double> probability;
  std::string atom;                           // the head
  std::vector<std::string> body;              // literals, comparisons replaced by their names
  std::vector<ComparisonLiteral> comparisons;  // in body order
  std::string text;                           // the statement as parsed

  // Nothing when the statement has no clause form, or when a probability or threshold in it
  // is not a decimal in ASCII digits.
  static std::optional<Clause> from_str(std::string_view statement);
  // The rule text, ending in ".\n"; the head is put in braces when weighted.
  std::string to_asp() const;
  bool operator==(const Clause&) const = default;
};

}  // namespace fenlo
