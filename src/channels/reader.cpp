#include "channels/ipc.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

namespace fenlo {
namespace {

// Drains the queue: only the newest of a burst is kept. `received` counts the messages
// taken.
std::optional<SignalMessage> receive_newest(SignalReceiver& receiver, std::uint64_t& received) {
  std::optional<SignalMessage> message;
  received = 0;
  while (auto next = receiver.try_recv()) {
    message = std::move(next);
    ++received;
  }
  return message;
}

struct LeafWrite {
  std::uint32_t leaf;
  ValuePtr value;
};

// What a reader remembers between messages.
struct ReaderState {
  const char* kind;
  bool reported_length = false;
  UpdateTrigger* trigger = nullptr;  // told each applied message's timestamp
};

// Applies the writes of one message under one hold of the circuit's mutex. Returns false
// when the reader must end (mutex broken, or a leaf the circuit lacks).
template <Semiring S>
bool apply(Guarded<ReactiveCircuit<S>>& shared, const std::vector<LeafWrite>& writes, double timestamp,
           ReaderState& state) {
  auto guard = shared.mutex.lock_unbroken();
  if (!guard) return false;
  ReactiveCircuit<S>& circuit = shared.value;
  for (const LeafWrite& w : writes) {
    if (w.leaf >= circuit.leafs.size()) {
      std::fprintf(stderr, "fenlo: %s reader ended: leaf %u is not in the circuit (%zu leaves)\n", state.kind,
                   unsigned(w.leaf), circuit.leafs.size());
      return false;
    }
  }
  for (const LeafWrite& w : writes) {
    if (!evaluable_length<S>(w.value->size(), circuit.value_size)) {
      if (!state.reported_length) {
        std::fprintf(stderr,
                     "fenlo: %s reader skips messages with blocks of length %zu (the circuit's value_size is %zu)\n",
                     state.kind, w.value->size(), circuit.value_size);
        state.reported_length = true;
      }
      return true;
    }
  }
  try {
    // The leaves of one message are judged together (a leaf and its negation move as one).
    std::vector<LeafValue> values;
    values.reserve(writes.size());
    for (const LeafWrite& w : writes) values.push_back({w.leaf, *w.value});
    update_leaves(circuit, std::span<const LeafValue>(values), timestamp);
    if (state.trigger != nullptr) state.trigger->applied(timestamp);
  } catch (const std::bad_alloc&) {
    // The joint update is whole or not at all; the circuit stays usable, and the reader
    // goes on with the next message.
    std::fprintf(stderr, "fenlo: %s reader skipped a message: out of memory\n", state.kind);
  }
  return true;
}

// A reader: a task of the dispatcher that its channel wakes. `writes_for(message)` says
// which leaves get which vectors.
template <Semiring S, class WritesFor>
class ReaderTask final : public SerialTask, public Reader, public ChannelWaker {
 public:
  ReaderTask(Dispatcher& dispatcher, const char* kind, SignalReceiver receiver, SharedCircuit<S> circuit,
             WritesFor writes_for, std::shared_ptr<UpdateTrigger> trigger)
      : SerialTask(dispatcher),
        receiver_(std::move(receiver)),
        circuit_(std::move(circuit)),
        writes_for_(std::move(writes_for)),
        trigger_(std::move(trigger)),
        state_{kind, false, trigger_.get()} {}

  // Registers with the channel, which from then on keeps the reader until it ends.
  void connect() {
    std::lock_guard lock(mutex_);
    auto self = std::static_pointer_cast<ReaderTask>(shared_from_this());
    receiver_->set_waker(std::shared_ptr<ChannelWaker>(self, static_cast<ChannelWaker*>(self.get())));
  }

  bool wake() override { return schedule(); }

  void cancel() override {
    std::lock_guard lock(mutex_);
    end();
  }

  bool ended() const override {
    std::lock_guard lock(mutex_);
    return !receiver_;
  }

 protected:
  // One burst: the newest queued message, applied; more messages schedule another run.
  void run() override {
    std::lock_guard lock(mutex_);
    if (!receiver_) return;
    try {
      std::uint64_t received = 0;
      if (std::optional<SignalMessage> message = receive_newest(*receiver_, received)) {
        if (!apply(*circuit_, writes_for_(*message), message->timestamp, state_)) {
          end();
          return;
        }
        receiver_->handled(received);
        if (trigger_) trigger_->written();
      }
      // The last sender may have left while this run was queued: that wake-up found it
      // queued and asked for nothing more.
      if (receiver_->disconnected()) end();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fenlo: %s reader ended: %s\n", state_.kind, e.what());
      end();
    }
  }

