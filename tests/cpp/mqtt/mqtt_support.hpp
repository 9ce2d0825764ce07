// What the MQTT tests share: an inbox that collects a client's messages, and the number of
// threads the process runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log_queue.hpp"

namespace fenlo::test_support {

// Messages as a client's handler receives them, in order.
class Inbox {
 public:
  auto handler() {
    return [this](std::string_view topic, std::string_view payload) {
      {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(topic, payload);
      }
      arrived_.notify_all();
    };
  }
  // Every message so far once there are at least `count` (fewer after 10 s).
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::pair<std::string, std::string>> messages_;  // guarded by mutex_
};

inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Every line the queue holds now.
inline std::vector<LogLine> drain(LogQueue& log) { return log.take(std::chrono::steady_clock::now()); }

inline std::chrono::steady_clock::time_point in_seconds(double s) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace fenlo::test_support
