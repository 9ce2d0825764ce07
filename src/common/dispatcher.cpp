#include "common/dispatcher.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

namespace fenlo {

bool SerialTask::schedule() {
  int state = state_.load(std::memory_order_acquire);
  for (;;) {
    switch (state) {
      case kIdle:
        if (state_.compare_exchange_weak(state, kQueued, std::memory_order_acq_rel)) {
          if (dispatcher_->enqueue(shared_from_this())) return true;
          state_.store(kIdle, std::memory_order_release);
          return false;
        }
        break;
      case kRunning:
        if (state_.compare_exchange_weak(state, kRunningAgain, std::memory_order_acq_rel)) return true;
        break;
      default:  // queued, or running with a run already asked for
        return !dispatcher_->orphaned();
    }
  }
}

Dispatcher::Dispatcher(std::size_t threads, ThreadStarter starter)
    : wanted_(std::max<std::size_t>(1, threads)), starter_(std::move(starter)) {
  if (!starter_) starter_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

Dispatcher::~Dispatcher() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    queue_.clear();
  }
  ready_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

Status Dispatcher::start() {
  std::lock_guard lock(mutex_);
  while (threads_.size() < wanted_) {
    try {
      threads_.push_back(starter_([this] { work(); }));
    } catch (const std::system_error&) {
      if (threads_.empty()) return Error{ErrorKind::OS, "failed to spawn thread"};
      break;  // fewer threads for now; the next start() tries again
    }
  }
  return Ok{};
}

std::size_t Dispatcher::running_threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool Dispatcher::enqueue(std::shared_ptr<SerialTask> task) {
  if (orphaned()) return false;  // its mutex may have been held by a thread the fork left behind
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void Dispatcher::work() {
  for (;;) {
    std::shared_ptr<SerialTask> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task->state_.store(SerialTask::kRunning, std::memory_order_release);
    try {
      task->run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fenlo: a background task failed: %s\n", e.what());
    }
    int state = SerialTask::kRunning;
    if (!task->state_.compare_exchange_strong(state, SerialTask::kIdle, std::memory_order_acq_rel)) {
      // Scheduled again while it ran: once more, behind the tasks queued meanwhile.
      task->state_.store(SerialTask::kQueued, std::memory_order_release);
      if (!enqueue(task)) task->state_.store(SerialTask::kIdle, std::memory_order_release);
    }
  }
}

namespace {

// The process's dispatcher; reset in a forked child, whose first use makes a new one.
std::mutex g_process_mutex;
Dispatcher* g_process = nullptr;  // guarded by g_process_mutex

void before_fork() { g_process_mutex.lock(); }
void after_fork_in_parent() { g_process_mutex.unlock(); }
void after_fork_in_child() {
  // The child runs on one thread, so the mutex held by the forking thread is its own.
  if (g_process != nullptr) g_process->orphan();
  g_process = nullptr;  // the parent's dispatcher stays allocated: its tasks refer to it
  g_process_mutex.unlock();
}

}  // namespace

Dispatcher& Dispatcher::process() {
  static const bool registered = (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child), true);
  (void)registered;
  std::lock_guard lock(g_process_mutex);
  if (g_process == nullptr) {
    const unsigned cores = std::thread::hardware_concurrency();
    g_process = new Dispatcher(std::clamp<std::size_t>(cores, 2, 4));
  }
  return *g_process;
}

}  // namespace fenlo
