// CompiledFenlo: a model compiled into a running reactive circuit.
//
// The compile pipeline is in compiled.cpp, the signal wiring and writer lookups in
// wiring.cpp, clause-parameter learning in learning.cpp.
//
// compile() parses the model, wires its sources to channels and leaves (readers start at
// once) and builds each target's formula by one of two methods. CompileMethod::Models
// translates and solves one answer-set program per target and plans its stable models as
// products of the leaves their literals name (models that name the same leaves are one
// explanation). CompileMethod::Diagram grounds the whole program once, builds
// a decision diagram per target over its choices (diagram.hpp) and emits the diagrams'
// nodes as circuit nodes (diagram_circuit.hpp); the values are the same. Both describe the
// circuit as a plan free of the semiring (circuit/plan.hpp) that one builder adds to the
// circuit. Every explanation decides every source and cause: in semirings where a leaf and
// its negation do not sum to one, a product that leaves a pair open reads a chain of nodes
// summing the pair's two sides. Afterwards the model hands out writers bound to its channels. The owner serialises calls (the
// Python object holds the model's mutex); the circuit is shared behind its own mutex,
// always taken after the model's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channels/ipc.hpp"
#include "channels/live.hpp"
#include "channels/manager.hpp"
#include "circuit/gradients.hpp"
#include "circuit/reactive.hpp"
#include "common/cancellation.hpp"
#include "common/error.hpp"
#include "common/progress.hpp"
#include "language/dnf.hpp"
#include "language/fenlo.hpp"
#include "language/grounding.hpp"
#include "language/diagram.hpp"

namespace fenlo {

// How targets become circuits: one product per stable model, or a decision diagram per
// target over the program's choices, emitted node by node. A method is a row of
// kCompileMethods (the name `compile` takes), a member function of CompiledFenlo in a file
// of its own (compile_models.cpp, compile_diagrams.cpp) and a row of compile_targets.
enum class CompileMethod { Models, Diagram };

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
  std::size_t value_size = 1;
  bool verbose = false;
  double update_threshold = 1e-3;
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

template <Semiring S>
class CompiledFenlo {
 public:
  CompiledFenlo(SharedCircuit<S> circuit, std::size_t value_size);
  // A compiled model owns its channels and reader records.
  CompiledFenlo(const CompiledFenlo&) = delete;
  CompiledFenlo& operator=(const CompiledFenlo&) = delete;

  // Errors: a value size the semiring does not allow or 0, an update threshold below 0 or
  // NaN (Value); an atom that two sources declare (Model, located at the later one); two
  // targets on one topic, too many stable models (Runtime); a model text clingo rejects
  // (Model, located in the model text); running out of the memory budget (Memory, naming the
  // target); cancellation (Interrupted); a program the diagram method cannot represent
  // exactly (Value, naming the atoms). Internal failure: a failed clingo call.
  static Result<std::unique_ptr<CompiledFenlo>> compile(std::string_view model_text, const CompileOptions& options);
  static Result<std::unique_ptr<CompiledFenlo>> compile(std::string_view model_text, std::size_t value_size,
                                                        bool verbose, double update_threshold,
                                                        std::optional<std::size_t> max_models) {
    return compile(model_text, CompileOptions{.value_size = value_size, .verbose = verbose,
                                              .update_threshold = update_threshold, .max_models = max_models});
  }

  // --- Signal wiring (wiring.cpp).

  // Creates the leaves and readers of sources, intervals, categories and ground causes,
  // and fills the comparison registry and the ground-head parameter groups. Error (OS):
  // "failed to spawn thread" when no reader can run.
  Status setup_signals();

  // The writer of `channel`'s sender that checks the lengths this circuit evaluates.
  IpcWriter ipc_writer(const std::string& channel);
  Result<TypedWriter> make_writer_for(const std::string& source_name);
  // The writer of the first source on `channel`.
  Result<TypedWriter> make_writer(const std::string& channel);
  Result<CategoricalWriter> make_categorical_writer(const std::string& channel);
  // Starts a reader feeding leaf `receiver_idx` from `channel`. Error (OS): "failed to
  // spawn thread".
  Status read(std::uint32_t receiver_idx, const std::string& channel, bool invert);
  // Starts a timed writer on `channel`; see Manager::make_timed_writer.
  Result<ValueHolder> make_timed_writer(const std::string& channel, double frequency);
  // Stops and removes every timed writer; see Manager::stop_timed_writers.
  Status stop_timed_writers();

  // --- Live targets (see channels/live.hpp).

