/*
 * Tests live subscriptions on a Manager's circuit: which value differences count as a move,
 * delivery of current values and then changes, the min_change filter, refused subscriptions, how
 * background updating starts and stops, stop() and close() called from listeners or while one
 * runs, throwing listeners, and the ChangeInbox that tags changes by subscription id. Recorder
 * gathers listener batches under a mutex and lets a test wait for one value. LiveTest builds two
 * dual Probability sources and three targets over them and writes through IpcWriter.
 */
#include "channels/live.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "channels/change_inbox.hpp"
#include "channels/manager.hpp"

namespace fenlo {
namespace {

using namespace std::chrono_literals;
// Non-finite inputs for the move cases below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Live, WhatCountsAsAMove) {
  struct Case {
    Vector before, now;
    double min_change;
    bool moved;
  };
  // Per these cases a move needs a difference strictly above min_change in some slot or a length
  // change; NaN against NaN or infinity against the same infinity is no move, NaN against a number
  // always is, and an infinite min_change hides any finite step.
  const Case cases[] = {
      {{0.5}, {0.5}, 0.0, false},
      {{0.5}, {0.5000001}, 0.0, true},
      {{0.5}, {0.6}, 0.1, false},  // exactly min_change is no move
      {{0.5}, {0.61}, 0.1, true},
      {{0.5, 0.5}, {0.5, 0.3}, 0.1, true},  // any slot
      {{0.5}, {0.5, 0.5}, 1.0, true},       // a change of length
      {{kNaN}, {kNaN}, 0.0, false},
      {{0.5}, {kNaN}, 1.0, true},
      {{kNaN}, {0.5}, 1.0, true},
      {{kInf}, {kInf}, 0.0, false},
      {{-kInf}, {0.0}, 1e300, true},
      {{0.0}, {1.0}, kInf, false},
  };
  // Only slot 0 goes into the failure message; every case has at least one slot.
  for (const Case& c : cases)
    EXPECT_EQ(live_detail::moved(c.before, c.now, c.min_change), c.moved)
        << c.before[0] << " -> " << c.now[0] << " (min_change " << c.min_change << ")";
}

// Every change a listener gets, and a way to wait for one.
struct Recorder {
  // The lambda keeps `this`, so each Recorder is declared before the subscriptions that call it
  // and is destroyed after them.
  ChangeListener listener() {
    return [this](std::span<const TargetChange> batch) {
      std::lock_guard lock(mutex);
      ++calls;
      for (const TargetChange& change : batch) changes.push_back(change);
      // Wakes every saw() waiter so it rescans the whole list.
      arrived.notify_all();
    };
  }
  // Waits (bounded) until a change of `token` to `value` has arrived.
  bool saw(const std::string& token, double value) {
    std::unique_lock lock(mutex);
    // The predicate scans all changes so far, so a value that arrived before the call also counts;
    // after 10 s the result is the predicate's last answer.
    return arrived.wait_for(lock, 10s, [&] {
      for (const TargetChange& change : changes)
        if (change.token == token && std::fabs((*change.value)[0] - value) < 1e-12) return true;
      return false;
    });
  }
  std::vector<std::pair<std::string, double>> seen() {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, double>> out;
    for (const TargetChange& change : changes) out.emplace_back(change.token, (*change.value)[0]);
    return out;
  }

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<TargetChange> changes;  // guarded by mutex
  // Counts listener calls (batches), not single changes.
  int calls = 0;                      // guarded by mutex
};

using Seen = std::vector<std::pair<std::string, double>>;

// The same tokens in the same order, with values equal up to rounding (values pass through
// the logarithms of LogProb).
void expect_seen(const Seen& got, const Seen& expected) {
  // ASSERT returns on a size mismatch, so the loop below never indexes past either list.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, expected[i].first) << i;
    EXPECT_NEAR(got[i].second, expected[i].second, 1e-12) << i;
  }
}

// Two Probability sources a and b, read by /ta, /tb and /both (a and b).
struct LiveTest : ::testing::Test {
  // Leaves are created as a, -a, b, -b, so indices 0 and 2 are the positive leaves the targets
  // read.
  void SetUp() override {
    for (const char* name : {"a", "b"}) {
      const std::uint32_t positive = manager.create_leaf(name, Vector{0.0});
      const std::uint32_t negative = manager.create_leaf(std::string("-") + name, Vector{1.0});
      ASSERT_TRUE(manager.read_dual(std::string("/") + name, positive, negative).ok());
    }
    circuit->with([](auto& c) {
      c.add_sum_product({{0}}, "/ta");
      c.add_sum_product({{2}}, "/tb");
      // /both is the product of a and b: 0.5 and 0.5 give 0.25 later on.
      c.add_sum_product({{0, 2}}, "/both");
    });
    a.sender = manager.get_or_create_sender("/a");
    b.sender = manager.get_or_create_sender("/b");
  }

