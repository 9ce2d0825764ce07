/*
 * Reader threads block on a signal channel, keep only the newest message of each burst, and turn
 * it into per-leaf writes. Those writes are applied to a shared circuit under its mutex. Writers
 * build payloads (one-hot intervals, interval probabilities of a distribution, booleans,
 * categorical matrices) and send them stamped with the UNIX time. A timed writer owns a thread
 * that resends a shared vector each period until a stop request arrives on a second channel or
 * that channel's sender is dropped. The reader starters are explicitly instantiated for each
 * semiring at the end.
 */
#include "channels/ipc.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace fenlo {
namespace {

// Blocks for a message, then drains the queue: only the newest of a burst is kept.
std::optional<SignalMessage> receive_newest(SignalReceiver& receiver) {
  // An empty result from recv ends the reader loop in start_reader.
  std::optional<SignalMessage> message = receiver.recv();
  if (!message) return std::nullopt;
  while (auto next = receiver.try_recv()) message = std::move(next);
  return message;
}

// One leaf index paired with the vector the reader writes into that leaf.
struct LeafWrite {
  std::uint32_t leaf;
  ValuePtr value;
};

// What a reader remembers between messages.
struct ReaderState {
  // Label printed in diagnostics; every caller here passes a string literal, so the pointer stays
  // valid for the thread's whole life.
  const char* kind;
  // Set after the first length mismatch, so the warning prints once per reader while mismatched
  // messages keep being skipped.
  bool reported_length = false;
};

// Applies the writes of one message under one hold of the circuit's mutex. Returns false
// when the reader must end (mutex broken, or a leaf the circuit lacks).
template <Semiring S>
bool apply(Guarded<ReactiveCircuit<S>>& shared, const std::vector<LeafWrite>& writes, double timestamp,
           ReaderState& state) {
  // A broken mutex yields an empty guard, and the reader stops instead of writing.
  auto guard = shared.mutex.lock_unbroken();
  if (!guard) return false;
  ReactiveCircuit<S>& circuit = shared.value;
  // Every index is checked before any write, so a message naming a missing leaf changes no leaf at
  // all.
  for (const LeafWrite& w : writes) {
    if (w.leaf >= circuit.leafs.size()) {
      std::fprintf(stderr, "fenlo: %s reader ended: leaf %u is not in the circuit (%zu leaves)\n", state.kind,
                   unsigned(w.leaf), circuit.leafs.size());
      return false;
    }
  }
  // Lengths are also checked before writing. One unevaluable block skips the whole message but
  // returns true, so the reader lives on.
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
  // Writes happen only here, all with the message's timestamp, under the same guard taken above.
  for (const LeafWrite& w : writes) update(circuit, w.leaf, *w.value, timestamp);
  return true;
}

// The loop every reader runs: `writes_for(message)` says which leaves get which vectors.
template <Semiring S, class WritesFor>
std::thread start_reader(const char* kind, SignalReceiver receiver, SharedCircuit<S> circuit, WritesFor writes_for) {
  // The closure owns the receiver, the circuit handle and the write builder; mutable lets it
  // receive from its own receiver.
  return std::thread([kind, receiver = std::move(receiver), circuit = std::move(circuit),
                      writes_for = std::move(writes_for)]() mutable {
    ReaderState state{kind};
    try {
      // The loop ends when the channel yields nothing or apply says stop. A std::exception from
      // receiving, building or updating ends the thread with a diagnostic instead of escaping the
      // thread function.
      while (auto message = receive_newest(receiver)) {
        if (!apply(*circuit, writes_for(*message), message->timestamp, state)) break;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fenlo: %s reader ended: %s\n", kind, e.what());
    }
  });
}

// Element-wise 1 - v: [0.2, 1.0] becomes [0.8, 0.0].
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
                           // With invert set, the leaf gets the complement of the message;
                           // otherwise it gets the message's vector.
                           return std::vector<LeafWrite>{{leaf_index, invert ? complement(*m.values) : m.values}};
                         });
}

