// The client against a real broker (mosquitto, started by the test on a free port).
#include "mqtt/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "mqtt/mqtt_support.hpp"
#include "support/mosquitto.hpp"

namespace fenlo {
namespace {

using test_support::Broker;
using test_support::in_seconds;
using test_support::Inbox;

std::unique_ptr<MqttClient> client(int port, std::vector<std::string> subscriptions, Inbox* inbox,
                                   const std::shared_ptr<LogQueue>& log) {
  MqttClientOptions options{.port = port, .subscriptions = std::move(subscriptions)};
  MqttClient::MessageHandler handler = [](std::string_view, std::string_view) {};
  if (inbox) handler = inbox->handler();
  auto started = MqttClient::start(std::move(options), std::move(handler), log);
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
  return std::move(started).value();
}

bool has_line(const std::vector<LogLine>& lines, LogLevel level, const std::string& part) {
  for (const LogLine& line : lines)
    if (line.level == level && line.text.find(part) != std::string::npos) return true;
  return false;
}

// More topics than one SUBSCRIBE packet carries: ready only once every batch is
// acknowledged, and then every topic delivers, in publishing order.
TEST(MqttClient, SubscribesToEveryTopicAndDeliversInOrder) {
  Broker broker;
  auto log = std::make_shared<LogQueue>();
  std::vector<std::string> topics;
  for (int i = 0; i < 600; ++i) topics.push_back("t/" + std::to_string(i));
  Inbox inbox;
  auto subscriber = client(broker.port(), topics, &inbox, log);
  auto publisher = client(broker.port(), {}, nullptr, log);
  ASSERT_TRUE(subscriber->wait_ready(in_seconds(10)));
  ASSERT_TRUE(publisher->wait_ready(in_seconds(10)));

  for (const char* topic : {"t/599", "t/0", "t/300", "elsewhere"}) ASSERT_TRUE(publisher->publish(topic, topic, 0, false).value());
  const auto messages = inbox.wait_for(3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].first, "t/599");
  EXPECT_EQ(messages[0].second, "t/599");
  EXPECT_EQ(messages[1].first, "t/0");
  EXPECT_EQ(messages[2].first, "t/300");
  EXPECT_TRUE(has_line(test_support::drain(*log), LogLevel::Info, "subscribing to 600 topics"));
}

// A broker that goes away: the client notices, reconnects once it is back (same port) and
// subscribes again; publishing meanwhile is refused, not queued for ever.
TEST(MqttClient, ReconnectsAndSubscribesAgainWhenTheBrokerComesBack) {
  Broker broker;
  auto log = std::make_shared<LogQueue>();
  Inbox inbox;
  auto subscriber = client(broker.port(), {"sensor/a"}, &inbox, log);
  ASSERT_TRUE(subscriber->wait_ready(in_seconds(10)));

  broker.kill();
  const auto deadline = in_seconds(10);
  while (subscriber->ready() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(subscriber->ready());
  EXPECT_FALSE(subscriber->publish("sensor/a", "lost", 0, false).value());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few attempts fail meanwhile
  broker.start();

  ASSERT_TRUE(subscriber->wait_ready(in_seconds(10)));
  EXPECT_EQ(subscriber->reconnects(), 1u);
  auto publisher = client(broker.port(), {}, nullptr, log);
  ASSERT_TRUE(publisher->wait_ready(in_seconds(10)));
  ASSERT_TRUE(publisher->publish("sensor/a", "again", 0, false).value());
  const auto messages = inbox.wait_for(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second, "again");

  // One warning for the outage, not one per failed attempt.
  const std::vector<LogLine> lines = test_support::drain(*log);
  std::size_t warnings = 0;
  for (const LogLine& line : lines) warnings += line.level == LogLevel::Warning;
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(has_line(lines, LogLevel::Warning, "lost the connection to the MQTT broker at 127.0.0.1:"));
  EXPECT_TRUE(has_line(lines, LogLevel::Info, "reconnected to the MQTT broker"));
}

// Closing joins the network thread, also while it waits out a long backoff, and leaves no
// thread behind; a closed client publishes nothing.
TEST(MqttClient, CloseEndsEveryThreadPromptly) {
  const std::size_t before = test_support::thread_count();
  {
    Broker broker;
    auto log = std::make_shared<LogQueue>();
    auto connected = client(broker.port(), {"a"}, nullptr, log);
    ASSERT_TRUE(connected->wait_ready(in_seconds(10)));
    connected->close();
    connected->close();
    EXPECT_FALSE(connected->publish("a", "x", 0, false).value());
  }
  EXPECT_EQ(test_support::thread_count(), before);

  auto log = std::make_shared<LogQueue>();
  MqttClientOptions options{.port = test_support::free_port(), .backoff_min = std::chrono::seconds(30)};
  auto waiting = MqttClient::start(options, [](std::string_view, std::string_view) {}, log).value();
  EXPECT_FALSE(waiting->wait_ready(in_seconds(0.2)));
  const auto start = std::chrono::steady_clock::now();
  waiting.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(test_support::thread_count(), before);
}

TEST(MqttClient, SaysWhyItCannotConnect) {
  auto log = std::make_shared<LogQueue>();
  MqttClientOptions options{.port = test_support::free_port()};
  auto nowhere = MqttClient::start(options, [](std::string_view, std::string_view) {}, log).value();
  EXPECT_FALSE(nowhere->wait_ready(in_seconds(0.5)));
  EXPECT_NE(nowhere->last_error().find("refused"), std::string::npos) << nowhere->last_error();
  const std::vector<LogLine> lines = test_support::drain(*log);
  ASSERT_EQ(lines.size(), 1u);  // several attempts, one warning
  EXPECT_TRUE(has_line(lines, LogLevel::Warning, "cannot connect to the MQTT broker at 127.0.0.1:"));
}

TEST(MqttClient, RefusesOptionsItCannotUse) {
  struct Case {
    MqttClientOptions options;
    const char* message;
  };
  const Case cases[] = {
      {{.port = 0}, "port must be between 1 and 65535, got 0"},
      {{.port = 70000}, "port must be between 1 and 65535, got 70000"},
      {{.qos = 3}, "qos must be 0, 1 or 2, got 3"},
      {{.host = ""}, "the broker's host name is empty"},
      {{.client_id = "\xff"}, "is not valid for MQTT"},
  };
  for (const Case& c : cases) {
    auto started = MqttClient::start(c.options, [](std::string_view, std::string_view) {}, std::make_shared<LogQueue>());
    ASSERT_FALSE(started.ok()) << c.message;
    EXPECT_EQ(started.error().kind, ErrorKind::Value);
    EXPECT_EQ(started.error().message.find(c.message) != std::string::npos, true) << started.error().message;
  }
}

}  // namespace
}  // namespace fenlo
