// An MQTT client on libmosquitto that keeps itself connected.
//
// start() returns at once; a network thread of the client's own (named "fenlo-mqtt")
// connects to the broker, with a user name and password and over TLS when the options say
// so, publishes the birth message, subscribes to the client's topics, hands every message
// to the handler and, when the broker goes away, reconnects with exponential backoff (from
// backoff_min, doubling up to backoff_max) and does all of it again. Once per connection,
// when every subscription is in place, it calls on_ready (outside the library's callbacks,
// so on_ready may publish). Other threads publish through publish(). What happens to the
// connection is written to a LogQueue (INFO: connected, reconnected, disconnected;
// WARNING: a failed attempt or a lost connection, once per outage), never to a stream, and
// never with the password. close() (or the destructor) publishes the will, disconnects and
// joins the network thread; nothing of the client runs afterwards.
//
// With give_up_if_refused, a first connection that the broker refuses (nothing listens at
// the address, the credentials or the TLS handshake are rejected) ends the client at once
// instead of being tried again: wait_ready() returns false and refusal() says why, for the
// caller to report. Once a connection has been made, every failure is tried again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/log_queue.hpp"

struct mosquitto;
struct mosquitto_message;

namespace fenlo {

// One message the client publishes on its own (a will, a birth message).
struct MqttMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

// TLS to the broker. The broker's certificate must be signed by a trusted CA and, unless
// verify_host is false, name the host the client connects to.
struct MqttTls {
  std::string cafile;    // PEM certificates of the CAs to trust; empty: the system's CAs
  std::string certfile;  // with keyfile (and cafile): the client's own certificate, PEM
  std::string keyfile;   // its private key, PEM, not encrypted
  bool verify_host = true;
};

struct MqttClientOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string client_id;  // empty: the library makes one up
  int keepalive_seconds = 30;
  std::vector<std::string> subscriptions;  // topic names, subscribed again on every connection
  int qos = 0;                             // of the subscriptions
  std::string username;                    // empty: none
  std::string password;                    // sent with the user name; never logged or put in a message
  std::optional<MqttTls> tls;              // none: plain TCP
  // Published by the broker when the connection ends without a DISCONNECT (the process
  // died, the network went away), and by close() before its DISCONNECT.
  std::optional<MqttMessage> will;
  std::optional<MqttMessage> birth;  // published on every connection, before subscribing
  bool give_up_if_refused = false;   // see above
  std::chrono::milliseconds backoff_min{100};
  std::chrono::milliseconds backoff_max{2'000};
  // Called on the network thread once per connection, when it is ready(); may be empty.
  std::function<void()> on_ready;
};

class MqttClient {
 public:
  // Called on the network thread for every message, with nothing of the client locked.
  using MessageHandler = std::function<void(std::string_view topic, std::string_view payload)>;

  // Starts the network thread, which connects in the background. Errors: Value for
  // options the library refuses (a port outside 1..65535, a QoS outside 0..2, a client id
  // that is too long, a password without a user name, a user name that is not UTF-8, a
  // client certificate without its key or without a CA file, a will or birth topic that is
  // no topic name), OS for a TLS file that cannot be read, OS "failed to spawn thread".
  static Result<std::unique_ptr<MqttClient>> start(MqttClientOptions options, MessageHandler handler,
                                                   std::shared_ptr<LogQueue> log);
  // The network thread holds a pointer to the client.
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;
  ~MqttClient();

  // Hands one message to the library, which the network thread sends. True when it was
  // taken; false while there is no connection, or after close() (at QoS 0 the message is
  // then lost). Value error for a topic that is no MQTT topic name or a QoS outside 0..2.
  Result<bool> publish(const std::string& topic, std::string_view payload, int qos, bool retain);

