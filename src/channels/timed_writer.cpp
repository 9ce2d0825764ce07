#include "channels/ipc.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace fenlo {

Result<std::chrono::nanoseconds> timed_writer_period(double frequency) {
  // 2^63 nanoseconds, the first count a 64-bit duration cannot hold.
  constexpr double kUnrepresentable = 9223372036854775808.0;
  const double nanos = 1e9 / frequency;
  if (!(frequency > 0.0) || !(nanos < kUnrepresentable)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "frequency must be a positive number of messages per second whose period 1/frequency can be "
                  "represented, got %.17g",
                  frequency);
    return Error{ErrorKind::Value, text};
  }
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
  if (wait > Clock::time_point::max() - now) {
    (void)stop.recv();  // no deadline to wait for: only a request or a dropped sender ends it
    return true;
  }
  if (stop.recv_until(now + wait)) return true;
  return stop.disconnected();
}

// The thread's loop; false when it ended by failing.
bool republish(const SignalSender& sender, StopReceiver& stop, std::chrono::nanoseconds period,
               const ValueHolder& value) {
  do {
    ValuePtr current;
    {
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

Result<TimedIpcWriter> TimedIpcWriter::make(SignalSender sender, ValueHolder value, double frequency) {
  FENLO_ASSIGN_OR_RETURN(const std::chrono::nanoseconds period, timed_writer_period(frequency));
  return TimedIpcWriter(std::move(sender), std::move(value), frequency, period);
}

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
  if (stop_sender) return Ok{};
  auto [stop_tx, stop_rx] = make_channel<StopRequest>();
  auto failed = std::make_unique<bool>(false);
  try {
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
  stop_sender.emplace(std::move(stop_tx));
  return Ok{};
}

Status TimedIpcWriter::stop() {
  if (stop_sender) {
    stop_sender->send(StopRequest{});  // a thread that has ended already misses nothing
    stop_sender.reset();
  }
  if (!thread) return Ok{};
  WriterThread ended = std::move(*thread);
  thread.reset();
  ended.thread.join();
  if (*ended.failed) return Error{ErrorKind::OS, "Could not join with writer thread!"};
  return Ok{};
}

}  // namespace fenlo
