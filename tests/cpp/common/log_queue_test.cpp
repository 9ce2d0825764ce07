/*
 * Tests a bounded log queue: pushes past its capacity are counted instead of kept, and the next
 * take puts a warning with that count ahead of the kept lines. A reporter thread blocks in take
 * until lines arrive or the queue closes, then stops once it is finished.
 */
#include "common/log_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace fenlo {
namespace {

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

TEST(LogQueue, HandsOverLinesInOrderAndCountsWhatDidNotFit) {
  // Capacity 2: "three" and "four" do not fit, which gives the count of 2 in the warning.
  LogQueue log(2);
  EXPECT_TRUE(log.take(now()).empty());
  log.push(LogLevel::Info, "one");
  log.push(LogLevel::Warning, "two");
  log.push(LogLevel::Info, "three");
  log.push(LogLevel::Info, "four");
  EXPECT_EQ(log.take(now()), (std::vector<LogLine>{{LogLevel::Warning, "2 log lines were dropped: too many at once"},
                                                  {LogLevel::Info, "one"},
                                                  {LogLevel::Warning, "two"}}));
  log.push(LogLevel::Info, "five");
  // The drop count starts over once reported, so this take carries no warning.
  EXPECT_EQ(log.take(now()), (std::vector<LogLine>{{LogLevel::Info, "five"}}));
}

// The reporting thread sleeps until a line comes or the queue closes, and takes what was
// queued before the close.
TEST(LogQueue, WakesTheReporterAndEndsWithClose) {
  LogQueue log;
  std::vector<LogLine> taken;
  std::thread reporter([&] {
    while (!log.finished()) {
      for (LogLine& line : log.take(now() + std::chrono::seconds(30))) taken.push_back(std::move(line));
    }
  });
  log.push(LogLevel::Info, "a");
  log.push(LogLevel::Warning, "b");
  log.close();
  // A line pushed after close is never handed over.
  log.push(LogLevel::Info, "after");
  reporter.join();
  EXPECT_EQ(taken, (std::vector<LogLine>{{LogLevel::Info, "a"}, {LogLevel::Warning, "b"}}));
  // The deadline is 30 seconds away, yet a closed, empty queue returns from take without waiting.
  EXPECT_TRUE(log.take(now() + std::chrono::seconds(30)).empty());  // at once
}

}  // namespace
}  // namespace fenlo
