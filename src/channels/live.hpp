// Live targets: background updating of a model's circuit, and subscriptions to the changes
// of its targets. This is the core API for consumers in C++ (the Python binding, a message
// broker bridge); nothing here touches Python.
//
//   // One LiveUpdates per model, owned by its Manager: model.manager.live. A running
//   // model (model/model.hpp) offers the same call, refused once the model is closed:
//   // Model::subscribe, called with the model's owner lock held like every method of the
//   // model; LiveUpdates itself is thread-safe.
//   Result<Subscription> subscription = compiled.subscribe(
//       {"/lawn/wet"}, /*min_change=*/0.01, [](std::span<const TargetChange> changes) {
//         for (const TargetChange& change : changes) publish(change.token, *change.value, change.timestamp);
//       });
//   ...
//   subscription.value().stop();  // or let the Subscription go out of scope
//   compiled.close();             // ends background updating, subscriptions, readers (or
//                                 // manager.live.close() for the first two only)
//
// Background updating is on while the model has at least one subscription. Then every
// message a reader applies schedules the model's update task on the dispatcher
// (common/dispatcher.hpp): at most one update of the model runs at a time, and messages
// applied while it runs are folded into the next one. The first update after background
// updating comes on is a full update. Updates consume the circuit's marks, so an update()
// called by someone else meanwhile returns only what the background update has not taken;
// the background update notices such calls (ReactiveCircuit::updates) and, on its next run,
// compares every subscribed target with what it last delivered, so no change is lost.
//
// A listener is called on a dispatcher thread with no Fenlo lock held (neither the model's
// nor the circuit's), once per background update that has changes for it, with those
// changes in token order:
// - first with the current value of each of its targets (every target of the circuit for an
//   empty token list), once the update after subscribe() has run;
// - then with each target whose value moved by more than `min_change` from the value last
//   delivered to this subscription: the largest difference over the slots, where a slot
//   becoming or ceasing to be NaN, or a change of length, always counts.
// Calls of one subscription never overlap and come in update order, so each target's
// changes arrive in order. `timestamp` is that of the last message applied to the circuit
// before the update that computed the value (0.0 when none has been). A listener that
// throws is reported on standard error; its subscription goes on.
//
// Listeners run on one of a few threads shared by the whole process: they should return
// quickly (queue the work elsewhere). They may use writers and lock the circuit; they must
// not wait for the model's owner lock or for close() of their own model, which waits for
// running listeners.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "channels/update_trigger.hpp"
#include "circuit/reactive.hpp"
#include "common/dispatcher.hpp"
#include "common/error.hpp"
#include "common/value.hpp"

namespace fenlo {

inline constexpr const char* kModelClosedMessage = "the model is closed";
inline constexpr const char* kForkedModelMessage =
    "the model was compiled before this process was forked: its readers and background updates run in the "
    "parent process only; compile the model again in this process";

// One target's new value.
struct TargetChange {
  std::string token;       // the target's channel
  ValuePtr value;          // decoded, as update() reports it; shared and immutable
  double timestamp = 0.0;  // see the header
};

// Receives the changes of one background update; called as the header says.
using ChangeListener = std::function<void(std::span<const TargetChange> changes)>;

namespace live_detail {

struct SubscriptionState {
  std::vector<std::string> tokens;  // empty: every target
  double min_change = 0.0;
  ChangeListener listener;
  // Touched only by the update task.
  std::unordered_map<std::string, Vector> delivered;  // by token: the value last delivered
  bool initial = true;                                // the current values are still due
  std::mutex calling;                                 // held while the listener runs
  std::atomic<bool> active{true};
  std::atomic<std::thread::id> caller{};  // the thread running the listener, while it runs
};

// The subscriptions of one model; shared by its LiveUpdates, its update task and the
// Subscription handles, which may outlive the model.
class Hub {
 public:
  virtual ~Hub() = default;
  // Forgets `state` (no-op when unknown); background updating goes off with the last one.
  void remove(const SubscriptionState* state);

 protected:
  explicit Hub(std::shared_ptr<UpdateTrigger> trigger) : trigger_(std::move(trigger)) {}

  std::shared_ptr<UpdateTrigger> trigger_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<SubscriptionState>> subscriptions_;  // guarded by mutex_
  bool closed_ = false;     // guarded by mutex_
  bool full_next_ = false;  // guarded by mutex_: the next update evaluates every node
};

// Ends a subscription: no listener call after it returns, unless it is called from within
// that listener (whose call then finishes).
void deactivate(SubscriptionState& state);

// Whether `now` differs from `before` by more than `min_change` (see the header).
bool moved(const Vector& before, const Vector& now, double min_change);

template <Semiring S>
class UpdateTask;

}  // namespace live_detail

// A subscription to target changes. Move-only; stop() or dropping it unsubscribes.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
      hub_ = std::move(other.hub_);
    }
    return *this;
  }
  // One handle per subscription: it ends it.
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { stop(); }

  // Unsubscribes: the listener is not called after stop() returns (unless stop() is called
  // from within it, when that call finishes). Blocks while the listener runs. Idempotent.
  void stop();
  // False after stop(), and once the model has closed.
  bool active() const { return state_ && state_->active.load(); }

 private:
  template <Semiring S>
  friend class live_detail::UpdateTask;
  Subscription(std::shared_ptr<live_detail::SubscriptionState> state, std::weak_ptr<live_detail::Hub> hub)
      : state_(std::move(state)), hub_(std::move(hub)) {}

  std::shared_ptr<live_detail::SubscriptionState> state_;
  std::weak_ptr<live_detail::Hub> hub_;
};

// The background updating of one model's circuit. Thread-safe; the model's Manager owns it.
template <Semiring S>
class LiveUpdates {
 public:
  LiveUpdates(SharedCircuit<S> circuit, std::shared_ptr<UpdateTrigger> trigger, Dispatcher& dispatcher);
  // Owned by one model; its task refers to it by identity.
  LiveUpdates(const LiveUpdates&) = delete;
  LiveUpdates& operator=(const LiveUpdates&) = delete;
  ~LiveUpdates() { close(); }

  // Subscribes `listener` to the targets `tokens` (every target when empty), switching
  // background updating on. Errors: a token that is no target, "No target with channel
  // '...' found", and a negative or NaN min_change (Value); after close(), "the model is
  // closed", and in a forked child (Runtime); "failed to spawn thread" (OS).
  Result<Subscription> subscribe(std::vector<std::string> tokens, double min_change, ChangeListener listener);

  // Ends background updating and every subscription, and waits for a running update and
  // running listeners to finish (not for the caller's own listener call, if it is one).
  // Afterwards nothing of it runs. Idempotent.
  void close();

  // Subscriptions active now.
  std::size_t subscriptions() const;

 private:
  std::shared_ptr<live_detail::UpdateTask<S>> task_;
};

#define FENLO_DECLARE_LIVE(S) extern template class LiveUpdates<S>;
FENLO_FOR_EACH_SEMIRING(FENLO_DECLARE_LIVE)
#undef FENLO_DECLARE_LIVE

}  // namespace fenlo