template <Semiring S>
std::thread start_ipc_dual_reader(SignalReceiver receiver, SharedCircuit<S> circuit, std::uint32_t positive_leaf,
                                  std::uint32_t negative_leaf) {
  return start_reader<S>("IpcDualReader", std::move(receiver), std::move(circuit),
                         [positive_leaf, negative_leaf](const SignalMessage& m) {
                           // Both leaves are written in one apply call, under one lock: the
                           // positive leaf gets the message, the negative leaf its complement.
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
                           // No leaves gives an empty write list, which apply accepts without
                           // touching the circuit; returning here also avoids dividing by zero
                           // below.
                           if (leaves.empty()) return writes;
                           const Vector& v = *m.values;
                           // The message splits into equal consecutive blocks, one per leaf in
                           // order. Six values over three leaves give [0,2), [2,4), [4,6). Seven
                           // values give the same blocks and ignore the last entry.
                           const std::size_t block = v.size() / leaves.size();
                           for (std::size_t h = 0; h < leaves.size(); ++h) {
                             if ((h + 1) * block > v.size()) break;
                             writes.push_back({leaves[h], share(Vector(v.begin() + std::ptrdiff_t(h * block),
                                                                       v.begin() + std::ptrdiff_t((h + 1) * block)))});
                           }
                           return writes;
                         });
}

Result<double> unix_timestamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch is an error rather than a negative time.
  if (since_epoch.count() < 0) return Error{ErrorKind::Runtime, "Acquiring UNIX timestamp failed!"};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Seconds and the sub-second remainder are converted separately to keep the fraction's detail:
  // 1500000000 s plus 250 ms gives 1500000000.25.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return double(seconds.count()) + double(nanos.count()) / 1e9;
}

Status IpcWriter::write(ValuePtr values, std::optional<double> timestamp) const {
  // A missing timestamp is taken from the clock; only a clock failure makes write fail.
  if (!timestamp) {
    Result<double> now = unix_timestamp();
    if (!now) return now.error();
    timestamp = now.value();
  }
  sender.send(SignalMessage{std::move(values), *timestamp});  // nobody reading: dropped
  return Ok{};
}

std::vector<double> normalise_thresholds(std::vector<double> thresholds) {
  // After sorting, each threshold is compared with the last one kept, not the previous input. So
  // [2, 1, 1+1e-13, 3] becomes [1, 2, 3], and a chain of tiny steps folds into its first value.
  if (thresholds.size() >= 2) std::sort(thresholds.begin(), thresholds.end());
  std::vector<double> kept;
  for (double t : thresholds)
    if (kept.empty() || std::fabs(t - kept.back()) >= 1e-12) kept.push_back(t);
  return kept;
}

// Thresholds are normalised once here, so payload sees them sorted and without near-duplicates.
IpcNumberIntervalWriter::IpcNumberIntervalWriter(SignalSender sender, std::vector<double> thresholds)
    : writer{std::move(sender)}, thresholds(normalise_thresholds(std::move(thresholds))) {}

// The layout is interval-major: k thresholds give k+1 blocks of n slots, and entry i*n+j is 1 when
// slot j lies in interval i. Thresholds [0, 10] with values [-1, 5, 20] set indices 0, 4 and 8.
Result<Vector> IpcNumberIntervalWriter::payload(View values) const {
  const std::size_t n = values.size();
  const std::size_t k = thresholds.size();
  Vector out((k + 1) * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    // This check is needed because !(NaN <= t) holds for every threshold, which would otherwise
    // place NaN in the top interval.
    if (std::isnan(values[j])) {
      return Error{ErrorKind::Value, "value[" + std::to_string(j) +
                                         "] is NaN: a missing reading cannot be placed in a threshold interval"};
    }
    std::size_t i = 0;
    while (i < k && !(values[j] <= thresholds[i])) ++i;
    out[i * n + j] = 1.0;
  }
  return out;
}

Status IpcNumberIntervalWriter::write(View values, std::optional<double> timestamp) const {
  Result<Vector> built = payload(values);
  // Nothing is sent when the payload fails.
  if (!built) return built.error();
  return writer.write(share(std::move(built).value()), timestamp);
}

IpcDensityIntervalWriter::IpcDensityIntervalWriter(SignalSender sender, std::vector<double> thresholds)
    : writer{std::move(sender)}, thresholds(normalise_thresholds(std::move(thresholds))) {}

