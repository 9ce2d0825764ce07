// Cancelling a long operation from another thread.
//
// The operation polls requested() at points where it can stop cleanly, and registers an
// interrupt (for example "interrupt the solver") for the stretches in which it cannot poll;
// cancel() sets the flag and runs every registered interrupt. Thread-safe.
//
// Code deep inside a step (parsing, building a formula) stops by throwing Cancelled from
// stop_if_cancelled(); whoever runs the whole operation turns it into an Interrupted error.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace fenlo {

class Cancellation {
 public:
  Cancellation() = default;
  // Shared by reference between the operation and the thread that may cancel it.
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  bool requested() const { return flag_.load(std::memory_order_relaxed); }
  // The flag itself, for code that polls a plain atomic.
  const std::atomic<bool>* flag() const { return &flag_; }

  void cancel() {
    flag_.store(true, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    for (auto& [id, interrupt] : interrupts_) interrupt();
  }

  // Runs `interrupt` on cancel() while the returned registration lives (and at once if the
  // operation is cancelled already). The interrupt runs on the cancelling thread, under a
  // lock that its registration's destruction also takes, so it never outlives what it uses.
  class Registration {
   public:
    Registration(Registration&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration& operator=(Registration&&) = delete;
    ~Registration() {
      if (owner_ == nullptr) return;
      std::lock_guard lock(owner_->mutex_);
      owner_->interrupts_.erase(id_);
    }

   private:
    friend class Cancellation;
    Registration(Cancellation* owner, std::size_t id) : owner_(owner), id_(id) {}
    Cancellation* owner_;
    std::size_t id_;
  };

  Registration on_cancel(std::function<void()> interrupt) {
    std::lock_guard lock(mutex_);
    const std::size_t id = next_id_++;
    if (requested()) interrupt();
    interrupts_.emplace(id, std::move(interrupt));
    return Registration(this, id);
  }

 private:
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::map<std::size_t, std::function<void()>> interrupts_;  // guarded by mutex_
  std::size_t next_id_ = 0;                                   // guarded by mutex_
};

// Thrown by stop_if_cancelled(); carries nothing, the cancelling thread knows why.
struct Cancelled {};

// Throws Cancelled when `cancellation` is given and cancelled.
inline void stop_if_cancelled(const Cancellation* cancellation) {
  if (cancellation != nullptr && cancellation->requested()) throw Cancelled{};
}

}  // namespace fenlo
