#include "language/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/text.hpp"
#include "language/matching.hpp"

namespace fenlo {

namespace {


// A predicate with its number of arguments: p(a, b) and p(X, Y) are both ("p", 2).
using Signature = std::pair<std::string, std::size_t>;

Signature signature_of(std::string_view atom) {
  const std::optional<std::vector<std::string>> args = args_of(atom);
  return {std::string(trim(predicate_of(atom))), args ? args->size() : 0};
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Edit distance counting a swap of two neighbouring letters as one edit, letter case
// ignored: "adn" is one edit from "and".
std::size_t typo_distance(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The words of the language: the connectives, the statement keywords and the source kinds.
constexpr std::array<std::string_view, 5 + kSourceKinds.size()> kKeywords = [] {
  std::array<std::string_view, 5 + kSourceKinds.size()> words{"if", "and", "not", "source", "target"};
  for (std::size_t i = 0; i < kSourceKinds.size(); ++i) words[5 + i] = kSourceKinds[i].name;
  return words;
}();

// "Probability, Boolean, Number, Density and Categorical".
std::string kind_names_text() {
  std::string text;
  for (std::size_t i = 0; i < kSourceKinds.size(); ++i) {
    if (i > 0) text += i + 1 == kSourceKinds.size() ? " and " : ", ";
    text += kSourceKinds[i].name;
  }
  return text;
}

// The keyword `word` most likely misspells: the keyword in other letter case, or one edit
// away from a short keyword without a letter of its own ("iff", "adn", "nto"), or at most
// two edits away from a long one ("sorce", "targt").
std::optional<std::string_view> misspelt_keyword(std::string_view word) {
  if (word.size() < 2 || word.size() > 16) return std::nullopt;
  const auto letters = [](std::string_view w) {
    std::string lowered;
    for (char c : w) lowered.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    std::sort(lowered.begin(), lowered.end());
    lowered.erase(std::unique(lowered.begin(), lowered.end()), lowered.end());
    return lowered;
  };
  for (std::string_view keyword : kKeywords) {
    if (word == keyword) return std::nullopt;
    const std::size_t distance = typo_distance(word, keyword);
    if (distance == 0) return keyword;
    if (keyword.size() <= 3) {
      const std::string own = letters(word);
      const std::string theirs = letters(keyword);
      if (distance == 1 && (std::includes(theirs.begin(), theirs.end(), own.begin(), own.end()) ||
                            std::includes(own.begin(), own.end(), theirs.begin(), theirs.end())))
        return keyword;
    } else if (word.size() >= 4 && distance <= 2) {
      return keyword;
    }
  }
  return std::nullopt;
}

// "; did you mean 'source' for 'sorce'?" for the first word of `text` (letters only) that
// misspells a keyword, else nothing.
std::string keyword_hint(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto is_letter = [&](std::size_t i) { return std::isalpha(static_cast<unsigned char>(text[i])) != 0; };
    while (pos < text.size() && !is_letter(pos)) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && is_letter(pos)) ++pos;
    // A word glued to digits or underscores is a name, not a keyword.
    const bool glued = (start > 0 && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '_')) ||
                       (pos < text.size() && (std::isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_'));
    if (pos == start || glued) continue;
    const std::string_view word = text.substr(start, pos - start);
    if (const std::optional<std::string_view> keyword = misspelt_keyword(word))
      return "; did you mean " + quoted(*keyword) + " for " + quoted(word) + "?";
  }
  return {};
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
  // Comparison signs other than those of the arrows "<-" and "->".
  std::string signs(text);
  for (std::string_view arrow : {"<-", "->"})
    for (std::size_t at = signs.find(arrow); at != std::string::npos; at = signs.find(arrow, at)) signs.replace(at, 2, "  ");
  if (signs.find_first_of("<>=") != std::string::npos)
    return "; the comparisons are '<' and '>', with a space on each side, such as 'temp > 30' ('>=', '<=' and "
           "'=' do not exist)";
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
  if (const std::optional<std::string> kind = written_source_kind(text); kind && !data_type_from_str(*kind)) {
    std::string message = "unknown source kind " + quoted(*kind) + "; the kinds are " + kind_names_text();
    for (const SourceKind& known : kSourceKinds) {
      if (edit_distance(*kind, known.name, /*ignore_case=*/true) <= 2) {
        message += " (did you mean " + quoted(known.name) + "?)";
        break;
      }
    }
    return {DiagnosticKind::UnknownSourceKind, statement.location, message + "; the statement is ignored"};
  }
  return {DiagnosticKind::DroppedStatement, statement.location,
          "the statement matches no statement form and is ignored" + syntax_hint(text, text) + keyword_hint(text)};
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

// Two pieces of text that were not read, " ... " between them when both are there.
std::string joined(std::string first, std::string_view second) {
  if (!first.empty() && !second.empty()) first += " ... ";
  return first.append(second);
}

// The text after a form's match: the period it ended at may be one followed by a digit, as
// in "P(-0.2)".
std::string_view after_match(std::string_view statement, const Match& match) {
  return trim(statement.substr(match.end()));
}

// A clause statement's text that its form did not read: text before the clause form, text
// of the body that is neither a literal, a comparison nor "and", and text after the form.
std::string ignored_clause_text(std::string_view statement) {
  const std::optional<Match> match = CLAUSE_REGEX->search(statement);
  if (!match) return {};
  std::string ignored(trim(statement.substr(0, match->begin())));
  const std::optional<std::string_view> body = match->group("body");
  if (!body) return joined(ignored, after_match(statement, *match));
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
  return joined(joined(ignored, uncovered_text(*body, covered)), after_match(statement, *match));
}

// One piece of a clause body, as byte offsets into the statement.
struct BodyPiece {
  enum class Kind { Literal, Connective, Other } kind;
  std::size_t begin;
  std::size_t end;
};

// The pieces of a clause statement's body in order, found as the clause reader finds them:
// comparisons, then "and" and literals between them; commas are connectives too, and any
// other text is one piece per stretch. Nothing when the statement has no body.
std::vector<BodyPiece> body_pieces(std::string_view statement) {
  const std::optional<Match> match = CLAUSE_REGEX->search(statement);
  if (!match) return {};
  const std::optional<std::string_view> body = match->group("body");
  if (!body) return {};
  const std::size_t base = std::size_t(body->data() - statement.data());
  std::vector<BodyPiece> pieces;
  std::size_t pos = 0;
  auto read_gap = [&](std::size_t end) {
    // The reader removes "and" before it looks for literals; blanks keep the offsets.
    std::string gap(body->substr(pos, end - pos));
    for (const Match& word : AND_KEYWORD_REGEX->find_all(body->substr(pos, end - pos))) {
      gap.replace(word.begin(), word.end() - word.begin(), word.end() - word.begin(), ' ');
      pieces.push_back({BodyPiece::Kind::Connective, base + pos + word.begin(), base + pos + word.end()});
    }
    for (const Match& literal : LITERAL_REGEX->find_all(gap)) {
      // A word meant as a keyword ("or", "if", "adn", "AND") has a diagnostic of its own and
      // stands where a connective would: no literal of the body.
      const std::string_view word = literal.text();
      const std::optional<std::string_view> keyword = misspelt_keyword(word);
      const bool meant_as_keyword = word == "or" || (keyword && (*keyword == "and" || *keyword == "if")) || word == "if";
      pieces.push_back({meant_as_keyword ? BodyPiece::Kind::Other : BodyPiece::Kind::Literal, base + pos + literal.begin(),
                        base + pos + literal.end()});
    }
  };
  for (const Match& comparison : COMPARISON_LITERAL_REGEX->find_all(*body)) {
    read_gap(comparison.begin());
    pieces.push_back({BodyPiece::Kind::Literal, base + comparison.begin(), base + comparison.end()});
    pos = comparison.end();
  }
  read_gap(body->size());
  std::sort(pieces.begin(), pieces.end(), [](const BodyPiece& a, const BodyPiece& b) { return a.begin < b.begin; });
  // A connective inside a literal ("not and b" reads as the literal "not b") is no piece.
  std::size_t literal_end = 0;  // where the literals so far end, at the furthest
  std::erase_if(pieces, [&](const BodyPiece& piece) {
    if (piece.kind != BodyPiece::Kind::Connective) {
      literal_end = std::max(literal_end, piece.end);
      return false;
    }
    return piece.end <= literal_end;
  });
  // The rest: commas, and stretches of other text.
  std::vector<BodyPiece> rest;
  std::size_t at = base;
  auto read_rest = [&](std::size_t end) {
    while (at < end) {
      if (const std::size_t space = white_space_at(statement, at)) {
        at += space;
      } else if (statement[at] == ',') {
        rest.push_back({BodyPiece::Kind::Connective, at, at + 1});
        ++at;
      } else {
        if (rest.empty() || rest.back().kind != BodyPiece::Kind::Other || rest.back().end != at)
          rest.push_back({BodyPiece::Kind::Other, at, at});
        rest.back().end = ++at;
      }
    }
  };
  for (const BodyPiece& piece : pieces) {
    read_rest(piece.begin);
    at = std::max(at, piece.end);
  }
  read_rest(base + body->size());
  pieces.insert(pieces.end(), rest.begin(), rest.end());
  std::sort(pieces.begin(), pieces.end(), [](const BodyPiece& a, const BodyPiece& b) { return a.begin < b.begin; });
  return pieces;
}

// Where a body's literals are not joined one by one: two literals side by side (the second
// may begin a statement whose period is missing), or a connective with no literal on one
// side. At most one diagnostic of each kind per statement: the first such place, for
// literals side by side preferring a pair split by a line break.
std::vector<Diagnostic> connective_diagnostics(const Statement& statement) {
  const std::string_view text = statement.location.text;
  const std::vector<BodyPiece> pieces = body_pieces(text);
  auto piece_text = [&](const BodyPiece& piece) { return std::string(text.substr(piece.begin, piece.end - piece.begin)); };
  // The line that begins between two offsets, if one does.
  auto line_between = [&](std::size_t from, std::size_t to) -> std::optional<std::size_t> {
    for (const auto& [start, line] : statement.line_starts)
      if (from < start && start <= to) return line;
    return std::nullopt;
  };
  std::optional<std::string> side_by_side;
  bool across_lines = false;
  std::optional<std::string> stray;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const BodyPiece& piece = pieces[i];
    const BodyPiece* previous = i > 0 ? &pieces[i - 1] : nullptr;
    if (piece.kind == BodyPiece::Kind::Literal) {
      // Literals glued together ("x > 1e3" reads as "x > 1" and "e3") are another mistake.
      if (previous == nullptr || previous->kind != BodyPiece::Kind::Literal || previous->end == piece.begin) continue;
      const std::optional<std::size_t> line = line_between(previous->end, piece.begin);
      if (across_lines || (side_by_side && !line)) continue;
      const std::string first = piece_text(*previous);
      const std::string second = piece_text(piece);
      side_by_side = "the body literals " + quoted(first) + " and " + quoted(second) + " have no 'and' or ',' between them";
      if (line) {
        across_lines = true;
        *side_by_side += ", and " + quoted(second) + " begins line " + std::to_string(*line) +
                         ": is a period missing at the end of line " + std::to_string(*line - 1) +
                         "? As written, line " + std::to_string(*line) + " is part of this rule's body";
      } else {
        *side_by_side += "; the rule reads them as " + quoted(first + " and " + second) + ": write the 'and' or ','";
      }
    } else if (piece.kind == BodyPiece::Kind::Connective && !stray) {
      const std::string connective = piece_text(piece);
      if (previous == nullptr) {
        stray = quoted(connective) + " at the start of the body joins nothing: is a literal missing before it?";
      } else if (previous->kind == BodyPiece::Kind::Connective) {
        stray = quoted(text.substr(previous->begin, piece.end - previous->begin)) +
                " has no literal between its connectives: is one missing?";
      } else if (i + 1 == pieces.size()) {
        stray = quoted(connective) + " at the end of the body joins nothing: is a literal missing after it?";
      }
    }
  }
  std::vector<Diagnostic> found;
  if (side_by_side) found.push_back({DiagnosticKind::MissingConnective, statement.location, std::move(*side_by_side)});
  if (stray) found.push_back({DiagnosticKind::StrayConnective, statement.location, std::move(*stray)});
  return found;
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
  if (edit_distance(atom, "and", /*ignore_case=*/true) == 1 || letters == "adn") return " (did you mean 'and'?)";
  if (const std::optional<std::string_view> keyword = misspelt_keyword(atom))
    return " (did you mean " + quoted(*keyword) + "?)";
  return {};
}

// The atoms among `atoms` whose predicate starts with an uppercase letter (each once, in
// order): the solver reads a variable there and rejects the rule.
std::vector<std::string> uppercase_atoms(const std::vector<std::string_view>& atoms) {
  std::vector<std::string> found;
  for (std::string_view atom : atoms) {
    const std::string_view predicate = trim(predicate_of(atom));
    // "P(1)" read as an atom is a probability written wrongly, which ignored_text names.
    if (!starts_uppercase(predicate) || predicate == "P") continue;
    if (std::find(found.begin(), found.end(), atom) == found.end()) found.emplace_back(atom);
  }
  return found;
}

// "'Rain' starts with an uppercase letter, ..." for the atoms of uppercase_atoms().
std::string uppercase_message(const std::vector<std::string>& atoms) {
  std::string names;
  std::string lowered;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const std::string_view separator = i == 0 ? "" : i + 1 == atoms.size() ? " and " : ", ";
    names.append(separator).append(quoted(atoms[i]));
    // "Rain" becomes "rain", an all-capital "AND" "and".
    std::string lower = atoms[i];
    const std::size_t predicate = predicate_of(lower).size();
    const bool capitals = std::none_of(lower.begin(), lower.begin() + std::ptrdiff_t(predicate),
                                       [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; });
    for (std::size_t k = 0; k < (capitals ? predicate : 1); ++k)
      lower[k] = char(std::tolower(static_cast<unsigned char>(lower[k])));
    lowered.append(separator).append(quoted(lower));
  }
  const bool one = atoms.size() == 1;
  std::string message = names + (one ? " starts" : " start") + " with an uppercase letter, which makes " +
                        (one ? "it a variable" : "them variables") + ", not " + (one ? "an atom" : "atoms") +
                        ": atoms start with a lowercase letter (write " + lowered + ")";
  for (const std::string& atom : atoms) {
    if (const std::optional<std::string_view> keyword = misspelt_keyword(atom)) {
      message += "; did you mean " + quoted(*keyword) + " for " + quoted(atom) + "?";
      break;
    }
  }
  return message;
}

// The probability written in "P(<number>)" when it lies outside [0, 1]: such a statement is
// no weighted rule, and the solver is handed what is left of it.
std::optional<std::string> unread_probability(std::string_view statement) {
  static constinit const LazyPattern kWritten{R"re(\bP\(\s*(?<p>[+-]?(?:\d+(?:\.\d*)?|\.\d+))\s*\))re"};
  for (const Match& written : kWritten->find_all(statement)) {
    const std::string_view text = *written.group("p");
    std::string number(text.starts_with('+') ? text.substr(1) : text);
    if (number.starts_with('.')) number.insert(0, "0");
    if (number.starts_with("-.")) number.insert(1, "0");
    if (number.ends_with('.')) number.pop_back();
    const std::optional<double> value = read_decimal(number);
    if (value && !(*value >= 0.0 && *value <= 1.0)) return std::string(text);
  }
  return std::nullopt;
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
    case DiagnosticKind::UppercaseAtom: return "uppercase_atom";
    case DiagnosticKind::MissingConnective: return "missing_connective";
    case DiagnosticKind::StrayConnective: return "stray_connective";
  }
  fail("Unknown diagnostic kind " + std::to_string(static_cast<int>(kind)));
}

namespace {

// The checks of one model, statement by statement; `diagnostics` collects what they find.
class Diagnoser {
 public:
  // What the model defines: source atoms, categories and clause heads, by predicate and
  // arity (a rule with variables defines every atom of its head's shape).
  explicit Diagnoser(const Fenlo& model) : model_(model) {
    for (const Source& source : model.sources) {
      defined_.insert(signature_of(source.atom));
      if (source_kind(source.dtype).leaves == SourceLeaves::Intervals)
        numeric_.insert(signature_of(source.atom));
    }
    for (const CategoricalSource& source : model.categorical_sources)
      for (const std::string& category : source.categories) defined_.insert(signature_of(category));
    for (const Clause& clause : model.clauses) defined_.insert(signature_of(clause.atom));
  }

