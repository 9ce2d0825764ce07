// Log lines handed from threads that must never wait to the one thread that writes them.
//
// A network thread cannot call into a logging system that may block it (Python's logging
// needs the interpreter lock): it pushes its lines here, holding nothing but the queue's
// own mutex for a moment, and a reporting thread takes them in batches. The queue is
// bounded: a line pushed while it is full is counted, and the next batch starts with a
// line that says how many were lost. close() wakes the reporting thread for the last time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fenlo {

// Python's numeric levels, so that a line keeps its level on the way to `logging`.
enum class LogLevel : int { Info = 20, Warning = 30 };

struct LogLine {
  LogLevel level = LogLevel::Info;
  std::string text;

  bool operator==(const LogLine&) const = default;
};

class LogQueue {
 public:
  explicit LogQueue(std::size_t capacity = 1024) : capacity_(capacity) {}
  // Shared by reference between the threads that push and the one that takes.
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Never waits for the reporting thread; a full or closed queue drops the line (counted
  // while open).
  void push(LogLevel level, std::string text) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (lines_.size() >= capacity_) {
        ++lost_;
        return;
      }
      lines_.push_back(LogLine{level, std::move(text)});
    }
    ready_.notify_one();
  }

  // Every queued line, oldest first, once there is one; empty when `deadline` passes first
  // or when the queue is closed and drained.
  std::vector<LogLine> take(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return !lines_.empty() || lost_ > 0 || closed_; });
    std::vector<LogLine> out;
    if (lost_ > 0) {
      out.push_back(LogLine{LogLevel::Warning, std::to_string(lost_) + " log lines were dropped: too many at once"});
      lost_ = 0;
    }
    out.insert(out.end(), std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
    return out;
  }

  // Later pushes are dropped; lines already queued can still be taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // True once closed and every line has been taken.
  bool finished() const {
    std::lock_guard lock(mutex_);
    return closed_ && lines_.empty() && lost_ == 0;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LogLine> lines_;  // guarded by mutex_
  std::uint64_t lost_ = 0;     // guarded by mutex_
  bool closed_ = false;        // guarded by mutex_
};

}  // namespace fenlo
