// Timed writers: the period they accept, what and how often they publish, and how they
// stop: promptly, on every path, releasing everything their thread held.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "channels/ipc.hpp"
#include "channels/manager.hpp"

namespace fenlo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Infinity is accepted and gives a zero period, while its negation is rejected.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Wraps a vector in a guarded, shared holder. The writer thread and the test keep the same holder,
// so a later set() is visible to the thread.
ValueHolder holder_of(Vector v) { return std::make_shared<Guarded<ValuePtr>>(share(std::move(v))); }

// Swaps in a newly shared vector under the holder's lock instead of editing the stored one.
// Messages already sent keep pointing at the old vector.
void set(const ValueHolder& holder, Vector v) {
  holder->with([&](ValuePtr& stored) { stored = share(std::move(v)); });
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every message that arrives within `window`.
std::vector<SignalMessage> collect(SignalReceiver& receiver, Clock::duration window) {
  // The deadline is computed once, so the whole window bounds the collection, not each receive.
  // The loop stops at the first receive that yields nothing.
  std::vector<SignalMessage> got;
  const Clock::time_point end = Clock::now() + window;
  while (auto m = receiver.recv_until(end)) got.push_back(std::move(*m));
  return got;
}

TEST(TimedWriterPeriod, AcceptsPositiveFrequenciesWithARepresentablePeriod) {
  struct Case {
    double frequency;
    std::int64_t nanos;
  };
  // The expected period is 1e9 / frequency nanoseconds. For example, 10 Hz gives 100'000'000, 1e12
  // Hz gives 0.001 ns and so 0, and 1.1e-10 Hz gives about 9.09e18, which is still below 2^63.
  static const Case kCases[] = {
      {10.0, 100'000'000},     {1.0, 1'000'000'000},    {0.5, 2'000'000'000}, {1e9, 1},
      {kInf, 0},               {1e12, 0},               {1.1e-10, 9'090'909'090'909'090'816},
  };
  for (const Case& c : kCases) {
    Result<nanoseconds> period = timed_writer_period(c.frequency);
    ASSERT_TRUE(period.ok()) << c.frequency;
    // The tolerance is one part in 1e9 plus 1 ns, which absorbs double rounding in the large case
    // and allows a whole-nanosecond truncation in the small ones.
    EXPECT_NEAR(double(period.value().count()), double(c.nanos), 1e-9 * double(c.nanos) + 1.0) << c.frequency;
  }
}

TEST(TimedWriterPeriod, RejectsTheRestAsValueErrors) {
  // Zero, negative and NaN have no period; the last three give one beyond 2^63 ns.
  static const double kRejected[] = {0.0, -0.0, -1.0, -kInf, kNaN, 1e-11, 1e-300, 5e-324};
  for (double frequency : kRejected) {
    Result<nanoseconds> period = timed_writer_period(frequency);
    ASSERT_FALSE(period.ok()) << frequency;
    EXPECT_EQ(period.error().kind, ErrorKind::Value);
    EXPECT_NE(period.error().message.find("frequency"), std::string::npos) << period.error().message;
    // make must refuse the same frequencies. The sender is default-constructed and the holder
    // valid, so only the frequency varies.
    EXPECT_FALSE(TimedIpcWriter::make(SignalSender(), holder_of({0.0}), frequency).ok());
  }
}

struct TimedWriterTest : ::testing::Test {
  // The writer posts on the first end, and the test reads from the second through receiver.
  std::pair<SignalSender, SignalReceiver> channel = make_channel<SignalMessage>();
  SignalReceiver& receiver = channel.second;
  ValueHolder holder = holder_of({0.25});

  // Throws instead of asserting because gtest's ASSERT macros can only be used in functions that
  // return void.
  TimedIpcWriter make(double frequency) {
    Result<TimedIpcWriter> made = TimedIpcWriter::make(channel.first, holder, frequency);
    if (!made) throw std::runtime_error(made.error().message);
    return std::move(made).value();
  }
};

TEST_F(TimedWriterTest, RepublishesAtItsFrequencyStampedWithTheSendTime) {
  // 20 Hz means a 50 ms period, so roughly 20 messages fall in the one-second window.
  TimedIpcWriter writer = make(20.0);
  // Taken before start(), so every timestamp, including the first, must be at least this value.
  const double before = unix_timestamp().value();
  ASSERT_TRUE(writer.start().ok());
  const std::vector<SignalMessage> got = collect(receiver, milliseconds(1000));
  const double after = unix_timestamp().value();
  ASSERT_TRUE(writer.stop().ok());
  // About 20 in one second; the bounds only catch a writer that is far off its rate.
  EXPECT_GE(got.size(), 8u);
  EXPECT_LE(got.size(), 25u);
  double previous = before;
  for (const SignalMessage& m : got) {
    // Timestamps must never go backwards and must lie between the two clock readings around the
    // collection.
    EXPECT_GE(m.timestamp, previous);
    EXPECT_LE(m.timestamp, after);
    previous = m.timestamp;
    EXPECT_EQ(*m.values, Vector{0.25});
  }
}

TEST_F(TimedWriterTest, FirstMessageLeavesAtOnceAndStopEndsTheWaitAtOnce) {
  // The first message must arrive well before one period has passed, which shows that sending does
  // not wait for the first period.
  TimedIpcWriter writer = make(0.1);  // a ten-second period
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(writer.start().ok());
  ASSERT_TRUE(receiver.recv_until(start + std::chrono::seconds(5)).has_value());
  EXPECT_LT(seconds_since(start), 2.0);
  const Clock::time_point stopping = Clock::now();
  ASSERT_TRUE(writer.stop().ok());
  // The stop must not sit out the ten-second wait, so it has to wake the thread.
  EXPECT_LT(seconds_since(stopping), 0.5);
  EXPECT_FALSE(writer.running());
  // stop() clears the handle it uses to signal the thread.
  EXPECT_FALSE(writer.stop_sender.has_value());
  EXPECT_EQ(holder.use_count(), 2);  // ours and the writer's: the thread has let go
  // Only the initial message was sent, because the next one was due ten seconds later.
  EXPECT_FALSE(receiver.try_recv().has_value());
}

TEST_F(TimedWriterTest, PublishesWhateverTheHolderHoldsWithoutCopying) {
  TimedIpcWriter writer = make(100.0);
  ASSERT_TRUE(writer.start().ok());
  // Waits for the first message so the thread is known to be running before the value changes.
  ASSERT_TRUE(receiver.recv().has_value());
  set(holder, {0.7});
  // Takes the stored pointer itself, so messages can be compared to it by identity.
  const ValuePtr stored = holder->with([](ValuePtr& v) { return v; });
  // Once a message carries the new value, every later one does, as the same vector.
  bool seen = false;
  int after_change = 0;
  for (const SignalMessage& m : collect(receiver, milliseconds(300))) {
    // Pointer equality rather than equal contents: the published value must be the holder's own
    // vector.
    if (m.values == stored) seen = true;
    if (seen) {
      EXPECT_EQ(m.values, stored);
      ++after_change;
    } else {
      EXPECT_EQ(*m.values, Vector{0.25});
    }
  }
  // At 100 Hz, 300 ms gives about 30 messages, so at least 3 after the change is a loose bound.
  EXPECT_GE(after_change, 3);
}

TEST_F(TimedWriterTest, StartTwiceKeepsOneThread) {
  TimedIpcWriter writer = make(50.0);
  ASSERT_TRUE(writer.start().ok());
  // The second start() must keep the same thread, not spawn another.
  const std::thread::id first = writer.thread->thread.get_id();
  ASSERT_TRUE(writer.start().ok());
  EXPECT_EQ(writer.thread->thread.get_id(), first);
  EXPECT_TRUE(writer.stop().ok());
  EXPECT_TRUE(writer.stop().ok());  // stopping again does nothing
}

TEST_F(TimedWriterTest, StopWithoutStartDoesNothing) {
  TimedIpcWriter writer = make(50.0);
  EXPECT_TRUE(writer.stop().ok());
  // stop() on a writer that never started returns ok and posts nothing.
  EXPECT_FALSE(receiver.try_recv().has_value());
}

TEST_F(TimedWriterTest, DroppingAWriterJoinsItsThread) {
  {
    // 0.5 Hz means a two-second period, so the thread is mid-wait when the scope ends.
    TimedIpcWriter writer = make(0.5);
    ASSERT_TRUE(writer.start().ok());
    TimedIpcWriter moved(std::move(writer));  // the thread goes with the move
    // After the move, only the destination owns the thread.
    EXPECT_FALSE(writer.running());
    EXPECT_TRUE(moved.running());
    ASSERT_TRUE(receiver.recv().has_value());
  }
  // The count falls back to 1 only if the destructor joined the thread and released every copy of
  // the holder.
  EXPECT_EQ(holder.use_count(), 1);
  channel.first = SignalSender();
  // The receiver reports disconnected once every sender is gone, so the thread's own copy has been
  // released as well.
  EXPECT_TRUE(receiver.disconnected());  // the thread's sender is gone too
}

TEST_F(TimedWriterTest, AnInfiniteFrequencySendsContinuouslyAndStillStops) {
  TimedIpcWriter writer = make(kInf);
  ASSERT_TRUE(writer.start().ok());
  // With a zero period the thread sends without pausing: at least 50 in 100 ms.
  EXPECT_GE(collect(receiver, milliseconds(100)).size(), 50u);
  EXPECT_TRUE(writer.stop().ok());
}

TEST_F(TimedWriterTest, ABrokenHolderEndsTheThreadAndStopReportsIt) {
  try {
    // Throwing inside with() leaves the holder's mutex marked broken, which the assertion on the
    // next line confirms.
    holder->with([](ValuePtr&) -> int { throw std::runtime_error("half-changed"); });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(holder->mutex.is_broken());
  TimedIpcWriter writer = make(50.0);
  // start() still succeeds. The failure shows only when stop() joins the thread and reports its
  // error.
  ASSERT_TRUE(writer.start().ok());
  const Status stopped = writer.stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, ErrorKind::OS);
  EXPECT_EQ(stopped.error().message, "Could not join with writer thread!");
  EXPECT_FALSE(receiver.try_recv().has_value());
}

// ---------------------------------------------------------------------------- manager

struct ManagerTimedWriterTest : ::testing::Test {
  // Value size 2, so leaves and a timed writer's initial value have two slots.
  SharedCircuit<LogProb> circuit = make_shared_circuit<LogProb>(2);
  std::unique_ptr<Manager<LogProb>> manager = std::make_unique<Manager<LogProb>>(circuit);

  Vector leaf(std::uint32_t i) {
    return circuit->with([&](auto& c) { return c.leafs.at(i).get_value(); });
  }
};

TEST_F(ManagerTimedWriterTest, StartsFromTheValueOfTheLeafNamedByTheTopic) {
  manager->create_leaf("a", Vector{0.3, 0.6});
  manager->create_leaf("x/y", Vector{0.9, 0.1});
  struct Case {
    const char* topic;
    Vector expected;
  };
  // As the cases show, one leading slash is dropped and the rest must match a leaf name. "//a"
  // then looks for "/a" and, like a missing name, starts from zeros of the value size.
  const Case kCases[] = {
      {"/a", {0.3, 0.6}},   {"a", {0.3, 0.6}},      {"/x/y", {0.9, 0.1}},
      {"//a", {0.0, 0.0}},  {"/missing", {0.0, 0.0}},
  };
  for (const Case& c : kCases) {
    Result<ValueHolder> holder = manager->make_timed_writer(c.topic, 10.0);
    ASSERT_TRUE(holder.ok()) << c.topic;
    const Vector got = *holder.value()->with([](ValuePtr& v) { return v; });
    ASSERT_EQ(got.size(), c.expected.size()) << c.topic;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-12) << c.topic;
  }
  // Every call adds a writer, even for a missing leaf or for two spellings of the same leaf.
  EXPECT_EQ(manager->timed_writers.size(), std::size(kCases));
  // Stops the threads before the manager and the circuit are destroyed.
  EXPECT_TRUE(manager->stop_timed_writers().ok());
}

