// Dispatcher: a small, fixed set of threads that runs serial tasks.
//
// A SerialTask is work that comes back again and again: a channel's reader, a model's
// background update. schedule() asks for one more run. Runs of one task never overlap, and
// scheduling a task that is already queued or running only makes sure that it runs once
// more afterwards, so requests that arrive meanwhile are folded into that one run. Queued
// tasks run first in, first out, so a busy task cannot starve the others.
//
// The process has one dispatcher (Dispatcher::process()); its threads start with the first
// task that needs them (start()) and then live as long as the process. Their number depends
// on the machine, never on the number of tasks. A test may make dispatchers of its own;
// dropping one stops and joins its threads.
//
// After fork() the child has none of its parent's threads: the parent's dispatcher is
// orphaned there (its tasks can never run again, and schedule() reports it), and
// Dispatcher::process() makes a new one for the child on first use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace fenlo {

class Dispatcher;

// Work that runs on a dispatcher's threads, one run at a time. Owned by std::shared_ptr
// (schedule() keeps the task alive while it is queued or running).
class SerialTask : public std::enable_shared_from_this<SerialTask> {
 public:
  explicit SerialTask(Dispatcher& dispatcher) : dispatcher_(&dispatcher) {}
  virtual ~SerialTask() = default;
  // A task is queued by identity.
  SerialTask(const SerialTask&) = delete;
  SerialTask& operator=(const SerialTask&) = delete;

  // Asks for one more run after any run in progress. False when the dispatcher can never
  // run it (the parent's dispatcher in a forked child, or a stopped one).
  bool schedule();

  Dispatcher& dispatcher() const { return *dispatcher_; }

 protected:
  // Runs on a dispatcher thread; an exception that escapes is reported on standard error.
  virtual void run() = 0;

 private:
  friend class Dispatcher;
  enum State : int { kIdle, kQueued, kRunning, kRunningAgain };
  std::atomic<int> state_{kIdle};
  Dispatcher* dispatcher_;
};

class Dispatcher {
 public:
  // Starts one thread running `body`; throws std::system_error when the system refuses.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // `threads` threads (at least one), started by start().
  explicit Dispatcher(std::size_t threads, ThreadStarter starter = {});
  // Threads refer to the dispatcher; it stays where it was built.
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  // Stops and joins the threads; queued tasks are dropped without running.
  ~Dispatcher();

  // The process's dispatcher: two to four threads (the cores, within those bounds). Never
  // destroyed, so that its threads can run while static data is torn down at exit.
  static Dispatcher& process();

  // Starts the threads not running yet. Error (OS) "failed to spawn thread" when none runs
  // and none could be started; when some run, the others are tried again next time.
  Status start();
  // The threads running now.
  std::size_t running_threads() const;
  // True in a forked child for the dispatcher its parent used: its threads do not exist.
  bool orphaned() const { return orphaned_.load(std::memory_order_acquire); }
  // Marks the dispatcher orphaned: the child side of fork() calls it.
  void orphan() { orphaned_.store(true, std::memory_order_release); }

 private:
  friend class SerialTask;
  bool enqueue(std::shared_ptr<SerialTask> task);
  void work();

  const std::size_t wanted_;
  ThreadStarter starter_;
  std::atomic<bool> orphaned_{false};
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<SerialTask>> queue_;  // guarded by mutex_
  std::vector<std::thread> threads_;               // guarded by mutex_
  bool stopping_ = false;                          // guarded by mutex_
};

}  // namespace fenlo
