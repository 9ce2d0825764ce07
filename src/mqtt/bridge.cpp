/*
 * Connects a compiled model's channels to MQTT topics. bridge_routes() turns the program's sources
 * and targets into routes, each source route carrying the writer its messages are posted with.
 * MqttBridge::start() checks that no route collides with the status topic, builds the bridge and
 * starts the client, whose network thread calls receive() for each source message and republish()
 * each time a connection is ready. Target values reach the broker through publish() or
 * publish_changes(), which keeps the newest value per channel in latest_ so that republish() can
 * send it again. close() stops the feed, then the client, then wakes waiters.
 */
#include "mqtt/bridge.hpp"

#include <unordered_set>

#include "mqtt/topic.hpp"

namespace fenlo {

// Both source loops share `routed`, and the non-categorical loop runs first, so a channel claimed
// by a probability or boolean source never also gets a categorical route; with sources a (Boolean,
// "/x") and b (Categorical, "/x"), only a's writer is routed.
Result<BridgeRoutes> bridge_routes(Model& model, std::string_view prefix) {
  BridgeRoutes routes;
  auto topic_for = [&](const std::string& channel) { return mqtt_topic(channel, prefix); };
  std::unordered_set<std::string> routed;
  const Program& program = model.program();
  for (const ProgramSource& source : program.sources) {
    if (source.kind == DataType::Categorical || !routed.insert(source.channel).second) continue;
    FENLO_ASSIGN_OR_RETURN(std::string topic, topic_for(source.channel));
    FENLO_ASSIGN_OR_RETURN(TypedWriter writer, model.make_writer(source.channel));
    // Non-categorical payloads are decoded with no category list.
    routes.sources.push_back(SourceRoute{source.channel, std::move(topic), PayloadShape{source.kind, {}}, std::move(writer)});
  }
  for (const ProgramSource& source : program.sources) {
    if (source.kind != DataType::Categorical || !routed.insert(source.channel).second) continue;
    FENLO_ASSIGN_OR_RETURN(std::string topic, topic_for(source.channel));
    FENLO_ASSIGN_OR_RETURN(CategoricalWriter writer, model.make_categorical_writer(source.channel));
    routes.sources.push_back(SourceRoute{source.channel, std::move(topic),
                                         PayloadShape{DataType::Categorical, source.categories},
                                         TypedWriter{std::move(writer)}});
  }
  // A separate set, so a target whose channel is also a source channel still gets its own route.
  std::unordered_set<std::string> published;
  for (const ProgramTarget& target : program.targets) {
    if (!published.insert(target.channel).second) continue;
    FENLO_ASSIGN_OR_RETURN(std::string topic, topic_for(target.channel));
    routes.targets.push_back(TargetRoute{target.channel, std::move(topic)});
  }
  return routes;
}

MqttBridge::MqttBridge(const MqttBridgeOptions& options, BridgeRoutes routes, std::shared_ptr<LogQueue> log)
    : qos_(options.qos), retain_(options.retain), log_(std::move(log)) {
  for (SourceRoute& route : routes.sources) {
    // The key is copied before the route is moved, because the key is the route's own topic field
    // and would otherwise be read after the move.
    std::string topic = route.topic;
    sources_.emplace(std::move(topic), std::move(route));
  }
  for (TargetRoute& route : routes.targets) targets_.emplace(std::move(route.channel), std::move(route.topic));
}

Result<std::unique_ptr<MqttBridge>> MqttBridge::start(MqttBridgeOptions options, BridgeRoutes routes,
                                                      std::shared_ptr<LogQueue> log) {
  // Every route is checked against the status topic before anything connects, so a clash fails
  // start() with no client left running.
  FENLO_ASSIGN_OR_RETURN(std::string status, mqtt_topic(kStatusChannel, options.prefix));
  const auto taken = [&](const std::string& channel, const std::string& topic) -> Status {
    if (topic != status) return Ok{};
    return Error{ErrorKind::Value, "channel \"" + channel + "\" has the topic of the bridge's status (\"" + status +
                                       "\"): give it another name"};
  };
  for (const SourceRoute& route : routes.sources) FENLO_RETURN_IF_ERROR(taken(route.channel, route.topic));
  for (const TargetRoute& route : routes.targets) FENLO_RETURN_IF_ERROR(taken(route.channel, route.topic));
  // The will and the birth are both retained on the status topic, so a late subscriber sees the
  // latest of "online" and "offline".
  MqttClientOptions client{.host = options.host,
                           .port = options.port,
                           .client_id = options.client_id,
                           .qos = options.qos,
                           .username = options.username,
                           .password = options.password,
                           .tls = options.tls,
                           .will = MqttMessage{status, "offline", options.qos, true},
                           .birth = MqttMessage{status, "online", options.qos, true},
                           .give_up_if_refused = true,
                           .backoff_min = options.backoff_min,
                           .backoff_max = options.backoff_max};
  // Only source topics are subscribed; target topics are only published.
  for (const SourceRoute& route : routes.sources) client.subscriptions.push_back(route.topic);
  std::unique_ptr<MqttBridge> bridge(new MqttBridge(options, std::move(routes), log));
  MqttBridge* raw = bridge.get();
  // The raw pointer stays valid because the destructor runs close(), which closes the client
  // before the bridge's members are destroyed.
  client.on_ready = [raw] { raw->republish(); };
  // The lock is held until client_ is assigned, so republish() cannot run early; it blocks until
  // the lock is released when start() returns, and its null check covers the rest.
  std::lock_guard lock(bridge->latest_mutex_);  // the network thread may be ready at once
  Result<std::unique_ptr<MqttClient>> started = MqttClient::start(
      std::move(client), [raw](std::string_view topic, std::string_view payload) { raw->receive(topic, payload); },
      std::move(log));
  // On failure the bridge is destroyed here; its close() skips the client because client_ is still
  // null.
  if (!started) return started.error();
  bridge->client_ = std::move(started).value();
  return bridge;
}

void MqttBridge::receive(std::string_view topic, std::string_view payload) {
  Status posted = Ok{};
  const auto route = sources_.find(topic);
  if (route == sources_.end()) {
    posted = Error{ErrorKind::Value, "no source has this topic"};
  } else {
    Result<DecodedPayload> decoded = decode_payload(payload, route->second.shape);
    posted = decoded ? post_payload(route->second.writer, decoded.value(), std::nullopt) : Status(decoded.error());
  }
  if (!posted) {
    // The count and the log cover both an unknown topic and a failed decode or post.
    payloads_dropped_.fetch_add(1, std::memory_order_relaxed);
    log_->push(LogLevel::Warning, "dropped the payload on MQTT topic \"" + std::string(topic) + "\": " +
                                      posted.error().message);
  }
  {
    // Taken, empty, so that a waiter cannot miss the count between its check and its wait.
    std::lock_guard lock(received_mutex_);
    // Each message is counted whether it was posted or dropped, which is what wait_messages()
    // waits on.
    messages_in_.fetch_add(1, std::memory_order_release);
  }
  received_.notify_all();
}

std::uint64_t MqttBridge::wait_messages(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(received_mutex_);
  received_.wait_until(lock, deadline,
                       [&] { return closed_ || messages_in_.load(std::memory_order_acquire) > seen; });
  return messages_in_.load(std::memory_order_acquire);
}

Result<bool> MqttBridge::publish(const std::string& channel, View value, std::optional<double> timestamp) {
  const auto target = targets_.find(channel);
  if (target == targets_.end()) return Error{ErrorKind::Runtime, "No target with channel '" + channel + "' found"};
  if (!timestamp) {
    FENLO_ASSIGN_OR_RETURN(timestamp, unix_timestamp());
  }
  Result<bool> sent = client_->publish(target->second, target_payload(value, *timestamp), qos_, retain_);
  // Only a publish the client reports as sent is counted; a false result while disconnected is not
  // an error.
  if (sent && sent.value()) targets_published_.fetch_add(1, std::memory_order_relaxed);
  return sent;
}

bool MqttBridge::send_latest(const std::string& channel, const View& value, double timestamp) {
  Result<bool> sent = publish(channel, value, timestamp);
  if (!sent) log_->push(LogLevel::Warning, "target " + channel + " not published: " + sent.error().message);
  return sent && sent.value();
}

void MqttBridge::publish_changes(std::span<const TargetChange> changes) {
  // The clock is read lazily, at most once per batch, so all changes with a zero timestamp share
  // one time; if the clock fails, 0.0 is used.
  std::optional<double> now;
  std::lock_guard lock(latest_mutex_);
  for (const TargetChange& change : changes) {
    double timestamp = change.timestamp;
    if (timestamp == 0.0) {
      if (!now) {
        Result<double> clock = unix_timestamp();
        now = clock ? clock.value() : 0.0;
      }
      timestamp = *now;
    }
    // The value is copied into latest_ before sending, so a failed send still leaves it for
    // republish().
    Latest& latest = latest_[change.token];
    latest.value = *change.value;
    latest.timestamp = timestamp;
    // Read before sending: a reconnection in between sends the value once more, never less.
    const std::uint64_t connection = client_->reconnects();
    // Not sent while disconnected: sent once the next connection is ready.
    latest.sent_on = send_latest(change.token, latest.value, timestamp) ? std::optional(connection) : std::nullopt;
  }
}

void MqttBridge::republish() {
  std::lock_guard lock(latest_mutex_);
  if (!client_) return;  // still starting: nothing kept yet
  const std::uint64_t connection = client_->reconnects();
  // With reconnects() at 0 on the first connection, values already sent on it are skipped; after
  // one reconnection the count is 1, so every kept value is sent again.
  for (auto& [channel, latest] : latest_) {
    // A nullopt sent_on never equals the count, so unsent values are always retried.
    if (latest.sent_on == connection) continue;
    if (send_latest(channel, latest.value, latest.timestamp)) latest.sent_on = connection;
  }
}

void MqttBridge::attach(Subscription feed) {
  std::lock_guard lock(feed_mutex_);
  feed_ = std::move(feed);
}

MqttBridgeStats MqttBridge::stats() const {
  return MqttBridgeStats{.messages_in = messages_in_.load(std::memory_order_acquire),
                         .payloads_dropped = payloads_dropped_.load(std::memory_order_relaxed),
                         .targets_published = targets_published_.load(std::memory_order_relaxed),
                         .reconnects = client_->reconnects(),
                         .connected = client_->ready()};
}

// The feed is moved out under feed_mutex_ and stopped outside it. A second call finds the feed
// empty and only closes the client again and sets closed_ again.
void MqttBridge::close() {
  Subscription feed;
  {
    std::lock_guard lock(feed_mutex_);
    feed = std::move(feed_);
  }
  feed.stop();  // waits for a running publish_changes
  if (client_) client_->close();
  {
    // closed_ is set under the mutex that wait_messages() holds, so a waiter cannot miss the
    // wake-up.
    std::lock_guard lock(received_mutex_);
    closed_ = true;
  }
  received_.notify_all();
}

}  // namespace fenlo