 private:
  // Releases the channel (which then drops later messages and lets go of this reader) and
  // the circuit. mutex_ is held.
  void end() {
    if (!receiver_) return;
    receiver_->clear_waker();
    receiver_.reset();
    circuit_.reset();
    state_.trigger = nullptr;
    trigger_.reset();
  }

  mutable std::mutex mutex_;                // held for a whole run, so cancel() waits for one
  std::optional<SignalReceiver> receiver_;  // guarded by mutex_; empty once ended
  SharedCircuit<S> circuit_;                // guarded by mutex_
  WritesFor writes_for_;
  std::shared_ptr<UpdateTrigger> trigger_;  // guarded by mutex_
  ReaderState state_;                       // guarded by mutex_
};

template <Semiring S, class WritesFor>
Result<ReaderHandle> start_reader(const char* kind, SignalReceiver receiver, SharedCircuit<S> circuit,
                                  WritesFor writes_for, const ReaderLinks& links) {
  Dispatcher& dispatcher = links.dispatcher != nullptr ? *links.dispatcher : Dispatcher::process();
  FENLO_RETURN_IF_ERROR(dispatcher.start());
  auto reader = std::make_shared<ReaderTask<S, WritesFor>>(dispatcher, kind, std::move(receiver), std::move(circuit),
                                                           std::move(writes_for), links.trigger);
  reader->connect();
  return ReaderHandle(reader);
}

ValuePtr complement(const Vector& v) {
  Vector out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = 1.0 - v[i];
  return share(std::move(out));
}

}  // namespace

template <Semiring S>
Result<ReaderHandle> start_ipc_reader(SignalReceiver receiver, SharedCircuit<S> circuit, std::uint32_t leaf_index,
                                      bool invert, const ReaderLinks& links) {
  return start_reader<S>(
      "IpcReader", std::move(receiver), std::move(circuit),
      [leaf_index, invert](const SignalMessage& m) {
        return std::vector<LeafWrite>{{leaf_index, invert ? complement(*m.values) : m.values}};
      },
      links);
}

template <Semiring S>
Result<ReaderHandle> start_ipc_dual_reader(SignalReceiver receiver, SharedCircuit<S> circuit,
                                           std::uint32_t positive_leaf, std::uint32_t negative_leaf,
                                           const ReaderLinks& links) {
  return start_reader<S>(
      "IpcDualReader", std::move(receiver), std::move(circuit),
      [positive_leaf, negative_leaf](const SignalMessage& m) {
        return std::vector<LeafWrite>{{positive_leaf, m.values}, {negative_leaf, complement(*m.values)}};
      },
      links);
}

template <Semiring S>
Result<ReaderHandle> start_ipc_categorical_reader(SignalReceiver receiver, SharedCircuit<S> circuit,
                                                  std::vector<std::uint32_t> leaf_indices,
                                                  const ReaderLinks& links) {
  return start_reader<S>("IpcCategoricalReader", std::move(receiver), std::move(circuit),
                         [leaves = std::move(leaf_indices)](const SignalMessage& m) {
                           std::vector<LeafWrite> writes;
                           if (leaves.empty()) return writes;
                           const Vector& v = *m.values;
                           const std::size_t block = v.size() / leaves.size();
                           for (std::size_t h = 0; h < leaves.size(); ++h) {
                             if ((h + 1) * block > v.size()) break;
                             writes.push_back({leaves[h], share(Vector(v.begin() + std::ptrdiff_t(h * block),
                                                                       v.begin() + std::ptrdiff_t((h + 1) * block)))});
                           }
                           return writes;
                         },
                         links);
}

#define FENLO_DEFINE_READERS(S)                                                                             \
  template Result<ReaderHandle> start_ipc_reader<S>(SignalReceiver, SharedCircuit<S>, std::uint32_t, bool,  \
                                                    const ReaderLinks&);                                    \
  template Result<ReaderHandle> start_ipc_dual_reader<S>(SignalReceiver, SharedCircuit<S>, std::uint32_t,   \
                                                         std::uint32_t, const ReaderLinks&);                \
  template Result<ReaderHandle> start_ipc_categorical_reader<S>(SignalReceiver, SharedCircuit<S>,           \
                                                                std::vector<std::uint32_t>, const ReaderLinks&);
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_READERS)
#undef FENLO_DEFINE_READERS

}  // namespace fenlo
