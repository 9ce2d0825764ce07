#include "channels/ipc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

namespace fenlo {
namespace {


// A LogProb circuit of `leaves` leaves, each read by its own target, all at probability 0.5.
SharedCircuit<LogProb> circuit_with(std::size_t leaves, std::size_t value_size) {
  auto shared = make_shared_circuit<LogProb>(value_size);
  for (std::size_t i = 0; i < leaves; ++i) {
    shared->value.add_leaf(Vector(value_size, 0.5), "l" + std::to_string(i), 0.0);
    shared->value.add_sum_product({{std::uint32_t(i)}}, "t" + std::to_string(i));
  }
  return shared;
}

Vector value_of(const SharedCircuit<LogProb>& c, std::uint32_t leaf) {
  return c->with([&](auto& circuit) { return circuit.leafs.at(leaf).get_value(); });
}

void expect_near(const Vector& got, const Vector& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-12) << "slot " << i;
}

// Waits (bounded) until the reader has ended.
bool ends(const ReaderHandle& reader) {
  for (int n = 0; n < 10000 && !reader->ended(); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return reader->ended();
}

// Queues the messages, starts the reader, closes the channel and waits for the reader to
// finish with them.
template <class Start>
void feed(Start start, std::vector<SignalMessage> messages) {
  auto [tx, rx] = make_channel<SignalMessage>();
  for (auto& m : messages) tx.send(std::move(m));
  Result<ReaderHandle> reader = start(std::move(rx));
  ASSERT_TRUE(reader.ok());
  { auto closed = std::move(tx); }
  ASSERT_TRUE(ends(reader.value()));
}

ReaderHandle started(Result<ReaderHandle> reader) {
  if (!reader) ADD_FAILURE() << reader.error().message;
  return std::move(reader).value();
}

SignalMessage message(Vector v, double t) { return {share(std::move(v)), t}; }

TEST(Readers, OnlyTheNewestOfABurstIsApplied) {
  auto c = circuit_with(1, 1);
  feed([&](SignalReceiver rx) { return start_ipc_reader<LogProb>(std::move(rx), c, 0, false); },
       {message({0.1}, 1.0), message({0.2}, 2.0), message({0.3}, 3.0)});
  expect_near(value_of(c, 0), {0.3});
  c->with([](auto& circuit) {
    EXPECT_EQ(circuit.leafs[0].estimator.last_timestamp, 3.0);  // one change, stamped 3
    EXPECT_EQ(circuit.leafs[0].frequency, 0.0);
  });
}

TEST(Readers, ReportWhatTheyApplied) {
  // A running reader: once the sender's wait returns, the newest value is in the leaf.
  auto c = circuit_with(1, 1);
  auto [tx, rx] = make_channel<SignalMessage>();
  ReaderHandle reader = started(start_ipc_reader<LogProb>(std::move(rx), c, 0, false));
  for (int round = 1; round <= 50; ++round) {
    tx.send(message({0.5 / round}, double(round)));
    ASSERT_TRUE(tx.wait_handled(tx.sent(), std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    expect_near(value_of(c, 0), {0.5 / round});
  }
  { auto closed = std::move(tx); }
  EXPECT_TRUE(ends(reader));
  EXPECT_EQ(c.use_count(), 1);  // an ended reader lets go of the circuit
}

TEST(Readers, InvertedReader) {
  auto c = circuit_with(1, 2);
  feed([&](SignalReceiver rx) { return start_ipc_reader<LogProb>(std::move(rx), c, 0, true); },
       {message({0.2, 1.0}, 1.0)});
  expect_near(value_of(c, 0), {0.8, 0.0});
}

TEST(Readers, DualReaderJudgesBothLeavesTogether) {
  // 0.0009 moves the source from log 0 (a change) and its negation from log 1 to log 0.9991,
  // within the threshold 0.001: both are stored, or the pair sums to 1.0009.
  auto c = make_shared_circuit<LogProb>(1);
  c->with([](ReactiveCircuit<LogProb>& circuit) {
    circuit.add_leaf(Vector{0.0}, "a", 0.0);
    circuit.add_leaf(Vector{1.0}, "-a", 0.0);
  });
  feed([&](SignalReceiver rx) { return start_ipc_dual_reader<LogProb>(std::move(rx), c, 0, 1); },
       {message({0.0009}, 1.0)});
  expect_near(value_of(c, 0), {0.0009});
  expect_near(value_of(c, 1), {0.9991});
}

TEST(Readers, DualReaderWritesBothLeaves) {
  auto c = circuit_with(2, 1);
  feed([&](SignalReceiver rx) { return start_ipc_dual_reader<LogProb>(std::move(rx), c, 0, 1); },
       {message({0.3}, 1.0)});
  expect_near(value_of(c, 0), {0.3});
  expect_near(value_of(c, 1), {0.7});
}

TEST(Readers, CategoricalReaderSplitsBlocks) {
  auto c = circuit_with(3, 2);
  feed([&](SignalReceiver rx) { return start_ipc_categorical_reader<LogProb>(std::move(rx), c, {0, 1, 2}); },
       {message({0.1, 0.2, 0.3, 0.4, 0.6, 0.7, 0.9}, 1.0)});
  expect_near(value_of(c, 0), {0.1, 0.2});
  expect_near(value_of(c, 1), {0.3, 0.4});
  expect_near(value_of(c, 2), {0.6, 0.7});
}

TEST(Readers, CategoricalReaderWithoutLeavesOnlyDrains) {
  auto c = circuit_with(1, 1);
  feed([&](SignalReceiver rx) { return start_ipc_categorical_reader<LogProb>(std::move(rx), c, {}); },
       {message({0.9}, 1.0)});
  expect_near(value_of(c, 0), {0.5});
}

// A scalar reaches every slot of a batched leaf; a block the circuit cannot evaluate is
// skipped without harming the circuit, and later messages still arrive.
TEST(Readers, BlockLengths) {
  auto c = circuit_with(1, 3);
  auto [tx, rx] = make_channel<SignalMessage>();
  ReaderHandle reader = started(start_ipc_reader<LogProb>(std::move(rx), c, 0, false));
  auto wait_for = [&](double expected) {
    for (int i = 0; i < 2000 && std::fabs(value_of(c, 0)[2] - expected) > 1e-12; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  tx.send(message({0.25}, 1.0));
  wait_for(0.25);
  expect_near(value_of(c, 0), {0.25, 0.25, 0.25});
  tx.send(message({0.1, 0.2}, 2.0));  // neither 1 nor 3 entries
  tx.send(message({0.6, 0.6, 0.6}, 3.0));
  wait_for(0.6);
  expect_near(value_of(c, 0), {0.6, 0.6, 0.6});
  EXPECT_FALSE(c->mutex.is_broken());
  { auto closed = std::move(tx); }
  EXPECT_TRUE(ends(reader));
  EXPECT_EQ(c->with([](auto& circuit) { return circuit.full_update().size(); }), 1u);
}

TEST(Readers, MissingLeafEndsTheReaderAndLeavesTheCircuitUsable) {
  auto c = circuit_with(1, 1);
  auto [tx, rx] = make_channel<SignalMessage>();
  ReaderHandle reader = started(start_ipc_dual_reader<LogProb>(std::move(rx), c, 0, 5));
  tx.send(message({0.9}, 1.0));
  EXPECT_TRUE(ends(reader));  // ends on its own although the sender lives
  EXPECT_FALSE(c->mutex.is_broken());
  expect_near(value_of(c, 0), {0.5});  // nothing of the message was applied
  EXPECT_FALSE(tx.send(message({0.9}, 2.0)));
}

TEST(Readers, BrokenMutexEndsTheReader) {
  auto c = circuit_with(1, 1);
  EXPECT_THROW(c->with([](auto&) -> int { fail("broken"); }), InternalFailure);
  auto [tx, rx] = make_channel<SignalMessage>();
  ReaderHandle reader = started(start_ipc_reader<LogProb>(std::move(rx), c, 0, false));
  tx.send(message({0.9}, 1.0));
  EXPECT_TRUE(ends(reader));
}

// Cancelling ends a reader whose channel still has senders: it drops its receiving end, so
// later sends fail and a flush waiting for them returns.
TEST(Readers, CancelledReaderLetsGoOfChannelAndCircuit) {
  auto c = circuit_with(1, 1);
  auto [tx, rx] = make_channel<SignalMessage>();
  ReaderHandle reader = started(start_ipc_reader<LogProb>(std::move(rx), c, 0, false));
  tx.send(message({0.25}, 1.0));
  ASSERT_TRUE(tx.wait_handled(tx.sent(), std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  reader->cancel();
  EXPECT_TRUE(reader->ended());
  EXPECT_EQ(c.use_count(), 1);
  EXPECT_FALSE(tx.send(message({0.75}, 2.0)));
  EXPECT_TRUE(tx.wait_handled(tx.sent(), std::chrono::steady_clock::now()));
  expect_near(value_of(c, 0), {0.25});
}

// A dispatcher that cannot start a thread makes starting a reader an OS error, and the
// reader is not registered.
TEST(Readers, StartFailsWhenNoThreadCanRun) {
  auto c = circuit_with(1, 1);
  Dispatcher refusing(1, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto [tx, rx] = make_channel<SignalMessage>();
  Result<ReaderHandle> reader = start_ipc_reader<LogProb>(std::move(rx), c, 0, false, ReaderLinks{&refusing});
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().kind, ErrorKind::OS);
  EXPECT_EQ(reader.error().message, "failed to spawn thread");
  EXPECT_FALSE(tx.send(message({0.5}, 1.0)));  // the receiving end went with the failure
  EXPECT_EQ(c.use_count(), 1);
}

}  // namespace
}  // namespace fenlo
