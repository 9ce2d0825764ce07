// The client against a real broker (mosquitto, started by the test on a free port).
#include "mqtt/client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "mqtt/mqtt_support.hpp"
#include "support/mosquitto.hpp"
#include "support/temp_dir.hpp"

namespace fenlo {
namespace {

using test_support::Broker;
using test_support::in_seconds;
using test_support::Inbox;
using test_support::kPassword;
using test_support::kUser;

// Message handler that discards everything, for clients whose deliveries a test never reads.
void ignore(std::string_view, std::string_view) {}

// Starts a client on the given port with these subscriptions; messages go to `inbox` when one is
// given and are dropped otherwise, and a failed start is reported together with its message.
std::unique_ptr<MqttClient> client(int port, std::vector<std::string> subscriptions, Inbox* inbox,
                                   const std::shared_ptr<LogQueue>& log) {
  MqttClientOptions options{.port = port, .subscriptions = std::move(subscriptions)};
  MqttClient::MessageHandler handler = [](std::string_view, std::string_view) {};
  if (inbox) handler = inbox->handler();
  auto started = MqttClient::start(std::move(options), std::move(handler), log);
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
  return std::move(started).value();
}

// True when some line has exactly this level and contains `part` anywhere in its text.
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
  // 600 topics, named t/0 to t/599.
  for (int i = 0; i < 600; ++i) topics.push_back("t/" + std::to_string(i));
  Inbox inbox;
  auto subscriber = client(broker.port(), topics, &inbox, log);
  auto publisher = client(broker.port(), {}, nullptr, log);
  ASSERT_TRUE(subscriber->wait_ready(in_seconds(10)));
  ASSERT_TRUE(publisher->wait_ready(in_seconds(10)));

  // Publishes four messages, each carrying its own topic as payload; "elsewhere" matches no
  // subscription, so only three arrive, and their order shows that delivery follows publishing
  // order, not subscription order.
  for (const char* topic : {"t/599", "t/0", "t/300", "elsewhere"}) ASSERT_TRUE(publisher->publish(topic, topic, 0, false).value());
  const auto messages = inbox.wait_for(3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].first, "t/599");
  EXPECT_EQ(messages[0].second, "t/599");
  EXPECT_EQ(messages[1].first, "t/0");
  EXPECT_EQ(messages[2].first, "t/300");
  // The subscription is logged as an Info line with the full count of 600.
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

