// The MQTT bridge of a compiled model: its sources fed from MQTT topics, its targets
// published on theirs.
//
// bridge_routes() takes, under the model's lock, one writer per source channel (as
// make_writer and make_categorical_writer give them) and the topic of every channel
// (topic.hpp). MqttBridge::start() then connects a client that subscribes to the source
// topics. On the client's network thread each message is decoded (payload.hpp) and posted
// by its channel's writer, without any lock of the model or the circuit: the channel's
// reader applies it as it applies a Python write. A payload that cannot be decoded, or that
// its writer refuses, is counted, logged at WARNING with its topic and dropped; the other
// messages go on. publish() sends a target's value; the counters say what went through.
//
// Targets are published as they change when the bridge is given the model's change feed:
//
//   bridge->attach(model.subscribe({}, min_change, [raw = bridge.get()](auto changes) {
//     raw->publish_changes(changes);
//   }).value());
//
// The bridge keeps the newest value of every target it was given and publishes them all
// again each time the connection is made again (a restarted broker has lost the retained
// ones, and values that changed during the outage were not sent). close() ends the feed
// before the connection.
//
// The bridge says whether it serves on its status topic, PREFIX/fenlo/status: "online",
// retained, on every connection, and "offline", retained, as its will (the broker publishes
// it when the bridge's connection breaks, the process killed or the network gone) and when
// it is closed. A first connection that the broker refuses is not tried again: wait_ready()
// returns false and refusal() says why.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channels/ipc.hpp"
#include "channels/live.hpp"
#include "common/error.hpp"
#include "common/log_queue.hpp"
#include "mqtt/client.hpp"
#include "model/model.hpp"
#include "mqtt/payload.hpp"

namespace fenlo {

struct MqttBridgeOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string prefix;     // topics are PREFIX/<channel without its leading slash>
  int qos = 0;            // of the subscriptions and of the published targets
  bool retain = false;    // published targets are retained by the broker
  std::string client_id;  // empty: the library makes one up
  std::string username;   // empty: none
  std::string password;   // sent with the user name; never logged or put in a message
  std::optional<MqttTls> tls;  // none: plain TCP
  std::chrono::milliseconds backoff_min{100};
  std::chrono::milliseconds backoff_max{2'000};
};

// The channel whose topic (under the bridge's prefix) carries the bridge's status.
inline constexpr const char* kStatusChannel = "/fenlo/status";

// Where the messages of one source topic go.
struct SourceRoute {
  std::string channel;
  std::string topic;
  PayloadShape shape;
  TypedWriter writer;
};

struct TargetRoute {
  std::string channel;
  std::string topic;
};

struct BridgeRoutes {
  std::vector<SourceRoute> sources;
  std::vector<TargetRoute> targets;
};

// One route per source channel, with the writer of the first source declared on it (a
// categorical source's when no other source has the channel), and one per target channel,
// in declaration order. Value error when a channel has no valid topic under `prefix`.
// Called with the model's lock held; takes the circuit's.
Result<BridgeRoutes> bridge_routes(Model& model, std::string_view prefix);

struct MqttBridgeStats {
  std::uint64_t messages_in = 0;       // messages received on source topics
  std::uint64_t payloads_dropped = 0;  // of those, the ones that could not be posted
  std::uint64_t targets_published = 0;
  std::uint64_t reconnects = 0;
  bool connected = false;  // connected, with every subscription in place
};

class MqttBridge {
 public:
  // Starts the client; the connection is made in the background (wait_ready()). Errors as
  // MqttClient::start; Value when a channel's topic is the status topic.
  static Result<std::unique_ptr<MqttBridge>> start(MqttBridgeOptions options, BridgeRoutes routes,
                                                   std::shared_ptr<LogQueue> log);
  // The client's network thread calls back into the bridge.
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;
  ~MqttBridge() { close(); }

  // Publishes {"value": [...], "timestamp": t} on the target's topic, t the current UNIX
  // time when not given. False while there is no connection or after close(). Runtime
  // error when no target has the channel.
  Result<bool> publish(const std::string& channel, View value, std::optional<double> timestamp);

  // Publishes the changes of one background update (a change feed's listener), each with
  // the timestamp of its change (the current UNIX time when that is 0), and keeps them as
  // the targets' newest values. Failures are logged.
  void publish_changes(std::span<const TargetChange> changes);
  // Takes the subscription that calls publish_changes; close() stops it first.
  void attach(Subscription feed);

  MqttBridgeStats stats() const;
  // False when `deadline` passes first, or at once when the broker refused the first
  // connection (then refusal() says why) or the bridge is closed.
  bool wait_ready(std::chrono::steady_clock::time_point deadline) const { return client_->wait_ready(deadline); }
  std::optional<Error> refusal() const { return client_->refusal(); }
  // Waits until more than `seen` messages have been received (and posted or dropped);
  // returns the number received so far, also when `deadline` passes first or the bridge is
  // closed (at once).
  std::uint64_t wait_messages(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;
  std::string address() const { return client_->address(); }
  bool uses_tls() const { return client_->uses_tls(); }
  std::string last_error() const { return client_->last_error(); }
  std::size_t source_count() const { return sources_.size(); }
  std::size_t target_count() const { return targets_.size(); }

  // Disconnects and joins the network thread; later publishes return false. Idempotent.
  void close();

 private:
  MqttBridge(const MqttBridgeOptions& options, BridgeRoutes routes, std::shared_ptr<LogQueue> log);
  // On the network thread.
  void receive(std::string_view topic, std::string_view payload);
  // On the network thread, once per connection: publishes every kept value not yet sent on
  // this connection.
  void republish();
  // With latest_mutex_ held: sends one kept value, logging a failure; whether it was sent.
  bool send_latest(const std::string& channel, const View& value, double timestamp);

  // Looks a topic up without copying it into a string.
  struct TopicHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view topic) const { return std::hash<std::string_view>{}(topic); }
  };

  const int qos_;
  const bool retain_;
  const std::shared_ptr<LogQueue> log_;
  std::unordered_map<std::string, SourceRoute, TopicHash, std::equal_to<>> sources_;  // by topic; fixed
  std::unordered_map<std::string, std::string> targets_;  // channel -> topic; fixed
  std::unique_ptr<MqttClient> client_;  // set under latest_mutex_, then fixed

  // Held while a kept value is stored and sent, so that the broker gets a target's values
  // in the order they were kept (the network thread republishes under it too).
  std::mutex latest_mutex_;
  struct Latest {
    Vector value;
    double timestamp = 0.0;
    // The connection (the client's reconnection count) it was last sent on, if any: the
    // first connection's readiness must not send again what already went out on it.
    std::optional<std::uint64_t> sent_on;
  };
  std::unordered_map<std::string, Latest> latest_;  // guarded by latest_mutex_; by channel
  std::mutex feed_mutex_;
  Subscription feed_;  // guarded by feed_mutex_

  std::atomic<std::uint64_t> messages_in_{0};
  std::atomic<std::uint64_t> payloads_dropped_{0};
  std::atomic<std::uint64_t> targets_published_{0};
  mutable std::mutex received_mutex_;  // pairs with `received_` for wait_messages()
  mutable std::condition_variable received_;
  bool closed_ = false;  // guarded by received_mutex_
};

}  // namespace fenlo
