// Writers on several threads, readers sharing a few dispatcher threads, leaf updates,
// evaluation and background updates with subscribers, all at once on one circuit. Run under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "channels/manager.hpp"
#include "common/dispatcher.hpp"

namespace fenlo {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done()` holds.
template <class Done>
bool eventually(Done done) {
  for (int n = 0; n < 20000; ++n) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// `channels` Probability-style channels /c0, /c1, ... on a manager of their own: channel c
// feeds the leaf pair 2c, 2c+1 and the target /tc reads the positive leaf. Readers run on a
// dispatcher of two threads.
struct Channels {
  explicit Channels(int channels) {
    for (int c = 0; c < channels; ++c) {
      const std::string topic = "/c" + std::to_string(c);
      const std::uint32_t pos = manager->create_leaf("p" + std::to_string(c), Vector{0.0});
      const std::uint32_t neg = manager->create_leaf("-p" + std::to_string(c), Vector{1.0});
      EXPECT_TRUE(manager->read_dual(topic, pos, neg).ok());
      circuit->with([&](auto& rc) { rc.add_sum_product({{pos}}, "/t" + std::to_string(c)); });
      writers.push_back(IpcWriter{manager->get_or_create_sender(topic)});
    }
  }
  // The readers end before the dispatcher does.
  ~Channels() {
    writers.clear();
    if (manager) (void)manager->close();
  }
  double leaf(std::size_t i) {
    return circuit->with([&](auto& rc) { return rc.leafs[i].get_value()[0]; });
  }

  Dispatcher dispatcher{2};
  SharedCircuit<LogProb> circuit = make_shared_circuit<LogProb>(1);
  std::unique_ptr<Manager<LogProb>> manager = std::make_unique<Manager<LogProb>>(circuit, dispatcher);
  std::vector<IpcWriter> writers;
};

// Sixty-four channels, four writer threads, two dispatcher threads: a channel's messages
// apply in order (a leaf never goes back to an older value) and whole (a pair always sums
// to 1); and once wait_handled returns for marks taken after the writes, which is what
// flush does, every leaf holds its channel's last value.
TEST(Concurrency, ManyChannelsOnTwoThreadsKeepOrderWholenessAndFlush) {
  constexpr int kChannels = 64;
  constexpr int kWriters = 4;
  constexpr int kWrites = 200;
  Channels channels(kChannels);
  std::atomic<bool> writing{true};
  std::thread observer([&] {
    std::vector<double> last(kChannels, 0.0);
    while (writing.load()) {
      channels.circuit->with([&](auto& rc) {
        for (int c = 0; c < kChannels; ++c) {
          const double p = rc.leafs[std::size_t(2 * c)].get_value()[0];
          const double n = rc.leafs[std::size_t(2 * c + 1)].get_value()[0];
          EXPECT_NEAR(p + n, 1.0, 1e-9) << c;
          EXPECT_GE(p, last[std::size_t(c)] - 1e-12) << c;
          last[std::size_t(c)] = p;
        }
      });
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 1; i <= kWrites; ++i)
        for (int c = w; c < kChannels; c += kWriters)
          EXPECT_TRUE(channels.writers[std::size_t(c)].write(share({double(i) / kWrites}), double(i)).ok());
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE(wait_handled(channels.manager->sent_marks(), std::chrono::steady_clock::now() + 60s));
  for (int c = 0; c < kChannels; ++c) EXPECT_EQ(channels.leaf(std::size_t(2 * c)), 1.0) << c;
  writing = false;
  observer.join();
}

// Flush as Fenlo.flush does it (marks taken after a write, then waited for) while other
// threads write, flush and drop channels off the group's list at the same time: every
// writer owns a set of channels and, after each of its writes, flushes and finds that very
// value in the leaf. A mark missed for a channel written before the flush, or one looked at
// too early, shows as an older value.
TEST(Concurrency, FlushWaitsForEveryEarlierWriteAcrossChannelsAndThreads) {
  const bool sanitized = std::getenv("FENLO_SANITIZED") != nullptr;
  const int kChannels = sanitized ? 64 : 256;
  constexpr int kWriters = 4;
  const int kRounds = sanitized ? 100 : 400;
  Channels channels(kChannels);
  std::atomic<bool> writing{true};
  std::thread flusher([&] {  // keeps taking channels off the list
    while (writing.load()) EXPECT_TRUE(wait_handled(channels.manager->sent_marks(), std::chrono::steady_clock::now() + 60s));
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng{unsigned(w)};
      for (int i = 1; i <= kRounds; ++i) {
        // A channel of this writer's own, and a few of them in one go now and then.
        const int burst = i % 7 == 0 ? 3 : 1;
        std::vector<int> written;
        for (int k = 0; k < burst; ++k) {
          const int c = w + kWriters * int(rng() % unsigned(kChannels / kWriters));
          EXPECT_TRUE(channels.writers[std::size_t(c)].write(share({double(i) / kRounds}), double(i)).ok());
          written.push_back(c);
        }
        ASSERT_TRUE(wait_handled(channels.manager->sent_marks(), std::chrono::steady_clock::now() + 60s));
        for (int c : written) ASSERT_NEAR(channels.leaf(std::size_t(2 * c)), double(i) / kRounds, 1e-12) << c << " " << i;
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  flusher.join();
}

// A burst that queues while every dispatcher thread is busy elsewhere is applied as its
// newest message only: one change for the leaf, with the newest timestamp.
TEST(Concurrency, ABurstQueuedBehindOtherWorkAppliesOnlyItsNewestMessage) {
  struct Blocker : SerialTask {
    using SerialTask::SerialTask;
    void run() override {
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return opened; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, opened = false;
  };
  Dispatcher dispatcher(1);
  ASSERT_TRUE(dispatcher.start().ok());
  auto circuit = make_shared_circuit<LogProb>(1);
  circuit->with([](auto& rc) { rc.add_leaf(Vector{0.5}, "a", 0.0); });
  auto blocker = std::make_shared<Blocker>(dispatcher);
  blocker->schedule();
  {
    std::unique_lock lock(blocker->mutex);
    blocker->changed.wait(lock, [&] { return blocker->entered; });
  }
  auto [tx, rx] = make_channel<SignalMessage>();
  Result<ReaderHandle> reader = start_ipc_reader<LogProb>(std::move(rx), circuit, 0, false, ReaderLinks{&dispatcher});
  ASSERT_TRUE(reader.ok());
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) tx.send({share({0.1}), double(t * 25 + i)});
    });
  for (auto& t : senders) t.join();
  tx.send({share({0.9}), 1000.0});
  {
    std::lock_guard lock(blocker->mutex);
    blocker->opened = true;
  }
  blocker->changed.notify_all();
  ASSERT_TRUE(tx.wait_handled(tx.sent(), std::chrono::steady_clock::now() + 10s));
  circuit->with([](auto& rc) {
    EXPECT_NEAR(rc.leafs[0].get_value()[0], 0.9, 1e-12);
    EXPECT_EQ(rc.leafs[0].estimator.last_timestamp, 1000.0);
    EXPECT_EQ(rc.leafs[0].frequency, 0.0);  // a second change would have given a frequency
  });
  { auto closed = std::move(tx); }
  EXPECT_TRUE(eventually([&] { return reader.value()->ended(); }));
}

// close() while writers post: once it returns no reader runs, no leaf moves, and no
// subscriber is called any more.
TEST(Concurrency, CloseWhileWritersPostStopsEverything) {
  constexpr int kChannels = 16;
  Channels channels(kChannels);
  std::atomic<int> calls{0};
  Result<Subscription> subscription =
      channels.manager->live.subscribe({}, 0.0, [&](std::span<const TargetChange>) { ++calls; });
  ASSERT_TRUE(subscription.ok());
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 1; writing.load(); ++i)
        for (int c = w; c < kChannels; c += 2)
          (void)channels.writers[std::size_t(c)].write(share({double(i % 97) / 97}), double(i));
    });
  }
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(channels.manager->close().ok());
  for (const ReaderRecord& record : channels.manager->dual_readers) EXPECT_TRUE(record.reader->ended());
  EXPECT_FALSE(subscription.value().active());
  const int calls_at_close = calls.load();
  std::vector<double> values;
  for (int c = 0; c < kChannels; ++c) values.push_back(channels.leaf(std::size_t(2 * c)));
  std::this_thread::sleep_for(30ms);
  for (int c = 0; c < kChannels; ++c) EXPECT_EQ(channels.leaf(std::size_t(2 * c)), values[std::size_t(c)]) << c;
  EXPECT_EQ(calls.load(), calls_at_close);
  writing = false;
  for (auto& t : writers) t.join();
}

// Writers on their own threads, a subscriber to every target and a thread that calls
// update() itself (taking marks the background update would have had): each target's
// changes reach the subscriber once each, in order, up to the last value written.
TEST(Concurrency, SubscribersGetEveryTargetsChangesInOrderWhileOthersUpdate) {
  constexpr int kChannels = 8;
  constexpr int kWrites = 300;
  Channels channels(kChannels);
  std::mutex mutex;
  std::map<std::string, std::vector<double>> seen;  // guarded by mutex
  Result<Subscription> subscription =
      channels.manager->live.subscribe({}, 0.0, [&](std::span<const TargetChange> changes) {
        std::lock_guard lock(mutex);
        for (const TargetChange& change : changes) seen[change.token].push_back((*change.value)[0]);
      });
  ASSERT_TRUE(subscription.ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() == std::size_t(kChannels);  // the current values, before anything is written
  }));
  std::atomic<bool> writing{true};
  std::thread updater([&] {
    while (writing.load()) {
      channels.circuit->with([](auto& rc) { (void)rc.update(); });
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int c = 0; c < kChannels; ++c) {
    writers.emplace_back([&, c] {
      for (int i = 1; i <= kWrites; ++i)
        EXPECT_TRUE(channels.writers[std::size_t(c)].write(share({double(i) / kWrites}), double(i)).ok());
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  updater.join();
  const bool complete = eventually([&] {
    std::lock_guard lock(mutex);
    for (int c = 0; c < kChannels; ++c) {
      auto it = seen.find("/t" + std::to_string(c));
      if (it == seen.end() || it->second.empty() || it->second.back() != 1.0) return false;
    }
    return true;
  });
  // The background update after the last message either finds its marks or notices
  // that the other thread's update() took them: the last values always arrive.
  ASSERT_TRUE(complete);
  std::lock_guard lock(mutex);
  for (const auto& [token, values] : seen) {
    EXPECT_EQ(values.front(), 0.0) << token;  // the current value first
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_GT(values[i], values[i - 1]) << token << " at " << i;
  }
}

TEST(Concurrency, WritersReadersAndUpdatesTogether) {
  constexpr int kChannels = 4;
  constexpr int kWrites = 300;
  auto circuit = make_shared_circuit<LogProb>(2);
  auto manager = std::make_unique<Manager<LogProb>>(circuit);
  std::vector<SignalSender> senders;
  for (int c = 0; c < kChannels; ++c) {
    const std::string topic = "/c" + std::to_string(c);
    const std::uint32_t pos = manager->create_leaf("p" + std::to_string(c), Vector{0.0, 0.0});
    const std::uint32_t neg = manager->create_leaf("-p" + std::to_string(c), Vector{1.0, 1.0});
    ASSERT_TRUE(manager->read_dual(topic, pos, neg).ok());
    senders.push_back(manager->get_or_create_sender(topic));
    circuit->with([&](auto& rc) { rc.add_sum_product({{pos}, {neg}}, topic); });  // always 1
    circuit->with([&](auto& rc) { rc.add_sum_product({{pos}}, topic + "/pos"); });
  }
  std::atomic<bool> writing{true};
  std::thread evaluator([&] {
    while (writing.load()) {
      const TargetValues values = circuit->with([](auto& rc) { return rc.update(); });
      for (const auto& [token, value] : values) {
        // Both leaves of a pair change under one lock hold, so their sum stays 1.
        if (token.find("/pos") == std::string::npos) {
          EXPECT_NEAR(value[0], 1.0, 1e-9) << token;
        }
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kChannels; ++w) {
    writers.emplace_back([&, w] {
      IpcWriter writer{senders[std::size_t(w)]};
      for (int i = 1; i <= kWrites; ++i) {
        const double p = double(i) / kWrites;
        EXPECT_TRUE(writer.write(share({p, 1.0 - p}), double(i)).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  // Drop the manager while readers may still be busy; they keep the circuit alive.
  manager.reset();
  senders.clear();
  for (int n = 0; n < 10000 && circuit.use_count() > 1; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  writing = false;
  evaluator.join();
  ASSERT_EQ(circuit.use_count(), 1);  // every reader has ended
  const TargetValues last = circuit->with([](auto& rc) { return rc.full_update(); });
  for (int c = 0; c < kChannels; ++c) {
    const Vector& pos = last.at("/c" + std::to_string(c) + "/pos");
    EXPECT_NEAR(pos[0], 1.0, 1e-12);  // the newest message always arrives
    EXPECT_NEAR(pos[1], 0.0, 1e-12);
  }
}

// Timed writers republish while other threads replace their values, a reader applies the
// messages and an evaluator updates the circuit; then they are stopped and the rest dropped
// with the manager.
TEST(Concurrency, TimedWritersSettersReadersAndUpdatesTogether) {
  constexpr int kWriters = 3;
  constexpr int kSets = 200;
  auto circuit = make_shared_circuit<LogProb>(1);
  auto manager = std::make_unique<Manager<LogProb>>(circuit);
  std::vector<ValueHolder> holders;
  for (int w = 0; w < kWriters; ++w) {
    const std::string topic = "/t" + std::to_string(w);
    const std::uint32_t leaf = manager->create_leaf(topic.substr(1), Vector{0.5});
    ASSERT_TRUE(manager->read(topic, leaf, false).ok());
    circuit->with([&](auto& rc) { rc.add_sum_product({{leaf}}, topic); });
    Result<ValueHolder> holder = manager->make_timed_writer(topic, 1000.0);
    ASSERT_TRUE(holder.ok());
    holders.push_back(holder.value());
  }
  Result<ValueHolder> unread = manager->make_timed_writer("/unread", std::numeric_limits<double>::infinity());
  ASSERT_TRUE(unread.ok());

  std::atomic<bool> running{true};
  std::thread evaluator([&] {
    while (running.load()) circuit->with([](auto& rc) { (void)rc.update(); });
  });
  std::vector<std::thread> setters;
  for (int w = 0; w < kWriters; ++w) {
    setters.emplace_back([&, w] {
      for (int i = 1; i <= kSets; ++i) {
        const double p = double(i) / kSets;
        holders[std::size_t(w)]->with([&](ValuePtr& stored) { stored = share({p}); });
        (void)holders[std::size_t(w)]->with([](ValuePtr& stored) { return stored; });
      }
    });
  }
  for (auto& t : setters) t.join();
  // The last value set (1.0) reaches every leaf while the writers still run.
  for (int w = 0; w < kWriters; ++w) {
    bool arrived = false;
    for (int n = 0; n < 10000 && !arrived; ++n) {
      arrived = circuit->with([&](auto& rc) { return rc.leafs[std::size_t(w)].get_value()[0] > 1.0 - 1e-9; });
      if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(arrived) << w;
  }
  EXPECT_TRUE(manager->stop_timed_writers().ok());
  for (const ValueHolder& h : holders) EXPECT_EQ(h.use_count(), 1);
  ASSERT_TRUE(manager->make_timed_writer("/t0", 500.0).ok());
  manager.reset();  // joins the writer made after the stop
  EXPECT_EQ(unread.value().use_count(), 1);
  running = false;
  evaluator.join();
}

}  // namespace
}  // namespace fenlo
