#include "language/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "language/matching.hpp"

namespace fenlo {

namespace {

constexpr std::array<std::string_view, 5> kKindNames{"Probability", "Boolean", "Number", "Density", "Categorical"};

// A predicate with its number of arguments: p(a, b) and p(X, Y) are both ("p", 2).
using Signature = std::pair<std::string, std::size_t>;

Signature signature_of(std::string_view atom) {
  const std::optional<std::vector<std::string>> args = args_of(atom);
  return {std::string(trim(predicate_of(atom))), args ? args->size() : 0};
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Edit distance, for "did you mean" hints between short words.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The source kind written in a statement that looks like a source declaration:
// `source(<channel>, <Kind>)` with any quotes and spacing.
std::optional<std::string> written_source_kind(std::string_view statement) {
  static constinit const LazyPattern kSourceCall{R"re(\bsource\s*\(\s*[^,()]*,\s*(?<kind>\w+)\s*\))re"};
  const std::optional<Match> match = kSourceCall->search(statement);
  if (!match) return std::nullopt;
  return std::string(*match->group("kind"));
}

// Whether `text` followed by a period is a whole statement of some form.
bool reads_as_statement(std::string_view text) {
  const std::string statement = std::string(trim(text)) + ".";
  for (const LazyPattern* pattern : {&SOURCE_REGEX, &CATEGORICAL_SOURCE_REGEX, &TARGET_REGEX, &CLAUSE_REGEX}) {
    const std::optional<Match> match = (*pattern)->search(statement);
    if (match && match->begin() == 0 && match->end() == statement.size()) return true;
  }
  return false;
}

// What a mistyped statement probably meant to write, as a hint after the message: `text`
// is what was not read, `statement` the whole statement.
std::string syntax_hint(std::string_view text, std::string_view statement) {
  if (text != statement && reads_as_statement(text))
    return "; is a period missing after " + quoted(trim(text)) + "?";
  for (std::string_view arrow : {"<-", "->"}) {
    for (std::size_t at = statement.find(arrow); at != std::string_view::npos; at = statement.find(arrow, at + 1)) {
      if (at == 0 || white_space_at(statement, at - 1) == 0 || at + 2 >= statement.size() ||
          white_space_at(statement, at + 2) == 0)
        return "; '<-' and '->' need a space on each side";
    }
  }
  if (text.find('\'') != std::string_view::npos) return "; channels are written in double quotes, \"/like/this\"";
  if (text.find('%') != std::string_view::npos)
    return "; comments start with '#', and a probability is a decimal such as P(0.9)";
  static constinit const LazyPattern kProbability{R"re(\bP\((?![01][.]\d+\)))re"};
  if (kProbability->search(statement)) return "; a probability is written P(0.9): 0 or 1, a period and digits";
  return {};
}

// The shortest decimal text that reads back as `value`.
std::string decimal_text(double value) {
  std::array<char, 32> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

// Why a statement that matches no form was probably dropped.
Diagnostic dropped(const Statement& statement) {
  const std::string_view text = statement.location.text;
  if (!text.ends_with('.'))
    return {DiagnosticKind::DroppedStatement, statement.location,
            "the text after the last period is no statement and is ignored; is the period missing at its end?"};
  if (const std::optional<std::string> kind = written_source_kind(text);
      kind && std::find(kKindNames.begin(), kKindNames.end(), *kind) == kKindNames.end()) {
    std::string message = "unknown source kind " + quoted(*kind) + "; the kinds are Probability, Boolean, Number, "
                          "Density and Categorical";
    for (std::string_view known : kKindNames) {
      if (edit_distance(*kind, known) <= 2) {
        message += " (did you mean " + quoted(known) + "?)";
        break;
      }
    }
    return {DiagnosticKind::UnknownSourceKind, statement.location, message + "; the statement is ignored"};
  }
  return {DiagnosticKind::DroppedStatement, statement.location,
          "the statement matches no statement form and is ignored" + syntax_hint(text, text)};
}

// The non-space text of `text` outside the given stretches (byte offsets, sorted, disjoint)
// other than separating commas.
std::string uncovered_text(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& covered) {
  std::string left;
  std::size_t pos = 0;
  auto take = [&](std::size_t end) {
    const std::string_view piece = trim(text.substr(pos, end - pos));
    if (!piece.empty() && piece != ",") {
      if (!left.empty()) left += " ... ";
      left += piece;
    }
  };
  for (const auto& [begin, end] : covered) {
    take(begin);
    pos = end;
  }
  take(text.size());
  return left;
}

// A clause statement's text that its form did not read: text before the clause form, and
// text of the body that is neither a literal, a comparison nor "and".
std::string ignored_clause_text(std::string_view statement) {
  const std::optional<Match> match = CLAUSE_REGEX->search(statement);
  if (!match) return {};
  std::string ignored(trim(statement.substr(0, match->begin())));
  const std::optional<std::string_view> body = match->group("body");
  if (!body) return ignored;
  std::vector<std::pair<std::size_t, std::size_t>> covered;
  for (const Match& comparison : COMPARISON_LITERAL_REGEX->find_all(*body))
    covered.emplace_back(comparison.begin(), comparison.end());
  // Literals and "and" are looked for between the comparisons, as the clause reader does.
  std::vector<std::pair<std::size_t, std::size_t>> gaps;
  std::size_t pos = 0;
  for (const auto& [begin, end] : covered) {
    gaps.emplace_back(pos, begin);
    pos = end;
  }
  gaps.emplace_back(pos, body->size());
  for (const auto& [begin, end] : gaps) {
    const std::string_view gap = body->substr(begin, end - begin);
    for (const Match& word : AND_KEYWORD_REGEX->find_all(gap)) covered.emplace_back(begin + word.begin(), begin + word.end());
    for (const Match& literal : LITERAL_REGEX->find_all(gap)) {
      // "and" itself reads as a literal; the clause reader removes it first.
      if (literal.text() == "and") continue;
      covered.emplace_back(begin + literal.begin(), begin + literal.end());
    }
  }
  std::sort(covered.begin(), covered.end());
  const std::string in_body = uncovered_text(*body, covered);
  if (!ignored.empty() && !in_body.empty()) ignored += " ... ";
  return ignored + in_body;
}

// Text before the form that a source, categorical source or target statement matched.
std::string ignored_prefix(const LazyPattern& pattern, std::string_view statement) {
  const std::optional<Match> match = pattern->search(statement);
  return match ? std::string(trim(statement.substr(0, match->begin()))) : std::string();
}

// Words that read as atoms when a statement is mistyped, with what was likely meant.
std::string undefined_atom_hint(std::string_view atom) {
  if (atom == "or") return " ('or' is no keyword: write one rule per alternative)";
  if (atom == "if") return " (is a period missing at the end of the previous line?)";
  if (atom == "not") return " ('not' needs an atom after it)";
  std::string letters(atom);
  std::sort(letters.begin(), letters.end());
  if (edit_distance(atom, "and") == 1 || letters == "adn") return " (did you mean 'and'?)";
  return {};
}

}  // namespace

std::string_view diagnostic_kind_name(DiagnosticKind kind) {
  switch (kind) {
    case DiagnosticKind::DroppedStatement: return "dropped_statement";
    case DiagnosticKind::IgnoredText: return "ignored_text";
    case DiagnosticKind::UnknownSourceKind: return "unknown_source_kind";
    case DiagnosticKind::ProbabilityOutOfRange: return "probability_out_of_range";
    case DiagnosticKind::UndefinedAtom: return "undefined_atom";
    case DiagnosticKind::UndefinedTarget: return "undefined_target";
    case DiagnosticKind::DuplicateChannel: return "duplicate_channel";
  }
  fail("Unknown diagnostic kind " + std::to_string(static_cast<int>(kind)));
}

std::string located_message(const TextLocation& location, std::string_view message) {
  return "line " + std::to_string(location.line) + ", column " + std::to_string(location.column) + ": " +
         location.text + "\n" + std::string(message);
}

std::vector<Diagnostic> diagnose(const Fenlo& model) {
  // What the model defines: source atoms, categories and clause heads, by predicate and
  // arity (a rule with variables defines every atom of its head's shape).
  std::set<Signature> defined;
  std::set<Signature> numeric;  // Number and Density sources, which comparisons read
  for (const Source& source : model.sources) {
    defined.insert(signature_of(source.atom));
    if (source.dtype == DataType::Number || source.dtype == DataType::Density) numeric.insert(signature_of(source.atom));
  }
  for (const CategoricalSource& source : model.categorical_sources)
    for (const std::string& category : source.categories) defined.insert(signature_of(category));
  for (const Clause& clause : model.clauses) defined.insert(signature_of(clause.atom));

  std::unordered_map<std::string, const Statement*> source_channels;
  std::unordered_map<std::string, const Statement*> target_channels;
  std::vector<Diagnostic> diagnostics;
  auto report = [&](DiagnosticKind kind, const Statement& statement, std::string message) {
    diagnostics.push_back({kind, statement.location, std::move(message)});
  };
  auto channel_used = [&](std::unordered_map<std::string, const Statement*>& seen, const std::string& channel,
                          const Statement& statement, std::string_view what) {
    const auto [it, fresh] = seen.emplace(channel, &statement);
    if (fresh) return;
    report(DiagnosticKind::DuplicateChannel, statement,
           "channel \"" + channel + "\" is already used by the " + std::string(what) + " on line " +
               std::to_string(it->second->location.line) + "; writers and results are looked up by channel, so " +
               "only one of the two is reachable");
  };
  auto ignored = [&](const Statement& statement, const std::string& text) {
    if (!text.empty())
      report(DiagnosticKind::IgnoredText, statement,
             "the text " + quoted(text) + " is not read; the rest is" + syntax_hint(text, statement.location.text));
  };

  for (const Statement& statement : model.statements) {
    const std::string_view text = statement.location.text;
    switch (statement.kind) {
      case StatementKind::Dropped:
        diagnostics.push_back(dropped(statement));
        break;
      case StatementKind::Source:
        ignored(statement, ignored_prefix(SOURCE_REGEX, text));
        channel_used(source_channels, model.sources.at(statement.index).topic, statement, "source");
        break;
      case StatementKind::CategoricalSource:
        ignored(statement, ignored_prefix(CATEGORICAL_SOURCE_REGEX, text));
        channel_used(source_channels, model.categorical_sources.at(statement.index).topic, statement, "source");
        break;
      case StatementKind::Target: {
        ignored(statement, ignored_prefix(TARGET_REGEX, text));
        const Target& target = model.targets.at(statement.index);
        channel_used(target_channels, target.topic, statement, "target");
        if (!defined.contains(signature_of(target.atom)))
          report(DiagnosticKind::UndefinedTarget, statement,
                 "no source, category or rule defines the target atom " + quoted(target.atom) +
                     ", so the target is always 0");
        break;
      }
      case StatementKind::Clause: {
        ignored(statement, ignored_clause_text(text));
        const Clause& clause = model.clauses.at(statement.index);
        if (clause.probability && !(*clause.probability >= 0.0 && *clause.probability <= 1.0))
          report(DiagnosticKind::ProbabilityOutOfRange, statement,
                 "the probability " + decimal_text(*clause.probability) + " lies outside [0, 1]");
        std::set<std::string> comparison_names;
        for (const ComparisonLiteral& comparison : clause.comparisons) {
          comparison_names.insert(comparison.name);
          if (!numeric.contains(signature_of(comparison.atom)))
            report(DiagnosticKind::UndefinedAtom, statement,
                   "the comparison on " + quoted(comparison.atom) +
                       " reads no Number or Density source, so it never holds");
        }
        std::set<std::string> reported;
        for (const std::string& literal : clause.body) {
          const std::string_view atom = strip_negation(literal);
          if (comparison_names.contains(std::string(atom)) || defined.contains(signature_of(atom))) continue;
          if (!reported.insert(std::string(atom)).second) continue;
          // A threshold the comparison reader stops in ("x > 1e3" reads as "x > 1" and "e3")
          // leaves a name glued to the rest.
          const auto glued = std::find_if(clause.comparisons.begin(), clause.comparisons.end(),
                                          [&](const ComparisonLiteral& c) { return atom.starts_with(c.name); });
          if (glued != clause.comparisons.end()) {
            report(DiagnosticKind::UndefinedAtom, statement,
                   "a comparison on " + quoted(glued->atom) + " is not read as one, so it never holds: a threshold "
                   "is a decimal in digits, such as 1000 or 0.5");
            continue;
          }
          report(DiagnosticKind::UndefinedAtom, statement,
                 "no source, category or rule defines the body atom " + quoted(atom) + ", so it never holds" +
                     undefined_atom_hint(atom));
        }
        break;
      }
    }
  }
  return diagnostics;
}

Error diagnostics_error(const std::vector<Diagnostic>& diagnostics) {
  if (diagnostics.empty()) fail("diagnostics_error needs at least one diagnostic");
  std::string message;
  for (const Diagnostic& diagnostic : diagnostics) {
    if (!message.empty()) message += "\n";
    message += located_message(diagnostic.location, diagnostic.message);
  }
  return Error(ErrorKind::Model, message, diagnostics.front().location);
}

}  // namespace fenlo