  // On refusal the failure is recorded and a default Subscription is returned, so the test goes on
  // with nothing subscribed.
  Subscription subscribe(std::vector<std::string> tokens, double min_change, ChangeListener listener) {
    Result<Subscription> subscribed = manager.live.subscribe(std::move(tokens), min_change, std::move(listener));
    if (!subscribed) {
      ADD_FAILURE() << subscribed.error().message;
      return {};
    }
    return std::move(subscribed).value();
  }

  // Declared before manager, which is built from it; members initialise in declaration order.
  SharedCircuit<LogProb> circuit = make_shared_circuit<LogProb>(1);
  Manager<LogProb> manager{circuit};
  // Given their senders in SetUp, after read_dual has registered the topics.
  IpcWriter a, b;
};

TEST_F(LiveTest, FirstTheCurrentValuesThenEveryChange) {
  Recorder one, all;
  Subscription first = subscribe({"/ta"}, 0.0, one.listener());
  Subscription second = subscribe({}, 0.0, all.listener());
  ASSERT_TRUE(all.saw("/both", 0.0));
  ASSERT_TRUE(one.saw("/ta", 0.0));
  // Initial values come in token order: "/both" sorts before "/ta" and "/tb".
  expect_seen(all.seen(), Seen{{"/both", 0.0}, {"/ta", 0.0}, {"/tb", 0.0}});  // in token order

  ASSERT_TRUE(a.write(share({0.5}), 7.0).ok());
  ASSERT_TRUE(all.saw("/ta", 0.5));
  ASSERT_TRUE(b.write(share({0.5}), 8.0).ok());
  ASSERT_TRUE(all.saw("/both", 0.25));
  // The /ta subscription sees nothing of /tb or /both.
  expect_seen(one.seen(), Seen{{"/ta", 0.0}, {"/ta", 0.5}});
  // changes is guarded by the Recorder's mutex, so it is taken before reading the last entry.
  std::lock_guard lock(all.mutex);
  const TargetChange& last = all.changes.back();
  EXPECT_EQ(last.timestamp, 8.0);  // the last message applied before the update
}

// A change reaches a subscription when it moves the target by more than min_change from
// the value that subscription got last. An unfiltered subscription made afterwards is
// called after it in each update, so once that one has seen a value, the filtered one has
// had its chance.
TEST_F(LiveTest, MinChangeMeasuresFromTheLastDeliveredValue) {
  Recorder filtered, every;
  Subscription coarse = subscribe({"/ta"}, 0.1, filtered.listener());
  Subscription clock = subscribe({"/ta"}, 0.0, every.listener());
  ASSERT_TRUE(every.saw("/ta", 0.0));
  double t = 1.0;
  // Trace from 0.0 with min_change 0.1: 0.05 (step 0.05) no, 0.12 (0.12) yes, 0.2 (0.08) no, 0.25
  // (0.13) yes, 0.16 (0.09) no, 0.1 (0.15) yes.
  for (double p : {0.05, 0.12, 0.2, 0.25, 0.16, 0.1}) {
    ASSERT_TRUE(a.write(share({p}), t++).ok());
    // Waiting for each value keeps one write per update, so no two writes reach the filter as one.
    ASSERT_TRUE(every.saw("/ta", p)) << p;
  }
  expect_seen(filtered.seen(), Seen{{"/ta", 0.0}, {"/ta", 0.12}, {"/ta", 0.25}, {"/ta", 0.1}});
}

