#include "python_api/interruptible.hpp"

#include <set>

namespace fenlo::py {
namespace {

// The compilations running on worker threads. At interpreter exit a daemon thread inside
// compile() is ended without unwinding to where it joins its worker, while the process goes
// on to destroy its static data (clingo's among it): the exit handler cancels every running
// compilation and waits for its worker to finish first.
struct RunningCompiles {
  std::mutex mutex;
  std::condition_variable ended;
  std::set<Cancellation*> running;  // guarded by mutex
};

RunningCompiles& running_compiles() {
  static auto* running = new RunningCompiles;  // never destroyed: exit handlers use it
  return *running;
}

}  // namespace

bool ProgressLog::maybe_log() {
  const Clock::time_point now = Clock::now();
  if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::seconds(1)) return true;
  const Progress::Snapshot snapshot = progress_.read();
  const bool changed = snapshot.generation != logged_.generation || snapshot.count != logged_.count;
  if (snapshot.stage.empty() || (!changed && now - last_ < std::chrono::seconds(10))) return true;
  last_ = now;
  logged_ = snapshot;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  Ref logger = logging ? Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "fenlo")) : Ref();
  Ref logged = logger ? Ref::steal(PyObject_CallMethod(logger.get(), "info", "ssszd", "%s, %s: %s so far (%.1f s)",
                                                       activity_, snapshot.stage.c_str(),
                                                       std::to_string(snapshot.count).c_str(), seconds))
                      : Ref();
  if (logged) return true;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();  // a failing handler never ends a computation
  return true;
}

RunningCompile::RunningCompile(Cancellation& cancellation) : cancellation_(cancellation) {
  std::lock_guard lock(running_compiles().mutex);
  running_compiles().running.insert(&cancellation_);
}

RunningCompile::~RunningCompile() {
  RunningCompiles& all = running_compiles();
  {
    std::lock_guard lock(all.mutex);
    all.running.erase(&cancellation_);
  }
  all.ended.notify_all();
}

void stop_running_compiles() {
  RunningCompiles& all = running_compiles();
  std::unique_lock lock(all.mutex);
  for (Cancellation* cancellation : all.running) cancellation->cancel();
  // A cancelled compilation ends within milliseconds; the bound only guards against a
  // worker that cannot.
  all.ended.wait_for(lock, std::chrono::seconds(10), [&] { return all.running.empty(); });
}

}  // namespace fenlo::py
