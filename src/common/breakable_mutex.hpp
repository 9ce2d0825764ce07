// A mutex that an internal failure leaves broken.
//
// A Guard that is destroyed while an exception unwinds through its scope marks the mutex
// broken: the state it protected may be half-changed. Every later lock() then throws
// InternalFailure; try_lock_unbroken() lets a background thread notice and end quietly.
#pragma once

#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/error.hpp"

namespace fenlo {

inline constexpr const char* kBrokenMutexMessage =
    "the object's mutex is broken by an earlier internal failure";

class BreakableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) mutex_->broken_ = true;
      mutex_->mutex_.unlock();
    }

   private:
    friend class BreakableMutex;
    explicit Guard(BreakableMutex* mutex) : mutex_(mutex), exceptions_(std::uncaught_exceptions()) {}
    BreakableMutex* mutex_;
    int exceptions_;
  };

  BreakableMutex() = default;
  // A mutex has an identity; copying one would copy nothing meaningful.
  BreakableMutex(const BreakableMutex&) = delete;
  BreakableMutex& operator=(const BreakableMutex&) = delete;

  // Locks; throws InternalFailure (and does not hold the lock) when the mutex is broken.
  Guard lock() {
    auto guard = lock_unbroken();
    if (!guard) fail(kBrokenMutexMessage);
    return std::move(*guard);
  }

  // Locks; returns nothing (and does not hold the lock) when the mutex is broken.
  std::optional<Guard> lock_unbroken() {
    mutex_.lock();
    if (broken_) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool is_broken() {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
};

// A value behind its own breakable mutex, shared through std::shared_ptr<Guarded<T>>.
template <class T>
struct Guarded {
  template <class... Args>
  explicit Guarded(Args&&... args) : value(std::forward<Args>(args)...) {}

  // Runs f(value) with the mutex held and returns its result.
  template <class F>
  decltype(auto) with(F&& f) {
    auto guard = mutex.lock();
    return std::forward<F>(f)(value);
  }

  BreakableMutex mutex;
  T value;  // guarded by mutex
};

// Runs f(guarded.value) with its mutex held, for operations that leave their object as it
// was when an allocation fails (every operation the Python classes call does): running out
// of memory inside f does not break the mutex, and std::bad_alloc is rethrown once the
// mutex is free. Every other failure breaks it, as a broken invariant must.
template <class T, class F>
decltype(auto) locked(Guarded<T>& guarded, F&& f) {
  using R = std::invoke_result_t<F&, T&>;
  bool out_of_memory = false;
  if constexpr (std::is_void_v<R>) {
    guarded.with([&](T& value) {
      try {
        f(value);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      }
    });
    if (out_of_memory) throw std::bad_alloc();
  } else {
    std::optional<R> result = guarded.with([&](T& value) -> std::optional<R> {
      try {
        return f(value);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
        return std::nullopt;
      }
    });
    if (out_of_memory) throw std::bad_alloc();
    return R(std::move(*result));
  }
}

}  // namespace fenlo
