// Text matching for the model language: the statement patterns, the statement splitter,
// Unicode-aware trimming and character classes, and the naming helpers that turn atoms,
// comparisons and clause heads into the atom names of the generated ASP programs.
//
// The seven statement patterns are process-wide constants (e.g. CLAUSE_REGEX), compiled
// once on first use and shared by all threads. Matching is leftmost and backtracking
// (PCRE2, UTF + UCP, so \w, \d, \s and \b are Unicode-aware). Subjects may hold any bytes:
// invalid UTF-8 never matches, and a subject on which the engine gives up (its match or
// heap limit) is treated as not matching, so matching never fails and never hangs.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenlo {

class Pattern;

// One successful match: the matched stretch and the stretches of the pattern's groups,
// as byte offsets into the subject. Views into the subject stay valid as long as it does.
class Match {
 public:
  std::size_t begin() const { return offsets_[0]; }
  std::size_t end() const { return offsets_[1]; }
  std::string_view text() const { return subject_.substr(begin(), end() - begin()); }
  // The text of the named group, or nothing when the group did not take part in the match.
  // Fails (internal failure) when the pattern has no group of that name.
  std::optional<std::string_view> group(const char* name) const;

 private:
  friend class Pattern;
  Match(const Pattern* pattern, std::string_view subject, std::vector<std::size_t> offsets)
      : pattern_(pattern), subject_(subject), offsets_(std::move(offsets)) {}

  const Pattern* pattern_;
  std::string_view subject_;
  std::vector<std::size_t> offsets_;  // begin, end per group; group 0 is the whole match
};

// A compiled regular expression (UTF, UCP, invalid UTF-8 in subjects allowed). Immutable
// after construction and safe to share between threads.
class Pattern {
 public:
  // Fails (internal failure) when the pattern does not compile.
  explicit Pattern(std::string_view source);
  ~Pattern();
  // Owns the compiled code; copies would have to recompile it.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The leftmost match that starts at or after `start`.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // All non-overlapping matches, left to right.
  std::vector<Match> find_all(std::string_view subject) const;

 private:
  friend class Match;
  struct Code;
  std::unique_ptr<Code> code_;
};

// A pattern constant whose compilation is deferred to its first use. The compiled pattern
// is never destroyed: a thread may still be matching while the process runs its exit
// handlers, which would otherwise free the code under it.
class LazyPattern {
 public:
  constexpr explicit LazyPattern(const char* source) : source_(source) {}
  LazyPattern(const LazyPattern&) = delete;
  LazyPattern& operator=(const LazyPattern&) = delete;

  const Pattern& get() const;
  const Pattern& operator*() const { return get(); }
  const Pattern* operator->() const { return &get(); }

 private:
  const char* source_;
  mutable std::once_flag once_;
  mutable const Pattern* pattern_ = nullptr;  // set once, never deleted
};

extern constinit const LazyPattern LITERAL_REGEX;
extern constinit const LazyPattern CATEGORICAL_SOURCE_REGEX;
extern constinit const LazyPattern CLAUSE_REGEX;
extern constinit const LazyPattern SOURCE_REGEX;
extern constinit const LazyPattern TARGET_REGEX;
extern constinit const LazyPattern COMPARISON_LITERAL_REGEX;
extern constinit const LazyPattern AND_KEYWORD_REGEX;

// --- Unicode text helpers. Bytes that are not valid UTF-8 count as one character each
// and belong to no class.

// Bytes of the White_Space character at byte `pos`, or 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t pos);
// Removes leading and trailing White_Space characters.
std::string_view trim(std::string_view text);
// Whether the character starting at byte `pos` is a letter or digit (Alphabetic or Numeric).
bool is_alphanumeric_at(std::string_view text, std::size_t pos);
// Whether the first character of `text` is uppercase (false for an empty text).
bool starts_uppercase(std::string_view text);

// Splits model text into statements: a statement ends at a "." that is last or not followed
// by an ASCII digit. Statements are trimmed, empty ones dropped, and text after the last
// statement-ending period is dropped.
std::vector<std::string> split_statements(std::string_view text);

// Reads a decimal number "[+-]digits[.digits]" as written in a model. Nothing when the text
// is not such a number in ASCII digits or its magnitude is too large for a double; a
// magnitude too small for one reads as zero of the same sign.
std::optional<double> read_decimal(std::string_view text);

// --- Atoms.

// The text of an atom before its first "(", or all of it.
std::string_view predicate_of(std::string_view atom);
// Whether an argument (or an argument-less atom) starts with an uppercase letter.
bool has_variable_arg(std::string_view atom);
// The trimmed arguments between the first "(" and the last ")"; empty ones are kept.
// Nothing when there is no such pair of parentheses.
std::optional<std::vector<std::string>> args_of(std::string_view atom);
// A body literal without its first leading "not" and the whitespace after it; nothing when
// the literal does not begin with one.
std::optional<std::string_view> strip_one_negation(std::string_view literal);
// A body literal without its leading negations ("not" followed by whitespace, repeatedly).
std::string_view strip_negation(std::string_view literal);

// --- Names.

// Every character that is not a letter or digit becomes "_", then "_" is stripped from both
// ends: "temp(kitchen)" gives "temp_kitchen".
std::string sanitize(std::string_view text);
// The threshold in its shortest round-trip decimal form without exponent, "." written as
// "_" and "-" as "neg": 16.5 gives "16_5", -3 gives "neg3".
std::string threshold_text(double threshold);
// "<sanitized atom>_<lt|gt>_<threshold>": ("temp(kitchen)", '>', 25) gives
// "temp_kitchen_gt_25". Any op other than '<' is written "gt".
std::string canonical_comparison_name(std::string_view atom, char op, double threshold);
// "fenlo_<predicate>_<lt|gt>_<threshold>", the predicate taken as it stands.
std::string parameterized_comparison_predicate(std::string_view predicate, char op,
                                               double threshold);
// "<sanitized head>_cause_<k>".
std::string cause_atom_name(std::string_view head, std::size_t index);
// "<sanitized head predicate>_cause_<k>".
std::string cause_atom_base_name(std::string_view head, std::size_t index);
// "u_<sanitized atom>_<k>".
std::string interval_atom_name(std::string_view atom, std::size_t index);

}  // namespace fenlo
