// Writers on several threads, one reader per channel, leaf updates and evaluation, all at
// once on one circuit. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "channels/manager.hpp"

namespace fenlo {
namespace {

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