TEST_F(ManagerTimedWriterTest, ABadFrequencyCreatesNothing) {
  for (double frequency : {0.0, -2.0, kNaN, 1e-12}) {
    Result<ValueHolder> holder = manager->make_timed_writer("/fresh", frequency);
    ASSERT_FALSE(holder.ok()) << frequency;
    EXPECT_EQ(holder.error().kind, ErrorKind::Value);
  }
  // A rejected frequency leaves no cached sender and no writer behind.
  EXPECT_TRUE(manager->senders.empty());
  EXPECT_TRUE(manager->timed_writers.empty());
}

TEST_F(ManagerTimedWriterTest, FeedsTheReaderOfItsTopic) {
  const std::uint32_t s = manager->create_leaf("s", Vector{0.1, 0.1});
  ASSERT_TRUE(manager->read("/s", s, false).ok());
  // At 50 Hz, a value set afterwards is picked up within a period or so, and the reader writes it
  // into leaf s.
  Result<ValueHolder> holder = manager->make_timed_writer("/s", 50.0);
  ASSERT_TRUE(holder.ok());
  set(holder.value(), {0.8, 0.4});
  bool arrived = false;
  for (int n = 0; n < 5000 && !arrived; ++n) {
    const Vector v = leaf(s);
    arrived = std::fabs(v[0] - 0.8) < 1e-9 && std::fabs(v[1] - 0.4) < 1e-9;
    if (!arrived) std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(arrived);
}

TEST_F(ManagerTimedWriterTest, StopTimedWritersIsPromptAndEmptiesTheList) {
  std::vector<ValueHolder> holders;
  // Includes a topic with no reader, whose writer must still stop promptly.
  for (const char* topic : {"/p", "/q", "/nobody-reads-this"}) {
    Result<ValueHolder> holder = manager->make_timed_writer(topic, 1.0);
    ASSERT_TRUE(holder.ok());
    holders.push_back(holder.value());
  }
  std::this_thread::sleep_for(milliseconds(50));  // every thread is in its one-second wait
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(manager->stop_timed_writers().ok());
  EXPECT_LT(seconds_since(start), 0.5);
  EXPECT_TRUE(manager->timed_writers.empty());
  // The manager and the stopped threads have released every holder, leaving the test as the only
  // owner.
  for (const ValueHolder& h : holders) EXPECT_EQ(h.use_count(), 1);
  EXPECT_TRUE(manager->stop_timed_writers().ok());  // a second call does nothing
}

TEST_F(ManagerTimedWriterTest, DroppingTheManagerJoinsItsTimedWriters) {
  Result<ValueHolder> holder = manager->make_timed_writer("/p", 1.0);
  ASSERT_TRUE(holder.ok());
  std::this_thread::sleep_for(milliseconds(20));
  const Clock::time_point start = Clock::now();
  // Destroying the manager must interrupt the one-second wait and join the thread, not sleep it
  // out.
  manager.reset();
  EXPECT_LT(seconds_since(start), 0.5);
  EXPECT_EQ(holder.value().use_count(), 1);
}

}  // namespace
}  // namespace fenlo
