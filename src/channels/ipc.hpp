// Signal messages, the readers that apply them to circuit leaves, and the writers that
// build and post them.
//
// A reader owns a channel's receiving end and a circuit handle, but no thread: it is a task
// of a dispatcher (common/dispatcher.hpp), which the channel wakes when a message arrives.
// Each run takes what is queued, keeps only the newest message of the burst, and applies it
// to its leaves under one hold of the circuit's mutex; so a channel's messages apply in
// order, one at a time, whatever thread runs them. A reader ends when every sender is gone,
// when it is cancelled, when the mutex is broken, or (with a diagnostic on standard error)
// when its leaf index is missing from the circuit; ending drops the receiving end, so later
// sends are dropped. Writers never block: they build the payload and send it; a send on a
// channel nobody reads is dropped. A timed writer republishes one shared value vector from
// a thread of its own at a fixed delay until it is stopped or dropped.
//
// Readers are defined in reader.cpp, writers in writers.cpp, timed writers in
// timed_writer.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "channels/channel.hpp"
#include "channels/update_trigger.hpp"
#include "circuit/reactive.hpp"
#include "circuit/value_length.hpp"
#include "common/breakable_mutex.hpp"
#include "common/error.hpp"
#include "common/value.hpp"

namespace fenlo {

struct SignalMessage {
  ValuePtr values;
  double timestamp = 0.0;
};

using SignalSender = Sender<SignalMessage>;
using SignalReceiver = Receiver<SignalMessage>;
using SignalMark = SentMark<SignalMessage>;

// The current UNIX time in seconds, fractional part included.
Result<double> unix_timestamp();

// A started reader. The channel keeps it registered until every sender is gone; the
// handle only lets its owner watch or cancel it.
class Reader {
 public:
  virtual ~Reader() = default;
  // Ends the reader: a message being applied is finished first, then the receiving end
  // (later sends are dropped) and the circuit handle are released. Blocks meanwhile.
  virtual void cancel() = 0;
  // True once the reader has ended (channel closed, cancelled, or failed).
  virtual bool ended() const = 0;
};
using ReaderHandle = std::shared_ptr<Reader>;

// Where a reader runs and whom it tells about the messages it applied.
struct ReaderLinks {
  Dispatcher* dispatcher = nullptr;        // the process's dispatcher when null
  std::shared_ptr<UpdateTrigger> trigger;  // optional
};

// Readers (IpcReader, IpcDualReader, IpcCategoricalReader). Each starts the dispatcher's
// threads if needed and registers with its channel. Error (OS): "failed to spawn thread"
// when the dispatcher has no thread and cannot start one.
template <Semiring S>
Result<ReaderHandle> start_ipc_reader(SignalReceiver receiver, SharedCircuit<S> circuit, std::uint32_t leaf_index,
                                      bool invert, const ReaderLinks& links = {});
template <Semiring S>
Result<ReaderHandle> start_ipc_dual_reader(SignalReceiver receiver, SharedCircuit<S> circuit,
                                           std::uint32_t positive_leaf, std::uint32_t negative_leaf,
                                           const ReaderLinks& links = {});
template <Semiring S>
Result<ReaderHandle> start_ipc_categorical_reader(SignalReceiver receiver, SharedCircuit<S> circuit,
                                                  std::vector<std::uint32_t> leaf_indices,
                                                  const ReaderLinks& links = {});

// Posts vectors unchanged.
struct IpcWriter {
  // Stamps with the current time when no timestamp is given; a lost message is no error.
  Status write(ValuePtr values, std::optional<double> timestamp) const;
  // A Value error naming the channel and the accepted lengths unless a message's block
  // for one leaf may have `length` entries.
  Status check_block(std::size_t length) const;
  // A Value error naming the channel unless every entry of `values` that a leaf reads as
  // its value (all but the ignored slots, see AcceptedLengths::read) is a probability in
  // [0, 1]; `argument` names the values in the message. NaN is none.
  Status check_probabilities(View values, std::string_view argument) const;

  SignalSender sender;
  std::string channel;     // for messages
  AcceptedLengths blocks;  // what one leaf's block may hold; any length from 1 by default
};

// Sorts the thresholds and drops each one closer than 1e-12 to the last one kept.
std::vector<double> normalise_thresholds(std::vector<double> thresholds);

// One-hot interval blocks: for each slot, 1.0 in the interval holding its value.
struct IpcNumberIntervalWriter {
  IpcNumberIntervalWriter(SignalSender sender, std::vector<double> thresholds);
  // The payload for `values`; a NaN (a missing reading) is a Value error naming the slot.
  Result<Vector> payload(View values) const;
  Status write(View values, std::optional<double> timestamp) const;

  IpcWriter writer;
  std::vector<double> thresholds;
};

// Interval probabilities of one distribution per slot.
struct IpcDensityIntervalWriter {
  IpcDensityIntervalWriter(SignalSender sender, std::vector<double> thresholds);
  // The payload for a named distribution ("normal", "lognormal", "exponential",
  // "uniform", any ASCII case); Value errors for an unknown name, too few parameters, or
  // parameters that define no distribution (a NaN, a standard deviation or rate not above
  // 0, uniform bounds that are not finite or with low above high) in a slot the payload
  // reads.
  Result<Vector> payload(const std::string& distribution, const std::vector<ValuePtr>& params) const;
  Status write(const std::string& distribution, const std::vector<ValuePtr>& params,
               std::optional<double> timestamp) const;

