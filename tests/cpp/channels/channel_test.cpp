#include "channels/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace fenlo {
namespace {

TEST(Channel, FirstInFirstOutAcrossSenders) {
  auto [a, rx] = make_channel<int>();
  Sender<int> b = a;
  EXPECT_TRUE(a.send(1));
  EXPECT_TRUE(b.send(2));
  EXPECT_TRUE(a.send(3));
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Channel, ReceiverLearnsWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  std::thread t([tx = std::move(tx)] { tx.send(7); });
  t.join();
  EXPECT_EQ(rx.recv(), 7);            // queued messages are still delivered
  EXPECT_FALSE(rx.recv().has_value());  // then the channel reports closure
  EXPECT_TRUE(rx.disconnected());
}

TEST(Channel, SendingWithoutReceiverIsDropped) {
  auto [tx, rx] = make_channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(Sender<int>().send(1));
}

TEST(Channel, DeadlineReceive) {
  auto [tx, rx] = make_channel<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx.recv_until(start + std::chrono::milliseconds(20)).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  tx.send(5);
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)), 5);
}

TEST(Channel, BlockedReceiverWakesOnLastSenderDrop) {
  auto [tx, rx] = make_channel<int>();
  std::optional<int> got = 1;
  std::thread reader([&, rx = std::move(rx)]() mutable { got = rx.recv(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  { auto last = std::move(tx); }
  reader.join();
  EXPECT_FALSE(got.has_value());
}

TEST(Channel, SenderWaitsUntilWhatItSentIsHandled) {
  using namespace std::chrono_literals;
  auto [tx, rx] = make_channel<int>();
  Sender<int> other = tx;
  tx.send(1);
  other.send(2);
  EXPECT_EQ(tx.sent(), 2u);
  const std::uint64_t mark = tx.sent();
  // Nothing handled yet: the wait times out.
  EXPECT_FALSE(tx.wait_handled(mark, std::chrono::steady_clock::now() + 20ms));
  std::thread consumer([&rx] {
    std::this_thread::sleep_for(20ms);
    rx.recv();
    rx.recv();
    rx.handled(1);
    std::this_thread::sleep_for(20ms);
    rx.handled(1);
  });
  EXPECT_TRUE(tx.wait_handled(mark, std::chrono::steady_clock::now() + 10s));
  consumer.join();
  EXPECT_TRUE(tx.wait_handled(0, std::chrono::steady_clock::now()));
}

TEST(Channel, WaitEndsWhenTheReceiverGoes) {
  using namespace std::chrono_literals;
  auto [tx, rx] = make_channel<int>();
  tx.send(1);
  std::thread dropper([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(rx);
  });
  EXPECT_TRUE(tx.wait_handled(tx.sent(), std::chrono::steady_clock::now() + 10s));
  dropper.join();
}

}  // namespace
}  // namespace fenlo
