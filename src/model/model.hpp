// Model: a running model, whatever its semiring.
//
// make_model() takes a Program (language/program.hpp), a semiring, a value size and an
// update threshold, and starts the model: the circuit built from the program's plan for
// the semiring's flavour, a leaf per row of its leaf table (valued in the semiring), a
// reader per source channel. The semiring is chosen there and nowhere above: the MQTT
// bridge and the Python module hold a model through this interface (RunningModel<S> in
// running_model.hpp is the one implementation). The owner serialises calls (the Python
// object holds the model's mutex); the circuit is shared behind its own mutex, always taken
// after the model's.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channels/ipc.hpp"
#include "channels/live.hpp"
#include "channels/manager.hpp"
#include "circuit/gradients.hpp"
#include "circuit/reactive.hpp"
#include "circuit/semiring.hpp"
#include "common/error.hpp"
#include "language/program.hpp"

namespace fenlo {

// The shared circuit of a model, of its semiring.
using AnyCircuit = AllSemirings::variant<SharedCircuit>;

class Model {
 public:
  virtual ~Model() = default;

  virtual SemiringTag semiring() const = 0;
  virtual std::size_t value_size() const = 0;
  virtual AnyCircuit circuit() const = 0;
  // The program the model runs; its cause values are those it started with.
  virtual const Program& program() const = 0;
  // The program with the causes' current values (what fit_parameters learned); reads the
  // circuit under its lock.
  virtual Program current_program() const = 0;

  // The writer of the first source on `channel` (that checks the lengths this circuit
  // evaluates), of the source whose atom is `source_name`, of the categorical source on
  // `channel`. Runtime errors: no such source (messages as language reference section 3
  // gives them), a closed model.
  virtual Result<TypedWriter> make_writer(const std::string& channel) = 0;
  virtual Result<TypedWriter> make_writer_for(const std::string& source_name) = 0;
  virtual Result<CategoricalWriter> make_categorical_writer(const std::string& channel) = 0;
  // Starts a reader feeding leaf `receiver_idx` from `channel`. Error (OS): "failed to
  // spawn thread".
  virtual Status read(std::uint32_t receiver_idx, const std::string& channel, bool invert) = 0;
  // Starts a timed writer on `channel`; see Manager::make_timed_writer.
  virtual Result<ValueHolder> make_timed_writer(const std::string& channel, double frequency) = 0;
  // Stops and removes every timed writer; see Manager::stop_timed_writers.
  virtual Status stop_timed_writers() = 0;

  // Subscribes `listener` to the changes of the targets on `channels` (every target when
  // empty); background updating is on while a subscription is. Errors: an unknown channel,
  // "No target with channel '...' found", or a negative min_change (Value); a closed model
  // or a forked child (Runtime); "failed to spawn thread" (OS).
  virtual Result<Subscription> subscribe(std::vector<std::string> channels, double min_change,
                                         ChangeListener listener) = 0;
  // Ends everything of the model that runs (Manager::close): timed writers, background
  // updates and subscriptions, readers. Afterwards the methods that would feed or watch the
  // model (read, writers, timed writers, subscribe) fail with "the model is closed"; those
  // that read it go on working. Idempotent.
  virtual Status close() = 0;
  virtual bool closed() const = 0;
  // True in a forked child: readers and background updates run in the parent only.
  virtual bool forked() const = 0;

  // The leaves in index order, read under the circuit's lock: their names, their decoded
  // values and their change frequencies.
  virtual std::vector<std::string> leaf_names() const = 0;
  virtual std::vector<Vector> leaf_values() const = 0;
  virtual Vector leaf_frequencies() const = 0;
  // Every channel with messages not handled yet (Manager::sent_marks).
  virtual std::vector<SignalMark> sent_marks() const = 0;
  // "LogProb, value_size 1: 3 sources, 1 target ('/alarm'), 9 leaves": what the model is,
  // its first five target channels in declaration order. Reads the circuit under its lock.
  virtual std::string summary() const = 0;

  // The parameter groups: key -> the names of the cause leaves sharing one P(...).
  std::vector<std::pair<std::string, std::vector<std::string>>> parameter_groups() const;
  // One gradient-descent step on clause parameters: every group (or those named in
  // `parameters`) takes the summed gradient of its cause leaves, counting the complement
  // leaves' gradients against it, and every member moves by the same step from its own
  // value; complements follow with 1 − p. Decided from the state before the call; locks the
  // circuit. Runtime error unless the semiring is ProbGradient.
  virtual Status fit_parameters(const GradientMap& gradients, double lr, double loss,
                                const std::optional<std::vector<std::string>>& parameters, double timestamp) = 0;
  // The gradients of the leaves of the signal `name` designates (Program::source_named).
  // Runtime error unless ProbGradient.
  virtual Result<GradientMap> source_gradients(const GradientMap& gradients, const std::string& name) const = 0;
};

// The value size `tag`'s semiring takes (Value errors: 0; not 1 for ProbGradient; not a
// multiple of 4 for CriticalExplanation; Memory: more than the machine holds) and an update
// threshold of at least 0 (Value error for a negative one or NaN). Checked before a long
// compilation as make_model checks them.
Status check_model_options(SemiringTag tag, std::size_t value_size, double update_threshold);

// The running model of `program` in `tag`'s semiring. Errors: check_model_options's; a
// program without a plan for the semiring (Value); "failed to spawn thread" (OS).
Result<std::unique_ptr<Model>> make_model(Program program, SemiringTag tag, std::size_t value_size,
                                          double update_threshold);

}  // namespace fenlo