double approximate_erf(double x) {
  // Works on |x| and restores the sign at the end, because erf is odd.
  const double a = std::fabs(x);
  const double s = 1.0 / (1.0 + 0.3275911 * a);
  const double poly = ((((1.061405429 * s - 1.453152027) * s + 1.421413741) * s - 0.284496736) * s + 0.254829592) * s;
  const double e = 1.0 - poly * std::exp(-a * a);
  return (x < 0 || std::isnan(x)) ? -e : e;
}

namespace {

constexpr double kSqrt2 = 1.4142135623730951;

enum class Distribution { Normal, LogNormal, Exponential, Uniform };

// Minimum length over the first `count` parameter vectors; payload has already checked that params
// holds that many.
std::size_t shortest(const std::vector<ValuePtr>& params, std::size_t count) {
  std::size_t n = params[0]->size();
  for (std::size_t i = 1; i < count; ++i) n = std::min(n, params[i]->size());
  return n;
}

// The cumulative distribution at t, one entry per slot.
Vector cumulative(Distribution d, const std::vector<ValuePtr>& params, double t) {
  Vector f;
  switch (d) {
    case Distribution::Normal: {
      const std::size_t n = shortest(params, 2);
      for (std::size_t j = 0; j < n; ++j)
        f.push_back(0.5 * (1.0 + approximate_erf((t - (*params[0])[j]) / ((*params[1])[j] * kSqrt2))));
      break;
    }
    case Distribution::LogNormal: {
      // There is no mass at or below 0, so the result is all zeros, sized by the first parameter
      // vector.
      if (t <= 0) return Vector(params[0]->size(), 0.0);
      const std::size_t n = shortest(params, 2);
      for (std::size_t j = 0; j < n; ++j)
        f.push_back(0.5 * (1.0 + approximate_erf((std::log(t) - (*params[0])[j]) / ((*params[1])[j] * kSqrt2))));
      break;
    }
    case Distribution::Exponential: {
      if (t <= 0) return Vector(params[0]->size(), 0.0);
      // One slot per rate, since the exponential kind reads a single parameter vector.
      for (double rate : *params[0]) f.push_back(1.0 - std::exp(-rate * t));
      break;
    }
    case Distribution::Uniform: {
      const std::size_t n = shortest(params, 2);
      for (std::size_t j = 0; j < n; ++j) {
        const double low = (*params[0])[j];
        const double high = (*params[1])[j];
        // Linear between low and high: low 0, high 4 and t 1 give 0.25. Testing low >= t first
        // means low == high never divides by zero.
        f.push_back(low >= t ? 0.0 : (t >= high ? 1.0 : (t - low) / (high - low)));
      }
      break;
    }
  }
  return f;
}

// Maps negatives and NaN to 0, since NaN > 0 is false.
double non_negative(double x) { return x > 0.0 ? x : 0.0; }

}  // namespace

Result<Vector> IpcDensityIntervalWriter::payload(const std::string& distribution,
                                                 const std::vector<ValuePtr>& params) const {
  std::string name = distribution;
  // ASCII lowercasing, so "Normal" and "NORMAL" both match.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  struct Kind {
    const char* name;
    Distribution distribution;
    std::size_t parameters;
    const char* too_few;
  };
  static const Kind kKinds[] = {
      {"normal", Distribution::Normal, 2, "Normal requires [[means], [stds]]"},
      {"lognormal", Distribution::LogNormal, 2, "LogNormal requires [[log_means], [log_stds]]"},
      {"exponential", Distribution::Exponential, 1, "Exponential requires [[rates]]"},
      {"uniform", Distribution::Uniform, 2, "Uniform requires [[lows], [highs]]"},
  };
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds)
    if (name == k.name) kind = &k;
  if (kind == nullptr) {
    return Error{ErrorKind::Value,
                 "Unknown distribution '" + name + "'. Supported: normal, lognormal, exponential, uniform"};
  }
  // Parameter vectors beyond what the kind reads are ignored.
  if (params.size() < kind->parameters) return Error{ErrorKind::Value, kind->too_few};

  const std::size_t k = thresholds.size();
  // With no thresholds there is one interval holding all mass, so the payload is [1.0] whatever
  // the slot count.
  if (k == 0) return Vector{1.0};
  std::vector<Vector> f;
  for (double t : thresholds) f.push_back(cumulative(kind->distribution, params, t));
  // Slots run to the shortest vector, so every block reads only entries that exist.
  std::size_t n = f[0].size();
  for (const Vector& v : f) n = std::min(n, v.size());
  // Block 0 holds the mass below the first threshold, block i the mass between thresholds i-1 and
  // i, and block k the mass above the last. One threshold at 0 with a standard normal slot gives F
  // = 0.5, so blocks [0.5] and [0.5].
  Vector out((k + 1) * n);
  for (std::size_t j = 0; j < n; ++j) {
    out[j] = non_negative(f[0][j]);
    for (std::size_t i = 1; i < k; ++i) out[i * n + j] = non_negative(f[i][j] - f[i - 1][j]);
    out[k * n + j] = non_negative(1.0 - f[k - 1][j]);
  }
  return out;
}

