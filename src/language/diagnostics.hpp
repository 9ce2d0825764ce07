// Diagnostics for model texts that parse but most likely do not say what was meant.
//
// The model reader never rejects a statement: one that matches no form is dropped, and a
// form may match only part of a statement. `diagnose` looks at a parsed model and reports
// what was dropped or ignored, and the mistakes that still parse: a source kind that does
// not exist, a probability outside [0, 1], an atom with an uppercase initial (the solver
// reads a variable there), an atom in a body or a target that nothing defines (it never
// holds), body literals side by side without "and" or "," (often a missing period that
// joined two statements), "and" or "," without a literal on one side, and a channel used
// twice. Each diagnostic carries the statement's line, column and text. Nothing here changes
// how the model compiles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/cancellation.hpp"
#include "common/error.hpp"
#include "common/progress.hpp"
#include "language/fenlo.hpp"

namespace fenlo {

enum class DiagnosticKind {
  DroppedStatement,      // matches no statement form
  IgnoredText,           // a form matched only part of the statement
  UnknownSourceKind,     // source("/x", Kind) with a kind that does not exist
  ProbabilityOutOfRange, // P(p) with p outside [0, 1]
  UndefinedAtom,         // a body atom (or compared atom) that nothing defines
  UndefinedTarget,       // a target atom that nothing defines
  DuplicateChannel,      // two sources, or two targets, on one channel
  UppercaseAtom,         // an atom written with an uppercase initial: a variable to the solver
  MissingConnective,     // two body literals with neither "and" nor "," between them
  StrayConnective,       // "and" or "," with no literal on one side
};

// "dropped_statement", "ignored_text", "unknown_source_kind", "probability_out_of_range",
// "undefined_atom", "undefined_target", "duplicate_channel", "uppercase_atom",
// "missing_connective" or "stray_connective".
std::string_view diagnostic_kind_name(DiagnosticKind kind);

struct Diagnostic {
  DiagnosticKind kind = DiagnosticKind::DroppedStatement;
  TextLocation location;  // the statement's line, column and text
  std::string message;    // what is wrong, without the location

  bool operator==(const Diagnostic&) const = default;
};

// The diagnostics of a parsed model (as Fenlo::from_str returns it), in statement order.
// Polls `cancellation` (throwing Cancelled) and counts the statements checked on `progress`.
std::vector<Diagnostic> diagnose(const Fenlo& model, const Cancellation* cancellation = nullptr,
                                 Progress* progress = nullptr);

// The model error that strict compilation raises for diagnostics (at least one): located at
// the first, its message listing them all.
Error diagnostics_error(const std::vector<Diagnostic>& diagnostics);

// A model error located at a statement (as the solver's rejections are) with the messages
// of that statement's diagnostics put after its location line: they usually name what the
// solver stumbled over in words of the model text. Other errors are returned unchanged.
Error with_statement_diagnostics(Error error, const std::vector<Diagnostic>& diagnostics);

}  // namespace fenlo
