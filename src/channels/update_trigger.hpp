// UpdateTrigger: how the readers of one circuit start its background update.
//
// Every reader of a model holds the model's trigger. Under the circuit's lock, with the
// leaf updates of a message, a reader records the message's timestamp (applied()); after
// releasing the lock it calls written(), which schedules the connected task (the model's
// background update, while it is on) and does nothing otherwise. Readers outlive their
// model, so the trigger is shared, and the task is connected and disconnected by the
// background updating itself.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/dispatcher.hpp"

namespace fenlo {

class UpdateTrigger {
 public:
  // The circuit's lock is held.
  void applied(double timestamp) { last_timestamp_ = timestamp; }
  // The timestamp of the last message applied (0.0 before the first); the circuit's lock
  // is held.
  double last_timestamp() const { return last_timestamp_; }

  // Schedules the connected task, if any. No lock is held.
  void written() {
    if (!connected_.load(std::memory_order_acquire)) return;
    std::shared_ptr<SerialTask> task;
    {
      std::lock_guard lock(mutex_);
      task = task_;
    }
    if (task) task->schedule();
  }

  // Connects `task` (null disconnects).
  void connect(std::shared_ptr<SerialTask> task) {
    std::lock_guard lock(mutex_);
    task_ = std::move(task);
    connected_.store(task_ != nullptr, std::memory_order_release);
  }

 private:
  double last_timestamp_ = 0.0;  // guarded by the circuit's mutex
  std::atomic<bool> connected_{false};
  std::mutex mutex_;
  std::shared_ptr<SerialTask> task_;  // guarded by mutex_
};

}  // namespace fenlo
