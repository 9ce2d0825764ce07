/*
 * Parses single model statements into Source, Target, CategoricalSource and Clause records by
 * searching each with its pattern, and canonicalises every atom it keeps so that differently
 * spaced spellings compare equal. A pattern that does not match yields nothing. A group the
 * pattern should always capture but did not is reported through fail. Clause parsing rewrites the
 * body in three passes: comparisons are replaced by generated names, each "and" becomes a space,
 * and the remaining literals are split off and canonicalised. ground_for instantiates a comparison
 * with variables for one ground atom, and to_asp prints a clause back as a rule.
 */
#include "language/concepts.hpp"

#include <array>
#include <utility>

#include "common/error.hpp"
#include "language/asp.hpp"
#include "language/matching.hpp"

namespace fenlo {

namespace {

// Groups that always take part when their pattern matches.
std::string required_group(const Match& match, const char* name) {
  const std::optional<std::string_view> text = match.group(name);
  // A missing group is an internal failure, not a statement that fails to parse.
  if (!text) fail(std::string("The pattern matched without its group ") + name);
  return std::string(*text);
}

// The name that replaces a comparison in a clause body.
std::string comparison_name(std::string_view atom, char op, double threshold,
                            bool has_variable) {
  // Ground comparisons share canonical_comparison_name with ground_for. With variables, the name
  // is built from predicate, operator and threshold, and the written arguments follow, joined by
  // ", ", so the rule still binds them.
  if (!has_variable) return canonical_comparison_name(atom, op, threshold);
  std::string arguments;
  if (const auto args = args_of(atom)) {
    for (std::size_t i = 0; i < args->size(); ++i) {
      if (i > 0) arguments += ", ";
      arguments += (*args)[i];
    }
  }
  return parameterized_comparison_predicate(predicate_of(atom), op, threshold) + "(" +
         arguments + ")";
}

}  // namespace

std::string canonical_atom(std::string_view atom) {
  // Atoms without an argument list are returned exactly as written.
  if (atom.find('(') == std::string_view::npos) return std::string(atom);
  auto is_separator = [](char c) { return c == '(' || c == ')' || c == ','; };
  std::string compact;
  compact.reserve(atom.size());
  for (std::size_t pos = 0; pos < atom.size();) {
    const std::size_t space = white_space_at(atom, pos);
    if (space == 0) {
      compact.push_back(atom[pos++]);
      continue;
    }
    // end skips the whole run of whitespace, so a run is kept or dropped as one piece.
    std::size_t end = pos + space;
    while (end < atom.size() && white_space_at(atom, end) > 0) end += white_space_at(atom, end);
    // Whitespace between two word characters is part of what was written ("a b"); next to
    // a separator it is layout.
    const bool layout = (!compact.empty() && is_separator(compact.back())) || end == atom.size() ||
                        is_separator(atom[end]);
    // "p( a , 01 )" becomes "p(a,01)": the spaces after "(" follow a separator, and those before
    // "," and ")" precede one.
    if (!layout) compact.append(atom.substr(pos, end - pos));
    pos = end;
  }
  // When ground_term_text gives nothing, the compacted text is the result.
  if (std::optional<std::string> printed = ground_term_text(compact)) return std::move(*printed);
  return compact;
}

// A body literal with its atom canonical; the "not"s in front are kept as written.
std::string canonical_literal(std::string_view literal) {
  const std::string_view atom = strip_negation(literal);
  // The prefix length is the literal minus its stripped atom, so "not  p( a )" keeps "not  " and
  // gives "not  p(a)".
  return std::string(literal.substr(0, literal.size() - atom.size())) + canonical_atom(atom);
}

std::optional<DataType> data_type_from_str(std::string_view text) {
  for (const SourceKind& row : kSourceKinds) {
    if (row.name == text) return row.kind;
  }
  return std::nullopt;
}

std::string_view data_type_name(DataType dtype) {
  for (const SourceKind& row : kSourceKinds) {
    if (row.kind == dtype) return row.name;
  }
  // A data type with no row in kSourceKinds is an internal failure.
  fail("Unknown data type " + std::to_string(static_cast<int>(dtype)));
}

std::optional<Source> Source::from_str(std::string_view statement) {
  const std::optional<Match> match = SOURCE_REGEX->search(statement);
  if (!match) return std::nullopt;
  const std::optional<DataType> dtype = data_type_from_str(required_group(*match, "dtype"));
  // The pattern and kSourceKinds must agree on the kind names; otherwise this fails.
  if (!dtype) fail("The source pattern admitted an unknown data type");
  return Source{canonical_atom(required_group(*match, "atom")), required_group(*match, "topic"), *dtype};
}

std::optional<Target> Target::from_str(std::string_view statement) {
  const std::optional<Match> match = TARGET_REGEX->search(statement);
  if (!match) return std::nullopt;
  return Target{canonical_atom(required_group(*match, "atom")), required_group(*match, "topic")};
}

std::optional<CategoricalSource> CategoricalSource::from_str(std::string_view statement) {
  const std::optional<Match> match = CATEGORICAL_SOURCE_REGEX->search(statement);
  if (!match) return std::nullopt;
  CategoricalSource source;
  const std::string categories = required_group(*match, "categories");
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = categories.find(',', start);
    // When no comma is left, comma is npos, and substr clamps the count to the end of the text. "
    // sunny, ,rainy" yields "sunny" and "rainy".
    const std::string_view piece =
        trim(std::string_view(categories).substr(start, comma - start));
    if (!piece.empty()) source.categories.push_back(canonical_atom(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  source.topic = required_group(*match, "topic");
  return source;
}

std::optional<ComparisonLiteral> ComparisonLiteral::ground_for(std::string_view ground) const {
  if (!has_variable) return std::nullopt;
  if (predicate_of(atom) != predicate_of(ground)) return std::nullopt;
  const auto pattern_args = args_of(atom);
  const auto ground_args = args_of(ground);
  // When either atom lacks an argument list, only the predicates are compared.
  if (pattern_args && ground_args) {
    if (pattern_args->size() != ground_args->size()) return std::nullopt;
    for (std::size_t i = 0; i < pattern_args->size(); ++i) {
      const std::string& argument = (*pattern_args)[i];
      // Arguments starting uppercase are variables and match anything. "temp(X, room)" matches
      // "temp(5, room)" but not "temp(5, hall)".
      if (!starts_uppercase(argument) && argument != (*ground_args)[i]) return std::nullopt;
    }
  }
  // The result is a ground comparison, named exactly as one written ground in a clause would be.
  return ComparisonLiteral{std::string(ground), canonical_comparison_name(ground, op, threshold),
                           threshold, op, false};
}

std::optional<Clause> Clause::from_str(std::string_view statement) {
  const std::optional<Match> match = CLAUSE_REGEX->search(statement);
  if (!match) return std::nullopt;
  Clause clause;
  clause.atom = canonical_atom(required_group(*match, "atom"));
  clause.text = std::string(statement);
  if (const auto probability = match->group("probability")) {
    clause.probability = read_decimal(*probability);
    // `\d` also admits digits of other scripts, which do not read as a number.
    if (!clause.probability) return std::nullopt;
  }

  const std::string_view body = match->group("body").value_or(std::string_view());
  std::string rewritten;
  std::size_t copied = 0;
  // copied marks the end of the body text already moved to rewritten; the text between matches is
  // copied unchanged.
  for (const Match& comparison : COMPARISON_LITERAL_REGEX->find_all(body)) {
    ComparisonLiteral literal;
    literal.atom = canonical_atom(required_group(comparison, "comp_atom"));
    literal.op = required_group(comparison, "comp_op").front();
    const std::optional<double> threshold = read_decimal(required_group(comparison, "comp_threshold"));
    // An unreadable threshold rejects the whole statement, not just this comparison.
    if (!threshold) return std::nullopt;
    literal.threshold = *threshold;
    literal.has_variable = has_variable_arg(literal.atom);
    literal.name = comparison_name(literal.atom, literal.op, literal.threshold,
                                   literal.has_variable);
    rewritten.append(body.substr(copied, comparison.begin() - copied));
    rewritten.append(literal.name);
    copied = comparison.end();
    clause.comparisons.push_back(std::move(literal));
  }
  rewritten.append(body.substr(copied));

  std::string without_and;
  copied = 0;
  for (const Match& keyword : AND_KEYWORD_REGEX->find_all(rewritten)) {
    without_and.append(rewritten, copied, keyword.begin() - copied);
    // A space, not nothing, keeps the literals on either side of "and" apart.
    without_and.push_back(' ');
    copied = keyword.end();
  }
  without_and.append(rewritten, copied);

  for (const Match& literal : LITERAL_REGEX->find_all(without_and)) {
    clause.body.push_back(canonical_literal(literal.text()));
  }
  return clause;
}

std::string Clause::to_asp() const {
  // The probability is not printed; a weighted head becomes a choice. "{rain} :- a, not b.\n"
  // comes from a weighted rain with body a and not b, and a bare fact gives "rain.\n".
  std::string rule = probability ? "{" + atom + "}" : atom;
  for (std::size_t i = 0; i < body.size(); ++i) {
    rule += i == 0 ? " :- " : ", ";
    rule += body[i];
  }
  rule += ".\n";
  return rule;
}

}  // namespace fenlo
