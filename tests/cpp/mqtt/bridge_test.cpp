// The bridge between a compiled model and a real broker (mosquitto, started by the test).
#include "mqtt/bridge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <span>

#include "channels/manager.hpp"
#include "model/model_support.hpp"
#include "mqtt/mqtt_support.hpp"
#include "support/mosquitto.hpp"

namespace fenlo {
namespace {

using test_support::Broker;
using test_support::in_seconds;
using test_support::Inbox;

constexpr const char* kModel = R"(
rain <- source("/weather/rain", Probability).
sprinkler <- source("/garden/sprinkler", Boolean).
temp <- source("/weather/temp", Number).
gap <- source("/radar/gap", Density).
{dry, wet, icy} <- source("/road/surface", Categorical).
wet_lawn <- P(0.9) if rain.
wet_lawn <- P(0.8) if sprinkler.
hot if temp > 25.
close_by if gap < 10.
slippery if wet.
wet_lawn -> target("/lawn/wet").
hot -> target("/weather/hot").
close_by -> target("/radar/close").
slippery -> target("/road/slippery").
)";

TEST(BridgeRoutes, OneRoutePerChannelWithItsTopicAndShape) {
  auto model = testing::compile(kModel);
  Result<BridgeRoutes> routes = bridge_routes(*model, "site");
  ASSERT_TRUE(routes.ok()) << routes.error().message;
  std::map<std::string, std::pair<std::string, DataType>> sources;
  for (const SourceRoute& route : routes.value().sources)
    sources[route.channel] = {route.topic, route.shape.kind};
  const std::map<std::string, std::pair<std::string, DataType>> expected = {
      {"/weather/rain", {"site/weather/rain", DataType::Probability}},
      {"/garden/sprinkler", {"site/garden/sprinkler", DataType::Boolean}},
      {"/weather/temp", {"site/weather/temp", DataType::Number}},
      {"/radar/gap", {"site/radar/gap", DataType::Density}},
      {"/road/surface", {"site/road/surface", DataType::Categorical}},
  };
  EXPECT_EQ(sources, expected);
  EXPECT_EQ(routes.value().sources.back().shape.categories, (std::vector<std::string>{"dry", "wet", "icy"}));
  std::vector<std::string> targets;
  for (const TargetRoute& route : routes.value().targets) targets.push_back(route.channel + " " + route.topic);
  EXPECT_EQ(targets, (std::vector<std::string>{"/lawn/wet site/lawn/wet", "/weather/hot site/weather/hot",
                                                "/radar/close site/radar/close", "/road/slippery site/road/slippery"}));

  Result<BridgeRoutes> wildcard = bridge_routes(*model, "site/+");
  ASSERT_FALSE(wildcard.ok());
  EXPECT_EQ(wildcard.error().kind, ErrorKind::Value);
}

// PREFIX/fenlo/status is the bridge's own: a channel on it is refused before connecting.
TEST(BridgeRoutes, NoChannelMayTakeTheStatusTopic) {
  for (const char* text : {"a <- source(\"/a\", Probability).\nb <- P(0.5) if a.\nb -> target(\"/fenlo/status\").\n",
                           "a <- source(\"/fenlo/status\", Probability).\nb <- P(0.5) if a.\nb -> target(\"/b\").\n"}) {
    auto model = testing::compile(text);
    Result<std::unique_ptr<MqttBridge>> started =
        MqttBridge::start(MqttBridgeOptions{.prefix = "site"}, bridge_routes(*model, "site").value(),
                          std::make_shared<LogQueue>());
    ASSERT_FALSE(started.ok()) << text;
    EXPECT_EQ(started.error().message,
              "channel \"/fenlo/status\" has the topic of the bridge's status (\"site/fenlo/status\"): give it another "
              "name");
  }
}

struct Served {
  Broker broker;
  std::unique_ptr<RunningModel<LogProb>> model = testing::compile(kModel);
  std::shared_ptr<LogQueue> log = std::make_shared<LogQueue>();
  std::unique_ptr<MqttBridge> bridge;
  std::unique_ptr<MqttClient> sensors;