  // After the broker dies, ready() is polled every 2 ms for up to ten seconds until the client
  // notices.
  broker.kill();
  const auto deadline = in_seconds(10);
  while (subscriber->ready() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(subscriber->ready());
  // Publishing while disconnected succeeds as a call but returns false: the message is refused,
  // not kept for later.
  EXPECT_FALSE(subscriber->publish("sensor/a", "lost", 0, false).value());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few attempts fail meanwhile
  // The broker comes back on the same port, which the client keeps trying.
  broker.start();

  ASSERT_TRUE(subscriber->wait_ready(in_seconds(10)));
  // The several failed attempts still count as a single reconnection.
  EXPECT_EQ(subscriber->reconnects(), 1u);
  // A fresh publisher on the restarted broker; the subscriber receives its message only if it
  // subscribed again after reconnecting.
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
  // The thread count before any client exists; both halves of the test must return to it.
  const std::size_t before = test_support::thread_count();
  {
    Broker broker;
    auto log = std::make_shared<LogQueue>();
    auto connected = client(broker.port(), {"a"}, nullptr, log);
    ASSERT_TRUE(connected->wait_ready(in_seconds(10)));
    connected->close();
    // A second close must be harmless.
    connected->close();
    EXPECT_FALSE(connected->publish("a", "x", 0, false).value());
  }
  // Leaving the scope destroys the client and the broker; no thread they started may remain.
  EXPECT_EQ(test_support::thread_count(), before);

  auto log = std::make_shared<LogQueue>();
  // A free port with nothing listening and a 30-second minimum backoff leave the network thread in
  // a long wait after its first failure.
  MqttClientOptions options{.port = test_support::free_port(), .backoff_min = std::chrono::seconds(30)};
  auto waiting = MqttClient::start(options, [](std::string_view, std::string_view) {}, log).value();
  // Not ready after 0.2 s, as nothing listens on that port.
  EXPECT_FALSE(waiting->wait_ready(in_seconds(0.2)));
  const auto start = std::chrono::steady_clock::now();
  // Destroying the client must finish within a second, so it cannot be sitting out the backoff.
  waiting.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(test_support::thread_count(), before);
}

// Without give_up_if_refused a refused connection is tried again: one warning in Fenlo's
// words, and no "disconnected" at the end, since no connection was ever made.
TEST(MqttClient, SaysWhyItCannotConnect) {
  auto log = std::make_shared<LogQueue>();
  const int port = test_support::free_port();
  // give_up_if_refused is left unset, so the refused connection leaves refusal() empty and the
  // client keeps trying.
  auto nowhere = MqttClient::start(MqttClientOptions{.port = port}, ignore, log).value();
  // Half a second of failing attempts, after which last_error() holds the reason in plain words.
  EXPECT_FALSE(nowhere->wait_ready(in_seconds(0.5)));
  EXPECT_EQ(nowhere->last_error(), "nothing accepts connections there (connection refused)");
  EXPECT_FALSE(nowhere->refusal());
  nowhere->close();
  const std::vector<LogLine> lines = test_support::drain(*log);
  // Exactly one line is logged: the Warning with the reason and "trying again"; close() adds
  // nothing, as no connection was ever up.
  EXPECT_EQ(lines, (std::vector<LogLine>{{LogLevel::Warning, "cannot connect to the MQTT broker at 127.0.0.1:" +
                                                                 std::to_string(port) +
                                                                 ": nothing accepts connections there (connection "
                                                                 "refused); trying again"}}));
}

// A broker set up as production would be: the client connects with what it asks for (a
// user name and password, TLS with the CA that signed its certificate, a client
// certificate), and a first connection that it refuses ends the client at once, with the
// reason in Fenlo's words, nothing logged (the caller reports it) and the password nowhere.
TEST(MqttClient, ConnectsWithCredentialsAndTlsAndGivesUpWhenRefused) {
  // A secured broker exposing a plain port, a TLS port and a port that wants a client certificate.
  Broker broker(/*secured=*/true);
  const MqttTls with_ca{.cafile = broker.file("ca.crt")};
  const MqttTls with_certificate{
      .cafile = broker.file("ca.crt"), .certfile = broker.file("client.crt"), .keyfile = broker.file("client.key")};
  const std::string wrong = "not the password";
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::string username;
    std::string password;
    std::optional<MqttTls> tls;
    const char* refusal;  // none: it connects
  };
  // Each case connects with give_up_if_refused set; `refusal` is a piece the error message must
  // contain, so a case may check only a hint, such as the parenthesised one for TLS to a plain
  // listener.
  const Case cases[] = {
      {"the right password", "127.0.0.1", broker.port(), kUser, kPassword, std::nullopt, nullptr},
      {"a wrong password", "127.0.0.1", broker.port(), kUser, wrong, std::nullopt,
       "the broker refused the connection as not authorised (a wrong user name or password, or a user that may not "
       "connect)"},
      {"no user name", "127.0.0.1", broker.port(), "", "", std::nullopt,
       "the broker refused the connection as not authorised (it may want a user name and password)"},
      {"TLS with the CA", "127.0.0.1", broker.tls_port(), kUser, kPassword, with_ca, nullptr},
      {"TLS with the CA, a wrong password", "127.0.0.1", broker.tls_port(), kUser, wrong, with_ca,
       "the broker refused the connection as not authorised"},
      {"TLS trusting only the system's CAs", "127.0.0.1", broker.tls_port(), kUser, kPassword, MqttTls{},
       "the TLS handshake failed: the broker's certificate is not signed by a trusted CA, or not valid now "
       "(certificate verify failed)"},
      {"TLS to a host name the certificate does not name", "localhost", broker.tls_port(), kUser, kPassword, with_ca,
       "the TLS handshake failed: the broker's certificate is not for the host \"localhost\""},
      {"the same without host name verification", "localhost", broker.tls_port(), kUser, kPassword,
       MqttTls{.cafile = broker.file("ca.crt"), .verify_host = false}, nullptr},
      {"a client certificate", "127.0.0.1", broker.client_certificate_port(), kUser, kPassword, with_certificate,
       nullptr},
      {"no client certificate where one is asked for", "127.0.0.1", broker.client_certificate_port(), kUser,
       kPassword, with_ca, "the broker closed the connection before accepting it (does it want a client certificate?)"},
      {"a plain connection to a TLS listener", "127.0.0.1", broker.tls_port(), kUser, kPassword, std::nullopt,
       "the broker closed the connection before accepting it (does it want TLS on this port?)"},
      {"TLS to a plain listener", "127.0.0.1", broker.port(), kUser, kPassword, with_ca,
       "(does the broker take TLS on this port?)"},
      {"nothing listening", "127.0.0.1", test_support::free_port(), kUser, kPassword, std::nullopt,
       "nothing accepts connections there (connection refused)"},
      {"nothing listening, over TLS", "127.0.0.1", test_support::free_port(), kUser, kPassword, with_ca,
       "the connection failed before the TLS handshake (does anything accept connections there?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own log, so lines from earlier clients cannot mix in.
    auto log = std::make_shared<LogQueue>();
    MqttClientOptions options{.host = c.host,
                              .port = c.port,
                              .username = c.username,
                              .password = c.password,
                              .tls = c.tls,
                              .give_up_if_refused = true};
    // The timing covers start through wait_ready, the span in which a refusal must end the client.
    const auto start = std::chrono::steady_clock::now();
    auto client = MqttClient::start(options, ignore, log).value();
    const bool ready = client->wait_ready(in_seconds(10));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The refusal is taken before close; the log is drained only after close, so that closing's
    // own lines are included.
    const std::optional<Error> refusal = client->refusal();
    client->close();
    const std::vector<LogLine> lines = test_support::drain(*log);
    // Neither the right nor the wrong password may appear in any logged line, in any case.
    for (const LogLine& line : lines) {
      EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find(wrong), std::string::npos) << line.text;
    }
    if (c.refusal == nullptr) {
      EXPECT_TRUE(ready) << client->last_error();
      EXPECT_FALSE(refusal);
      // A connection that was up ends with an Info "disconnected" line naming the client's
      // address.
      EXPECT_TRUE(has_line(lines, LogLevel::Info, "disconnected from the MQTT broker at " + client->address()));
      continue;
    }
    EXPECT_FALSE(ready);
    EXPECT_LT(elapsed, std::chrono::seconds(3));  // at once, not after a caller's time-out
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind, ErrorKind::Connection);
    // Every refusal starts with the host and port actually dialled, e.g. "cannot connect to the
    // MQTT broker at localhost:" followed by the TLS port in the host-name case.
    const std::string head = "cannot connect to the MQTT broker at " + c.host + ":" + std::to_string(c.port) + ": ";
    EXPECT_TRUE(refusal->message.starts_with(head)) << refusal->message;
    EXPECT_NE(refusal->message.find(c.refusal), std::string::npos) << refusal->message;
    EXPECT_EQ(refusal->message.find(kPassword), std::string::npos);
    EXPECT_EQ(refusal->message.find(wrong), std::string::npos);
    // The streamed lines.front() is evaluated only when the check fails, so it never reads an
    // empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front().text;
  }
}

