#include "channels/channel.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace fenlo
