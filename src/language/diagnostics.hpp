// Diagnostics for model texts that parse but most likely do not say what was meant.
//
// The model reader never rejects a statement: one that matches no form is dropped, and a
// form may match only part of a statement. `diagnose` looks at a parsed model and reports
// what was dropped or ignored, and the mistakes that still parse: a source kind that does
// not exist, a probability outside [0, 1] (the leaf is set to it as written), an atom in a
// body or a target that nothing defines (it never holds), and a channel used twice. Each
// diagnostic carries the statement's line, column and text. Nothing here changes how the
// model compiles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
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
};

// "dropped_statement", "ignored_text", "unknown_source_kind", "probability_out_of_range",
// "undefined_atom", "undefined_target" or "duplicate_channel".
std::string_view diagnostic_kind_name(DiagnosticKind kind);

struct Diagnostic {
  DiagnosticKind kind = DiagnosticKind::DroppedStatement;
  TextLocation location;  // the statement's line, column and text
  std::string message;    // what is wrong, without the location

  bool operator==(const Diagnostic&) const = default;
};

// "line L, column C: <statement>\n<message>", the form located model errors take.
std::string located_message(const TextLocation& location, std::string_view message);

// The diagnostics of a parsed model (as Fenlo::from_str returns it), in statement order.
std::vector<Diagnostic> diagnose(const Fenlo& model);

// The model error that strict compilation raises for diagnostics (at least one): located at
// the first, its message listing them all.
Error diagnostics_error(const std::vector<Diagnostic>& diagnostics);

}  // namespace fenlo
