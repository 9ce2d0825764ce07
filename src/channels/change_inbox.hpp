// ChangeInbox: the changes of several subscriptions, queued for one consumer thread.
//
// The Python binding gives each model one inbox: its subscriptions' listeners (running on
// dispatcher threads) queue their changes here, tagged with the subscription's id, and the
// model's callback thread takes them with wait(), which blocks without any Fenlo lock. The
// inbox also keeps the subscriptions alive until they are dropped or the inbox is closed.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "channels/live.hpp"

namespace fenlo {

class ChangeInbox : public std::enable_shared_from_this<ChangeInbox> {
 public:
  struct Entry {
    std::uint64_t subscription;
    TargetChange change;
  };

  ChangeInbox() = default;
  // Shared by identity between its listeners and its consumer.
  ChangeInbox(const ChangeInbox&) = delete;
  ChangeInbox& operator=(const ChangeInbox&) = delete;
  ~ChangeInbox() { close(); }

  // A new subscription id (from 1).
  std::uint64_t next_id();
  // A listener that queues every change under `id`; it holds the inbox weakly, so a
  // subscription does not keep its inbox alive. The inbox must be owned by a shared_ptr.
  ChangeListener listener(std::uint64_t id);
  // Keeps `subscription` under `id` until drop(id) or close(); after close() it is stopped
  // at once.
  void keep(std::uint64_t id, Subscription subscription);
  // Stops the subscription kept under `id` (outside the inbox's lock) and forgets it;
  // false when there is none.
  bool drop(std::uint64_t id);

  // Blocks until something is queued, wake() is called or the inbox closes; returns what
  // is queued (possibly nothing), or nothing at all once closed.
  std::optional<std::vector<Entry>> wait();
  // Makes a waiting wait() return.
  void wake();
  // Stops every kept subscription and ends wait() for good; queued entries are dropped.
  // Idempotent.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Entry> entries_;                          // guarded by mutex_
  std::map<std::uint64_t, Subscription> kept_;         // guarded by mutex_
  std::uint64_t last_id_ = 0;                          // guarded by mutex_
  bool woken_ = false;                                 // guarded by mutex_
  bool closed_ = false;                                // guarded by mutex_
};

}  // namespace fenlo
