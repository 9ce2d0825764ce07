#include "channels/ipc.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <utility>

namespace fenlo {
namespace {

// Blocks for a message, then drains the queue: only the newest of a burst is kept.
// `received` counts the messages taken.
std::optional<SignalMessage> receive_newest(SignalReceiver& receiver, std::uint64_t& received) {
  std::optional<SignalMessage> message = receiver.recv();
  received = message ? 1 : 0;
  if (!message) return std::nullopt;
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
  } catch (const std::bad_alloc&) {
    // The joint update is whole or not at all; the circuit stays usable, and the reader
    // goes on with the next message.
    std::fprintf(stderr, "fenlo: %s reader skipped a message: out of memory\n", state.kind);
  }
  return true;
}

// The loop every reader runs: `writes_for(message)` says which leaves get which vectors.
template <Semiring S, class WritesFor>
std::thread start_reader(const char* kind, SignalReceiver receiver, SharedCircuit<S> circuit, WritesFor writes_for) {
  return std::thread([kind, receiver = std::move(receiver), circuit = std::move(circuit),
                      writes_for = std::move(writes_for)]() mutable {
    ReaderState state{kind};
    try {
      std::uint64_t received = 0;
      while (auto message = receive_newest(receiver, received)) {
        if (!apply(*circuit, writes_for(*message), message->timestamp, state)) break;
        receiver.handled(received);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fenlo: %s reader ended: %s\n", kind, e.what());
    }
  });
}

ValuePtr complement(const Vector& v) {
  Vector out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = 1.0 - v[i];
  return share(std::move(out));
}

}  // namespace

template <Semiring S>
std::thread start_ipc_reader(SignalReceiver receiver, SharedCircuit<S> circuit, std::uint32_t leaf_index,
                             bool invert) {
  return start_reader<S>("IpcReader", std::move(receiver), std::move(circuit),
                         [leaf_index, invert](const SignalMessage& m) {
                           return std::vector<LeafWrite>{{leaf_index, invert ? complement(*m.values) : m.values}};
                         });
}

template <Semiring S>
std::thread start_ipc_dual_reader(SignalReceiver receiver, SharedCircuit<S> circuit, std::uint32_t positive_leaf,
                                  std::uint32_t negative_leaf) {
  return start_reader<S>("IpcDualReader", std::move(receiver), std::move(circuit),
                         [positive_leaf, negative_leaf](const SignalMessage& m) {
                           return std::vector<LeafWrite>{{positive_leaf, m.values},
                                                         {negative_leaf, complement(*m.values)}};
                         });
}

template <Semiring S>
std::thread start_ipc_categorical_reader(SignalReceiver receiver, SharedCircuit<S> circuit,
                                         std::vector<std::uint32_t> leaf_indices) {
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
                         });
}

#define FENLO_DEFINE_READERS(S)                                                                        \
  template std::thread start_ipc_reader<S>(SignalReceiver, SharedCircuit<S>, std::uint32_t, bool);     \
  template std::thread start_ipc_dual_reader<S>(SignalReceiver, SharedCircuit<S>, std::uint32_t,       \
                                                std::uint32_t);                                        \
  template std::thread start_ipc_categorical_reader<S>(SignalReceiver, SharedCircuit<S>,               \
                                                       std::vector<std::uint32_t>);
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_READERS)
#undef FENLO_DEFINE_READERS

}  // namespace fenlo
