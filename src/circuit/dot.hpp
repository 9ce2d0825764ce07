// Rendering of circuits as Graphviz DOT text, and the files made from it.
//
// to_dot_text() gives the DOT text of a reactive circuit (its nodes with their
// sum-products and targets, and the memory edges between them) or of one algebraic
// circuit (its product matrix as a record). to_dot(), to_svg() and to_combined_svg() write
// those texts to files and run Graphviz's `dot` and `gvpack`, found through the executable
// search path, to turn them into SVG.
//
// Graphviz rejects a quoted string longer than about 16 KiB, so a label longer than
// kMaxLabelBytes is shortened at a whole product (or row, or target) and ends with a
// marker such as "… (+12 more products)"; shorter labels are written in full.
//
// Rendering only reads the circuit; callers hold the circuit's mutex. File and process
// errors are returned as OS errors: a tool that cannot be started, and one that fails
// (exits non-zero, is killed by a signal or prints nothing), in which case the error
// carries the tool's own message and nothing it printed is written as the result. A
// product naming a missing column or an edge without a value throws InternalFailure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "circuit/algebraic.hpp"
#include "circuit/reactive.hpp"
#include "common/error.hpp"

namespace fenlo {

inline constexpr const char* kGraphvizFailureMessage = "Failed to run graphviz!";

// The longest label written, in UTF-8 bytes, safely below Graphviz's limit.
inline constexpr std::size_t kMaxLabelBytes = 16000;
// Graphviz also refuses drawings too wide, so a products text longer than kWrapAbove bytes
// is broken into lines of about kLineBytes, each line after the first beginning "\n+ "
// (DOT's line break) instead of " + ". That costs one byte per line: the products of a
// node are kept within kProductBytes so that the label stays within kMaxLabelBytes.
inline constexpr std::size_t kWrapAbove = 1000;
inline constexpr std::size_t kLineBytes = 160;
inline constexpr std::size_t kProductBytes = kMaxLabelBytes - kMaxLabelBytes / kLineBytes;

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
// `path` with what `dot -Tsvg` prints for it. When `dot` fails, `path` is not written
// again: it keeps the DOT text (without keep_dot) or whatever it held before.
template <Semiring S>
Status to_svg(const ReactiveCircuit<S>& circuit, const std::string& path, bool keep_dot);

// What `dot -Tsvg` prints for the circuit's DOT text (given to it in a temporary file).
template <Semiring S>
Result<std::string> to_svg_text(const ReactiveCircuit<S>& circuit);

// Circuits of more nodes than this are not drawn for a notebook: Graphviz would take minutes.
inline constexpr std::size_t kLargestDrawnCircuit = 500;

// The drawing a notebook shows: to_svg_text, or nothing for a circuit of more than
// kLargestDrawnCircuit nodes.
template <Semiring S>
Result<std::optional<std::string>> notebook_svg(const ReactiveCircuit<S>& circuit);

// Writes the circuit's DOT text followed by every node's algebraic circuit DOT text to
// `path`, then replaces `path` with the output of `gvpack -u` and then of `dot -Tsvg`.
// When a tool fails, `path` keeps the DOT text of the step before it.
template <Semiring S>
Status to_combined_svg(const ReactiveCircuit<S>& circuit, const std::string& path);

// Runs a Graphviz tool (through the executable search path, no shell) and returns its
// standard output. A tool that cannot be started gives an OS error whose message begins
// with kGraphvizFailureMessage. A tool that exits non-zero, is killed by a signal or
// prints nothing on standard output gives an OS error such as
// "dot failed (exit status 1): <its standard error, trimmed>"; the standard error of a
// tool that succeeds (warnings) is ignored.
Result<std::string> run_graphviz(const std::string& tool, const std::vector<std::string>& arguments);

}  // namespace fenlo
