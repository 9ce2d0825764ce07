// What a long operation is doing, for a thread that reports it now and then.
//
// The operation names its current stage (set()) and counts its work as it grows (count());
// a reporting thread reads both with read(). Thread-safe; counting is one relaxed store.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace fenlo {

class Progress {
 public:
  Progress() = default;
  // Shared by reference between the operation and the thread that reports it.
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A new stage, e.g. "target /lawn/wet: stable models"; the count starts again at 0.
  void set(std::string stage) {
    std::lock_guard lock(mutex_);
    stage_ = std::move(stage);
    count_.store(0, std::memory_order_relaxed);
    ++generation_;
  }
  // The next step of the same stage: the text after the stage's first ": " becomes `step`
  // ("target /lawn/wet: ground rules"), and the count starts again at 0.
  void step(std::string_view step) {
    std::lock_guard lock(mutex_);
    const std::size_t colon = stage_.find(": ");
    stage_ = (colon == std::string::npos ? stage_ : stage_.substr(0, colon)) + ": " + std::string(step);
    count_.store(0, std::memory_order_relaxed);
    ++generation_;
  }
  void count(std::size_t n) { count_.store(n, std::memory_order_relaxed); }

  struct Snapshot {
    std::string stage;
    std::size_t count = 0;
    std::size_t generation = 0;  // changes with every set()
  };
  Snapshot read() const {
    std::lock_guard lock(mutex_);
    return {stage_, count_.load(std::memory_order_relaxed), generation_};
  }

 private:
  mutable std::mutex mutex_;
  std::string stage_;           // guarded by mutex_
  std::size_t generation_ = 0;  // guarded by mutex_
  std::atomic<std::size_t> count_{0};
};

}  // namespace fenlo