  explicit Served(bool retain = false) {
    MqttBridgeOptions options{.port = broker.port(), .prefix = "p", .retain = retain};
    bridge = MqttBridge::start(options, bridge_routes(*model, "p").value(), log).value();
    sensors = MqttClient::start(MqttClientOptions{.port = broker.port()}, [](std::string_view, std::string_view) {}, log)
                  .value();
    EXPECT_TRUE(bridge->wait_ready(in_seconds(10)));
    EXPECT_TRUE(sensors->wait_ready(in_seconds(10)));
  }

  // Publishes every (topic, payload) in order, then waits until the bridge has taken them
  // all and the readers have applied what it posted.
  void publish(const std::vector<std::pair<std::string, std::string>>& messages) {
    const std::uint64_t before = bridge->stats().messages_in;
    for (const auto& [topic, payload] : messages) ASSERT_TRUE(sensors->publish(topic, payload, 0, false).value());
    const auto deadline = in_seconds(10);
    while (bridge->stats().messages_in < before + messages.size() && std::chrono::steady_clock::now() < deadline)
      bridge->wait_messages(bridge->stats().messages_in, deadline);
    ASSERT_EQ(bridge->stats().messages_in, before + messages.size());
    ASSERT_TRUE(wait_handled(model->sent_marks(), in_seconds(10)));
  }

  std::map<std::string, double> leaves() const {
    std::map<std::string, double> out;
    const std::vector<std::string> names = model->leaf_names();
    const std::vector<Vector> values = model->leaf_values();
    for (std::size_t i = 0; i < names.size(); ++i) out[names[i]] = values[i][0];
    return out;
  }
};

// Messages of every kind reach the leaves as a Python write of the same value would; a bad
// payload anywhere in the stream is counted, logged with its topic and dropped, and the
// messages around it still arrive.
TEST(MqttBridge, FeedsTheSourcesAndDropsBadPayloads) {
  Served served;
  served.publish({
      {"p/weather/rain", "0.25"},
      {"p/garden/sprinkler", "[0.5]"},  // a Boolean takes true or false
      {"p/garden/sprinkler", "true"},
      {"p/weather/temp", "{"},
      {"p/weather/temp", "[30]"},
      {"p/radar/gap", R"({"dist": "uniform", "params": [0, 20]})"},
      {"p/road/surface", R"({"wet": 0.75, "icy": 0.25})"},
      {"p/road/surface", R"({"snow": 1})"},
  });
  const std::map<std::string, double> leaves = served.leaves();
  EXPECT_DOUBLE_EQ(leaves.at("rain"), 0.25);
  EXPECT_DOUBLE_EQ(leaves.at("-rain"), 0.75);
  EXPECT_DOUBLE_EQ(leaves.at("sprinkler"), 1.0);
  EXPECT_DOUBLE_EQ(leaves.at("u_temp_0"), 0.0);  // 30 > 25
  EXPECT_DOUBLE_EQ(leaves.at("u_temp_1"), 1.0);
  EXPECT_DOUBLE_EQ(leaves.at("u_gap_0"), 0.5);  // uniform on [0, 20] below 10
  EXPECT_DOUBLE_EQ(leaves.at("dry"), 0.0);
  EXPECT_DOUBLE_EQ(leaves.at("wet"), 0.75);
  EXPECT_DOUBLE_EQ(leaves.at("icy"), 0.25);

  const MqttBridgeStats stats = served.bridge->stats();
  EXPECT_EQ(stats.messages_in, 8u);
  EXPECT_EQ(stats.payloads_dropped, 3u);
  std::vector<std::string> warnings;
  for (const LogLine& line : test_support::drain(*served.log))
    if (line.level == LogLevel::Warning) warnings.push_back(line.text);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "dropped the payload on MQTT topic \"p/garden/sprinkler\": a Boolean source takes true or "
                          "false, got an array",
                          "dropped the payload on MQTT topic \"p/weather/temp\": not JSON (at byte 2)",
                          "dropped the payload on MQTT topic \"p/road/surface\": unknown category \"snow\""}));
}

