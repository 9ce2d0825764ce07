/*
 * Keeps one model's subscriptions to target changes and runs its background update on the
 * dispatcher. subscribe() checks the tokens against the circuit, connects the trigger to the task
 * when the first subscription arrives and schedules a run. Each run copies the subscription list
 * under mutex_, updates the circuit under the circuit's own lock, then hands each subscription its
 * batch with neither lock held. Subscription::stop() and close() take states out of the list and
 * deactivate them, which waits on each state's calling mutex so that a listener call in progress
 * ends first.
 */
#include "channels/live.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <unordered_set>

namespace fenlo {
namespace live_detail {

// Matches by address, so a state already taken out by close() or an earlier stop() is simply not
// found. Disconnecting the trigger on the last removal means messages no longer schedule runs.
void Hub::remove(const SubscriptionState* state) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                         [&](const std::shared_ptr<SubscriptionState>& s) { return s.get() == state; });
  if (it == subscriptions_.end()) return;
  subscriptions_.erase(it);
  if (subscriptions_.empty()) trigger_->connect(nullptr);
}

// deliver() holds calling around the listener call, so locking it from the listener's own thread
// would deadlock; there the flag is cleared and the current call finishes. From any other thread
// the lock waits for a running call, and deliver() rechecks active under it, so no call starts
// afterwards.
void deactivate(SubscriptionState& state) {
  if (state.caller.load() == std::this_thread::get_id()) {
    state.active = false;  // from within its own listener, which holds `calling`
    return;
  }
  std::lock_guard lock(state.calling);
  state.active = false;
}

bool moved(const Vector& before, const Vector& now, double min_change) {
  if (before.size() != now.size()) return true;
  for (std::size_t i = 0; i < now.size(); ++i) {
    const bool was_nan = std::isnan(before[i]);
    if (was_nan != std::isnan(now[i])) return true;
    // The before != now test skips equal infinities, whose difference would be NaN.
    if (!was_nan && before[i] != now[i] && !(std::fabs(now[i] - before[i]) <= min_change)) return true;
  }
  return false;
}

// The model's update task: runs on the dispatcher, keeps the subscriptions.
template <Semiring S>
class UpdateTask final : public SerialTask, public Hub {
 public:
  UpdateTask(SharedCircuit<S> circuit, std::shared_ptr<UpdateTrigger> trigger, Dispatcher& dispatcher)
      : SerialTask(dispatcher), Hub(std::move(trigger)), circuit_(std::move(circuit)) {}

  Result<Subscription> subscribe(std::vector<std::string> tokens, double min_change, ChangeListener listener) {
    // The negated comparison rejects NaN as well as negative values.
    if (!(min_change >= 0.0)) return Error{ErrorKind::Value, "min_change must be a non-negative number"};
    if (dispatcher().orphaned()) return Error{ErrorKind::Runtime, kForkedModelMessage};
    const std::optional<std::string> unknown = circuit_->with([&](const ReactiveCircuit<S>& c) {
      for (const std::string& token : tokens)
        if (!c.targets.contains(token)) return std::optional<std::string>(token);
      return std::optional<std::string>();
    });
    if (unknown) return Error{ErrorKind::Value, "No target with channel '" + *unknown + "' found"};
    // The dispatcher is started only once the arguments have passed; its error is returned as is.
    FENLO_RETURN_IF_ERROR(dispatcher().start());

    auto state = std::make_shared<SubscriptionState>();
    state->tokens = std::move(tokens);
    state->min_change = min_change;
    state->listener = std::move(listener);
    {
      std::lock_guard lock(mutex_);
      // Checked under the same lock as the push, so no subscription can be added after close() has
      // swapped the list away.
      if (closed_) return Error{ErrorKind::Runtime, kModelClosedMessage};
      // The first subscription switches background updating on: the trigger now schedules this
      // task, and full_next_ makes the next run a full update.
      if (subscriptions_.empty()) {
        full_next_ = true;
        trigger_->connect(shared_from_this());
      }
      subscriptions_.push_back(state);
    }
    // Schedules a run at once, so the new subscription's initial values do not wait for a message.
    schedule();
    // The handle keeps only a weak reference to the hub.
    std::shared_ptr<Hub> hub = std::static_pointer_cast<UpdateTask>(shared_from_this());
    return Subscription(std::move(state), hub);
  }

