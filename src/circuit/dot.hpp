// Rendering of circuits as Graphviz DOT text, and the files made from it.
//
// to_dot_text() gives the DOT text of a reactive circuit (its nodes with their
// sum-products and targets, and the memory edges between them) or of one algebraic
// circuit (its product matrix as a record). to_dot(), to_svg() and to_combined_svg() write
// those texts to files and run Graphviz's `dot` and `gvpack`, found through the executable
// search path, to turn them into SVG.
//
// Rendering only reads the circuit; callers hold the circuit's mutex. File and process
// errors (including a tool that cannot be started) are returned as OS errors; a product
// naming a missing column or an edge without a value throws InternalFailure.
#pragma once

#include <string>
#include <vector>

#include "circuit/algebraic.hpp"
#include "circuit/reactive.hpp"
#include "common/error.hpp"

namespace fenlo {

inline constexpr const char* kGraphvizFailureMessage = "Failed to run graphviz!";

// The product matrix: one record row per product, columns shown as "L<leaf>" or "M<edge>".
std::string to_dot_text(const AlgebraicCircuit& circuit);

// The templates below are instantiated for the six semirings.

// The whole circuit: every live node labelled with its targets and products, every edge
// labelled with its index and the plain value of its memory's first slot.
template <Semiring S>
std::string to_dot_text(const ReactiveCircuit<S>& circuit);

// Writes the circuit's DOT text to `path` (created or truncated, mode 0666 before umask).
template <Semiring S>
Status to_dot(const ReactiveCircuit<S>& circuit, const std::string& path);

// Writes the DOT text to `path` + ".dot" (keep_dot) or to `path` itself, then replaces
// `path` with what `dot -Tsvg` prints for it.
template <Semiring S>
Status to_svg(const ReactiveCircuit<S>& circuit, const std::string& path, bool keep_dot);

// Writes the circuit's DOT text followed by every node's algebraic circuit DOT text to
// `path`, then replaces `path` with the output of `gvpack -u` and then of `dot -Tsvg`.
template <Semiring S>
Status to_combined_svg(const ReactiveCircuit<S>& circuit, const std::string& path);

// Runs a Graphviz tool (through the executable search path, no shell) and returns its
// standard output; its exit status and standard error are ignored. A tool that cannot be
// started gives an OS error whose message begins with kGraphvizFailureMessage.
Result<std::string> run_graphviz(const std::string& tool, const std::vector<std::string>& arguments);

}  // namespace fenlo