  // Connected, with every subscription acknowledged by the broker.
  bool ready() const;
  // Waits until ready(); false when `deadline` passes first or the client is closed (also
  // when it gave up: see refusal()).
  bool wait_ready(std::chrono::steady_clock::time_point deadline) const;
  // Connection error "cannot connect to the MQTT broker at HOST:PORT: <why>" once the client
  // gave up on a refused first connection (give_up_if_refused); none before or otherwise.
  std::optional<Error> refusal() const;
  // Connections made after the first one.
  std::uint64_t reconnects() const { return reconnects_.load(std::memory_order_relaxed); }
  // Why the last connection attempt failed or the last connection ended ("" if none did),
  // in Fenlo's words.
  std::string last_error() const;
  // "host:port" ("[host]:port" for an IPv6 address).
  std::string address() const;
  bool uses_tls() const { return options_.tls.has_value(); }

  // Publishes the will (when connected), disconnects (after sending what is queued, for at
  // most a second) and joins the network thread. Idempotent and safe from any thread but the
  // network thread.
  void close();

 private:
  MqttClient(MqttClientOptions options, MessageHandler handler, std::shared_ptr<LogQueue> log);

  // Sets the library up as the options say (credentials, TLS, will).
  Status configure();
  // The network thread: serve() until close() (or a failure), then marks the client closed.
  void run();
  void serve();
  bool stopping() const;
  // Waits `delay`, or less when close() is called.
  void pause(std::chrono::milliseconds delay);
  // Starts a connection attempt; false (with the failure noted) when it fails at once.
  bool connect();
  // Whether the TCP connection of the attempt being made failed. The library does not say
  // so when TLS is on (libmosquitto 2.0): it goes on waiting for a handshake on a socket
  // that never connected.
  bool connection_never_made() const;
  // Why a library call that returned `code` failed (errno `error_number` for
  // MOSQ_ERR_ERRNO), and whether the broker refused (see give_up_if_refused).
  struct Failure {
    std::string reason;
    bool refused = false;
  };
  Failure failure(int code, int error_number);
  // Notes why the connection is gone; logs it once per outage. A refused first connection
  // with give_up_if_refused ends the client instead (refusal()), without a log line.
  void connection_failed(const Failure& failure);
  // With a connection made or being made: publishes the will if it is up, then
  // disconnects, sending what is queued. Whether the connection was up.
  bool disconnect();
  void subscribe_all();
  // Calls on_ready when the connection made last is ready and has not been announced.
  void announce_ready();

  static void on_connect(mosquitto* handle, void* self, int code);
  static void on_disconnect(mosquitto* handle, void* self, int code);
  static void on_subscribe(mosquitto* handle, void* self, int mid, int count, const int* granted);
  static void on_message(mosquitto* handle, void* self, const mosquitto_message* message);
  // Installed while a connection is being made: keeps the library's error lines, which say
  // what failed in a TLS handshake.
  static void on_log(mosquitto* handle, void* self, int level, const char* text);

  struct HandleDeleter {
    void operator()(mosquitto* handle) const;
  };

  const MqttClientOptions options_;
  const MessageHandler handler_;
  const std::shared_ptr<LogQueue> log_;
  std::unique_ptr<mosquitto, HandleDeleter> handle_;  // thread-safe library calls only

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;         // guarded by mutex_
  bool connected_ = false;        // guarded by mutex_: CONNACK accepted, not lost since
  bool ever_connected_ = false;   // guarded by mutex_
  bool outage_logged_ = false;    // guarded by mutex_
  std::set<int> pending_;         // guarded by mutex_: subscriptions not acknowledged yet
  std::string last_error_;        // guarded by mutex_
  std::optional<Error> refusal_;  // guarded by mutex_
  std::vector<std::string> library_errors_;  // guarded by mutex_: of the attempt being made
  int connack_ = 0;               // network thread only: the broker's refusal of the attempt
  bool accepted_ = false;         // network thread only: the broker accepted the attempt
  bool reset_backoff_ = false;    // network thread only
  std::uint64_t connections_ = 0;  // guarded by mutex_: connections made
  std::uint64_t announced_ = 0;    // network thread only: the connection on_ready was called for
  std::atomic<std::uint64_t> reconnects_{0};

  std::mutex close_mutex_;  // serialises close()
  std::thread thread_;      // guarded by close_mutex_ once started
};

// The password in the first line of `path` (its line break stripped). OS error naming the
// file when it cannot be read, Value error when its first line is empty. The password
// itself never appears in an error.
Result<std::string> read_password_file(const std::string& path);

}  // namespace fenlo
