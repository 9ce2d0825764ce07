// One clingo control object with what the library needs around it: clingo's messages
// captured instead of printed, failures of calls turned into the library's errors, and
// cancellation from another thread.
//
// Every clingo call goes through check(): a failed call reads clingo_error_code() and
// clingo_error_message() for the calling thread and becomes the internal failure of its
// step. A program that clingo rejects because of its text (a syntax error, an unsafe
// variable) is instead a Model error carrying clingo's own message and the place in the
// program it names; running out of memory inside clingo throws std::bad_alloc.
#pragma once

#include <clingo.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancellation.hpp"
#include "common/error.hpp"
#include "common/progress.hpp"
#include "language/dnf.hpp"

namespace fenlo {

// Fails with the internal failure "<step> (clingo error N) <clingo's message>" unless ok;
// throws std::bad_alloc when clingo ran out of memory.
void check_clingo(bool ok, const char* step);

// A symbol as clingo prints it; failures of clingo are reported as `step`'s.
std::string symbol_text(clingo_symbol_t symbol, const char* step);
// An atom's symbol as a Dnf atom: its text, predicate ("-p" for a classically negated one)
// and argument texts.
DnfAtom dnf_atom_of(clingo_symbol_t symbol, const char* step);

class ClingoControl {
 public:
  // A control object made with these command-line arguments; an internal failure
  // ("Failed creating Clingo control.") when clingo cannot make one.
  explicit ClingoControl(const std::vector<std::string>& arguments);
  ~ClingoControl();
  // The control object and the message log it writes to are owned together.
  ClingoControl(const ClingoControl&) = delete;
  ClingoControl& operator=(const ClingoControl&) = delete;

  clingo_control_t* get() const { return control_; }

  // Adds `program` to the part "base" and grounds that part, with `observer` (if given)
  // watching the ground program. Errors: Model, when clingo rejects the program's text
  // (the location is the program line clingo names, 1-based, with that line as its text).
  Status add_and_ground(std::string_view program, const clingo_ground_program_observer_t* observer = nullptr,
                        void* observer_data = nullptr);

  // Interrupts a running solve when `cancellation` is cancelled, as long as the result lives.
  Cancellation::Registration interrupt_on(Cancellation& cancellation);

  // Makes add_and_ground() poll `cancellation` at every ground rule (ending with an
  // Interrupted error) and count the ground rules on `progress`; either may be null. Both
  // must outlive the grounding.
  void watch_grounding(const Cancellation* cancellation, Progress* progress);

  // What clingo reported (errors, warnings and notes), oldest first.
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  // What watch_grounding() asked for; the observer's data.
  struct Watch {
    const Cancellation* cancellation = nullptr;
    Progress* progress = nullptr;
    std::size_t rules = 0;
    bool grounding = false;  // callbacks outside grounding (when solving starts) never stop
  };

  static void log(clingo_warning_t code, char const* message, void* data);
  static bool watched(void* data);
  Error rejected(std::string_view program, const char* what) const;

  std::vector<std::string> messages_;
  Watch watch_;
  clingo_ground_program_observer_t watching_{};  // registered while the control lives
  clingo_control_t* control_ = nullptr;
};

}  // namespace fenlo