  void check(const Statement& statement) {
    const std::string_view text = statement.location.text;
    switch (statement.kind) {
      case StatementKind::Dropped:
        diagnostics.push_back(dropped(statement));
        probability(statement);
        break;
      case StatementKind::Source: {
        ignored(statement, ignored_prefix(SOURCE_REGEX, text));
        const Source& source = model_.sources.at(statement.index);
        uppercase(statement, {source.atom});
        channel_used(source_channels_, source.topic, statement, "source");
        break;
      }
      case StatementKind::CategoricalSource: {
        ignored(statement, ignored_prefix(CATEGORICAL_SOURCE_REGEX, text));
        const CategoricalSource& source = model_.categorical_sources.at(statement.index);
        uppercase(statement, std::vector<std::string_view>(source.categories.begin(), source.categories.end()));
        channel_used(source_channels_, source.topic, statement, "source");
        break;
      }
      case StatementKind::Target: target(statement); break;
      case StatementKind::Clause: clause(statement); break;
    }
  }

  std::vector<Diagnostic> diagnostics;

 private:
  void report(DiagnosticKind kind, const Statement& statement, std::string message) {
    diagnostics.push_back({kind, statement.location, std::move(message)});
  }

  void channel_used(std::unordered_map<std::string, const Statement*>& seen, const std::string& channel,
                    const Statement& statement, std::string_view what) {
    const auto [it, fresh] = seen.emplace(channel, &statement);
    if (fresh) return;
    report(DiagnosticKind::DuplicateChannel, statement,
           "channel \"" + channel + "\" is already used by the " + std::string(what) + " on line " +
               std::to_string(it->second->location.line) + "; writers and results are looked up by channel, so " +
               "only one of the two is reachable");
  }

