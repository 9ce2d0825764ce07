// The compiler: model text and options in, a Program (program.hpp) out.
//
// compile() reads the model's sources into the leaf table (a leaf per source atom and its
// complement, per threshold interval, per category, per cause of a ground weighted clause
// and its complement), then builds each target's formula by one of two methods.
// CompileMethod::Models translates and solves one answer-set program per target and plans
// its stable models as products of the leaves their literals name (models that name the
// same leaves are one explanation). CompileMethod::Diagram grounds the whole program once,
// builds a decision diagram per target over its choices (diagram.hpp) and plans the
// diagrams' nodes (diagram_circuit.hpp); the values are the same. The causes of weighted
// clauses with variable heads get their leaves as the formulas meet them. Every
// explanation decides every source and cause: for semirings where a leaf and its
// complement do not sum to one (PlanFlavour::PairsOpen), a product that leaves a pair open
// reads a chain of nodes summing the pair's two sides. A method is a row of kCompileMethods
// (the name `compile` takes) and a function of its own file (compile_models.cpp,
// compile_diagrams.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "common/cancellation.hpp"
#include "common/error.hpp"
#include "common/progress.hpp"
#include "language/fenlo.hpp"
#include "language/program.hpp"

namespace fenlo {

struct CompileMethodName {
  CompileMethod method;
  std::string_view name;
};
inline constexpr std::array<CompileMethodName, 2> kCompileMethods{{
    {CompileMethod::Models, "models"},
    {CompileMethod::Diagram, "diagram"},
}};

// The method named `name`; a Value error listing the names otherwise.
Result<CompileMethod> compile_method_from_name(std::string_view name);

struct CompileOptions {
  bool verbose = false;
  std::optional<std::size_t> max_models;  // Models: more stable models per target is an error
  CompileMethod method = CompileMethod::Models;
  // Diagram: the vtree the diagrams follow (when absent, the one that suits the program: see
  // DiagramInput::vtree). Given with Models, a Value error.
  std::optional<VtreeKind> vtree;
  // The bytes the compiled formulas may take; when absent, half of what the machine (and the
  // process's address-space limit) has available when compilation starts.
  std::optional<std::size_t> memory_budget;
  Cancellation* cancellation = nullptr;  // cancelling ends compilation with an Interrupted error
  Progress* progress = nullptr;          // the target being compiled and its model or node count
};

// A model text read once: its record and its diagnostics (diagnostics.hpp), which a caller
// may report before compiling it.
struct ParsedModel {
  std::string text;
  Fenlo model;
  std::vector<Diagnostic> diagnostics;
};

// Reads `text` and diagnoses it. Polls `cancellation` (throwing Cancelled) and counts the
// statements on `progress`.
ParsedModel parse_model(std::string_view text, const Cancellation* cancellation = nullptr,
                        Progress* progress = nullptr);

// Fills the comparison registry of `model`: per Number or Density source, the comparisons
// its clauses make of it (a comparison with variables grounded for each source of its
// predicate), in the order first written, ground ones first, without repeated names.
void register_comparisons(Fenlo& model);

// The program of `parsed` with a plan of each flavour in `flavours`. Errors: an atom that
// two sources declare (Model, located at the later one); two targets on one topic, too many
// stable models (Runtime); a model text clingo rejects (Model, located in the model text);
// running out of the memory budget (Memory, naming the target); cancellation
// (Interrupted); a program the diagram method cannot represent exactly (Value, naming the
// atoms); vtree given with the models method (Value). Internal failure: a failed clingo
// call.
Result<Program> compile(ParsedModel parsed, const CompileOptions& options, std::span<const PlanFlavour> flavours);
// parse_model, then compile.
Result<Program> compile(std::string_view text, const CompileOptions& options, std::span<const PlanFlavour> flavours);

// Makes every plan `program` lacks by compiling its recipe again (whose leaf table must be
// the same: an internal failure otherwise). Errors as compile; a program without a recipe
// that lacks a plan is a Value error.
Status complete_plans(Program& program, Cancellation* cancellation = nullptr, Progress* progress = nullptr);

}  // namespace fenlo
