#include "language/compiled.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/memory.hpp"
#include "common/text.hpp"
#include "language/matching.hpp"

namespace fenlo {

namespace {

// The value sizes each semiring accepts, by the shape of its values (Value errors
// otherwise; 0 for none). Sizes the machine cannot hold are a Memory error.
template <Semiring S>
Status check_value_size(std::size_t value_size) {
  if constexpr (S::shape == ValueShape::ValueAndGradients) {
    if (value_size != 1) {
      return Error{ErrorKind::Value, std::string(S::name) + " does not support batching (value_size must be 1, got " +
                                         std::to_string(value_size) + ")"};
    }
  }
  if constexpr (S::shape == ValueShape::ExplanationBlocks) {
    if (value_size == 0 || value_size % 4 != 0) {
      return Error{ErrorKind::Value, std::string(S::name) + "'s value_size must be 4 * n_cells (P, v, tag, w blocks), got " +
                                         std::to_string(value_size)};
    }
  }
  if (value_size == 0) return Error{ErrorKind::Value, "value_size must be at least 1, got 0"};
  return fenlo::check_value_size(value_size);
}

// A negative or NaN threshold acts as 0 (every difference counts): a mistake, such as a
// lost sign or a missing value, that is refused rather than guessed at.
Status check_update_threshold(double threshold) {
  if (threshold >= 0.0) return Ok{};
  return Error{ErrorKind::Value, "update_threshold must be a number of at least 0, got " + number_text(threshold)};
}


// An atom takes its value from one source: two sources (or a category listed twice) would
// each make a leaf under the atom's name, the formulas would read only the one made last,
// and what is written to the other would be lost. A model error at the later statement.
Status check_source_atoms(const Fenlo& model) {
  std::unordered_map<std::string, const Statement*> declared;
  auto claim = [&](const std::string& atom, const Statement& statement) -> Status {
    const auto [it, fresh] = declared.emplace(atom, &statement);
    if (fresh) return Ok{};
    const std::string message =
        it->second == &statement
            ? "the category '" + atom + "' is listed twice; each category needs an atom of its own"
            : "the atom '" + atom + "' is already read from the source on line " +
                  std::to_string(it->second->location.line) +
                  "; an atom takes its value from one source. To use either of two sensors, give each its "
                  "own atom and write a rule for each: " + atom + " if " + atom + "_1. " + atom + " if " + atom +
                  "_2.";
    return Error(ErrorKind::Model, located_message(statement.location, message), statement.location);
  };
  for (const Statement& statement : model.statements) {
    if (statement.kind == StatementKind::Source) {
      FENLO_RETURN_IF_ERROR(claim(model.sources.at(statement.index).atom, statement));
    } else if (statement.kind == StatementKind::CategoricalSource) {
      for (const std::string& category : model.categorical_sources.at(statement.index).categories)
        FENLO_RETURN_IF_ERROR(claim(category, statement));
    }
  }
  return Ok{};
}

Status check_target_topics(const Fenlo& model) {
  std::unordered_set<std::string> topics;
  for (const Target& target : model.targets)
    if (!topics.insert(target.topic).second)
      return Error{ErrorKind::Runtime, "Target channel '" + target.topic + "' is declared twice"};
  return Ok{};
}

}  // namespace

Result<CompileMethod> compile_method_from_name(std::string_view name) {
  std::string names;
  for (std::size_t i = 0; i < kCompileMethods.size(); ++i) {
    if (kCompileMethods[i].name == name) return kCompileMethods[i].method;
    if (i > 0) names += i + 1 == kCompileMethods.size() ? " or " : ", ";
    names += "\"" + std::string(kCompileMethods[i].name) + "\"";
  }
  return Error{ErrorKind::Value, "method must be " + names + ", got \"" + std::string(name) + "\""};
}

template <Semiring S>
CompiledFenlo<S>::CompiledFenlo(SharedCircuit<S> circuit, std::size_t value_size)
    : manager(std::move(circuit)), value_size(value_size) {}

template <Semiring S>
Result<std::unique_ptr<CompiledFenlo<S>>> CompiledFenlo<S>::compile(std::string_view model_text,
                                                                    const CompileOptions& options) {
  try {
    return compile_steps(model_text, options);
  } catch (const Cancelled&) {
    return Error{ErrorKind::Interrupted, "the compilation was interrupted"};
  }
}

template <Semiring S>
Result<std::unique_ptr<CompiledFenlo<S>>> CompiledFenlo<S>::compile_steps(std::string_view model_text,
                                                                          const CompileOptions& options) {
  FENLO_RETURN_IF_ERROR(check_value_size<S>(options.value_size));
  FENLO_RETURN_IF_ERROR(check_update_threshold(options.update_threshold));
  if (options.vtree && options.method != CompileMethod::Diagram)
    return Error{ErrorKind::Value, "vtree applies to method=\"diagram\" only"};
  auto compiled = std::make_unique<CompiledFenlo>(make_shared_circuit<S>(1), options.value_size);
  if (options.progress != nullptr) options.progress->set("reading the text: statements");
  compiled->model = Fenlo::from_str(model_text, options.cancellation, options.progress);
  FENLO_RETURN_IF_ERROR(check_source_atoms(compiled->model));
  compiled->circuit()->with([&](ReactiveCircuit<S>& c) {
    c.value_size = options.value_size;
    c.update_threshold = options.update_threshold;
  });

  FENLO_RETURN_IF_ERROR(compiled->setup_signals());
  if (options.verbose) print_to_stdout("Fenlo setup with " + std::to_string(compiled->leaf_names().size()) + " source signals\n");
  FENLO_RETURN_IF_ERROR(check_target_topics(compiled->model));

  CompileOptions budgeted = options;
  if (!budgeted.memory_budget) budgeted.memory_budget = available_memory_for_process() / 2;
  FENLO_RETURN_IF_ERROR(compiled->compile_targets(budgeted));
  return compiled;
}

// Each compile method's steps after signal wiring: one row per CompileMethod, in
// kCompileMethods' order.
template <Semiring S>
Status CompiledFenlo<S>::compile_targets(const CompileOptions& options) {
  using Steps = Status (CompiledFenlo::*)(const CompileOptions&);
  static constexpr std::array<std::pair<CompileMethod, Steps>, kCompileMethods.size()> kSteps{{
      {CompileMethod::Models, &CompiledFenlo::compile_models},
      {CompileMethod::Diagram, &CompiledFenlo::compile_diagrams},
  }};
  for (const auto& [method, steps] : kSteps)
    if (method == options.method) return (this->*steps)(options);
  fail("a compile method without steps");
}

// Values with gradients (ProbGradient): every leaf gets a gradient slot for itself, so the
// value size becomes 1 + the number of leaves.
template <Semiring S>
void CompiledFenlo<S>::relayout_gradients() {
  if constexpr (S::shape == ValueShape::ValueAndGradients) {
    circuit()->with([](ReactiveCircuit<S>& c) {
      const std::size_t width = 1 + c.leafs.size();
      c.value_size = width;
      for (Leaf<S>& leaf : c.leafs) {
        if (leaf.value->empty()) check_index(0, 0);
        Vector relaid(width, 0.0);
        relaid[0] = (*leaf.value)[0];
        relaid[1 + leaf.index] = 1.0;
        leaf.value = share(std::move(relaid));
      }
    });
  }
}

// The whole class: the members defined here and those defined in the class body (which an
// unoptimised caller calls rather than inlines, and the extern declaration leaves to this
// file). Members defined in the other files are instantiated there.
#define FENLO_DEFINE_COMPILED(S) template class CompiledFenlo<S>;
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_COMPILED)
#undef FENLO_DEFINE_COMPILED

}  // namespace fenlo
