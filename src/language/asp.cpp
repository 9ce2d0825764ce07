#include "language/asp.hpp"

#include <clingo.h>

#include <limits>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/memory.hpp"
#include "language/clingo_control.hpp"

namespace fenlo {

namespace {

// The fixed texts that open the failure message of each clingo step.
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

// What one literal of a kept formula costs: its number in the term, and the room a circuit
// built from the formula gives it (a column position in a product, a flat copy of it).
constexpr std::size_t kBytesPerLiteral = 4 + 8 + 4 + 4;
constexpr std::size_t kBytesPerTerm = 3 * 24 + 16;

void check(bool ok, const char* step) { check_clingo(ok, step); }

class SolveHandle {
 public:
  explicit SolveHandle(const ClingoControl& control) {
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

// The atoms of one solve call, each read from clingo once. Symbols are interned by clingo,
// so a symbol's value identifies its atom; each atom is printed once rather than once per
// model.
class AtomTable {
 public:
  explicit AtomTable(std::vector<DnfAtom>& atoms) : atoms_(atoms) {}

  std::uint32_t index_of(clingo_symbol_t symbol, const char* step) {
    auto found = index_.find(symbol);
    if (found != index_.end()) return found->second;
    const auto index = std::uint32_t(atoms_.size());
    atoms_.push_back(read(symbol, step));
    index_.emplace(symbol, index);
    return index;
  }

 private:
  static DnfAtom read(clingo_symbol_t symbol, const char* step) { return dnf_atom_of(symbol, step); }

  std::vector<DnfAtom>& atoms_;
  std::unordered_map<clingo_symbol_t, std::uint32_t> index_;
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

Result<Dnf> solve(std::string_view program, const SolveOptions& options) {
  ClingoControl control({"--models=0"});
  if (options.progress != nullptr) options.progress->step("ground rules");
  control.watch_grounding(options.cancellation, options.progress);
  FENLO_RETURN_IF_ERROR(control.add_and_ground(program));
  if (options.cancellation != nullptr && options.cancellation->requested())
    return Error{ErrorKind::Interrupted, "the grounding of the program was interrupted"};
  if (options.progress != nullptr) options.progress->step("stable models");
  std::optional<Cancellation::Registration> interrupt;
  if (options.cancellation != nullptr) interrupt.emplace(control.interrupt_on(*options.cancellation));

  SolveHandle handle(control);
  Dnf dnf;
  std::vector<clingo_symbol_t> true_atoms;
  std::vector<clingo_symbol_t> false_atoms;
  AtomTable atoms(dnf.atoms);
  std::size_t bytes = 0;
  while (dnf.terms.size() < options.stop_after) {
    check(clingo_solve_handle_resume(handle.get()), kResumeFailed);
    const clingo_model_t* model = nullptr;
    check(clingo_solve_handle_model(handle.get(), &model), kModelFailed);
    if (options.cancellation != nullptr && options.cancellation->requested())
      return Error{ErrorKind::Interrupted, "the enumeration of stable models was interrupted"};
    if (model == nullptr) break;
    read_symbols(model, kTrueAtoms, kTrueAtomsFailed, true_atoms);
    read_symbols(model, kFalseAtoms, kFalseAtomsFailed, false_atoms);
    bytes += kBytesPerTerm + kBytesPerLiteral * (true_atoms.size() + false_atoms.size());
    if (bytes > options.memory_budget) {
      return Error{ErrorKind::Memory, "stopped after " + std::to_string(dnf.terms.size()) +
                                          " stable models: the formula over them would need more than the " +
                                          memory_text(double(options.memory_budget)) + " of memory available to it"};
    }
    // Terms make up most of a large Dnf; each gets exactly the room it needs.
    std::vector<DnfLiteral> term;
    term.reserve(true_atoms.size() + false_atoms.size());
    for (const clingo_symbol_t atom : true_atoms) term.push_back(positive_literal(atoms.index_of(atom, kTrueAtomsFailed)));
    for (const clingo_symbol_t atom : false_atoms) term.push_back(negative_literal(atoms.index_of(atom, kFalseAtomsFailed)));
    dnf.terms.push_back(std::move(term));
    if (options.progress != nullptr) options.progress->count(dnf.terms.size());
    if (options.max_models && dnf.terms.size() > *options.max_models) {
      handle.close();
      return Error{ErrorKind::Runtime,
                   "Stable model limit exceeded: found more than " + std::to_string(*options.max_models) +
                       " stable model(s). Simplify the program or increase max_models."};
    }
  }
  handle.close();
  return dnf;
}

std::optional<std::string> ground_term_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string source(text);
  clingo_symbol_t symbol = 0;
  const clingo_logger_t quiet = [](clingo_warning_t, char const*, void*) {};
  if (!clingo_parse_term(source.c_str(), quiet, nullptr, 0, &symbol)) {
    if (clingo_error_code() == clingo_error_bad_alloc) throw std::bad_alloc();
    return std::nullopt;
  }
  return symbol_text(symbol, "Failed to print a term.");
}

std::string clingo_version_text() {
  int major = 0, minor = 0, revision = 0;
  clingo_version(&major, &minor, &revision);
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision);
}

std::size_t formula_bytes(const Dnf& dnf) {
  std::size_t bytes = 0;
  for (const auto& term : dnf.terms) bytes += kBytesPerTerm + kBytesPerLiteral * term.size();
  return bytes;
}

}  // namespace fenlo