// A target goes out as {"value": [...], "timestamp": t} on its topic, retained when asked:
// a client that subscribes afterwards still gets it.
TEST(MqttBridge, PublishesTargetsRetained) {
  Served served(/*retain=*/true);
  Result<bool> sent = served.bridge->publish("/lawn/wet", Vector{0.925}, 1700000000.5);
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(sent.value());
  EXPECT_EQ(served.bridge->stats().targets_published, 1u);

  Inbox inbox;
  auto late = MqttClient::start(MqttClientOptions{.port = served.broker.port(), .subscriptions = {"p/lawn/wet"}},
                                inbox.handler(), served.log)
                  .value();
  const auto messages = inbox.wait_for(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second, R"({"value":[0.925],"timestamp":1700000000.5})");

  Result<bool> unknown = served.bridge->publish("/weather/rain", Vector{0.5}, std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "No target with channel '/weather/rain' found");

  served.bridge->close();
  EXPECT_FALSE(served.bridge->publish("/lawn/wet", Vector{0.5}, std::nullopt).value());
  EXPECT_EQ(served.bridge->stats().targets_published, 1u);
}

// The bridge's status on PREFIX/fenlo/status, retained: "online" while it serves (a client
// that subscribes later gets it too), "offline" once it is closed.
TEST(MqttBridge, SaysOnlineAndOfflineOnItsStatusTopic) {
  Served served;
  Inbox inbox;
  auto watcher = MqttClient::start(MqttClientOptions{.port = served.broker.port(), .subscriptions = {"p/fenlo/status"}},
                                   inbox.handler(), served.log)
                     .value();
  ASSERT_EQ(inbox.wait_for(1).size(), 1u);
  served.bridge->close();
  const auto messages = inbox.wait_for(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (std::pair<std::string, std::string>{"p/fenlo/status", "online"}));
  EXPECT_EQ(messages[1], (std::pair<std::string, std::string>{"p/fenlo/status", "offline"}));
}

// Given the model's change feed, the bridge publishes every target at once and then as it
// changes, stamped with the arrival of the message behind the value; once the broker is
// back after a crash, the newest value of every target goes out again (retained here, so a
// client that subscribes later still gets it).
TEST(MqttBridge, PublishesTheChangeFeedAndAgainAfterAReconnection) {
  Served served(/*retain=*/true);
  MqttBridge* bridge = served.bridge.get();
  bridge->attach(served.model
                     ->subscribe({}, 0.0, [bridge](std::span<const TargetChange> changes) { bridge->publish_changes(changes); })
                     .value());
  Inbox inbox;
  auto watcher = MqttClient::start(MqttClientOptions{.port = served.broker.port(), .subscriptions = {"p/lawn/wet"}},
                                   inbox.handler(), served.log)
                     .value();
  // The messages of the watcher from the `from`-th on, once one of them has `value`.
  auto wait_value = [&](std::size_t from, double value) {
    for (std::size_t count = from + 1;; ++count) {
      std::vector<std::pair<std::string, std::string>> messages = inbox.wait_for(count);
      if (messages.size() < count) return std::vector<nlohmann::json>{};
      std::vector<nlohmann::json> out;
      for (std::size_t i = from; i < messages.size(); ++i) out.push_back(nlohmann::json::parse(messages[i].second));
      if (std::abs(out.back()["value"][0].get<double>() - value) < 1e-12) return out;
    }
  };
  std::vector<nlohmann::json> first = wait_value(0, 0.0);
  ASSERT_EQ(first.size(), 1u);

  const double before = unix_timestamp().value();
  served.publish({{"p/garden/sprinkler", "false"},
                  {"p/weather/temp", "20"},
                  {"p/radar/gap", R"({"dist": "uniform", "params": [0, 20]})"},
                  {"p/road/surface", R"({"dry": 1})"},
                  {"p/weather/rain", "0.5"}});
  std::vector<nlohmann::json> changed = wait_value(1, 0.9 * 0.5);
  ASSERT_FALSE(changed.empty()) << "the change was not published";
  EXPECT_GE(changed.back()["timestamp"].get<double>(), before);
  const std::size_t seen = 1 + changed.size();

  served.broker.kill();
  served.broker.start();  // same port, no retained messages
  std::vector<nlohmann::json> again = wait_value(seen, 0.9 * 0.5);
  ASSERT_EQ(again.size(), 1u) << "the target was not published again";
  EXPECT_EQ(again[0], changed.back());
  EXPECT_GE(bridge->stats().reconnects, 1u);
}

}  // namespace
}  // namespace fenlo