  // `read` says what the rest became, when that is worth saying.
  void ignored(const Statement& statement, const std::string& text, const std::string& read = {}) {
    if (!text.empty())
      report(DiagnosticKind::IgnoredText, statement,
             "the text " + quoted(text) + " is not read; the rest is" + read +
                 syntax_hint(text, statement.location.text) + keyword_hint(text));
  }

  std::vector<std::string> uppercase(const Statement& statement, const std::vector<std::string_view>& atoms) {
    std::vector<std::string> found = uppercase_atoms(atoms);
    if (!found.empty()) report(DiagnosticKind::UppercaseAtom, statement, uppercase_message(found));
    return found;
  }

  void probability(const Statement& statement) {
    if (const std::optional<std::string> written = unread_probability(statement.location.text))
      report(DiagnosticKind::ProbabilityOutOfRange, statement,
             "the probability " + *written + " lies outside [0, 1], so the statement is no weighted rule: a "
             "probability is written P(0.9), 0 or 1, a period and digits");
  }

  void target(const Statement& statement) {
    ignored(statement, ignored_prefix(TARGET_REGEX, statement.location.text));
    const Target& target = model_.targets.at(statement.index);
    const bool variable = !uppercase(statement, {target.atom}).empty();
    channel_used(target_channels_, target.topic, statement, "target");
    if (!variable && !defined_.contains(signature_of(target.atom)))
      report(DiagnosticKind::UndefinedTarget, statement,
             "no source, category or rule defines the target atom " + quoted(target.atom) +
                 ", so the target is always 0");
  }

