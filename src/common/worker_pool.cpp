#include "common/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fenlo {
namespace {

// One parallel_for call: items are claimed one by one through `next`.
struct Job {
  Job(std::size_t count, const std::function<void(std::size_t)>& body) : count(count), body(body) {}

  // Claims and runs items until none is left; returns when this thread has no more to do.
  void work() {
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          body(i);
        } catch (...) {
          std::lock_guard lock(error_mutex);
          if (!error) error = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
        std::lock_guard lock(done_mutex);
        done_cv.notify_all();
      }
    }
  }

  void wait() {
    std::unique_lock lock(done_mutex);
    done_cv.wait(lock, [&] { return done.load(std::memory_order_acquire) == count; });
  }

  const std::size_t count;
  const std::function<void(std::size_t)>& body;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;  // guarded by error_mutex
  std::mutex done_mutex;
  std::condition_variable done_cv;
};

class WorkerPool {
 public:
  WorkerPool() {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < n; ++i) workers_.emplace_back([this] { run(); });
  }
  // Threads refer to the pool; it stays where it was built and is never destroyed.
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return workers_.size() + 1; }

  void run_job(std::size_t count, const std::function<void(std::size_t)>& body) {
    auto job = std::make_shared<Job>(count, body);
    // One job at a time goes to the workers; a caller that finds them busy works alone.
    std::unique_lock submit(submit_mutex_, std::try_to_lock);
    if (submit.owns_lock() && !workers_.empty()) {
      {
        std::lock_guard lock(mutex_);
        current_ = job;
        ++generation_;
      }
      cv_.notify_all();
    }
    job->work();
    job->wait();
    if (submit.owns_lock()) {
      std::lock_guard lock(mutex_);
      current_.reset();
    }
    if (job->error) std::rethrow_exception(job->error);
  }

 private:
  void run() {
    std::uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return generation_ != seen && current_; });
        seen = generation_;
        job = current_;
      }
      job->work();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex submit_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<Job> current_;  // guarded by mutex_
  std::uint64_t generation_ = 0;  // guarded by mutex_
};

// Never destroyed: threads that are still evaluating when the process exits (daemon
// threads of the interpreter, detached readers) must not find the pool torn down by the
// static destructors. Its workers are blocked in a wait by then and end with the process.
WorkerPool& pool() {
  static WorkerPool* instance = new WorkerPool;
  return *instance;
}

}  // namespace

std::size_t parallelism() { return pool().size(); }

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  if (count == 1) {
    body(0);
    return;
  }
  pool().run_job(count, body);
}

}  // namespace fenlo