  // States are deactivated after mutex_ is released, since deactivate may wait for a listener
  // call. Waiting on run_mutex_ lets a running update end; it is skipped on the runner thread
  // itself, which already holds that mutex.
  void close() {
    std::vector<std::shared_ptr<SubscriptionState>> ended;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      ended.swap(subscriptions_);
      trigger_->connect(nullptr);
    }
    for (const auto& state : ended) deactivate(*state);
    if (runner_.load() != std::this_thread::get_id()) {
      std::lock_guard wait(run_mutex_);  // a running update ends first
    }
  }

  std::size_t subscriptions() {
    std::lock_guard lock(mutex_);
    return subscriptions_.size();
  }

 protected:
  // run_mutex_ is held for the whole run so close() can wait on it; runner_ names this thread for
  // that check, and Leave clears it on every return path.
  void run() override {
    std::lock_guard run_lock(run_mutex_);
    runner_ = std::this_thread::get_id();
    struct Leave {
      std::atomic<std::thread::id>& runner;
      ~Leave() { runner = std::thread::id{}; }
    } leave{runner_};

    std::vector<std::shared_ptr<SubscriptionState>> subscriptions;
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || subscriptions_.empty()) return;
      // A copy, so listeners run without mutex_ and a stop() or subscribe() during delivery does
      // not touch the list being walked.
      subscriptions = subscriptions_;
      full = std::exchange(full_next_, false);
    }
    const bool initial = std::any_of(subscriptions.begin(), subscriptions.end(),
                                     [](const std::shared_ptr<SubscriptionState>& s) { return s->initial; });
    TargetValues changed;
    std::optional<TargetValues> all;
    bool stolen = false;
    double timestamp = 0.0;
    try {
      auto guard = circuit_->mutex.lock_unbroken();
      if (!guard) {
        if (!reported_) std::fprintf(stderr, "fenlo: background update stopped: %s\n", kBrokenMutexMessage);
        reported_ = true;
        return;
      }
      ReactiveCircuit<S>& circuit = circuit_->value;
      // A changed update count means someone else updated since this task's last run and consumed
      // marks, so changed may be incomplete; every value is then taken and compared. A full update
      // already covers everything, so it never counts as stolen.
      stolen = !full && circuit.updates != seen_updates_;
      changed = full ? circuit.full_update() : circuit.update();
      seen_updates_ = circuit.updates;
      if (initial || stolen) all = circuit.values();
      timestamp = trigger_->last_timestamp();
    } catch (const std::bad_alloc&) {
      // update() put its marks back; the next message tries again.
      std::fprintf(stderr, "fenlo: a background update was skipped: out of memory\n");
      // A full update that failed is asked for again on the next run.
      if (full) {
        std::lock_guard lock(mutex_);
        full_next_ = true;
      }
      return;
    } catch (const std::exception& e) {
      // An internal failure: leaving the guard's scope has broken the circuit's mutex.
      std::fprintf(stderr, "fenlo: background update failed: %s\n", e.what());
      return;
    }
    for (const auto& subscription : subscriptions)
      deliver(*subscription, changed, all ? &*all : nullptr, stolen, timestamp);
  }

 private:
  // Each subscription compares against its own delivered map: a token met for the first time is
  // always delivered, later ones only when moved() says so. Example: delivered 0.30, min_change
  // 0.05; 0.33 is dropped and 0.30 stays the reference, so a later 0.36 is delivered.
  static void deliver(SubscriptionState& s, const TargetValues& changed, const TargetValues* all, bool stolen,
                      double timestamp) {
    if (!s.active.load()) return;
    std::vector<TargetChange> batch;
    auto consider = [&](const std::string& token, const Vector& value) {
      auto [it, first] = s.delivered.try_emplace(token);
      if (!first && !moved(it->second, value, s.min_change)) return;
      it->second = value;
      batch.push_back(TargetChange{token, share(Vector(value)), timestamp});
    };
    // run() filled all whenever any subscription was initial or the run was stolen.
    const TargetValues& source = (s.initial || stolen) ? *all : changed;
    if (s.tokens.empty()) {
      for (const auto& [token, value] : source) consider(token, value);
    } else {
      for (const std::string& token : s.tokens)
        if (auto it = source.find(token); it != source.end()) consider(token, it->second);
    }
    // Cleared even when the batch is empty, for example when none of its tokens is among the
    // values.
    s.initial = false;
    if (batch.empty()) return;
    std::sort(batch.begin(), batch.end(),
              [](const TargetChange& a, const TargetChange& b) { return a.token < b.token; });
    // active is checked again under calling because stop() may have run since the first check.
    std::lock_guard calling(s.calling);
    if (!s.active.load()) return;
    // Recorded so that deactivate() called from within the listener can tell it is on this thread.
    s.caller = std::this_thread::get_id();
    // Failures are reported and swallowed, so the remaining subscriptions of this run still get
    // their batches.
    try {
      s.listener(std::span<const TargetChange>(batch));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fenlo: a change listener failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "fenlo: a change listener failed\n");
    }
    s.caller = std::thread::id{};
  }

  std::mutex run_mutex_;  // held for a whole run, so that close() can wait for one
  std::atomic<std::thread::id> runner_{};
  const SharedCircuit<S> circuit_;
  std::uint64_t seen_updates_ = 0;  // guarded by run_mutex_: the circuit's count after our last update
  bool reported_ = false;           // guarded by run_mutex_
};

}  // namespace live_detail

// Moving state_ out first makes a second call a no-op. The hub may already be gone when the model
// was destroyed first; the state is deactivated either way.
void Subscription::stop() {
  if (!state_) return;
  std::shared_ptr<live_detail::SubscriptionState> state = std::move(state_);
  if (std::shared_ptr<live_detail::Hub> hub = hub_.lock()) hub->remove(state.get());
  hub_.reset();
  live_detail::deactivate(*state);
}

template <Semiring S>
LiveUpdates<S>::LiveUpdates(SharedCircuit<S> circuit, std::shared_ptr<UpdateTrigger> trigger, Dispatcher& dispatcher)
    : task_(std::make_shared<live_detail::UpdateTask<S>>(std::move(circuit), std::move(trigger), dispatcher)) {}

template <Semiring S>
Result<Subscription> LiveUpdates<S>::subscribe(std::vector<std::string> tokens, double min_change,
                                               ChangeListener listener) {
  return task_->subscribe(std::move(tokens), min_change, std::move(listener));
}

template <Semiring S>
void LiveUpdates<S>::close() {
  task_->close();
}

template <Semiring S>
std::size_t LiveUpdates<S>::subscriptions() const {
  return task_->subscriptions();
}

// Instantiates LiveUpdates for each semiring, matching the extern declarations in the header.
#define FENLO_DEFINE_LIVE(S) template class LiveUpdates<S>;
FENLO_FOR_EACH_SEMIRING(FENLO_DEFINE_LIVE)
#undef FENLO_DEFINE_LIVE

}  // namespace fenlo
