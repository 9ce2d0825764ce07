/*
 * Wraps one clingo control object so that the rest of the library sees its failures as the
 * library's own errors. Each clingo call passes its result to check_clingo(), which turns a failed
 * call into an internal failure of the named step. clingo's log output is collected into messages_
 * through log(), with the object's own address as the logger data. add_and_ground() reads those
 * messages back through rejected() when clingo refuses the program text. A second observer,
 * watching_, lets grounding be stopped by cancellation and counted on a Progress object; the
 * grounding flag in watch_ keeps its callbacks inert once grounding is over.
 */
#include "language/clingo_control.hpp"

#include <algorithm>
#include <cctype>
#include <new>
#include <utility>

namespace fenlo {
namespace {

constexpr const char* kCreateFailed = "Failed creating Clingo control.";
constexpr const char* kAddFailed = "Failed to add ASP to Clingo.";
constexpr const char* kGroundFailed = "Failed to ground the ASP with Clingo.";

// More messages than this about one program say nothing new.
constexpr unsigned kMessageLimit = 20;

// Joins a step message and its detail with one space, unless the step already ends in one. For
// example, kAddFailed and "x" give "Failed to add ASP to Clingo. x".
std::string with_detail(const char* step, const std::string& detail) {
  const std::string_view fixed(step);
  return std::string(fixed) + (fixed.ends_with(' ') ? "" : " ") + detail;
}

// The 1-based line `number` of `text`, without its line feed.
std::string_view line_of(std::string_view text, std::size_t number) {
  std::size_t start = 0;
  for (std::size_t line = 1; line < number; ++line) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) return {};
    start = feed + 1;
  }
  return text.substr(start, text.find('\n', start) - start);
}

// The first place clingo names in `text`, written "<block>:LINE:COLUMN".
std::optional<std::pair<std::size_t, std::size_t>> first_place(std::string_view text) {
  auto number = [&](std::size_t& pos) -> std::optional<std::size_t> {
    const std::size_t start = pos;
    std::size_t value = 0;
    // At most nine digits are read, so the value cannot overflow std::size_t.
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && pos - start < 9)
      value = value * 10 + std::size_t(text[pos++] - '0');
    if (pos == start) return std::nullopt;
    return value;
  };
  // A ">:" that is not followed by "LINE:COLUMN" is skipped, and the search goes on from the next
  // character. For "<block>:4:3-8: error" the result is (4, 3), and the range after the column is
  // ignored.
  for (std::size_t at = text.find(">:"); at != std::string_view::npos; at = text.find(">:", at + 1)) {
    std::size_t pos = at + 2;
    const std::optional<std::size_t> line = number(pos);
    if (!line || pos >= text.size() || text[pos] != ':') continue;
    ++pos;
    if (const std::optional<std::size_t> column = number(pos)) return std::pair{*line, *column};
  }
  return std::nullopt;
}

}  // namespace

void check_clingo(bool ok, const char* step) {
  if (ok) return;
  const clingo_error_t code = clingo_error_code();
  // Running out of memory keeps its own exception type; it does not become a failure message.
  if (code == clingo_error_bad_alloc) throw std::bad_alloc();
  const char* message = clingo_error_message();
  fail(with_detail(step, "(clingo error " + std::to_string(code) + ") " + (message != nullptr ? message : "no message")));
}

std::string symbol_text(clingo_symbol_t symbol, const char* step) {
  std::size_t size = 0;
  check_clingo(clingo_symbol_to_string_size(symbol, &size), step);
  std::string text(size, '\0');
  check_clingo(clingo_symbol_to_string(symbol, text.data(), size), step);
  // The size clingo reports counts the terminating NUL. For the symbol p(1) it reports 5, and the
  // string is trimmed to the 4 characters "p(1)".
  text.resize(size > 0 ? size - 1 : 0);  // without the terminating NUL
  return text;
}

DnfAtom dnf_atom_of(clingo_symbol_t symbol, const char* step) {
  DnfAtom atom;
  atom.text = symbol_text(symbol, step);
  // Numbers and strings have no name or arguments, so their printed text also serves as their
  // predicate.
  if (clingo_symbol_type(symbol) != clingo_symbol_type_function) {
    atom.predicate = atom.text;
    return atom;
  }
  const char* name = nullptr;
  bool positive = true;
  const clingo_symbol_t* arguments = nullptr;
  std::size_t count = 0;
  check_clingo(clingo_symbol_name(symbol, &name), step);
  check_clingo(clingo_symbol_is_positive(symbol, &positive), step);
  check_clingo(clingo_symbol_arguments(symbol, &arguments, &count), step);
  // A classically negated atom such as -p(a) gives the predicate "-p" with args {"a"}. A bare
  // constant q gives "q" with has_args false.
  atom.predicate = (positive ? "" : "-") + std::string(name);
  atom.has_args = count > 0;
  for (std::size_t i = 0; i < count; ++i) atom.args.push_back(symbol_text(arguments[i], step));
  return atom;
}

ClingoControl::ClingoControl(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  // `this` is passed as the logger's data, which is why the type cannot be copied: log() writes to
  // this object's messages_.
  check_clingo(clingo_control_new(argv.data(), argv.size(), &ClingoControl::log, this, kMessageLimit, &control_),
               kCreateFailed);
}

ClingoControl::~ClingoControl() {
  if (control_ != nullptr) clingo_control_free(control_);
}