TEST_F(LiveTest, SubscribeErrors) {
  struct Case {
    std::vector<std::string> tokens;
    double min_change;
    ErrorKind kind;
    std::string message;
  };
  // An unknown token or a negative or NaN min_change is refused with a Value error.
  const Case cases[] = {
      {{"/ta", "/nope"}, 0.0, ErrorKind::Value, "No target with channel '/nope' found"},
      {{"/ta"}, -0.5, ErrorKind::Value, "min_change must be a non-negative number"},
      {{"/ta"}, kNaN, ErrorKind::Value, "min_change must be a non-negative number"},
  };
  for (const Case& c : cases) {
    Result<Subscription> refused = manager.live.subscribe(c.tokens, c.min_change, [](auto) {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_EQ(refused.error().message, c.message);
  }
  // Refused subscriptions leave no subscription behind.
  EXPECT_EQ(manager.live.subscriptions(), 0u);
  manager.live.close();
  Result<Subscription> closed = manager.live.subscribe({"/ta"}, 0.0, [](auto) {});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message, kModelClosedMessage);
}

// Background updating is on only while something is subscribed: afterwards update() gets
// the marks again.
TEST_F(LiveTest, StoppingTheLastSubscriptionEndsBackgroundUpdating) {
  Recorder recorder;
  Subscription subscription = subscribe({"/ta"}, 0.0, recorder.listener());
  ASSERT_TRUE(recorder.saw("/ta", 0.0));
  ASSERT_TRUE(a.write(share({0.5}), 1.0).ok());
  ASSERT_TRUE(recorder.saw("/ta", 0.5));
  // The background update already consumed the marks of the write, so this update() finds nothing.
  EXPECT_TRUE(circuit->with([](auto& c) { return c.update(); }).empty());  // the background took the marks
  subscription.stop();
  EXPECT_FALSE(subscription.active());
  EXPECT_EQ(manager.live.subscriptions(), 0u);
  ASSERT_TRUE(a.write(share({0.75}), 2.0).ok());
  // Waits until the reader has applied the write, so the next update() sees it.
  ASSERT_TRUE(wait_handled(manager.sent_marks(), std::chrono::steady_clock::now() + 10s));
  const TargetValues values = circuit->with([](auto& c) { return c.update(); });
  ASSERT_TRUE(values.contains("/ta"));
  EXPECT_NEAR(values.at("/ta")[0], 0.75, 1e-12);
  // The stopped subscription got no 0.75.
  expect_seen(recorder.seen(), Seen{{"/ta", 0.0}, {"/ta", 0.5}});
}

// Someone else's update() takes marks the background update would have evaluated; its next
// run compares every subscribed target with what it delivered, and the change still arrives.
TEST_F(LiveTest, ChangesTakenByAnotherUpdateAreStillDelivered) {
  Recorder recorder;
  Subscription subscription = subscribe({"/ta", "/tb"}, 0.0, recorder.listener());
  ASSERT_TRUE(recorder.saw("/tb", 0.0));
  circuit->with([](auto& c) {
    // Leaves 0 and 1 are a's pair.
    update(c, 0, Vector{0.5}, 1.0);  // not through a reader: nothing schedules the background
    update(c, 1, Vector{0.5}, 1.0);
    // This update() takes the marks for /ta, so no mark for that change is left to the background.
    EXPECT_TRUE(c.update().contains("/ta"));
  });
  // A write through a reader schedules the background update, which then also finds /ta differs
  // from what was delivered.
  ASSERT_TRUE(b.write(share({0.25}), 2.0).ok());
  ASSERT_TRUE(recorder.saw("/tb", 0.25));
  EXPECT_TRUE(recorder.saw("/ta", 0.5));
}

// stop() from within the listener ends it without waiting for itself; so does close().
TEST_F(LiveTest, StopAndCloseFromWithinAListener) {
  std::optional<Subscription> own;
  std::mutex mutex;
  int calls = 0;
  {
    // Holding the mutex while assigning `own` keeps the listener, which takes the same mutex, from
    // calling own->stop() before `own` is set.
    std::lock_guard lock(mutex);
    own = subscribe({"/ta"}, 0.0, [&](auto) {
      std::lock_guard lock(mutex);
      ++calls;
      own->stop();
    });
  }
  // Called after `own` in every update (see MinChangeMeasuresFromTheLastDeliveredValue).
  Recorder clock;
  Subscription watcher = subscribe({"/tb"}, 0.0, clock.listener());
  ASSERT_TRUE(clock.saw("/tb", 0.0));
  ASSERT_TRUE(a.write(share({0.5}), 1.0).ok());
  ASSERT_TRUE(b.write(share({0.5}), 1.0).ok());
  ASSERT_TRUE(clock.saw("/tb", 0.5));
  {
    std::lock_guard lock(mutex);
    // One call only: the initial value, during which the listener stopped itself.
    EXPECT_EQ(calls, 1);
  }

  // Closes from its first listener call, the one with the initial value.
  Subscription closer = subscribe({"/ta"}, 0.0, [&](auto) { manager.live.close(); });
  EXPECT_TRUE(clock.saw("/tb", 0.5));
  // close() runs on the listener's thread, so the test polls up to about 10 s for the count to
  // drop.
  for (int n = 0; n < 10000 && manager.live.subscriptions() > 0; ++n) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(manager.live.subscriptions(), 0u);
  EXPECT_FALSE(closer.active());
  // close() ends every subscription, not just the caller's.
  EXPECT_FALSE(watcher.active());
}

// close() returns only once a listener call in progress has finished, and no call follows.
TEST_F(LiveTest, CloseWaitsForARunningListener) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, release = false;
  int calls = 0;
  // The first call blocks inside the listener until `release` is set.
  Subscription subscription = subscribe({"/ta"}, 0.0, [&](auto) {
    std::unique_lock lock(mutex);
    ++calls;
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    inside = false;
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside; }));
  }
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    manager.live.close();
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  // After 50 ms close() is still blocked on the listener that is running.
  EXPECT_FALSE(closed.load());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  closer.join();
  EXPECT_TRUE(closed.load());
  ASSERT_TRUE(a.write(share({0.5}), 1.0).ok());
  // A later write is applied and waited for; the extra sleep gives a stray listener call time to
  // show.
  ASSERT_TRUE(wait_handled(manager.sent_marks(), std::chrono::steady_clock::now() + 10s));
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(inside);
}