  // Subscribes `listener` to the changes of the targets on `channels` (every target when
  // empty); background updating is on while a subscription is. Errors: an unknown channel,
  // "No target with channel '...' found", or a negative min_change (Value); a closed model
  // or a forked child (Runtime); "failed to spawn thread" (OS).
  Result<Subscription> subscribe(std::vector<std::string> channels, double min_change, ChangeListener listener);
  // Ends everything of the model that runs (Manager::close): timed writers, background
  // updates and subscriptions, readers. Afterwards the methods that would feed or watch the
  // model (read, writers, timed writers, subscribe) fail with "the model is closed"; those
  // that read it go on working. Idempotent.
  Status close() { return manager.close(); }
  bool closed() const { return manager.closed(); }
  // True in a forked child: readers and background updates run in the parent only.
  bool forked() const { return manager.forked(); }

  // The leaves in index order, read under the circuit's lock: their names, their decoded
  // values and their change frequencies.
  std::vector<std::string> leaf_names() const;
  std::vector<Vector> leaf_values() const;
  Vector leaf_frequencies() const;

  SharedCircuit<S> circuit() const { return manager.circuit; }

  // Every channel with messages not handled yet (Manager::sent_marks).
  std::vector<SignalMark> sent_marks() const { return manager.sent_marks(); }
  // "LogProb, value_size 1: 3 sources, 1 target ('/alarm'), 9 leaves": what the model is,
  // its first five target channels in declaration order. Reads the circuit under its lock.
  std::string summary() const;

  // --- Clause-parameter learning (learning.cpp).

  // Group key "<head predicate>#<k>" ("<predicate>/<arity>#<k>" where one name heads weighted
  // clauses of several arities) -> positive cause leaf names sharing one P(...).
  const ParameterGroups& parameter_groups() const { return model.parameter_groups; }
  // One gradient-descent step on clause parameters: every group (or those named in
  // `parameters`) takes the summed gradient of its cause leaves, counting the negated
  // leaves' gradients against it, and every member moves by the same step from its own
  // value; negated leaves follow with 1 − p. Decided from the state before the call;
  // locks the circuit. Runtime error unless the semiring is ProbGradient.
  Status fit_parameters(const GradientMap& gradients, double lr, double loss,
                        const std::optional<std::vector<std::string>>& parameters, double timestamp);
  // The gradients of the leaves of the signal `name` designates (a source by atom or
  // channel, else a categorical source by channel). Runtime error unless ProbGradient.
  Result<GradientMap> source_gradients(const GradientMap& gradients, const std::string& name) const;

  Fenlo model;
  Manager<S> manager;
  std::size_t value_size;

 private:
  // compile() without turning Cancelled into an Interrupted error.
  static Result<std::unique_ptr<CompiledFenlo>> compile_steps(std::string_view model_text,
                                                              const CompileOptions& options);

  // Every step of compile() after signal wiring, by options.method: cause leaves, gradient
  // slots and the targets' circuit nodes.
  Status compile_targets(const CompileOptions& options);

  // CompileMethod::Models (compile_models.cpp): the stable models of each target's program,
  // then its cause leaves and products.
  Status compile_models(const CompileOptions& options);
  Result<std::vector<Dnf>> solve_targets(const CompileOptions& options) const;
  void create_cause_leaves(const std::vector<VariableHeadCause>& causes, const std::vector<Dnf>& formulas);
  void add_target_formulas(const std::vector<VariableHeadCause>& causes, const std::vector<Dnf>& formulas);

  // CompileMethod::Diagram (compile_diagrams.cpp): the targets as decision diagrams.
  Status compile_diagrams(const CompileOptions& options);
  // The cause leaves of variable heads, in the order the first stable model of each
  // satisfiable target's program lists them (as enumeration would create them).
  Status create_first_model_cause_leaves(const std::vector<VariableHeadCause>& causes,
                                         const std::vector<std::uint8_t>& unsatisfiable,
                                         const CompileOptions& options);

  // ProbGradient: a gradient slot per leaf (the value size becomes 1 + the leaves).
  void relayout_gradients();

  // The positive leaf and then the negated leaf of a cause with probability p; returns the
  // positive leaf's index.
  std::uint32_t create_pair(const std::string& name, double p);
};

#define FENLO_DECLARE_COMPILED(S) extern template class CompiledFenlo<S>;
FENLO_FOR_EACH_SEMIRING(FENLO_DECLARE_COMPILED)
#undef FENLO_DECLARE_COMPILED

}  // namespace fenlo