  IpcWriter writer;
  std::vector<double> thresholds;
};

// The error function of the density writers (Abramowitz and Stegun 7.1.26, exactly as the
// interval payloads are defined).
double approximate_erf(double x);

struct ProbabilityWriter {
  // Value errors, with nothing posted: a length the circuit cannot evaluate, an entry that
  // is no probability.
  Status write(ValuePtr values, std::optional<double> timestamp) const {
    FENLO_RETURN_IF_ERROR(writer.check_block(values->size()));
    FENLO_RETURN_IF_ERROR(writer.check_probabilities(*values, "value"));
    return writer.write(std::move(values), timestamp);
  }
  IpcWriter writer;
};

struct BooleanWriter {
  // Posts [1.0] or [0.0], whatever the model's value size.
  Status write(bool value, std::optional<double> timestamp) const;
  IpcWriter writer;
};

struct CategoricalWriter {
  // Posts the flat matrix of n_categories blocks, each of one of `block_lengths` entries.
  // Value errors, with nothing posted: another length; an entry that is no probability; a
  // slot whose categories do not sum to 1 (within 1e-9).
  Status write(ValuePtr probabilities, std::optional<double> timestamp) const;
  // The Value error of write() for entries that are no probabilities or slots that are no
  // distribution, `probabilities` holding n_categories blocks of `block` entries.
  Status check_distributions(View probabilities, std::size_t block) const;
  IpcWriter writer;
  std::size_t n_categories = 0;
  std::size_t value_size = 0;  // the circuit's, when the writer was made
  std::vector<std::size_t> block_lengths;
};

// The writer for one source, by the source's kind.
using TypedWriter =
    std::variant<ProbabilityWriter, IpcDensityIntervalWriter, IpcNumberIntervalWriter, BooleanWriter, CategoricalWriter>;

// The value a timed writer republishes, shared with the SharedVector that replaces it.
using ValueHolder = std::shared_ptr<Guarded<ValuePtr>>;

// The pause between two messages of a timed writer: 1 / frequency seconds to the
// nanosecond. A Value error, naming the frequency, for zero, negative or NaN and for a
// period too long to represent; an infinite frequency gives a zero period.
Result<std::chrono::nanoseconds> timed_writer_period(double frequency);

// Republishes the holder's current vector, stamped with the UNIX time, on `sender` every
// period (fixed delay: the wait starts after each send). Move-only; dropping it stops and
// joins its thread.
class TimedIpcWriter {
 public:
  // Not started yet. Fails as timed_writer_period does.
  static Result<TimedIpcWriter> make(SignalSender sender, ValueHolder value, double frequency);

  TimedIpcWriter(TimedIpcWriter&& other) noexcept;
  // Assigning over a running writer would have to stop it; nothing needs that.
  TimedIpcWriter& operator=(TimedIpcWriter&&) = delete;
  ~TimedIpcWriter();

  // Starts the thread unless it runs already; the first message leaves at once.
  // Error (OS): "failed to spawn thread".
  Status start();
  // Asks the thread to end and joins it; the wait for the next period ends at once. Does
  // nothing when not running. Error (OS) when the thread had ended by failing (clock before
  // the epoch, broken holder): "Could not join with writer thread!".
  Status stop();
  bool running() const { return thread.has_value(); }

  struct StopRequest {};
  // A started thread; `failed` is written by the thread and read only after the join.
  struct WriterThread {
    std::thread thread;
    std::unique_ptr<bool> failed;
  };

  SignalSender sender;
  std::optional<Sender<StopRequest>> stop_sender;  // present while the thread runs
  ValueHolder value;
  double frequency = 0.0;
  std::optional<WriterThread> thread;  // present while the thread runs

 private:
  TimedIpcWriter(SignalSender sender, ValueHolder value, double frequency, std::chrono::nanoseconds period);
  std::chrono::nanoseconds period_;
};

#define FENLO_DECLARE_READERS(S)                                                                      \
  extern template Result<ReaderHandle> start_ipc_reader<S>(SignalReceiver, SharedCircuit<S>, std::uint32_t, \
                                                           bool, const ReaderLinks&);                      \
  extern template Result<ReaderHandle> start_ipc_dual_reader<S>(SignalReceiver, SharedCircuit<S>,           \
                                                                std::uint32_t, std::uint32_t,              \
                                                                const ReaderLinks&);                       \
  extern template Result<ReaderHandle> start_ipc_categorical_reader<S>(                                     \
      SignalReceiver, SharedCircuit<S>, std::vector<std::uint32_t>, const ReaderLinks&);
FENLO_FOR_EACH_SEMIRING(FENLO_DECLARE_READERS)
#undef FENLO_DECLARE_READERS

}  // namespace fenlo