TEST_F(LiveTest, AListenerThatThrowsIsReportedAndKeepsItsSubscription) {
  Recorder recorder;
  std::atomic<bool> thrown{false};
  // Captured before subscribing, since the first call with the initial value already throws.
  testing::internal::CaptureStderr();
  Subscription subscription = subscribe({"/ta"}, 0.0, [&](std::span<const TargetChange> batch) {
    // exchange makes only the very first call throw; later ones go to the recorder.
    if (!thrown.exchange(true)) throw std::runtime_error("listener broke");
    recorder.listener()(batch);
  });
  for (int n = 0; n < 10000 && !thrown.load(); ++n) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(a.write(share({0.5}), 1.0).ok());
  // The subscription survived the throw, so the next change still arrives.
  EXPECT_TRUE(recorder.saw("/ta", 0.5));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("fenlo: a change listener failed: listener broke"), std::string::npos) << err;
}

TEST(ChangeInbox, QueuesKeepsDropsAndCloses) {
  auto circuit = make_shared_circuit<LogProb>(1);
  Manager<LogProb> manager(circuit);
  const std::uint32_t leaf = manager.create_leaf("a", Vector{0.0});
  ASSERT_TRUE(manager.read("/a", leaf, false).ok());
  circuit->with([](auto& c) { c.add_sum_product({{0}}, "/t"); });
  IpcWriter writer{manager.get_or_create_sender("/a")};

  auto inbox = std::make_shared<ChangeInbox>();
  // Ids start at 1 and go up by one per call.
  const std::uint64_t first = inbox->next_id(), second = inbox->next_id();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  for (std::uint64_t id : {first, second})
    inbox->keep(id, std::move(manager.live.subscribe({"/t"}, 0.0, inbox->listener(id))).value());
  std::vector<ChangeInbox::Entry> entries;
  // One wait may return fewer entries than expected, so batches are joined until both initial
  // values are in.
  while (entries.size() < 2) {
    std::optional<std::vector<ChangeInbox::Entry>> taken = inbox->wait();
    ASSERT_TRUE(taken);
    entries.insert(entries.end(), taken->begin(), taken->end());
  }
  EXPECT_EQ(entries[0].change.token, "/t");
  EXPECT_EQ(manager.live.subscriptions(), 2u);

  EXPECT_TRUE(inbox->drop(first));
  // Dropping an id twice reports false the second time.
  EXPECT_FALSE(inbox->drop(first));
  // Dropping stops the subscription it held.
  EXPECT_EQ(manager.live.subscriptions(), 1u);
  ASSERT_TRUE(writer.write(share({0.5}), 1.0).ok());
  std::optional<std::vector<ChangeInbox::Entry>> next = inbox->wait();
  ASSERT_TRUE(next && next->size() == 1);
  // Only the remaining subscription reports the write.
  EXPECT_EQ((*next)[0].subscription, second);
  EXPECT_NEAR((*(*next)[0].change.value)[0], 0.5, 1e-12);

  std::thread waker([&] { inbox->wake(); });
  std::optional<std::vector<ChangeInbox::Entry>> woken = inbox->wait();
  waker.join();
  ASSERT_TRUE(woken);
  // wake() gives an engaged but empty batch, unlike close(), which gives none.
  EXPECT_TRUE(woken->empty());

  inbox->close();
  EXPECT_FALSE(inbox->wait());
  // close() stopped the subscription still kept.
  EXPECT_EQ(manager.live.subscriptions(), 0u);
  inbox->keep(inbox->next_id(), std::move(manager.live.subscribe({"/t"}, 0.0, [](auto) {})).value());
  EXPECT_EQ(manager.live.subscriptions(), 0u);  // kept after close: stopped at once
}

}  // namespace
}  // namespace fenlo
