#include "language/asp.hpp"

#include <clingo.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fenlo {

namespace {

// The fixed texts that open the failure message of each clingo step.
constexpr const char* kCreateFailed = "Failed creating Clingo control.";
constexpr const char* kAddFailed = "Failed to add ASP to Clingo.";
constexpr const char* kGroundFailed = "Failed to ground the ASP with Clingo.";
constexpr const char* kSolveFailed = "Failed retrieving solve handle from Clingo control.";
constexpr const char* kResumeFailed = "Failed resume on solve handle.";
constexpr const char* kModelFailed = "Error: ";
constexpr const char* kTrueAtomsFailed = "Failed to retrieve positive symbols in the model.";
constexpr const char* kFalseAtomsFailed =
    "Failed to retrieve complementary symbols in the model.";
constexpr const char* kCloseFailed = "Failed to close solve handle.";

constexpr unsigned kYield = clingo_solve_mode_yield;
constexpr clingo_show_type_bitset_t kTrueAtoms = clingo_show_type_atoms;
constexpr clingo_show_type_bitset_t kFalseAtoms =
    clingo_show_type_all | clingo_show_type_complement;

std::string with_detail(const char* step, const std::string& detail) {
  const std::string_view fixed(step);
  return std::string(fixed) + (fixed.ends_with(' ') ? "" : " ") + detail;
}

// Every clingo call goes through here: a failed call becomes the internal failure of its
// step, carrying the error code and message clingo reports for the calling thread. Both are
// read before anything else can call clingo again.
void check(bool ok, const char* step) {
  if (ok) return;
  const clingo_error_t code = clingo_error_code();
  const char* message = clingo_error_message();
  fail(with_detail(step, "(clingo error " + std::to_string(code) + ") " +
                             (message != nullptr ? message : "no message")));
}

class Control {
 public:
  Control() {
    const char* arguments[] = {"--models=0"};
    check(clingo_control_new(arguments, 1, nullptr, nullptr, 0, &control_), kCreateFailed);
  }
  ~Control() {
    if (control_ != nullptr) clingo_control_free(control_);
  }
  // Sole owner of the control object.
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  clingo_control_t* get() const { return control_; }

 private:
  clingo_control_t* control_ = nullptr;
};

class SolveHandle {
 public:
  explicit SolveHandle(const Control& control) {
    check(clingo_control_solve(control.get(), kYield, nullptr, 0, nullptr, nullptr, &handle_),
          kSolveFailed);
  }
  // On paths that leave by an exception the handle is closed without a check; the failure
  // already under way is the one reported.
  ~SolveHandle() {
    if (handle_ != nullptr) clingo_solve_handle_close(handle_);
  }
  // Sole owner of the handle.
  SolveHandle(const SolveHandle&) = delete;
  SolveHandle& operator=(const SolveHandle&) = delete;

  clingo_solve_handle_t* get() const { return handle_; }

  void close() {
    // clingo releases the handle even when closing reports an error.
    check(clingo_solve_handle_close(std::exchange(handle_, nullptr)), kCloseFailed);
  }

 private:
  clingo_solve_handle_t* handle_ = nullptr;
};

// Literal texts of the symbols of one solve call. Symbols are interned by clingo, so a
// symbol's value identifies its text; each atom is printed once rather than once per model.
class LiteralTexts {
 public:
  // The positive literal, or the negative one: "-" + the printed atom. A false classically
  // negated atom "-a" thus gives "--a"; dropping the sign instead would claim that "a" holds.
  const std::string& of(clingo_symbol_t symbol, bool positive, const char* step) {
    auto& texts = positive ? positive_ : negative_;
    auto found = texts.find(symbol);
    if (found != texts.end()) return found->second;
    std::size_t size = 0;
    check(clingo_symbol_to_string_size(symbol, &size), step);
    std::string text(size, '\0');
    check(clingo_symbol_to_string(symbol, text.data(), size), step);
    text.resize(size > 0 ? size - 1 : 0);  // without the terminating NUL
    if (!positive) text.insert(text.begin(), '-');
    return texts.emplace(symbol, std::move(text)).first->second;
  }

 private:
  std::unordered_map<clingo_symbol_t, std::string> positive_;
  std::unordered_map<clingo_symbol_t, std::string> negative_;
};

// The model's symbols selected by `show`.
void read_symbols(const clingo_model_t* model, clingo_show_type_bitset_t show, const char* step,
                  std::vector<clingo_symbol_t>& symbols) {
  std::size_t count = 0;
  check(clingo_model_symbols_size(model, show, &count), step);
  symbols.resize(count);
  check(clingo_model_symbols(model, show, symbols.data(), count), step);
}

}  // namespace

Result<Dnf> solve(std::string_view program, std::optional<std::size_t> max_models) {
  Control control;

  if (program.find('\0') != std::string_view::npos) {
    fail(with_detail(kAddFailed, "The program text contains a NUL character."));
  }
  const std::string source(program);
  check(clingo_control_add(control.get(), "base", nullptr, 0, source.c_str()), kAddFailed);

  const char* base = nullptr;
  check(clingo_add_string("base", &base), kGroundFailed);
  const clingo_part_t parts[] = {{base, nullptr, 0}};
  check(clingo_control_ground(control.get(), parts, 1, nullptr, nullptr), kGroundFailed);

  SolveHandle handle(control);
  Dnf dnf;
  std::vector<clingo_symbol_t> true_atoms;
  std::vector<clingo_symbol_t> false_atoms;
  LiteralTexts texts;
  while (true) {
    check(clingo_solve_handle_resume(handle.get()), kResumeFailed);
    const clingo_model_t* model = nullptr;
    check(clingo_solve_handle_model(handle.get(), &model), kModelFailed);
    if (model == nullptr) {
      handle.close();
      return dnf;
    }
    read_symbols(model, kTrueAtoms, kTrueAtomsFailed, true_atoms);
    read_symbols(model, kFalseAtoms, kFalseAtomsFailed, false_atoms);
    // Terms make up most of a large Dnf; each gets exactly the room it needs.
    std::vector<std::string> term;
    term.reserve(true_atoms.size() + false_atoms.size());
    for (const clingo_symbol_t atom : true_atoms) {
      term.push_back(texts.of(atom, true, kTrueAtomsFailed));
    }
    for (const clingo_symbol_t atom : false_atoms) {
      term.push_back(texts.of(atom, false, kFalseAtomsFailed));
    }
    dnf.terms.push_back(std::move(term));
    if (max_models && dnf.terms.size() > *max_models) {
      handle.close();
      return Error{ErrorKind::Runtime,
                   "Stable model limit exceeded: found more than " + std::to_string(*max_models) +
                       " stable model(s). Simplify the program or increase max_models."};
    }
  }
}

}  // namespace fenlo
