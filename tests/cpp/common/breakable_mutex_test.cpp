#include "common/breakable_mutex.hpp"

#include <gtest/gtest.h>

#include <new>

#include <stdexcept>

namespace fenlo {
namespace {

TEST(BreakableMutex, FailureWhileHeldBreaksIt) {
  Guarded<int> shared(1);
  EXPECT_EQ(shared.with([](int& v) { return ++v; }), 2);
  EXPECT_FALSE(shared.mutex.is_broken());
  EXPECT_THROW(shared.with([](int&) -> int { fail("invariant"); }), InternalFailure);
  EXPECT_TRUE(shared.mutex.is_broken());
  EXPECT_THROW(shared.mutex.lock(), InternalFailure);
  EXPECT_FALSE(shared.mutex.lock_unbroken().has_value());
}

TEST(BreakableMutex, ExceptionCaughtInsideTheScopeLeavesItIntact) {
  Guarded<int> shared(0);
  shared.with([](int&) {
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  });
  EXPECT_FALSE(shared.mutex.is_broken());
}

// A guard taken while another exception is already unwinding breaks only on a new one.
TEST(BreakableMutex, GuardTakenDuringUnwindingCountsOnlyNewExceptions) {
  Guarded<int> shared(0);
  struct LocksInDestructor {
    Guarded<int>* shared;
    ~LocksInDestructor() { shared->with([](int& v) { ++v; }); }
  };
  try {
    LocksInDestructor probe{&shared};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(shared.mutex.is_broken());
  EXPECT_EQ(shared.value, 1);
}

// locked(): running out of memory is rethrown with the mutex intact (the operations it is
// for leave their object as it was); any other failure breaks the mutex.
TEST(BreakableMutex, LockedKeepsTheMutexWhenMemoryRunsOut) {
  Guarded<int> shared(0);
  EXPECT_THROW(locked(shared, [](int&) -> int { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_THROW(locked(shared, [](int&) { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_FALSE(shared.mutex.is_broken());
  EXPECT_EQ(locked(shared, [](int& v) { return ++v; }), 1);

  EXPECT_THROW(locked(shared, [](int&) { throw std::runtime_error("invariant"); }), std::runtime_error);
  EXPECT_TRUE(shared.mutex.is_broken());
}

}  // namespace
}  // namespace fenlo