Status IpcDensityIntervalWriter::write(const std::string& distribution, const std::vector<ValuePtr>& params,
                                       std::optional<double> timestamp) const {
  Result<Vector> built = payload(distribution, params);
  if (!built) return built.error();
  return writer.write(share(std::move(built).value()), timestamp);
}

Status BooleanWriter::write(bool value, std::optional<double> timestamp) const {
  // The payload is a single entry.
  return writer.write(share(Vector{value ? 1.0 : 0.0}), timestamp);
}

Status CategoricalWriter::write(ValuePtr probabilities, std::optional<double> timestamp) const {
  // The first block length b with size == n_categories*b is accepted. Three categories with
  // lengths {1, 4} accept 3 or 12 values.
  for (std::size_t block : block_lengths)
    if (probabilities->size() == n_categories * block) return writer.write(std::move(probabilities), timestamp);
  // This builds text such as "expected 3 or 12 values (3 categories), got 5".
  std::string accepted;
  for (std::size_t block : block_lengths) {
    if (!accepted.empty()) accepted += " or ";
    accepted += std::to_string(n_categories * block);
  }
  return Error{ErrorKind::Value, "expected " + accepted + " values (" + std::to_string(n_categories) +
                                     " categories), got " + std::to_string(probabilities->size())};
}

// ---------------------------------------------------------------------------- timed writers

Result<std::chrono::nanoseconds> timed_writer_period(double frequency) {
  // 2^63 nanoseconds, the first count a 64-bit duration cannot hold.
  constexpr double kUnrepresentable = 9223372036854775808.0;
  // This runs before the check: frequency 0 gives +inf and a negative frequency a negative period,
  // and the test below rejects both.
  const double nanos = 1e9 / frequency;
  // The negated tests make NaN fail. An infinite frequency gives nanos 0 and passes.
  if (!(frequency > 0.0) || !(nanos < kUnrepresentable)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "frequency must be a positive number of messages per second whose period 1/frequency can be "
                  "represented, got %.17g",
                  frequency);
    return Error{ErrorKind::Value, text};
  }
  // Truncates toward zero: 50 Hz gives 20000000 ns, and 3 Hz gives 333333333 ns.
  return std::chrono::nanoseconds(std::int64_t(nanos));
}

namespace {

using StopReceiver = Receiver<TimedIpcWriter::StopRequest>;

// Waits for a stop request until `period` from now; true when the writer must end (a
// request came, or its sender is gone).
bool stop_requested(StopReceiver& stop, std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto wait = std::chrono::duration_cast<Clock::duration>(period);
  // Guards the deadline sum, which would pass time_point::max for a huge period.
  if (wait > Clock::time_point::max() - now) {
    (void)stop.recv();  // no deadline to wait for: only a request or a dropped sender ends it
    return true;
  }
  // A timeout without a request reports whether the stop sender is gone, so dropping stop_sender
  // also ends the thread.
  if (stop.recv_until(now + wait)) return true;
  return stop.disconnected();
}

// The thread's loop; false when it ended by failing.
bool republish(const SignalSender& sender, StopReceiver& stop, std::chrono::nanoseconds period,
               const ValueHolder& value) {
  // The send comes before the wait, so the first message leaves at once and each wait starts after
  // a send.
  do {
    ValuePtr current;
    {
      // The holder's lock is held only to copy the pointer, so setting a new value never waits on
      // a send.
      auto guard = value->mutex.lock_unbroken();
      if (!guard) {
        std::fprintf(stderr, "fenlo: timed writer ended: %s\n", kBrokenMutexMessage);
        return false;
      }
      current = value->value;
    }
    Result<double> stamp = unix_timestamp();
    if (!stamp) {
      std::fprintf(stderr, "fenlo: timed writer ended: Acquiring timestamp failed!\n");
      return false;
    }
    sender.send(SignalMessage{std::move(current), stamp.value()});  // nobody reading: dropped
  } while (!stop_requested(stop, period));
  return true;
}

}  // namespace

