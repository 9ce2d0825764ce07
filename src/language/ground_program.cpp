/*
 * Grounds an answer-set program with clingo and records the ground result through an observer:
 * plain and weight rules, shown atoms with their symbols, the highest atom number seen, and a
 * description of each construct the record has no place for. The callbacks built by observer()
 * write into a Reader that clingo passes back as its data pointer. Any exception they raise is
 * stored, and ground_program rethrows it after clingo returns, ahead of clingo's own error.
 * Cancellation is checked before and after grounding and watched during it.
 */
#include "language/ground_program.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <string>

#include "language/clingo_control.hpp"

namespace fenlo {
namespace {

// Message handed to dnf_atom_of for when a shown atom's symbol cannot be read.
constexpr const char* kShownFailed = "Failed to read a shown atom of the ground program.";

// The observer's state. Callbacks run inside clingo, so none may throw: a failure is kept
// and reported once grounding has returned.
struct Reader {
  GroundProgram program;
  std::exception_ptr failure;

  // atom_count is one past the largest atom number seen, so seeing atom 7 makes it at least 8.
  void see(GroundAtom atom) { program.atom_count = std::max(program.atom_count, atom + 1); }
  // A negative literal stands for its atom negated, so literal -5 is seen as atom 5 and raises
  // atom_count to at least 6.
  void see(GroundLiteral literal) { see(GroundAtom(literal < 0 ? -std::int64_t(literal) : literal)); }

  template <class F>
  static bool guarded(void* data, F&& f) {
    auto* reader = static_cast<Reader*>(data);
    try {
      f(*reader);
      return true;
    } catch (...) {
      reader->failure = std::current_exception();
      clingo_set_error(clingo_error_unknown, "reading the ground program failed");
      return false;
    }
  }

  // A construct the record cannot hold is listed by its description and grounding goes on; only an
  // exception while listing it stops grounding.
  static bool unsupported(void* data, const char* what) {
    return guarded(data, [&](Reader& r) { r.program.unsupported.emplace_back(what); });
  }
};

clingo_ground_program_observer_t observer() {
  // Value-initialized, so every callback not assigned below stays null.
  clingo_ground_program_observer_t o{};
  o.rule = [](bool choice, const clingo_atom_t* head, size_t head_size, const clingo_literal_t* body,
              size_t body_size, void* data) {
    return Reader::guarded(data, [&](Reader& r) {
      // Every head atom and body literal is seen before the rule is stored, so atom_count covers
      // all of them.
      GroundRule rule{choice, std::vector<GroundAtom>(head, head + head_size),
                      std::vector<GroundLiteral>(body, body + body_size)};
      for (GroundAtom a : rule.head) r.see(a);
      for (GroundLiteral l : rule.body) r.see(l);
      r.program.rules.push_back(std::move(rule));
    });
  };
  o.weight_rule = [](bool choice, const clingo_atom_t* head, size_t head_size, clingo_weight_t lower,
                     const clingo_weighted_literal_t* body, size_t body_size, void* data) {
    return Reader::guarded(data, [&](Reader& r) {
      // The lower bound is kept, and each body literal is stored with its weight.
      GroundWeightRule rule{choice, std::vector<GroundAtom>(head, head + head_size), lower, {}};
      for (size_t i = 0; i < body_size; ++i) rule.body.push_back({body[i].literal, body[i].weight});
      for (GroundAtom a : rule.head) r.see(a);
      for (const WeightedLiteral& l : rule.body) r.see(l.literal);
      r.program.weight_rules.push_back(std::move(rule));
    });
  };
  o.output_atom = [](clingo_symbol_t symbol, clingo_atom_t atom, void* data) {
    return Reader::guarded(data, [&](Reader& r) {
      r.see(GroundAtom(atom));
      // Seeing the atom counts a shown atom toward atom_count even when no rule mentions it.
      r.program.shown.push_back({dnf_atom_of(symbol, kShownFailed), atom});
    });
  };
  o.minimize = [](clingo_weight_t, const clingo_weighted_literal_t*, size_t, void* data) {
    return Reader::unsupported(data, "a minimize statement");
  };
  o.project = [](const clingo_atom_t*, size_t, void* data) { return Reader::unsupported(data, "a projection"); };
  o.output_term = [](clingo_symbol_t, const clingo_literal_t*, size_t, void* data) {
    return Reader::unsupported(data, "a shown term");
  };
  o.external = [](clingo_atom_t, clingo_external_type_t, void* data) {
    return Reader::unsupported(data, "an external atom");
  };
  o.assume = [](const clingo_literal_t*, size_t, void* data) { return Reader::unsupported(data, "an assumption"); };
  o.heuristic = [](clingo_atom_t, clingo_heuristic_type_t, int, unsigned, const clingo_literal_t*, size_t,
                   void* data) { return Reader::unsupported(data, "a heuristic directive"); };
  o.acyc_edge = [](int, int, const clingo_literal_t*, size_t, void* data) {
    return Reader::unsupported(data, "an edge directive");
  };
  o.theory_atom = [](clingo_id_t, clingo_id_t, const clingo_id_t*, size_t, void* data) {
    return Reader::unsupported(data, "a theory atom");
  };
  o.theory_atom_with_guard = [](clingo_id_t, clingo_id_t, const clingo_id_t*, size_t, clingo_id_t, clingo_id_t,
                                void* data) { return Reader::unsupported(data, "a theory atom"); };
  return o;
}

}  // namespace

Result<GroundProgram> ground_program(std::string_view program, Cancellation* cancellation, Progress* progress) {
  if (cancellation != nullptr && cancellation->requested())
    return Error{ErrorKind::Interrupted, "the grounding of the program was interrupted"};
  ClingoControl control({});
  if (progress != nullptr) progress->step("ground rules");
  control.watch_grounding(cancellation, progress);
  // clingo gets reader and watching by address, so both must live until add_and_ground returns.
  Reader reader;
  const clingo_ground_program_observer_t watching = observer();
  Status grounded = Ok{};
  try {
    grounded = control.add_and_ground(program, &watching, &reader);
  } catch (...) {
    // A callback's own failure (running out of memory, say) is the one to report.
    if (reader.failure) std::rethrow_exception(reader.failure);
    throw;
  }
  // A callback's failure takes precedence even when add_and_ground returns without throwing.
  if (reader.failure) std::rethrow_exception(reader.failure);
  if (!grounded) return grounded.error();
  // A request made during grounding returns Interrupted here rather than the program read so far.
  if (cancellation != nullptr && cancellation->requested())
    return Error{ErrorKind::Interrupted, "the grounding of the program was interrupted"};
  return std::move(reader.program);
}

}  // namespace fenlo
