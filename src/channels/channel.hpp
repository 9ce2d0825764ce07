// Channel: an unbounded multi-producer single-consumer FIFO queue.
//
// make_channel<T>() returns the two ends. Senders are copyable; sending never blocks and
// returns false (dropping the message) once the receiver is gone. The receiver blocks in
// recv() until a message arrives, and gets nothing once the queue is empty and every
// sender has been dropped, which is how a reading thread learns to stop.
//
// Instead of blocking, a receiver can hand the channel a waker (set_waker): the channel then
// calls it, outside its lock, whenever a message is queued and when the last sender goes, so
// that a task elsewhere takes the messages with try_recv() (how readers run without a thread
// each). The channel holds the waker until clear_waker() or the receiver's end.
//
// The channel counts the messages sent and those the receiver reports as handled, so a
// sender can wait until everything sent before some moment has been dealt with. Channels
// made in a ChannelGroup (one per model) can be waited for together, at a cost that follows
// the channels written since the group last looked, not all of the group's channels.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace fenlo {

// What a channel wakes instead of a blocked receiver. wake() is called without the
// channel's lock; false means that the reading side can never take a message again (its
// process was forked away from the threads that would run it), and the channel then drops
// its messages as if the receiver were gone.
class ChannelWaker {
 public:
  virtual bool wake() = 0;

 protected:
  ~ChannelWaker() = default;
};

template <class T>
class ChannelGroup;
template <class T>
class Sender;
template <class T>
class Receiver;

namespace channel_detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable progressed;  // a message was handled, or the receiver went away
  std::deque<T> queue;         // guarded by mutex
  std::size_t senders = 0;     // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
  // Changed under mutex; read without it too, so that a flush over many channels skips the
  // idle ones cheaply.
  std::atomic<std::uint64_t> sent{0};     // messages queued so far
  // Messages the receiver has dealt with; once the receiver is gone, every message sent
  // (those it dropped too), so that nothing is left to wait for.
  std::atomic<std::uint64_t> handled{0};
  std::shared_ptr<ChannelWaker> waker;  // guarded by mutex
  // The group the channel belongs to (none: a channel of its own), and whether the channel
  // is on the group's list of channels to look at (see ChannelGroup).
  std::shared_ptr<ChannelGroup<T>> group;
  std::atomic<bool> listed{false};

  // Whether every message sent so far has been dealt with (sent is read first).
  bool idle() const {
    const std::uint64_t so_far = sent.load();
    return handled.load() >= so_far;
  }

  // The receiving side went away: its messages are dropped, so nobody needs to wait for
  // them. mutex is held.
  void close_receiving_locked() {
    receiver_alive = false;
    queue.clear();
    handled.store(sent.load());
  }

  // Calls the waker, if any (taken under the lock, called outside it); a waker that can no
  // longer wake anyone closes the receiving side, and the result is false.
  bool wake(std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<ChannelWaker> woken = waker;
    lock.unlock();
    if (!woken || woken->wake()) return true;
    lock.lock();
    close_receiving_locked();
    lock.unlock();
    progressed.notify_all();
    return false;
  }
};

}  // namespace channel_detail

// A channel and the number of messages sent on it at some moment: what a wait for
// everything sent before that moment waits for.
template <class T>
class SentMark {
 public:
  SentMark(std::shared_ptr<channel_detail::State<T>> state, std::uint64_t sent)
      : state_(std::move(state)), sent_(sent) {}

  // Waits until the receiver has handled the messages the mark counts (or is gone); false
  // when `deadline` passes first.
  bool wait(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->mutex);
    return state_->progressed.wait_until(lock, deadline,
                                         [&] { return state_->handled >= sent_ || !state_->receiver_alive; });
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
  std::uint64_t sent_;
};

// Waits until every mark's messages are handled; false when `deadline` passes first.
template <class T>
bool wait_handled(const std::vector<SentMark<T>>& marks, std::chrono::steady_clock::time_point deadline) {
  for (const SentMark<T>& mark : marks)
    if (!mark.wait(deadline)) return false;
  return true;
}