  void clause(const Statement& statement) {
    const Clause& clause = model_.clauses.at(statement.index);
    // Text in front of a clause without body often held its head and "if": what is left
    // is a fact, which then holds in every model.
    const bool fact = !clause.probability && clause.body.empty() && clause.comparisons.empty();
    ignored(statement, ignored_clause_text(statement.location.text),
            fact ? ", so " + quoted(clause.atom) + " has become a fact" : "");
    if (!clause.probability) probability(statement);
    if (clause.probability && !(*clause.probability >= 0.0 && *clause.probability <= 1.0))
      report(DiagnosticKind::ProbabilityOutOfRange, statement,
             "the probability " + decimal_text(*clause.probability) + " lies outside [0, 1]");
    std::vector<std::string_view> atoms{clause.atom};
    for (const ComparisonLiteral& comparison : clause.comparisons) atoms.push_back(comparison.atom);
    for (const std::string& literal : clause.body) atoms.push_back(strip_negation(literal));
    const std::vector<std::string> variables = uppercase(statement, atoms);
    for (Diagnostic& found : connective_diagnostics(statement)) diagnostics.push_back(std::move(found));
    std::set<std::string> comparison_names;
    for (const ComparisonLiteral& comparison : clause.comparisons) {
      comparison_names.insert(comparison.name);
      if (std::find(variables.begin(), variables.end(), comparison.atom) != variables.end()) continue;
      if (!numeric_.contains(signature_of(comparison.atom)))
        report(DiagnosticKind::UndefinedAtom, statement,
               "the comparison on " + quoted(comparison.atom) + " reads no Number or Density source, so it never holds");
    }
    undefined_body_atoms(statement, clause, variables, comparison_names);
  }

