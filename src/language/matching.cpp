/*
 * Text handling for the model language: a PCRE2 wrapper (Pattern, Match, LazyPattern), the
 * statement patterns, Unicode-aware helpers over UTF-8 and builders of solver atom names. A
 * LazyPattern compiles its Pattern once, on the first get. Each search makes its own match data,
 * and each Match copies the offsets and keeps a view of the subject. The text helpers decode UTF-8
 * themselves and answer ASCII without the engine; invalid bytes are stepped over one at a time.
 * Names pass through sanitize, which turns every non-alphanumeric character into "_".
 */
#include "language/matching.hpp"

#include <pcre2.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <type_traits>

#include "common/error.hpp"
#include "language/source_kinds.hpp"

namespace fenlo {

// --- Patterns.

namespace {

// Deleters so that unique_ptr releases each PCRE2 object through the library's own free function.
struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct CompileContextFree {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

using CodePtr = std::unique_ptr<pcre2_code, CodeFree>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataFree>;
using CompileContextPtr = std::unique_ptr<pcre2_compile_context, CompileContextFree>;

// A negative length means the code is unknown or the message did not fit the buffer, so the number
// is reported instead.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace

// Holds the compiled code behind the Pattern's pointer.
struct Pattern::Code {
  CodePtr code;
};

Pattern::Pattern(std::string_view source) : code_(std::make_unique<Code>()) {
  CompileContextPtr context(pcre2_compile_context_create(nullptr));
  if (!context) fail("Failed to allocate a PCRE2 compile context");
  // `.` stops at a line feed only, whatever the library's default newline convention is.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  // UTF makes the pattern and subject UTF-8. UCP makes \w, \d, \s and \b follow Unicode
  // properties. MATCH_INVALID_UTF lets subjects hold invalid UTF-8 without a match error. A bad
  // pattern fails with the offset where compiling stopped.
  code_->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error,
                                  &error_offset, context.get()));
  if (!code_->code) {
    fail("Failed to compile the pattern " + std::string(source) + " at offset " +
         std::to_string(error_offset) + ": " + pcre2_message(error));
  }
  // Without JIT support the interpreter runs the same pattern, only slower.
  (void)pcre2_jit_compile(code_->code.get(), PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() = default;

namespace {

// One match attempt; a negative result other than "no match" means the engine gave up
// (match, depth or heap limit) and counts as no match.
bool run_match(pcre2_code* code, pcre2_match_data* data, std::string_view subject,
               std::size_t start) {
  auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // Start is a byte offset. With no match context, the library's default limits apply.
  int rc = pcre2_match(code, bytes, subject.size(), start, 0, data, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The JIT stack is small and fixed; the interpreter keeps its frames on the heap.
    rc = pcre2_match(code, bytes, subject.size(), start, PCRE2_NO_JIT, data, nullptr);
  }
  return rc >= 0;
}

// Two entries per pair, start and end: first for the whole match, then for each numbered group.
// Groups that took no part hold PCRE2_UNSET. The copy keeps a Match valid after its match data is
// freed or reused.
std::vector<std::size_t> offsets_of(pcre2_match_data* data) {
  const std::uint32_t pairs = pcre2_get_ovector_count(data);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  return std::vector<std::size_t>(ovector, ovector + 2 * pairs);
}

// Bytes in the UTF-8 character at `pos`, or 0 when the bytes there are not valid UTF-8.
std::size_t utf8_length(std::string_view text, std::size_t pos, char32_t* code_point = nullptr) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length;
  char32_t value;
  if (lead < 0x80) {
    if (code_point) *code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(pos + i) & 0x3F);
  }
  // Three-byte values below 0x800 and four-byte values below 0x10000 could be written shorter, so
  // they are rejected, as are surrogates and values beyond 0x10FFFF.
  const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (overlong || surrogate || value > 0x10FFFF) return 0;
  if (code_point) *code_point = value;
  return length;
}

// Bytes to step over at `pos`: one character, or one byte that is not valid UTF-8.
std::size_t step_at(std::string_view text, std::size_t pos) {
  const std::size_t length = utf8_length(text, pos);
  // Stepping one byte over invalid input keeps every scanning loop moving forward.
  return length == 0 ? 1 : length;
}

}  // namespace

std::optional<Match> Pattern::search(std::string_view subject, std::size_t start) const {
  // A start equal to the subject's size is allowed, so a pattern can still match empty at the end.
  if (start > subject.size()) return std::nullopt;
  MatchDataPtr data(pcre2_match_data_create_from_pattern(code_->code.get(), nullptr));
  if (!data) fail("Failed to allocate PCRE2 match data");
  if (!run_match(code_->code.get(), data.get(), subject, start)) return std::nullopt;
  return Match(this, subject, offsets_of(data.get()));
}

std::vector<Match> Pattern::find_all(std::string_view subject) const {
  MatchDataPtr data(pcre2_match_data_create_from_pattern(code_->code.get(), nullptr));
  if (!data) fail("Failed to allocate PCRE2 match data");
  std::vector<Match> matches;
  std::size_t start = 0;
  // One match data serves every attempt, because each Match copies its offsets.
  while (start <= subject.size() && run_match(code_->code.get(), data.get(), subject, start)) {
    Match match(this, subject, offsets_of(data.get()));
    // An empty match would be found again at the same place; step over one character.
    start = match.end() > match.begin() ? match.end()
            : match.end() < subject.size() ? match.end() + step_at(subject, match.end())
                                           : subject.size() + 1;
    matches.push_back(std::move(match));
  }
  return matches;
}

std::optional<std::string_view> Match::group(const char* name) const {
  // An unknown group name fails, while a known group that took no part gives nullopt. The returned
  // view points into the subject, which must outlive the Match.
  const int number = pcre2_substring_number_from_name(pattern_->code_->code.get(),
                                                      reinterpret_cast<PCRE2_SPTR>(name));
  if (number < 0) fail(std::string("The pattern has no group named ") + name);
  const auto index = 2 * static_cast<std::size_t>(number);
  if (index + 1 >= offsets_.size() || offsets_[index] == PCRE2_UNSET) return std::nullopt;
  return subject_.substr(offsets_[index], offsets_[index + 1] - offsets_[index]);
}

// Being trivially destructible, no destructor runs at exit, and the Pattern made with new is never
// freed.
static_assert(std::is_trivially_destructible_v<LazyPattern>, "pattern constants must outlive every thread");

const Pattern& LazyPattern::get() const {
  // call_once compiles at most once across threads. If compiling throws, the flag stays unset, so
  // the next get tries again.
  std::call_once(once_, [this] { pattern_ = new Pattern(source_); });
  return *pattern_;
}

// Fragments joined into the statement patterns and undefined after use. An atom is word characters
// with an optional list of word characters, spaces and commas in parentheses. A probability is
// "P(" then 0 or 1, a point, at least one digit and ")", so "P(1)" does not match. A topic is a
// quoted path of "/word" segments such as "/a/b".
#define FENLO_ATOM R"re((?<atom>\w+(\([\w\s,]+\))?))re"
#define FENLO_PROBABILITY R"re(P\((?<probability>[01][.]\d+)\))re"
#define FENLO_BODY R"re((?<body>.+))re"
#define FENLO_TOPIC R"re("(?<topic>(?:\/\w+)+)")re"
#define FENLO_DTYPE R"re((?<dtype>Probability|Density|Number|Boolean))re"

namespace {

// Whether the kinds FENLO_DTYPE lists are exactly those of kSourceKinds that a source
// statement names (every kind but the categorical one, which has a statement of its own).
constexpr bool source_pattern_lists_the_kinds() {
  // Takes the alternatives after the group's ">", drops the closing ")", and checks each name
  // against the non-categorical rows. The counts must also agree, so a kind added in only one
  // place fails the build. Example: "(?<dtype>Probability|Density|Number|Boolean)" yields four
  // names.
  const std::string_view group = FENLO_DTYPE;
  std::string_view alternatives = group.substr(group.find('>') + 1);
  alternatives.remove_suffix(1);
  std::size_t listed = 0;
  while (!alternatives.empty()) {
    const std::size_t bar = alternatives.find('|');
    const std::string_view name = alternatives.substr(0, bar);
    bool known = false;
    for (const SourceKind& row : kSourceKinds) known = known || (row.name == name && row.leaves != SourceLeaves::Categories);
    if (!known) return false;
    ++listed;
    alternatives = bar == std::string_view::npos ? std::string_view{} : alternatives.substr(bar + 1);
  }
  std::size_t statement_kinds = 0;
  for (const SourceKind& row : kSourceKinds) statement_kinds += row.leaves == SourceLeaves::Categories ? 0 : 1;
  return listed == statement_kinds;
}
static_assert(source_pattern_lists_the_kinds(), "the source pattern must list every kind of kSourceKinds");

}  // namespace

// A literal allows at most one leading "not" followed by white space.
constinit const LazyPattern LITERAL_REGEX{R"re((?<literal>(not\s+)?\w+(\([\w\s,]+\))?))re"};
// Matches "{a, b} <- source("/t", Categorical)."; the categories group takes everything between
// the braces.
constinit const LazyPattern CATEGORICAL_SOURCE_REGEX{
    R"re(\{(?<categories>[^}]+)\}\s+<-\s+source\()re" FENLO_TOPIC R"re(,\s+Categorical\)\.)re"};
// The probability and the body are each optional, and the statement must end in ".". Example:
// "h(X) <- P(0.5) if q(X).". The body is greedy and, with the LF newline setting, stops at a line
// feed.
constinit const LazyPattern CLAUSE_REGEX{
    FENLO_ATOM R"re((\s+<-\s+)re" FENLO_PROBABILITY R"re()?(\s+if\s+)re" FENLO_BODY R"re()?\.)re"};
constinit const LazyPattern SOURCE_REGEX{
    FENLO_ATOM R"re(\s+<-\s+source\()re" FENLO_TOPIC R"re(,\s+)re" FENLO_DTYPE R"re(\)\.)re"};
constinit const LazyPattern TARGET_REGEX{
    FENLO_ATOM R"re(\s+->\s+target\()re" FENLO_TOPIC R"re(\)\.)re"};
// Only strict "<" and ">", against a signed decimal such as "t < -3.5".
constinit const LazyPattern COMPARISON_LITERAL_REGEX{
    R"re((?<comp_atom>\w+(?:\([\w\s,]+\))?)\s+(?<comp_op>[<>])\s+(?<comp_threshold>[+-]?\d+(?:\.\d+)?))re"};
// With UCP, \b uses Unicode word characters, so "and" inside "sand" is not the keyword.
constinit const LazyPattern AND_KEYWORD_REGEX{R"re(\band\b)re"};

#undef FENLO_ATOM
#undef FENLO_PROBABILITY
#undef FENLO_BODY
#undef FENLO_TOPIC
#undef FENLO_DTYPE

// --- Unicode text helpers.

namespace {

// \A anchors at the start; char_in_class searches only a single character's bytes.
constinit const LazyPattern kAlphanumeric{R"re(\A[\p{Alphabetic}\p{N}])re"};
constinit const LazyPattern kUppercase{R"re(\A\p{Uppercase})re"};

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Bytes of the White_Space character at `pos`, or 0 when there is none.
std::size_t white_space_length(std::string_view text, std::size_t pos) {
  char32_t c = 0;
  const std::size_t length = utf8_length(text, pos, &c);
  return length != 0 && is_white_space(c) ? length : 0;
}

// Whether the valid character at `pos` matches a single-character class pattern; ASCII
// is decided by `ascii` without the engine.
bool char_in_class(std::string_view text, std::size_t pos, const LazyPattern& pattern,
                   bool (*ascii)(unsigned char)) {
  // Invalid bytes are in no class. A one-byte character is decided by `ascii`; a longer one is
  // searched by the engine on just its bytes.
  const std::size_t length = utf8_length(text, pos);
  if (length == 0) return false;
  if (length == 1) return ascii(static_cast<unsigned char>(text[pos]));
  return pattern->search(text.substr(pos, length)).has_value();
}

bool ascii_alphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_uppercase(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t white_space_at(std::string_view text, std::size_t pos) { return white_space_length(text, pos); }

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  // Leading white space is skipped a whole character at a time, so multi-byte spaces such as
  // U+3000 are removed too.
  while (begin < text.size()) {
    const std::size_t length = white_space_length(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = begin;
  // `end` follows the position after the last non-space character. Invalid bytes count as
  // non-space and are kept. Text of spaces only yields an empty view.
  for (std::size_t pos = begin; pos < text.size();) {
    const bool space = white_space_length(text, pos) != 0;
    pos += step_at(text, pos);
    if (!space) end = pos;
  }
  return text.substr(begin, end - begin);
}

bool is_alphanumeric_at(std::string_view text, std::size_t pos) {
  return pos < text.size() && char_in_class(text, pos, kAlphanumeric, ascii_alphanumeric);
}

bool starts_uppercase(std::string_view text) {
  return !text.empty() && char_in_class(text, 0, kUppercase, ascii_uppercase);
}

std::vector<std::string> split_statements(std::string_view text) {
  std::vector<std::string> statements;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "." byte is never part of a multi-byte character, so bytes suffice here.
    if (text[i] != '.' || (i + 1 < text.size() && ascii_digit(text[i + 1]))) continue;
    const std::string_view statement = trim(text.substr(start, i + 1 - start));
    if (!statement.empty()) statements.emplace_back(statement);
    start = i + 1;
  }
  return statements;
}

std::optional<double> read_decimal(std::string_view text) {
  // Accepts an optional sign, digits, and an optional point followed by digits. It rejects "",
  // "1.", ".5", "1e3" and "+-1". The "+" is removed here because from_chars does not accept it,
  // while "-" is left for from_chars.
  std::string_view number = text;
  const bool plus = number.starts_with('+');
  if (plus) number.remove_prefix(1);
  const bool negative = !plus && number.starts_with('-');
  const std::string_view digits = number.substr(negative ? 1 : 0);
  const std::size_t point = digits.find('.');
  const std::string_view whole = digits.substr(0, point);
  const auto all_digits = [](std::string_view s) {
    for (char c : s) {
      if (!ascii_digit(c)) return false;
    }
    return !s.empty();
  };
  if (!all_digits(whole)) return std::nullopt;
  if (point != std::string_view::npos && !all_digits(digits.substr(point + 1))) {
    return std::nullopt;
  }
  double value = 0.0;
  const auto [end, ec] =
      std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
  // Example: "0." followed by 400 zeros and a 1 underflows and reads as 0.0, while an integral
  // part of 400 digits overflows and gives nullopt.
  if (ec == std::errc::result_out_of_range) {
    // Without an exponent only a huge integral part overflows; anything else underflows.
    if (whole.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// --- Atoms.

namespace {

// Splits at every "," and trims each piece.
std::vector<std::string> split_arguments(std::string_view text) {
  // Always yields at least one piece: "" gives one empty piece, and "a, b" gives "a" and "b".
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // When no comma is left, npos − start exceeds the text, so substr takes the rest.
    pieces.emplace_back(trim(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

}  // namespace

// With no "(", the whole text is the predicate.
std::string_view predicate_of(std::string_view atom) { return atom.substr(0, atom.find('(')); }

bool has_variable_arg(std::string_view atom) {
  // Only arguments that start uppercase count here, not "_". The argument text runs from after "("
  // to before the last character, taken as ")". Example: "h(a, X)" gives "a, X", so the result is
  // true.
  const std::size_t open = atom.find('(');
  if (open == std::string_view::npos) return starts_uppercase(atom);
  // Everything after the "(" except the closing character; "p(" has no arguments at all.
  const std::size_t first = open + 1;
  const std::size_t last = atom.size() - 1;
  if (first >= last) return false;
  for (const std::string& argument : split_arguments(atom.substr(first, last - first))) {
    if (starts_uppercase(argument)) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> args_of(std::string_view atom) {
  // Spans the first "(" to the last ")". Missing or reversed parentheses give nullopt, and "p()"
  // gives one empty argument.
  const std::size_t open = atom.find('(');
  const std::size_t close = atom.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  return split_arguments(atom.substr(open + 1, close - open - 1));
}

std::optional<std::string_view> strip_one_negation(std::string_view literal) {
  // "not" must be followed by at least one white-space character. All the white space after it is
  // removed, so "not  p" gives "p" and a bare "not" gives nullopt.
  if (!literal.starts_with("not")) return std::nullopt;
  std::size_t pos = 3;
  while (pos < literal.size()) {
    const std::size_t length = white_space_length(literal, pos);
    if (length == 0) break;
    pos += length;
  }
  if (pos == 3) return std::nullopt;  // "not" begins a longer word such as "nothing"
  return literal.substr(pos);
}

std::string_view strip_negation(std::string_view literal) {
  while (const std::optional<std::string_view> rest = strip_one_negation(literal)) literal = *rest;
  return literal;
}

// --- Names.

std::string sanitize(std::string_view text) {
  // Each non-alphanumeric character or invalid byte becomes one "_", then outer underscores are
  // cut. Example: "h(a, b)" becomes "h_a__b_" and then "h_a__b". Text with no alphanumeric
  // character gives "".
  std::string result;
  result.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t step = step_at(text, pos);
    if (is_alphanumeric_at(text, pos)) {
      result.append(text.substr(pos, step));
    } else {
      result.push_back('_');
    }
    pos += step;
  }
  const std::size_t begin = result.find_first_not_of('_');
  if (begin == std::string::npos) return {};
  return result.substr(begin, result.find_last_not_of('_') + 1 - begin);
}

std::string threshold_text(double threshold) {
  // Fixed notation of the shortest round trip needs at most 309 integral digits or
  // "0." and 340 further digits, plus the sign.
  char buffer[400];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, threshold, std::chars_format::fixed);
  if (ec != std::errc()) fail("Failed to format the threshold");
  std::string text;
  // "." becomes "_" and "-" becomes "neg". Example: -2.5 gives "neg2_5" and 3.0 gives "3".
  for (const char* c = buffer; c != end; ++c) {
    if (*c == '.') {
      text.push_back('_');
    } else if (*c == '-') {
      text.append("neg");
    } else {
      text.push_back(*c);
    }
  }
  return text;
}

namespace {

// Any character other than '<' gives "gt".
const char* operator_text(char op) { return op == '<' ? "lt" : "gt"; }

}  // namespace

std::string canonical_comparison_name(std::string_view atom, char op, double threshold) {
  // Example: ("temp", '<', -3.5) gives "temp_lt_neg3_5".
  return sanitize(atom) + "_" + operator_text(op) + "_" + threshold_text(threshold);
}

std::string parameterized_comparison_predicate(std::string_view predicate, char op,
                                               double threshold) {
  // The predicate is used as given, without sanitizing. Example: ("t", '>', 10) gives
  // "fenlo_t_gt_10".
  return "fenlo_" + std::string(predicate) + "_" + operator_text(op) + "_" +
         threshold_text(threshold);
}

std::string cause_atom_name(std::string_view head, std::size_t index) {
  // Sanitizes the whole head: "h(a)" with index 0 gives "h_a_cause_0".
  return sanitize(head) + "_cause_" + std::to_string(index);
}

std::string cause_atom_base_name(std::string_view head, std::size_t index) {
  // Only the predicate is kept, so every grounding shares one base: "h(X)" with index 0 gives
  // "h_cause_0".
  return sanitize(predicate_of(head)) + "_cause_" + std::to_string(index);
}

std::string interval_atom_name(std::string_view atom, std::size_t index) {
  // Example: ("x", 2) gives "u_x_2".
  return "u_" + sanitize(atom) + "_" + std::to_string(index);
}

}  // namespace fenlo