// The birth message goes out on every connection; close() publishes the will (a
// DISCONNECT makes the broker drop it) and says "disconnected" as the connection was up.
TEST(MqttClient, PublishesItsBirthOnEveryConnectionAndItsWillWhenClosed) {
  Broker broker;
  auto log = std::make_shared<LogQueue>();
  Inbox inbox;
  // A watcher on the status topic, ready before the announcing client starts, so it sees the first
  // birth live.
  auto watcher = client(broker.port(), {"site/status"}, &inbox, log);
  ASSERT_TRUE(watcher->wait_ready(in_seconds(10)));
  auto own_log = std::make_shared<LogQueue>();
  // The will and the birth share the watcher's topic, both at qos 1.
  MqttClientOptions options{.port = broker.port(),
                            .will = MqttMessage{"site/status", "offline", 1, true},
                            .birth = MqttMessage{"site/status", "online", 1, true}};
  auto announcing = MqttClient::start(options, ignore, own_log).value();
  ASSERT_TRUE(announcing->wait_ready(in_seconds(10)));
  ASSERT_EQ(inbox.wait_for(1).size(), 1u);

  broker.kill();
  broker.start();  // without the retained message: the next connection publishes it again
  const auto deadline = in_seconds(10);
  // Polls until exactly one reconnection has happened and the client is ready again, so the second
  // birth has gone out.
  while (!(announcing->reconnects() == 1 && announcing->ready()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(watcher->wait_ready(in_seconds(10)));
  ASSERT_EQ(inbox.wait_for(2).size(), 2u);  // live, or retained once the watcher is back
  announcing->close();
  // Three messages in order: the first birth, the birth after the restart, and the will from
  // close().
  const auto messages = inbox.wait_for(3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].second, "online");
  EXPECT_EQ(messages[1].second, "online");
  EXPECT_EQ(messages[2].second, "offline");

  const std::vector<LogLine> lines = test_support::drain(*own_log);
  // Four lines from the announcing client: connected, the lost-connection Warning, reconnected,
  // and disconnected.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].text.starts_with("connected to the MQTT broker at 127.0.0.1:")) << lines[0].text;
  EXPECT_EQ(lines[1].level, LogLevel::Warning);
  EXPECT_TRUE(lines[1].text.starts_with("lost the connection to the MQTT broker at 127.0.0.1:")) << lines[1].text;
  EXPECT_TRUE(lines[1].text.ends_with("; trying again")) << lines[1].text;
  EXPECT_EQ(lines[1].text.find(".;"), std::string::npos) << lines[1].text;  // no library sentence pasted in
  EXPECT_TRUE(lines[2].text.starts_with("reconnected to the MQTT broker at 127.0.0.1:")) << lines[2].text;
  EXPECT_EQ(lines[3], (LogLine{LogLevel::Info, "disconnected from the MQTT broker at " + announcing->address()}));
}

// The first line of the file, without its line break; the password itself never in an error.
TEST(ReadPasswordFile, TakesTheFirstLine) {
  test_support::TempDir dir;
  struct Case {
    const char* content;
    const char* password;  // none: an error that says `message`
    const char* message;
  };
  // Only the line break is removed: spaces are kept, a trailing CR goes together with the LF,
  // later lines are ignored, and an empty first line is an error even when a password follows it.
  const Case cases[] = {
      {"s3cret\n", "s3cret", nullptr},
      {"s3cret", "s3cret", nullptr},
      {"s3cret\r\n", "s3cret", nullptr},
      {" with spaces \nsecond line\n", " with spaces ", nullptr},
      {"", nullptr, "has no password on its first line"},
      {"\ns3cret\n", nullptr, "has no password on its first line"},
  };
  const std::string path = dir.file("password");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Binary mode writes "\r\n" unchanged, and each case overwrites the same file.
    std::ofstream(path, std::ios::binary) << c.content;
    Result<std::string> read = read_password_file(path);
    if (c.password != nullptr) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(read.value(), c.password);
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, ErrorKind::Value);
    EXPECT_EQ(read.error().message, "the password file \"" + path + "\" " + c.message);
    // The file's content must never appear in the error.
    EXPECT_EQ(read.error().message.find("s3cret"), std::string::npos);
  }
  // A missing file and the path dir.file gives for an empty name both fail as an OS error, with a
  // message that starts with the path.
  for (const std::string& unreadable : {dir.file("missing"), dir.file("")}) {
    Result<std::string> read = read_password_file(unreadable);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, ErrorKind::OS);
    EXPECT_TRUE(read.error().message.starts_with("cannot read the password file \"" + unreadable + "\": "))
        << read.error().message;
  }
}

