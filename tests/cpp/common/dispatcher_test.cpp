#include "common/dispatcher.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace fenlo {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done()` holds.
template <class Done>
bool eventually(Done done) {
  for (int n = 0; n < 10000; ++n) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A gate a task can wait at until the test opens it.
struct Gate {
  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    changed.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return opened; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
};

// Counts its runs, notes whether two ever overlapped, and may wait at a gate.
struct Counting : SerialTask {
  using SerialTask::SerialTask;
  void run() override {
    if (inside.exchange(true)) overlapped = true;
    if (gate != nullptr) {
      entered = true;
      gate->pass();
    }
    ++runs;
    inside = false;
  }
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> entered{false};
  Gate* gate = nullptr;
};

TEST(Dispatcher, RequestsWhileQueuedOrRunningFoldIntoOneMoreRun) {
  Dispatcher dispatcher(2);
  ASSERT_TRUE(dispatcher.start().ok());
  Gate gate;
  auto task = std::make_shared<Counting>(dispatcher);
  task->gate = &gate;
  ASSERT_TRUE(task->schedule());
  ASSERT_TRUE(eventually([&] { return task->entered.load(); }));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(task->schedule());  // all while the first run waits
  task->gate = nullptr;
  gate.open();
  ASSERT_TRUE(eventually([&] { return task->runs.load() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(task->runs.load(), 2);
  EXPECT_FALSE(task->overlapped.load());
}

// Many threads schedule one task over and over on a dispatcher of four threads: its runs
// never overlap, and a request made after the last run began is always served.
TEST(Dispatcher, RunsOfOneTaskNeverOverlap) {
  Dispatcher dispatcher(4);
  ASSERT_TRUE(dispatcher.start().ok());
  auto task = std::make_shared<Counting>(dispatcher);
  std::vector<std::thread> schedulers;
  for (int t = 0; t < 4; ++t) {
    schedulers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) task->schedule();
    });
  }
  for (auto& thread : schedulers) thread.join();
  ASSERT_TRUE(eventually([&] { return task->runs.load() >= 1; }));  // a loaded machine may lag
  const int before = task->runs.load();
  task->schedule();
  EXPECT_TRUE(eventually([&] { return task->runs.load() > before; }));
  EXPECT_FALSE(task->overlapped.load());
}

// A task that always asks for another run goes behind the tasks queued meanwhile, so one
// thread serves every task.
TEST(Dispatcher, TasksTakeTurns) {
  struct Busy : SerialTask {
    using SerialTask::SerialTask;
    void run() override {
      ++runs;
      if (!stop) schedule();
    }
    std::atomic<int> runs{0};
    std::atomic<bool> stop{false};
  };
  Dispatcher dispatcher(1);
  ASSERT_TRUE(dispatcher.start().ok());
  auto busy = std::make_shared<Busy>(dispatcher);
  busy->schedule();
  std::vector<std::shared_ptr<Counting>> others;
  for (int i = 0; i < 50; ++i) {
    others.push_back(std::make_shared<Counting>(dispatcher));
    others.back()->schedule();
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& other : others)
      if (other->runs.load() == 0) return false;
    return true;
  }));
  busy->stop = true;
}

TEST(Dispatcher, ThreadsStartOnceAndTheirNumberIsFixed) {
  Dispatcher dispatcher(3);
  EXPECT_EQ(dispatcher.running_threads(), 0u);
  ASSERT_TRUE(dispatcher.start().ok());
  ASSERT_TRUE(dispatcher.start().ok());
  EXPECT_EQ(dispatcher.running_threads(), 3u);
  std::vector<std::shared_ptr<Counting>> tasks;
  for (int i = 0; i < 1000; ++i) {
    tasks.push_back(std::make_shared<Counting>(dispatcher));
    tasks.back()->schedule();
  }
  EXPECT_TRUE(eventually([&] { return tasks.back()->runs.load() == 1; }));
  EXPECT_EQ(dispatcher.running_threads(), 3u);
}

