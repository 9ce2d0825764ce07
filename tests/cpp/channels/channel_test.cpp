#include "channels/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

// A group lists a channel once when it gets messages and takes it off once they are handled,
// so waiting for it costs the channels written since, not all of them; a channel whose
// receiver went away leaves nothing to wait for.
TEST(ChannelGroup, ListsOnlyTheChannelsWrittenSinceItLastLooked) {
  using namespace std::chrono_literals;
  auto group = std::make_shared<ChannelGroup<int>>();
  std::vector<Sender<int>> senders;
  std::vector<Receiver<int>> receivers;
  for (int i = 0; i < 1000; ++i) {
    auto [tx, rx] = make_channel<int>(group);
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  EXPECT_TRUE(group->pending().empty());
  senders[7].send(1);
  senders[7].send(2);
  senders[500].send(3);
  EXPECT_EQ(group->listed(), 2u);
  std::vector<SentMark<int>> marks = group->pending();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_FALSE(wait_handled(marks, std::chrono::steady_clock::now() + 10ms));
  receivers[7].try_recv();
  receivers[7].try_recv();
  receivers[7].handled(2);
  EXPECT_FALSE(wait_handled(marks, std::chrono::steady_clock::now() + 10ms));  // 500 is not handled yet
  receivers[500].try_recv();
  receivers[500].handled(1);
  EXPECT_TRUE(wait_handled(marks, std::chrono::steady_clock::now()));
  // Handled channels leave the list when the group looks again; a later message lists them anew.
  EXPECT_TRUE(group->pending().empty());
  EXPECT_EQ(group->listed(), 0u);
  senders[7].send(4);
  EXPECT_EQ(group->pending().size(), 1u);
  { auto gone = std::move(receivers[7]); }  // its messages are dropped: nothing to wait for
  EXPECT_TRUE(group->pending().empty());
  EXPECT_FALSE(senders[7].send(5));
  EXPECT_EQ(group->listed(), 0u);
}

}  // namespace
}  // namespace fenlo
