/*
 * Tests Manager<LogProb>, which creates leaves on a shared circuit, caches one sender per topic
 * and runs reader threads that write each topic's messages into leaves. Single and dual readers,
 * topic rebinding and close() all go through the same flow: a writer posts on a topic's sender,
 * and a background reader applies the message to the circuit. Updates happen on other threads, so
 * the tests poll leaf values with bounded waits rather than expecting them at once. They also
 * track who holds the circuit through its shared_ptr use count, which falls back to the test alone
 * once readers end.
 */
#include "channels/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace fenlo {
namespace {

struct ManagerTest : ::testing::Test {
  // Value size 1: every leaf has a single slot, which is why leaf() reads index 0.
  SharedCircuit<LogProb> circuit = make_shared_circuit<LogProb>(1);
  Manager<LogProb> manager{circuit};

  // Reads inside the circuit's with(), so the read is serialised with the reader threads writing
  // the leaves.
  double leaf(std::uint32_t i) {
    return circuit->with([&](auto& c) { return c.leafs.at(i).get_value()[0]; });
  }
  // Waits (bounded) until leaf i holds `expected`.
  bool eventually(std::uint32_t i, double expected) {
    // Up to 5000 polls 1 ms apart, about five seconds, because readers apply messages on their own
    // threads.
    for (int n = 0; n < 5000; ++n) {
      if (std::fabs(leaf(i) - expected) < 1e-12) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(ManagerTest, LeavesAreNumberedInCallOrder) {
  // create_leaf and a direct add_leaf share one numbering: the add in between takes 1, so the next
  // create_leaf gets 2.
  EXPECT_EQ(manager.create_leaf("a", Vector{0.1}), 0u);
  EXPECT_EQ(circuit->with([](auto& c) { return c.add_leaf(Vector{0.2}, "b", 0.0); }), 1u);
  EXPECT_EQ(manager.create_leaf("c", Vector{0.3}), 2u);
  // A leaf from create_leaf has frequency 0, the same value the direct add passes explicitly.
  circuit->with([](auto& c) { EXPECT_EQ(c.leafs[2].frequency, 0.0); });
}

TEST_F(ManagerTest, SenderWithoutReaderGoesNowhere) {
  SignalSender first = manager.get_or_create_sender("/nobody");
  SignalSender second = manager.get_or_create_sender("/nobody");
  // send reports false for every handle to a topic that has no reader.
  EXPECT_FALSE(first.send({share({1.0}), 0.0}));
  EXPECT_FALSE(second.send({share({1.0}), 0.0}));
  // Both calls resolved to one cached entry for the topic.
  EXPECT_EQ(manager.senders.size(), 1u);
}

TEST_F(ManagerTest, DualReaderFeedsThePair) {
  const std::uint32_t a = manager.create_leaf("a", Vector{0.0});
  const std::uint32_t not_a = manager.create_leaf("-a", Vector{1.0});
  ASSERT_TRUE(manager.read_dual("/s", a, not_a).ok());
  EXPECT_TRUE(IpcWriter{manager.get_or_create_sender("/s")}.write(share({0.25}), 1.0).ok());
  // The negated leaf receives 1 − 0.25. The test then expects the source leaf to already hold
  // 0.25, so the pair is taken as applied together.
  EXPECT_TRUE(eventually(not_a, 0.75));
  EXPECT_DOUBLE_EQ(leaf(a), 0.25);
}

// A second read on a topic rebinds it: writers made before keep feeding the old reader,
// writers made afterwards reach only the new one.
TEST_F(ManagerTest, ReadRebindsTheTopic) {
  const std::uint32_t old_leaf = manager.create_leaf("old", Vector{0.0});
  const std::uint32_t new_leaf = manager.create_leaf("new", Vector{0.0});
  ASSERT_TRUE(manager.read("/t", old_leaf, false).ok());
  IpcWriter before{manager.get_or_create_sender("/t")};
  ASSERT_TRUE(manager.read("/t", new_leaf, false).ok());
  IpcWriter after{manager.get_or_create_sender("/t")};
  EXPECT_TRUE(before.write(share({0.4}), 1.0).ok());
  EXPECT_TRUE(after.write(share({0.6}), 1.0).ok());
  EXPECT_TRUE(eventually(old_leaf, 0.4));
  EXPECT_TRUE(eventually(new_leaf, 0.6));
  // Rebinding keeps the old reader registered next to the new one.
  EXPECT_EQ(manager.readers.size(), 2u);
}

// close() ends the readers although writers live, and nothing can feed the model any more.
TEST_F(ManagerTest, CloseEndsReadersAndRefusesNewOnes) {
  const std::uint32_t a = manager.create_leaf("a", Vector{0.0});
  const std::uint32_t not_a = manager.create_leaf("-a", Vector{1.0});
  ASSERT_TRUE(manager.read_dual("/s", a, not_a).ok());
  IpcWriter writer{manager.get_or_create_sender("/s")};
  EXPECT_TRUE(writer.write(share({0.25}), 1.0).ok());
  EXPECT_TRUE(eventually(not_a, 0.75));
  // Gives close() a timed writer to stop, which the check on timed_writers below relies on.
  ASSERT_TRUE(manager.make_timed_writer("/t", 1000.0).ok());

  ASSERT_TRUE(manager.close().ok());
  EXPECT_TRUE(manager.closed());
  EXPECT_TRUE(manager.timed_writers.empty());
  EXPECT_TRUE(manager.dual_readers[0].reader->ended());
  EXPECT_EQ(circuit.use_count(), 3);  // this test, the manager and its background updating
  // The reader gave up its receiving end, so this send fails and leaf a keeps 0.25 rather than
  // 0.9.
  EXPECT_FALSE(writer.sender.send({share({0.9}), 2.0}));
  EXPECT_DOUBLE_EQ(leaf(a), 0.25);

  // Each of the three ways of adding a reader must be refused with the same runtime error once the
  // manager is closed.
  for (const Status& refused : {manager.read("/s", a, false), manager.read_dual("/s", a, not_a),
                                manager.read_categorical({a}, "/s")}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Runtime);
    EXPECT_EQ(refused.error().message, kModelClosedMessage);
  }
  // Timed writers are refused as well, although the frequency is valid.
  EXPECT_FALSE(manager.make_timed_writer("/t", 10.0).ok());
  EXPECT_TRUE(manager.close().ok());  // again: nothing left to stop
}

// Readers outlive a dropped manager while writers hold their channels.
TEST(Manager, ReadersOutliveTheManagerWhileWritersLive) {
  auto circuit = make_shared_circuit<LogProb>(1);
  // Declared outside the scope so the writer, and the sender inside it, outlive the manager.
  std::optional<IpcWriter> writer;
  {
    Manager<LogProb> manager(circuit);
    const std::uint32_t leaf = manager.create_leaf("a", Vector{0.0});
    ASSERT_TRUE(manager.read("/a", leaf, false).ok());
    writer.emplace(IpcWriter{manager.get_or_create_sender("/a")});
  }
  // The reader keeps running after the manager is gone and applies 0.9 to leaf 0.
  EXPECT_TRUE(writer->write(share({0.9}), 1.0).ok());
  bool seen = false;
  for (int n = 0; n < 5000 && !seen; ++n) {
    seen = circuit->with([](auto& c) { return std::fabs(c.leafs[0].get_value()[0] - 0.9) < 1e-12; });
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(seen);
  writer.reset();  // the last sender goes: the reader ends and drops its circuit handle
  // Polls up to about five seconds for the reader thread to let go, until this test is the only
  // owner.
  for (int n = 0; n < 5000 && circuit.use_count() > 1; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(circuit.use_count(), 1);
}

}  // namespace
}  // namespace fenlo
