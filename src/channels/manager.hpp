// Manager: connects channels to the leaves of one compiled model's circuit.
//
// It holds the shared circuit, creates leaves in it, keeps the topic → sender table, and
// registers one reader per channel (readers are tasks of the process's dispatcher, not
// threads of their own). It also owns the model's background updating (`live`) and the
// trigger its readers share. Its own fields are not locked: the owner (the compiled model,
// behind its mutex) serialises every call. Dropping the manager first stops and joins its
// timed writers and ends background updating, then releases its circuit handle and reader
// records (each reader goes on until its channel has no sender left) and drops the senders.
// close() instead ends the readers too.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "channels/ipc.hpp"
#include "channels/live.hpp"
#include "channels/update_trigger.hpp"
#include "circuit/reactive.hpp"
#include "common/dispatcher.hpp"
#include "common/error.hpp"

namespace fenlo {

enum class ReaderKind { Single, Dual, Categorical };

// What the manager keeps of a started reader: the channel keeps the reader itself.
struct ReaderRecord {
  std::string topic;
  ReaderKind kind;
  ReaderHandle reader;
};

template <Semiring S>
class Manager {
 public:
  // Readers and background updates run on `dispatcher`.
  explicit Manager(SharedCircuit<S> circuit, Dispatcher& dispatcher = Dispatcher::process());
  // The manager owns the channel table of one model.
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Stops the timed writers in list order (a failed writer thread is not reported here),
  // then background updating.
  ~Manager();

  // Appends a leaf (timestamp 0.0) under the circuit's lock; returns its index.
  std::uint32_t create_leaf(std::string name, View initial_value);

  // Each registers a new channel for `topic` (replacing its sender) and starts a reader on
  // it. Errors (OS): "failed to spawn thread" when the dispatcher has no thread and cannot
  // start one; after close(), the model is closed (Runtime).
  Status read(const std::string& topic, std::uint32_t leaf_index, bool invert);
  Status read_dual(const std::string& topic, std::uint32_t positive_leaf, std::uint32_t negative_leaf);
  Status read_categorical(std::vector<std::uint32_t> leaf_indices, const std::string& topic);

  // A sender for `topic`: the registered channel's, or a new channel nobody reads.
  SignalSender get_or_create_sender(const std::string& topic);

  // Every channel with messages not handled yet, with the number sent on it so far: what
  // wait_handled waits for, to know that everything posted before now has reached the
  // circuit. Costs the channels written since the last call, not all of them (see
  // ChannelGroup).
  std::vector<SignalMark> sent_marks() const { return channels_->pending(); }

  // Starts a timed writer on `topic` (sender as get_or_create_sender gives it) and returns
  // its value holder, which starts as the decoded value of the leaf named `topic` without
  // its leading "/", or as value_size zeros. Takes the circuit's lock. Errors: a frequency
  // timed_writer_period rejects (Value, before anything is created), "failed to spawn
  // thread" (OS).
  Result<ValueHolder> make_timed_writer(const std::string& topic, double frequency);
  // Removes every timed writer and stops each in list order; returns once all threads have
  // ended. Error (OS): "Could not join with writer thread!" when one had failed (the others
  // are stopped all the same).
  Status stop_timed_writers();

  // Ends everything of the model that runs: stops and joins the timed writers, ends
  // background updating and its subscriptions (see LiveUpdates::close), and cancels every
  // reader (a message being applied is finished first; later sends are dropped). Returns
  // once none of it runs. Readers cannot be registered afterwards. Error (OS) as
  // stop_timed_writers reports it (everything is stopped all the same). Idempotent.
  Status close();
  bool closed() const { return closed_; }
  // True in a forked child: the readers and the background updates of this manager run in
  // the parent process only.
  bool forked() const { return dispatcher_->orphaned(); }

  // Destroyed in reverse order: live updates, timed writers, records, then the circuit
  // handle, then the senders.
  std::unordered_map<std::string, SignalSender> senders;
  std::vector<ReaderRecord> readers;
  std::vector<ReaderRecord> dual_readers;
  std::vector<ReaderRecord> categorical_readers;
  SharedCircuit<S> circuit;
  std::vector<TimedIpcWriter> timed_writers;
  // Shared with every reader of the model, which may outlive it.
  std::shared_ptr<UpdateTrigger> trigger = std::make_shared<UpdateTrigger>();
  LiveUpdates<S> live;

 private:
  template <class Start>
  Status register_reader(const std::string& topic, std::vector<ReaderRecord>& records, ReaderKind kind,
                         Start&& start);

  Dispatcher* dispatcher_;
  // Every channel the manager makes is of this group.
  std::shared_ptr<ChannelGroup<SignalMessage>> channels_ = std::make_shared<ChannelGroup<SignalMessage>>();
  bool closed_ = false;
};

#define FENLO_DECLARE_MANAGER(S) extern template class Manager<S>;
FENLO_FOR_EACH_SEMIRING(FENLO_DECLARE_MANAGER)
#undef FENLO_DECLARE_MANAGER

}  // namespace fenlo
