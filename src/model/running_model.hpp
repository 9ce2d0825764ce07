// RunningModel<S>: a Program running in the semiring S (see model.hpp).
//
// start() creates the circuit's leaves from the program's leaf table (a source's leaves at
// their raw values, a cause and its complement as Category<S> encodes a probability), gives
// every leaf a gradient slot in ProbGradient (the value size becomes 1 + the leaves), adds
// the plan of the semiring's flavour and starts the readers: a dual reader per
// Probability or Boolean source, a categorical reader per source with intervals or
// categories. Leaves are addressed by their ids; their names are for users and messages.
// The member functions are defined in running_model.cpp, the learning ones in learning.cpp.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "language/compile.hpp"
#include "model/model.hpp"

namespace fenlo {

template <Semiring S>
class RunningModel final : public Model {
 public:
  // Errors as make_model.
  static Result<std::unique_ptr<RunningModel>> start(Program program, std::size_t value_size, double update_threshold);
  RunningModel(Program program, SharedCircuit<S> circuit, std::size_t value_size);
  // A running model owns its channels and reader records.
  RunningModel(const RunningModel&) = delete;
  RunningModel& operator=(const RunningModel&) = delete;

  SemiringTag semiring() const override;
  std::size_t value_size() const override { return value_size_; }
  AnyCircuit circuit() const override { return manager.circuit; }
  SharedCircuit<S> shared_circuit() const { return manager.circuit; }
  const Program& program() const override { return program_; }
  Program current_program() const override;

  Result<TypedWriter> make_writer(const std::string& channel) override;
  Result<TypedWriter> make_writer_for(const std::string& source_name) override;
  Result<CategoricalWriter> make_categorical_writer(const std::string& channel) override;
  Status read(std::uint32_t receiver_idx, const std::string& channel, bool invert) override;
  Result<ValueHolder> make_timed_writer(const std::string& channel, double frequency) override;
  Status stop_timed_writers() override;

  Result<Subscription> subscribe(std::vector<std::string> channels, double min_change,
                                 ChangeListener listener) override;
  Status close() override { return manager.close(); }
  bool closed() const override { return manager.closed(); }
  bool forked() const override { return manager.forked(); }

  std::vector<std::string> leaf_names() const override;
  std::vector<Vector> leaf_values() const override;
  Vector leaf_frequencies() const override;
  std::vector<SignalMark> sent_marks() const override { return manager.sent_marks(); }
  std::string summary() const override;

  Status fit_parameters(const GradientMap& gradients, double lr, double loss,
                        const std::optional<std::vector<std::string>>& parameters, double timestamp) override;
  Result<GradientMap> source_gradients(const GradientMap& gradients, const std::string& name) const override;

  Manager<S> manager;

 private:
  // The leaves of the leaf table, the gradient slots, the plan and the readers.
  Status build();
  // The writer of `channel`'s sender that checks the lengths this circuit evaluates.
  IpcWriter ipc_writer(const std::string& channel);
  TypedWriter writer_of(const ProgramSource& source);

  Program program_;
  std::size_t value_size_;
};

// The program of `text`, with the plan S reads, started in S: for tests and benchmarks
// that run a model text in a semiring known at compile time.
template <Semiring S>
Result<std::unique_ptr<RunningModel<S>>> compile_and_start(std::string_view text, const CompileOptions& options = {},
                                                           std::size_t value_size = 1, double update_threshold = 1e-3) {
  const PlanFlavour flavour = plan_flavour(S::pair_sums_to_one);
  FENLO_ASSIGN_OR_RETURN(Program program, compile(text, options, std::span(&flavour, 1)));
  return RunningModel<S>::start(std::move(program), value_size, update_threshold);
}

#define FENLO_DECLARE_RUNNING_MODEL(S) extern template class RunningModel<S>;
FENLO_FOR_EACH_SEMIRING(FENLO_DECLARE_RUNNING_MODEL)
#undef FENLO_DECLARE_RUNNING_MODEL

}  // namespace fenlo
