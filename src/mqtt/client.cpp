#include "mqtt/client.hpp"

#include <mosquitto.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "common/text.hpp"

namespace fenlo {
namespace {

// libmosquitto's process-wide set-up, done once by whichever client starts first (a
// function-local static is initialised exactly once, also when threads race). It is never
// undone: clients may be made until the process ends.
void init_library() {
  static const int initialised = mosquitto_lib_init();
  (void)initialised;
}

// Why a library call failed, for messages; errno is read at once.
std::string reason(int code) {
  if (code == MOSQ_ERR_ERRNO) return std::system_category().message(errno);
  return mosquitto_strerror(code);
}

// Runs a callback's body on the network thread: nothing may unwind through the library's
// C frames, so a failure is logged and the message or event it concerned is dropped.
template <class F>
void shielded(LogQueue& log, F&& body) {
  try {
    body();
  } catch (const std::exception& failure) {
    log.push(LogLevel::Warning, std::string("MQTT client: ") + failure.what());
  } catch (...) {
    log.push(LogLevel::Warning, "MQTT client: an unknown failure");
  }
}

constexpr int kLoopTimeoutMs = 50;   // how long the network thread sleeps in select()
constexpr std::size_t kBatch = 256;  // topics per SUBSCRIBE packet

}  // namespace

void MqttClient::HandleDeleter::operator()(mosquitto* handle) const { mosquitto_destroy(handle); }

MqttClient::MqttClient(MqttClientOptions options, MessageHandler handler, std::shared_ptr<LogQueue> log)
    : options_(std::move(options)), handler_(std::move(handler)), log_(std::move(log)) {}

Result<std::unique_ptr<MqttClient>> MqttClient::start(MqttClientOptions options, MessageHandler handler,
                                                      std::shared_ptr<LogQueue> log) {
  if (options.port < 1 || options.port > 65535)
    return Error{ErrorKind::Value, "port must be between 1 and 65535, got " + std::to_string(options.port)};
  if (options.qos < 0 || options.qos > 2)
    return Error{ErrorKind::Value, "qos must be 0, 1 or 2, got " + std::to_string(options.qos)};
  if (options.host.empty()) return Error{ErrorKind::Value, "the broker's host name is empty"};
  options.keepalive_seconds = std::max(options.keepalive_seconds, 5);  // the library's least
  options.backoff_max = std::max(options.backoff_max, options.backoff_min);
  init_library();

  std::unique_ptr<MqttClient> client(new MqttClient(std::move(options), std::move(handler), std::move(log)));
  const std::string& id = client->options_.client_id;
  errno = 0;
  mosquitto* handle = mosquitto_new(id.empty() ? nullptr : id.c_str(), true, client.get());
  if (handle == nullptr) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return Error{ErrorKind::Value, "client id \"" + id + "\" is not valid for MQTT"};
  }
  client->handle_.reset(handle);
  // The network thread is ours; publish() is called from others.
  mosquitto_threaded_set(handle, true);
  mosquitto_connect_callback_set(handle, &MqttClient::on_connect);
  mosquitto_disconnect_callback_set(handle, &MqttClient::on_disconnect);
  mosquitto_subscribe_callback_set(handle, &MqttClient::on_subscribe);
  mosquitto_message_callback_set(handle, &MqttClient::on_message);
  try {
    std::lock_guard lock(client->close_mutex_);
    client->thread_ = std::thread([raw = client.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return Error{ErrorKind::OS, "failed to spawn thread"};
  }
  return client;
}

MqttClient::~MqttClient() { close(); }

std::string MqttClient::address() const { return options_.host + ":" + std::to_string(options_.port); }

bool MqttClient::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool MqttClient::ready() const {
  std::lock_guard lock(mutex_);
  return connected_ && pending_.empty();
}

bool MqttClient::wait_ready(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return stopping_ || (connected_ && pending_.empty()); });
  return !stopping_ && connected_ && pending_.empty();
}

std::string MqttClient::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void MqttClient::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void MqttClient::connection_failed(const std::string& why) {
  bool log = false;
  bool was_connected = false;
  {
    std::lock_guard lock(mutex_);
    was_connected = ever_connected_;  // only the first failure of an outage is logged
    connected_ = false;
    pending_.clear();
    if (!outage_logged_) last_error_ = why;  // the first reason of an outage tells most
    log = !outage_logged_;
    outage_logged_ = true;
  }
  changed_.notify_all();
  if (log) {
    log_->push(LogLevel::Warning, (was_connected ? "lost the connection to the MQTT broker at "
                                                 : "cannot connect to the MQTT broker at ") +
                                      address() + ": " + why + "; reconnecting");
  }
}

void MqttClient::run() {
  pthread_setname_np(pthread_self(), "fenlo-mqtt");  // for ps, top and debuggers
  // Out of memory here ends the client, said in the log, rather than the process.
  shielded(*log_, [&] { serve(); });
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    connected_ = false;
    pending_.clear();
  }
  changed_.notify_all();
}