// The system refuses threads: with none running, start() is an OS error (which the
// readers pass on); with some running, the dispatcher works with those and tries again.
TEST(Dispatcher, RefusedThreads) {
  std::atomic<int> allowed{0};
  auto starter = [&](std::function<void()> body) {
    if (allowed.fetch_sub(1) <= 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  Dispatcher dispatcher(3, starter);
  Status refused = dispatcher.start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::OS);
  EXPECT_EQ(refused.error().message, "failed to spawn thread");
  EXPECT_EQ(dispatcher.running_threads(), 0u);

  allowed = 1;
  ASSERT_TRUE(dispatcher.start().ok());
  EXPECT_EQ(dispatcher.running_threads(), 1u);
  auto task = std::make_shared<Counting>(dispatcher);
  task->schedule();
  EXPECT_TRUE(eventually([&] { return task->runs.load() == 1; }));
  allowed = 5;
  ASSERT_TRUE(dispatcher.start().ok());
  EXPECT_EQ(dispatcher.running_threads(), 3u);
}

// In a forked child the parent's dispatcher has no threads: its tasks refuse to be
// scheduled instead of waiting forever.
TEST(Dispatcher, AnOrphanedDispatcherRunsNothing) {
  Dispatcher dispatcher(1);
  ASSERT_TRUE(dispatcher.start().ok());
  auto task = std::make_shared<Counting>(dispatcher);
  dispatcher.orphan();
  EXPECT_TRUE(dispatcher.orphaned());
  EXPECT_FALSE(task->schedule());
  EXPECT_FALSE(task->schedule());  // left idle, so it refuses again
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(task->runs.load(), 0);
}

TEST(Dispatcher, ForkedChildGetsDispatcherOfItsOwn) {
  Dispatcher& parent = Dispatcher::process();
  ASSERT_TRUE(parent.start().ok());
  // Every thread of the parent's dispatcher is inside a task before the fork, past its
  // start-up: the sanitizers' runtime cannot start threads in a child forked while another
  // thread was still starting (it may hold the runtime's thread registry).
  {
    Gate gate;
    std::vector<std::shared_ptr<Counting>> tasks;
    for (std::size_t i = 0; i < parent.running_threads(); ++i) {
      tasks.push_back(std::make_shared<Counting>(parent));
      tasks.back()->gate = &gate;
      ASSERT_TRUE(tasks.back()->schedule());
    }
    for (const auto& task : tasks) ASSERT_TRUE(eventually([&] { return task->entered.load(); }));
    gate.open();
    for (const auto& task : tasks) ASSERT_TRUE(eventually([&] { return task->runs.load() == 1; }));
  }
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // No gtest assertions here: the exit code tells.
    bool ok = parent.orphaned();
    Dispatcher& own = Dispatcher::process();
    ok = ok && &own != &parent && !own.orphaned() && own.start().ok();
    auto task = std::make_shared<Counting>(own);
    ok = ok && task->schedule();
    for (int n = 0; n < 5000 && task->runs.load() == 0; ++n) std::this_thread::sleep_for(1ms);
    ok = ok && task->runs.load() == 1;
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(parent.orphaned());
  EXPECT_EQ(&Dispatcher::process(), &parent);
}

TEST(Dispatcher, DroppingItStopsItsThreads) {
  auto dispatcher = std::make_unique<Dispatcher>(2);
  ASSERT_TRUE(dispatcher->start().ok());
  Gate gate;
  auto task = std::make_shared<Counting>(*dispatcher);
  task->gate = &gate;
  task->schedule();
  ASSERT_TRUE(eventually([&] { return task->entered.load(); }));
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate.open();
  });
  dispatcher.reset();  // waits for the running task, then joins
  opener.join();
  EXPECT_EQ(task->runs.load(), 1);
}

}  // namespace
}  // namespace fenlo