TimedIpcWriter::TimedIpcWriter(SignalSender sender, ValueHolder value, double frequency,
                               std::chrono::nanoseconds period)
    : sender(std::move(sender)), value(std::move(value)), frequency(frequency), period_(period) {}

// Public construction goes through here, so the period is validated before any writer exists.
Result<TimedIpcWriter> TimedIpcWriter::make(SignalSender sender, ValueHolder value, double frequency) {
  Result<std::chrono::nanoseconds> period = timed_writer_period(frequency);
  if (!period) return period.error();
  return TimedIpcWriter(std::move(sender), std::move(value), frequency, period.value());
}

// stop_sender and thread are exchanged to nullopt, so the moved-from destructor's stop() has
// nothing to signal or join.
TimedIpcWriter::TimedIpcWriter(TimedIpcWriter&& other) noexcept
    : sender(std::move(other.sender)),
      stop_sender(std::exchange(other.stop_sender, std::nullopt)),
      value(std::move(other.value)),
      frequency(other.frequency),
      thread(std::exchange(other.thread, std::nullopt)),
      period_(other.period_) {}

TimedIpcWriter::~TimedIpcWriter() {
  // A thread that failed has ended already; the failure is reported only by stop().
  (void)stop();
}

Status TimedIpcWriter::start() {
  // A present stop_sender marks a running thread, so a second start does nothing.
  if (stop_sender) return Ok{};
  auto [stop_tx, stop_rx] = make_channel<StopRequest>();
  // The flag lives on the heap, so the address the thread captures survives moves of the writer
  // and its WriterThread.
  auto failed = std::make_unique<bool>(false);
  try {
    // The thread gets its own copies of sender, period and value rather than referring to the
    // writer, which may be moved.
    std::thread started([sender = sender, stop = std::move(stop_rx), period = period_, value = value,
                         failed = failed.get()]() mutable {
      try {
        *failed = !republish(sender, stop, period, value);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "fenlo: timed writer ended: %s\n", e.what());
        *failed = true;
      }
    });
    thread.emplace(WriterThread{std::move(started), std::move(failed)});
  } catch (const std::system_error&) {
    return Error{ErrorKind::OS, "failed to spawn thread"};
  }
  // Set only once the thread exists, keeping stop_sender and thread present together.
  stop_sender.emplace(std::move(stop_tx));
  return Ok{};
}

Status TimedIpcWriter::stop() {
  if (stop_sender) {
    // Sending and then dropping the sender wakes the thread's wait either way: by the request or
    // by the disconnect.
    stop_sender->send(StopRequest{});  // a thread that has ended already misses nothing
    stop_sender.reset();
  }
  if (!thread) return Ok{};
  // Taken out before the join, so running() is false at once and a repeated stop() returns Ok.
  WriterThread ended = std::move(*thread);
  thread.reset();
  ended.thread.join();
  // Read only after the join, once the thread can no longer write it.
  if (*ended.failed) return Error{ErrorKind::OS, "Could not join with writer thread!"};
  return Ok{};
}

// Explicit instantiation of the three reader starters for every semiring listed by
// FENLO_FOR_EACH_SEMIRING, so other translation units link against these definitions.
#define FENLO_DEFINE_READERS(S)                                                                        \
  template std::thread start_ipc_reader<S>(SignalReceiver, SharedCircuit<S>, std::uint32_t, bool);     \
  template std::thread start_ipc_dual_reader<S>(SignalReceiver, SharedCircuit<S>, std::uint32_t,       \
                                                std::uint32_t);                                        \
  template std::thread start_ipc_categorical_reader<S>(SignalReceiver, SharedCircuit<S>,               \
                                                       std::vector<std::uint32_t>);
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_READERS)
#undef FENLO_DEFINE_READERS

}  // namespace fenlo
