/*
 * Collects target changes that listeners on other threads queue under a subscription id, and hands
 * them all at once to one consumer blocked in wait(). Subscriptions stay owned here until drop()
 * or close(). Both take a subscription out under the mutex and stop it after the lock is released.
 */
#include "channels/change_inbox.hpp"

#include <utility>

namespace fenlo {

std::uint64_t ChangeInbox::next_id() {
  std::lock_guard lock(mutex_);
  return ++last_id_;
}

ChangeListener ChangeInbox::listener(std::uint64_t id) {
  // The inbox is held weakly, so once it is destroyed or closed, later changes are ignored.
  return [inbox = weak_from_this(), id](std::span<const TargetChange> changes) {
    std::shared_ptr<ChangeInbox> self = inbox.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      if (self->closed_) return;
      for (const TargetChange& change : changes) self->entries_.push_back(Entry{id, change});
    }
    self->ready_.notify_one();
  };
}

void ChangeInbox::keep(std::uint64_t id, Subscription subscription) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      kept_.insert_or_assign(id, std::move(subscription));
      return;
    }
  }
  // A subscription kept after close() would never be stopped, so it is stopped here instead.
  subscription.stop();
}

bool ChangeInbox::drop(std::uint64_t id) {
  Subscription dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(id);
    if (it == kept_.end()) return false;
    dropped = std::move(it->second);
    kept_.erase(it);
    // Its queued changes are no longer wanted.
    std::erase_if(entries_, [&](const Entry& entry) { return entry.subscription == id; });
  }
  dropped.stop();
  return true;
}

std::optional<std::vector<ChangeInbox::Entry>> ChangeInbox::wait() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || woken_ || !entries_.empty(); });
  if (closed_) return std::nullopt;
  // Resetting the flag makes one wake() end only one wait(), which then returns whatever is
  // queued, possibly nothing.
  woken_ = false;
  std::vector<Entry> taken(std::make_move_iterator(entries_.begin()), std::make_move_iterator(entries_.end()));
  entries_.clear();
  return taken;
}

void ChangeInbox::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  ready_.notify_all();
}

void ChangeInbox::close() {
  std::map<std::uint64_t, Subscription> stopping;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Swapping empties kept_ under the lock, so each subscription is stopped once; a repeated
    // close() finds nothing left to stop.
    stopping.swap(kept_);
    entries_.clear();
  }
  ready_.notify_all();
  for (auto& [id, subscription] : stopping) subscription.stop();
}

bool ChangeInbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace fenlo