void ClingoControl::log(clingo_warning_t, char const* message, void* data) {
  // A logger must not throw into clingo; a message that cannot be kept is dropped.
  try {
    static_cast<ClingoControl*>(data)->messages_.emplace_back(message != nullptr ? message : "");
  } catch (...) {
  }
}

// Builds the Model error for a program clingo refused: every logged message joined by line feeds,
// or clingo's last error message if nothing was logged.
Error ClingoControl::rejected(std::string_view program, const char* what) const {
  std::string detail;
  for (const std::string& message : messages_) {
    if (!detail.empty()) detail += "\n";
    detail += message;
  }
  if (detail.empty()) {
    const char* message = clingo_error_message();
    detail = message != nullptr ? message : "no message";
  }
  Error error{ErrorKind::Model, std::string(what) + ": " + detail, std::nullopt};
  // The first place an error message names is where the trouble starts; infos before it
  // (an undefined operation, an atom that never holds) may name other places.
  std::optional<std::pair<std::size_t, std::size_t>> place;
  for (const std::string& message : messages_) {
    if (message.find("error:") == std::string::npos) continue;
    if ((place = first_place(message))) break;
  }
  if (!place) place = first_place(detail);
  if (place) error.location = TextLocation{place->first, place->second, std::string(line_of(program, place->first))};
  return error;
}

Status ClingoControl::add_and_ground(std::string_view program, const clingo_ground_program_observer_t* observer,
                                     void* observer_data) {
  if (const std::size_t nul = program.find('\0'); nul != std::string_view::npos) {
    const std::size_t line = 1 + std::size_t(std::count(program.begin(), program.begin() + std::ptrdiff_t(nul), '\n'));
    return Error{ErrorKind::Model, "the program text contains a NUL character",
                 TextLocation{line, 1, std::string(line_of(program, line))}};
  }
  const std::string source(program);
  if (!clingo_control_add(control_, "base", nullptr, 0, source.c_str())) {
    // A runtime error here means clingo rejected the text itself, so it is reported as a Model
    // error with a location. Any other error code is an internal failure.
    if (clingo_error_code() == clingo_error_runtime) return rejected(program, "clingo cannot read the program");
    check_clingo(false, kAddFailed);
  }
  if (observer != nullptr) check_clingo(clingo_control_register_observer(control_, observer, true, observer_data), kGroundFailed);
  if (watch_.cancellation != nullptr || watch_.progress != nullptr) {
    // Ground rules reach observers while grounding goes on, so a long grounding can stop
    // at the next rule. (Within one rule it cannot: see the chains of long bodies.)
    watching_ = clingo_ground_program_observer_t{};
    watching_.rule = [](bool, const clingo_atom_t*, size_t, const clingo_literal_t*, size_t, void* data) {
      return watched(data);
    };
    watching_.weight_rule = [](bool, const clingo_atom_t*, size_t, clingo_weight_t, const clingo_weighted_literal_t*,
                               size_t, void* data) { return watched(data); };
    watching_.output_atom = [](clingo_symbol_t, clingo_atom_t, void* data) { return watched(data); };
    // watching_ and watch_ are members, so the addresses given to clingo stay valid for as long as
    // the control object lives.
    check_clingo(clingo_control_register_observer(control_, &watching_, false, &watch_), kGroundFailed);
  }
  const char* base = nullptr;
  check_clingo(clingo_add_string("base", &base), kGroundFailed);
  const clingo_part_t parts[] = {{base, nullptr, 0}};
  // The flag is cleared straight after grounding, so later callbacks, such as those when solving
  // starts, never report progress or stop anything.
  watch_.grounding = true;
  const bool grounded = clingo_control_ground(control_, parts, 1, nullptr, nullptr);
  watch_.grounding = false;
  // watched() reports progress only every 1024 rules, so the final count is reported here.
  if (watch_.progress != nullptr) watch_.progress->count(watch_.rules);
  // Cancellation is checked before the grounding result. A grounding stopped by watched() also
  // fails, and this check makes it an Interrupted error rather than an internal failure.
  if (watch_.cancellation != nullptr && watch_.cancellation->requested())
    return Error{ErrorKind::Interrupted, "the grounding of the program was interrupted"};
  if (!grounded) {
    if (clingo_error_code() == clingo_error_runtime) return rejected(program, "clingo cannot ground the program");
    check_clingo(false, kGroundFailed);
  }
  return Ok{};
}

void ClingoControl::watch_grounding(const Cancellation* cancellation, Progress* progress) {
  watch_.cancellation = cancellation;
  watch_.progress = progress;
}

bool ClingoControl::watched(void* data) {
  Watch& watch = *static_cast<Watch*>(data);
  if (!watch.grounding) return true;
  // The count is reported each time it reaches a multiple of 1024, for example at 1024 and 2048.
  if (watch.progress != nullptr && (++watch.rules & 1023) == 0) watch.progress->count(watch.rules);
  if (watch.cancellation != nullptr && watch.cancellation->requested()) {
    // Returning false from an observer callback makes clingo abandon the grounding. The error is
    // set first so that clingo has a message to report.
    clingo_set_error(clingo_error_unknown, "the grounding was interrupted");
    return false;
  }
  return true;
}

Cancellation::Registration ClingoControl::interrupt_on(Cancellation& cancellation) {
  // Only the control pointer is captured, so the callback does not depend on this ClingoControl
  // object itself.
  return cancellation.on_cancel([control = control_] { clingo_control_interrupt(control); });
}

}  // namespace fenlo