  void undefined_body_atoms(const Statement& statement, const Clause& clause, const std::vector<std::string>& variables,
                            const std::set<std::string>& comparison_names) {
    std::set<std::string> reported;
    for (const std::string& literal : clause.body) {
      const std::string_view atom = strip_negation(literal);
      if (comparison_names.contains(std::string(atom)) || defined_.contains(signature_of(atom))) continue;
      if (std::find(variables.begin(), variables.end(), atom) != variables.end()) continue;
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
  }

  const Fenlo& model_;
  std::set<Signature> defined_;
  std::set<Signature> numeric_;  // Number and Density sources, which comparisons read
  std::unordered_map<std::string, const Statement*> source_channels_;
  std::unordered_map<std::string, const Statement*> target_channels_;
};

}  // namespace

std::vector<Diagnostic> diagnose(const Fenlo& model, const Cancellation* cancellation, Progress* progress) {
  Diagnoser diagnoser(model);
  for (const Statement& statement : model.statements) {
    stop_if_cancelled(cancellation);
    if (progress != nullptr) progress->count(std::size_t(&statement - model.statements.data()));
    diagnoser.check(statement);
  }
  return std::move(diagnoser.diagnostics);
}

Error with_statement_diagnostics(Error error, const std::vector<Diagnostic>& diagnostics) {
  if (error.kind != ErrorKind::Model || !error.location) return error;
  std::vector<const Diagnostic*> own;
  for (const Diagnostic& diagnostic : diagnostics)
    if (diagnostic.location == *error.location) own.push_back(&diagnostic);
  if (own.empty()) return error;
  // What makes the solver fail first: an atom it reads as a variable, a probability it is
  // handed as an atom.
  auto rank = [](const Diagnostic* d) {
    return d->kind == DiagnosticKind::UppercaseAtom ? 0 : d->kind == DiagnosticKind::ProbabilityOutOfRange ? 1 : 2;
  };
  std::stable_sort(own.begin(), own.end(), [&](const Diagnostic* a, const Diagnostic* b) { return rank(a) < rank(b); });
  const std::string head = located_message(*error.location, "");
  if (!error.message.starts_with(head)) return error;
  std::string explained = head;
  for (const Diagnostic* diagnostic : own) explained += diagnostic->message + "\n";
  error.message = explained + error.message.substr(head.size());
  return error;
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
