/*
 * Wires channels to one model's circuit: leaves are added under the circuit's lock, every read
 * variant starts its reader through register_reader with its own start function, and timed writers
 * take their sender from the same topic table. close() and the destructor both stop the timed
 * writers and then background updating; only close() also cancels the readers and refuses later
 * registrations and writers.
 */
#include "channels/manager.hpp"


namespace fenlo {

// live is initialised with trigger, which is declared before it and so already exists.
template <Semiring S>
Manager<S>::Manager(SharedCircuit<S> circuit, Dispatcher& dispatcher)
    : circuit(circuit), live(circuit, trigger, dispatcher), dispatcher_(&dispatcher) {}

template <Semiring S>
std::uint32_t Manager<S>::create_leaf(std::string name, View initial_value) {
  return circuit->with([&](ReactiveCircuit<S>& c) {
    // The cap keeps every leaf index within the std::uint32_t returned.
    if (c.leafs.size() >= 4294967294u) fail("the circuit cannot hold more than 4294967294 leaves");
    return c.add_leaf(initial_value, std::move(name), 0.0);
  });
}

template <Semiring S>
template <class Start>
Status Manager<S>::register_reader(const std::string& topic, std::vector<ReaderRecord>& records, ReaderKind kind,
                                   Start&& start) {
  if (closed_) return Error{ErrorKind::Runtime, kModelClosedMessage};
  // The channel belongs to channels_, so sent_marks() can report it.
  auto [sender, receiver] = make_channel<SignalMessage>(channels_);
  // If the reader cannot start, the new sender is dropped and the sender table and records are
  // left as they were.
  FENLO_ASSIGN_OR_RETURN(ReaderHandle reader, start(std::move(receiver), circuit, ReaderLinks{dispatcher_, trigger}));
  // Replaces any earlier sender for the topic, so the table's copy of the earlier channel's sender
  // is released.
  senders.insert_or_assign(topic, std::move(sender));
  records.push_back(ReaderRecord{topic, kind, std::move(reader)});
  return Ok{};
}

template <Semiring S>
Status Manager<S>::read(const std::string& topic, std::uint32_t leaf_index, bool invert) {
  return register_reader(topic, readers, ReaderKind::Single,
                         [&](SignalReceiver rx, SharedCircuit<S> c, const ReaderLinks& links) {
                           return start_ipc_reader<S>(std::move(rx), std::move(c), leaf_index, invert, links);
                         });
}

template <Semiring S>
Status Manager<S>::read_dual(const std::string& topic, std::uint32_t positive_leaf, std::uint32_t negative_leaf) {
  return register_reader(topic, dual_readers, ReaderKind::Dual,
                         [&](SignalReceiver rx, SharedCircuit<S> c, const ReaderLinks& links) {
                           return start_ipc_dual_reader<S>(std::move(rx), std::move(c), positive_leaf,
                                                           negative_leaf, links);
                         });
}

template <Semiring S>
Status Manager<S>::read_categorical(std::vector<std::uint32_t> leaf_indices, const std::string& topic) {
  return register_reader(topic, categorical_readers, ReaderKind::Categorical,
                         [&](SignalReceiver rx, SharedCircuit<S> c, const ReaderLinks& links) {
                           return start_ipc_categorical_reader<S>(std::move(rx), std::move(c),
                                                                  std::move(leaf_indices), links);
                         });
}

template <Semiring S>
SignalSender Manager<S>::get_or_create_sender(const std::string& topic) {
  auto it = senders.find(topic);
  if (it == senders.end()) {
    // Made outside channels_, and its receiver is dropped at once, so nothing reads what is sent
    // on it.
    auto [sender, receiver] = make_channel<SignalMessage>();  // the receiver goes at once
    it = senders.emplace(topic, std::move(sender)).first;
  }
  return it->second;
}

template <Semiring S>
Manager<S>::~Manager() {
  (void)stop_timed_writers();
  live.close();
}

template <Semiring S>
Status Manager<S>::close() {
  Status stopped = stop_timed_writers();
  live.close();
  closed_ = true;
  // Cancelled last, after background updating has ended; each reader finishes the message it is
  // applying.
  for (auto* records : {&readers, &dual_readers, &categorical_readers})
    for (ReaderRecord& record : *records) record.reader->cancel();
  return stopped;
}

template <Semiring S>
Result<ValueHolder> Manager<S>::make_timed_writer(const std::string& topic, double frequency) {
  // Refused once closed, so no writer thread starts after close() has stopped them.
  if (closed_) return Error{ErrorKind::Runtime, kModelClosedMessage};
  // The frequency is checked before a channel or holder exists.
  Result<std::chrono::nanoseconds> period = timed_writer_period(frequency);
  if (!period) return period.error();
  SignalSender sender = get_or_create_sender(topic);
  // Leaf names carry no leading slash: topic "/lawn/wet" looks up the leaf "lawn/wet".
  const std::string name = topic.starts_with('/') ? topic.substr(1) : topic;
  Vector initial = circuit->with([&](ReactiveCircuit<S>& c) {
    for (const auto& leaf : c.leafs)
      if (leaf.name == name) return leaf.get_value();
    return Vector(c.value_size, 0.0);
  });
  auto value = std::make_shared<Guarded<ValuePtr>>(share(std::move(initial)));
  FENLO_ASSIGN_OR_RETURN(TimedIpcWriter made, TimedIpcWriter::make(std::move(sender), value, frequency));
  TimedIpcWriter& writer = timed_writers.emplace_back(std::move(made));
  // A writer that fails to start is removed again, so stop_timed_writers() never meets it.
  if (Status started = writer.start(); !started) {
    timed_writers.pop_back();
    return started.error();
  }
  return value;
}

template <Semiring S>
Status Manager<S>::stop_timed_writers() {
  std::vector<TimedIpcWriter> stopping;
  // Swapped out first, so the list is empty even when a stop fails and a second call finds nothing
  // to stop.
  stopping.swap(timed_writers);
  Status result = Ok{};
  for (TimedIpcWriter& writer : stopping) {
    Status stopped = writer.stop();
    // Keeps the first failure; the remaining writers are still stopped.
    if (!stopped && result) result = stopped;
  }
  return result;
}

#define FENLO_DEFINE_MANAGER(S) template class Manager<S>;
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_MANAGER)
#undef FENLO_DEFINE_MANAGER

}  // namespace fenlo
