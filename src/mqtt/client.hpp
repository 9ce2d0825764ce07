// An MQTT client on libmosquitto that keeps itself connected.
//
// start() returns at once; a network thread of the client's own connects to the broker,
// subscribes to the client's topics, hands every message to the handler and, when the
// broker goes away, reconnects with exponential backoff (from backoff_min, doubling up to
// backoff_max) and subscribes again. Once per connection, when every subscription is in
// place, it calls on_ready (outside the library's callbacks, so on_ready may publish). Other threads publish through publish(). What happens
// to the connection is written to a LogQueue (INFO: connected, reconnected, closed;
// WARNING: lost, refused), never to a stream. close() (or the destructor) disconnects and
// joins the network thread; nothing of the client runs afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

struct MqttClientOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string client_id;  // empty: the library makes one up
  int keepalive_seconds = 30;
  std::vector<std::string> subscriptions;  // topic names, subscribed again on every connection
  int qos = 0;                             // of the subscriptions
  std::chrono::milliseconds backoff_min{100};
  std::chrono::milliseconds backoff_max{10'000};
  // Called on the network thread once per connection, when it is ready(); may be empty.
  std::function<void()> on_ready;
};

class MqttClient {
 public:
  // Called on the network thread for every message, with nothing of the client locked.
  using MessageHandler = std::function<void(std::string_view topic, std::string_view payload)>;

  // Starts the network thread, which connects in the background. Errors: Value for
  // options the library refuses (a port outside 1..65535, a QoS outside 0..2, a client id
  // that is too long), OS "failed to spawn thread".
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
  // Waits until ready(); false when `deadline` passes first or the client is closed.
  bool wait_ready(std::chrono::steady_clock::time_point deadline) const;
  // Connections made after the first one.
  std::uint64_t reconnects() const { return reconnects_.load(std::memory_order_relaxed); }
  // Why the last connection attempt failed or the last connection ended ("" if none did).
  std::string last_error() const;
  // "host:port".
  std::string address() const;

  // Disconnects (after sending what is queued, for at most a second) and joins the network
  // thread. Idempotent and safe from any thread but the network thread.
  void close();

 private:
  MqttClient(MqttClientOptions options, MessageHandler handler, std::shared_ptr<LogQueue> log);

  // The network thread: serve() until close() (or a failure), then marks the client closed.
  void run();
  void serve();
  bool stopping() const;
  // Waits `delay`, or less when close() is called.
  void pause(std::chrono::milliseconds delay);
  // Notes why the connection is gone; logs it once per outage.
  void connection_failed(const std::string& reason);
  void subscribe_all();
  // Calls on_ready when the connection made last is ready and has not been announced.
  void announce_ready();

  static void on_connect(mosquitto* handle, void* self, int code);
  static void on_disconnect(mosquitto* handle, void* self, int code);
  static void on_subscribe(mosquitto* handle, void* self, int mid, int count, const int* granted);
  static void on_message(mosquitto* handle, void* self, const mosquitto_message* message);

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
  bool reset_backoff_ = false;    // network thread only
  std::uint64_t connections_ = 0;  // guarded by mutex_: connections made
  std::uint64_t announced_ = 0;    // network thread only: the connection on_ready was called for
  std::atomic<std::uint64_t> reconnects_{0};

  std::mutex close_mutex_;  // serialises close()
  std::thread thread_;      // guarded by close_mutex_ once started
};

}  // namespace fenlo