// The channels of one owner (a model's), waited for together. A channel of the group puts
// itself on the group's list when a message is queued on it while it is off the list, and
// pending() looks at the listed channels only, taking off those that have handled
// everything: so a wait after one write costs one channel, whatever the number of channels,
// and the list never holds a channel twice.
//
// Why every message sent before pending() is counted: a send first counts the message, then
// sets the channel's `listed` flag and, if the flag was clear, lists the channel before it
// returns. pending() clears a channel's flag before it reads the counts and takes the channel
// off only when those show everything handled; a send whose flag exchange came before the
// clear counted its message before the counts were read (all of it sequentially consistent),
// and a send whose exchange came after found the flag clear and lists the channel again.
template <class T>
class ChannelGroup {
 public:
  // Marks of the channels with messages sent and not handled yet, each with the number
  // sent on it so far.
  std::vector<SentMark<T>> pending() {
    std::vector<SentMark<T>> marks;
    std::lock_guard lock(mutex_);
    std::erase_if(listed_, [&](const std::weak_ptr<channel_detail::State<T>>& entry) {
      std::shared_ptr<channel_detail::State<T>> state = entry.lock();
      if (!state) return true;  // every end of the channel is gone
      if (!state->idle()) {
        marks.emplace_back(state, state->sent.load());
        return false;
      }
      state->listed.store(false);
      if (state->idle()) return true;
      // A message came between the two looks. A send that found the flag clear lists the
      // channel itself; otherwise it stays listed here.
      if (state->listed.exchange(true)) return true;
      marks.emplace_back(state, state->sent.load());
      return false;
    });
    return marks;
  }

  // The channels listed now (for tests).
  std::size_t listed() {
    std::lock_guard lock(mutex_);
    return listed_.size();
  }

 private:
  template <class>
  friend class Sender;

  // Called by a send that found the channel's flag clear (under the channel's mutex).
  void list(const std::shared_ptr<channel_detail::State<T>>& state) {
    std::lock_guard lock(mutex_);
    listed_.push_back(state);
  }

  std::mutex mutex_;  // taken after a channel's mutex, never before
  std::vector<std::weak_ptr<channel_detail::State<T>>> listed_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::shared_ptr<ChannelGroup<T>> group = nullptr);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `message`; false when the receiving end is gone (the message is dropped).
  bool send(T message) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(message));
    state_->sent.fetch_add(1);
    if (state_->group && !state_->listed.exchange(true)) state_->group->list(state_);
    if (state_->waker) return state_->wake(lock);
    lock.unlock();
    state_->ready.notify_one();
    return true;
  }

  bool valid() const { return state_ != nullptr; }

  // The number of messages queued on the channel so far, by any sender.
  std::uint64_t sent() const { return state_ ? state_->sent.load(std::memory_order_acquire) : 0; }
  // The number of messages the receiver has reported handled so far.
  std::uint64_t handled() const { return state_ ? state_->handled.load(std::memory_order_acquire) : 0; }

  // Waits until the receiver has handled `count` messages in all, or is gone; false when
  // `deadline` passes first.
  bool wait_handled(std::uint64_t count, std::chrono::steady_clock::time_point deadline) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->progressed.wait_until(lock, deadline,
                                         [&] { return state_->handled >= count || !state_->receiver_alive; });
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::shared_ptr<ChannelGroup<T>>);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      if (state_->waker) {
        state_->wake(lock);
      } else {
        lock.unlock();
        state_->ready.notify_all();
      }
    } else {
      lock.unlock();
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  // One receiving end per channel.
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::shared_ptr<ChannelWaker> waker;  // released after the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->close_receiving_locked();
      waker = std::move(state_->waker);
    }
    state_->progressed.notify_all();
  }

  // Lets `waker` take the messages from now on (see the header); wakes it at once when a
  // message is queued already or no sender is left.
  void set_waker(std::shared_ptr<ChannelWaker> waker) {
    std::unique_lock lock(state_->mutex);
    state_->waker = std::move(waker);
    if (!state_->queue.empty() || state_->senders == 0) {
      state_->wake(lock);
    }
  }

  // Forgets the waker (the channel no longer keeps it alive).
  void clear_waker() {
    std::shared_ptr<ChannelWaker> waker;  // released after the lock
    std::lock_guard lock(state_->mutex);
    waker = std::move(state_->waker);
  }

  // Reports that `count` more received messages have been dealt with.
  void handled(std::uint64_t count) {
    {
      std::lock_guard lock(state_->mutex);
      state_->handled.fetch_add(count);
    }
    state_->progressed.notify_all();
  }

  // Blocks for the next message; nothing once empty with every sender gone.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // The next message if one is queued.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // Waits until `deadline` at most; nothing on time-out or when every sender is gone.
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // True when the queue is empty and no sender is left: nothing can ever arrive.
  bool disconnected() {
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty() && state_->senders == 0;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::shared_ptr<ChannelGroup<T>>);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T message = std::move(state_->queue.front());
    state_->queue.pop_front();
    return message;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel, of `group` when one is given.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::shared_ptr<ChannelGroup<T>> group) {
  auto state = std::make_shared<channel_detail::State<T>>();
  state->group = std::move(group);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace fenlo
