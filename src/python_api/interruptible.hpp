// Long computations run from Python: on a worker thread while the calling thread answers
// Ctrl-C and logs progress (run_interruptibly), and registered, while they run, for the
// exit handler that stops them before the interpreter ends (stop_running_compiles).
#pragma once

#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include "common/cancellation.hpp"
#include "common/memory.hpp"
#include "common/progress.hpp"
#include "python_api/conversions.hpp"

namespace fenlo::py {

// Logs what a long computation is doing to the logger "fenlo" once it has run for a second:
// at most once a second while its count or stage changes, and every ten seconds while
// neither does (a step that counts nothing it could show).
class ProgressLog {
 public:
  ProgressLog(const Progress& progress, const char* activity)
      : progress_(progress), activity_(activity), start_(Clock::now()), last_(start_) {}

  // False when logging raised what must end the call: the KeyboardInterrupt of a Ctrl-C that
  // arrived while a handler ran (it stays set). Any other failure of logging is dropped.
  bool maybe_log();

 private:
  using Clock = std::chrono::steady_clock;
  const Progress& progress_;
  const char* activity_;
  Clock::time_point start_;
  Clock::time_point last_;
  Progress::Snapshot logged_;
};

// Registers a compilation for the exit handler while it lives.
class RunningCompile {
 public:
  explicit RunningCompile(Cancellation& cancellation);
  RunningCompile(const RunningCompile&) = delete;
  RunningCompile& operator=(const RunningCompile&) = delete;
  ~RunningCompile();


 private:
  Cancellation& cancellation_;
};

// Cancels every registered computation and waits for them to end (at most ten seconds):
// registered to run at interpreter exit, before static data is destroyed.
void stop_running_compiles();

// Runs `work` on a thread of its own while the calling thread, with the interpreter lock
// released most of the time, waits for it: every 50 ms it takes the lock to run the
// interpreter's signal handlers (Ctrl-C) and to log progress. A handler that raises
// cancels the work, which stops within a few milliseconds; the handler's exception is
// then raised. The work thread is always joined: nothing is left running.
template <class F>
auto run_interruptibly(Cancellation& cancellation, const Progress& progress, const char* activity, F&& work) {
  using R = std::invoke_result_t<F&>;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;             // guarded by mutex
  std::optional<R> result;       // written by the work thread before `done`
  std::exception_ptr failure;    // likewise
  std::thread worker;
  try {
    // Registered before the worker starts; the worker drops the registration when it ends,
    // once nothing of this frame is touched any more.
    worker = std::thread([&, registration = std::make_unique<RunningCompile>(cancellation)] {
      try {
        result.emplace(work());
      } catch (const Cancelled&) {
        failure = std::make_exception_ptr(UserError{Error{ErrorKind::Interrupted, "interrupted"}});
      } catch (...) {
        failure = std::current_exception();
      }
      // What an abandoned or failed computation freed goes back to the system at once.
      if (failure) return_free_memory();
      std::lock_guard lock(mutex);
      done = true;
      finished.notify_all();
    });
  } catch (const std::system_error&) {
    throw UserError{Error{ErrorKind::OS, "failed to spawn thread"}};
  }
  // Joined on every way out, also when the interpreter ends this thread at exit.
  struct Joiner {
    std::thread& thread;
    Cancellation& cancellation;
    ~Joiner() {
      if (!thread.joinable()) return;
      cancellation.cancel();
      thread.join();
    }
  } joiner{worker, cancellation};

  ProgressLog log(progress, activity);
  bool interrupted = false;
  for (;;) {
    const bool ended = without_gil([&] {
      std::unique_lock lock(mutex);
      return finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
    });
    if (ended) break;
    if (!interrupted && (PyErr_CheckSignals() < 0 || !log.maybe_log())) {
      interrupted = true;
      cancellation.cancel();
    }
  }
  without_gil([&] { worker.join(); });
  if (interrupted) throw PyErrorSet{};  // the handler's exception (KeyboardInterrupt) is set
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace fenlo::py