TEST(MqttClient, RefusesOptionsItCannotUse) {
  struct Case {
    // `kind` defaults to Value; only the CA-file case expects OS.
    MqttClientOptions options;
    const char* message;
    ErrorKind kind = ErrorKind::Value;
  };
  // Each case sets one or two fields and keeps every other default, so a setup differing from the
  // defaults only in those fields must be refused.
  const Case cases[] = {
      {{.port = 0}, "port must be between 1 and 65535, got 0"},
      {{.port = 70000}, "port must be between 1 and 65535, got 70000"},
      {{.qos = 3}, "qos must be 0, 1 or 2, got 3"},
      {{.host = ""}, "the broker's host name is empty"},
      {{.client_id = "\xff"}, "is not valid for MQTT"},
      {{.password = "s3cret"}, "a password needs a user name"},
      {{.username = "\xff"}, "the user name or password cannot be used"},
      {{.username = "a", .password = std::string("s3\0cret", 7)}, "a user name or password cannot hold a NUL"},
      {{.tls = MqttTls{.certfile = "client.crt"}}, "a client certificate needs its key file"},
      {{.tls = MqttTls{.certfile = "client.crt", .keyfile = "client.key"}}, "a client certificate needs a CA file too"},
      {{.tls = MqttTls{.cafile = "/nonexistent/ca.crt"}},
       "cannot read the CA file \"/nonexistent/ca.crt\": No such file or directory",
       ErrorKind::OS},
      {{.will = MqttMessage{"status/#", "offline"}}, "the will's topic \"status/#\" is no MQTT topic name"},
      {{.birth = MqttMessage{"status", "online", 3}}, "the birth message's qos must be 0, 1 or 2, got 3"},
  };
  for (const Case& c : cases) {
    auto started = MqttClient::start(c.options, [](std::string_view, std::string_view) {}, std::make_shared<LogQueue>());
    ASSERT_FALSE(started.ok()) << c.message;
    EXPECT_EQ(started.error().kind, c.kind);
    // No error message may contain "s3", the start of the passwords used in these cases.
    EXPECT_EQ(started.error().message.find("s3"), std::string::npos);
    // The expected text need only appear somewhere in the message.
    EXPECT_EQ(started.error().message.find(c.message) != std::string::npos, true) << started.error().message;
  }
}

}  // namespace
}  // namespace fenlo