void MqttClient::serve() {
  std::chrono::milliseconds backoff = options_.backoff_min;
  bool connecting = false;  // a connection is being made or is up
  for (;;) {
    if (stopping()) {
      // Let the library write what is queued, the DISCONNECT last, before the socket closes.
      if (connecting && mosquitto_disconnect(handle_.get()) == MOSQ_ERR_SUCCESS) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < deadline &&
               mosquitto_loop(handle_.get(), kLoopTimeoutMs, 1) == MOSQ_ERR_SUCCESS) {
        }
      }
      break;
    }
    if (!connecting) {
      const int code =
          mosquitto_connect_async(handle_.get(), options_.host.c_str(), options_.port, options_.keepalive_seconds);
      if (code != MOSQ_ERR_SUCCESS) {
        connection_failed(reason(code));
        pause(backoff);
        backoff = std::min(backoff * 2, options_.backoff_max);
        continue;
      }
      connecting = true;
    }
    const int code = mosquitto_loop(handle_.get(), kLoopTimeoutMs, 1);
    if (reset_backoff_) {
      backoff = options_.backoff_min;
      reset_backoff_ = false;
    }
    if (code == MOSQ_ERR_SUCCESS) {
      announce_ready();
      continue;
    }
    connecting = false;
    if (stopping()) break;
    connection_failed(reason(code));
    pause(backoff);
    backoff = std::min(backoff * 2, options_.backoff_max);
  }
}

void MqttClient::announce_ready() {
  if (!options_.on_ready) return;
  {
    std::lock_guard lock(mutex_);
    if (!connected_ || !pending_.empty() || announced_ == connections_) return;
    announced_ = connections_;
  }
  shielded(*log_, options_.on_ready);
}

void MqttClient::close() {
  std::lock_guard close_lock(close_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
    log_->push(LogLevel::Info, "disconnected from the MQTT broker at " + address());
  }
}

Result<bool> MqttClient::publish(const std::string& topic, std::string_view payload, int qos, bool retain) {
  if (qos < 0 || qos > 2) return Error{ErrorKind::Value, "qos must be 0, 1 or 2, got " + std::to_string(qos)};
  if (stopping()) return false;
  const int code = mosquitto_publish(handle_.get(), nullptr, topic.c_str(), int(payload.size()), payload.data(), qos,
                                     retain);
  switch (code) {
    case MOSQ_ERR_SUCCESS: return true;
    case MOSQ_ERR_NOMEM: throw std::bad_alloc();
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET:
      return Error{ErrorKind::Value, "cannot publish on \"" + topic + "\": " + reason(code)};
    default: return false;  // no connection now
  }
}

void MqttClient::subscribe_all() {
  const std::vector<std::string>& topics = options_.subscriptions;
  std::vector<int> mids;
  std::vector<char*> batch;
  for (std::size_t start = 0; start < topics.size(); start += kBatch) {
    batch.clear();
    for (std::size_t i = start; i < std::min(topics.size(), start + kBatch); ++i)
      batch.push_back(const_cast<char*>(topics[i].c_str()));  // the library only reads them
    int mid = 0;
    const int code =
        mosquitto_subscribe_multiple(handle_.get(), &mid, int(batch.size()), batch.data(), options_.qos, 0, nullptr);
    if (code == MOSQ_ERR_NOMEM) throw std::bad_alloc();
    if (code != MOSQ_ERR_SUCCESS) {
      // The connection went away meanwhile: the next one subscribes again.
      log_->push(LogLevel::Warning, "subscribing at the MQTT broker at " + address() + " failed: " + reason(code));
      return;
    }
    mids.push_back(mid);
  }
  {
    std::lock_guard lock(mutex_);
    pending_.insert(mids.begin(), mids.end());
  }
  changed_.notify_all();
}

void MqttClient::on_connect(mosquitto*, void* self, int code) {
  auto* client = static_cast<MqttClient*>(self);
  shielded(*client->log_, [&] {
    if (code != 0) {
      client->connection_failed(std::string("the broker refused the connection: ") + mosquitto_connack_string(code));
      return;
    }
    bool again = false;
    {
      std::lock_guard lock(client->mutex_);
      again = client->ever_connected_;
      client->ever_connected_ = true;
      client->connected_ = true;
      ++client->connections_;
      client->outage_logged_ = false;
      client->last_error_.clear();
    }
    client->reset_backoff_ = true;
    if (again) client->reconnects_.fetch_add(1, std::memory_order_relaxed);
    client->log_->push(LogLevel::Info, std::string(again ? "reconnected to" : "connected to") +
                                           " the MQTT broker at " + client->address() + ", subscribing to " +
                                           count_text(client->options_.subscriptions.size(), "topic", "topics"));
    client->subscribe_all();
  });
  client->changed_.notify_all();
}

void MqttClient::on_disconnect(mosquitto*, void* self, int) {
  auto* client = static_cast<MqttClient*>(self);
  {
    std::lock_guard lock(client->mutex_);
    client->connected_ = false;
    client->pending_.clear();
  }
  client->changed_.notify_all();
}

void MqttClient::on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* client = static_cast<MqttClient*>(self);
  shielded(*client->log_, [&] {
    int refused = 0;
    for (int i = 0; i < count; ++i)
      if (granted[i] == 0x80) ++refused;
    if (refused > 0) {
      client->log_->push(LogLevel::Warning, "the MQTT broker at " + client->address() + " refused " +
                                                count_text(std::size_t(refused), "subscription", "subscriptions"));
    }
  });
  {
    std::lock_guard lock(client->mutex_);
    client->pending_.erase(mid);
  }
  client->changed_.notify_all();
}

void MqttClient::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto* client = static_cast<MqttClient*>(self);
  shielded(*client->log_, [&] {
    client->handler_(message->topic,
                     std::string_view(static_cast<const char*>(message->payload), std::size_t(message->payloadlen)));
  });
}

}  // namespace fenlo
