#include "mqtt/client.hpp"

#include <mosquitto.h>
#include <pthread.h>

#include <fcntl.h>
#include <linux/tcp.h>  // the full tcp_info (not <netinet/tcp.h>'s older one)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <new>
#include <system_error>

#include "common/file.hpp"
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

// A message of the library or the system in the form of ours: lower case first, no full
// stop at the end.
std::string plain(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Why the broker refused a connection, by the return code of its CONNACK (MQTT 3.1.1).
std::string connack_text(int code, bool with_username) {
  switch (code) {
    case 1: return "the broker refused the connection: it does not take MQTT 3.1.1";
    case 2: return "the broker refused the client id";
    case 3: return "the broker refused the connection: it is unavailable";
    case 4: return "the broker refused the user name or password";
    case 5:
      return with_username ? "the broker refused the connection as not authorised (a wrong user name or password, "
                             "or a user that may not connect)"
                           : "the broker refused the connection as not authorised (it may want a user name and "
                             "password)";
    default: return "the broker refused the connection (return code " + std::to_string(code) + ")";
  }
}

// What failed in a TLS handshake, from the library's error lines ("Error: host name
// verification failed.", "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify
// failed").
std::string tls_text(const std::vector<std::string>& lines, const std::string& host) {
  std::vector<std::string> details;
  for (const std::string& line : lines) {
    if (line.find("host name verification failed") != std::string::npos)
      return "the TLS handshake failed: the broker's certificate is not for the host \"" + host + "\"";
    std::string detail = line;
    if (detail.starts_with("OpenSSL Error")) detail = detail.substr(detail.rfind(':') + 1);
    if (detail.starts_with("Error: ")) detail = detail.substr(7);
    detail = plain(detail);
    if (!detail.empty() && std::find(details.begin(), details.end(), detail) == details.end())
      details.push_back(detail);
  }
  if (details.empty()) return "a TLS error";
  std::string text = "the TLS handshake failed: ";
  if (details.front() == "certificate verify failed")
    text += "the broker's certificate is not signed by a trusted CA, or not valid now (certificate verify failed)";
  else
    text += details.front();
  for (std::size_t i = 1; i < details.size(); ++i) text += "; " + details[i];
  if (details.front() == "unexpected eof while reading" || details.front() == "wrong version number")
    text += " (does the broker take TLS on this port?)";
  return text;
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

// Declines to give a passphrase for an encrypted key file: without this callback OpenSSL
// would ask for one on the terminal. The key is then refused, and the TLS set-up fails.
int no_passphrase(char* buffer, int size, int, void*) {
  if (size > 0) buffer[0] = '\0';
  return 0;
}

// Ok when `path` can be opened for reading; else an OS error naming it as `what`.
Status readable(const std::string& path, const char* what) {
  const auto cannot = [&](const std::string& why) {
    return Error{ErrorKind::OS, std::string("cannot read the ") + what + " \"" + path + "\": " + why};
  };
  if (path.find('\0') != std::string::npos) return cannot("the name holds a NUL byte");
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return cannot(os_error_text(errno));
  ::close(fd);
  return Ok{};
}

// Value error unless `message` can be published: a topic name, a QoS of 0..2.
Status publishable(const MqttMessage& message, const char* what) {
  if (message.qos < 0 || message.qos > 2)
    return Error{ErrorKind::Value, std::string("the ") + what + "'s qos must be 0, 1 or 2, got " + std::to_string(message.qos)};
  const std::string& topic = message.topic;
  if (topic.empty() || topic.size() > 65535 || topic.find('\0') != std::string::npos ||
      mosquitto_pub_topic_check2(topic.data(), topic.size()) != MOSQ_ERR_SUCCESS ||
      mosquitto_validate_utf8(topic.data(), int(topic.size())) != MOSQ_ERR_SUCCESS)
    return Error{ErrorKind::Value, std::string("the ") + what + "'s topic \"" + topic + "\" is no MQTT topic name"};
  return Ok{};
}

// The library's answer to setting something up: Value error `what` with its reason.
Status configured(int code, const std::string& what) {
  if (code == MOSQ_ERR_SUCCESS) return Ok{};
  if (code == MOSQ_ERR_NOMEM) throw std::bad_alloc();
  return Error{ErrorKind::Value, what + ": " + plain(mosquitto_strerror(code))};
}

constexpr int kLoopTimeoutMs = 50;   // how long the network thread sleeps in select()
// Not a code of the library: see MqttClient::connection_never_made().
constexpr int kNeverConnected = -1000;
constexpr std::size_t kBatch = 256;  // topics per SUBSCRIBE packet

}  // namespace

Result<std::string> read_password_file(const std::string& path) {
  const auto cannot = [&](const std::string& why) {
    return Error{ErrorKind::OS, "cannot read the password file \"" + path + "\": " + why};
  };
  if (path.find('\0') != std::string::npos) return cannot("the name holds a NUL byte");
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return cannot(os_error_text(errno));
  const UniqueFd file(fd);
  // Up to the first line break: the rest of the file is not needed (a FIFO need not end).
  std::string text;
  char buffer[4096];
  constexpr std::size_t kMost = 65535;  // the longest password MQTT carries
  while (text.find('\n') == std::string::npos && text.size() <= kMost) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannot(os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, std::size_t(n));
  }
  text.resize(std::min(text.find('\n'), text.size()));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return Error{ErrorKind::Value, "the password file \"" + path + "\" has no password on its first line"};
  if (text.size() > kMost)
    return Error{ErrorKind::Value, "the password in \"" + path + "\" is longer than MQTT allows (65,535 bytes)"};
  return text;
}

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
  if (!options.password.empty() && options.username.empty())
    return Error{ErrorKind::Value, "a password needs a user name"};
  if (options.username.find('\0') != std::string::npos || options.password.find('\0') != std::string::npos)
    return Error{ErrorKind::Value, "a user name or password cannot hold a NUL character"};
  if (options.will) FENLO_RETURN_IF_ERROR(publishable(*options.will, "will"));
  if (options.birth) FENLO_RETURN_IF_ERROR(publishable(*options.birth, "birth message"));
  if (options.tls) {
    const MqttTls& tls = *options.tls;
    if (tls.certfile.empty() != tls.keyfile.empty())
      return Error{ErrorKind::Value, "a client certificate needs its key file, and a key file its certificate"};
    if (!tls.certfile.empty() && tls.cafile.empty())
      return Error{ErrorKind::Value, "a client certificate needs a CA file too"};
    if (!tls.cafile.empty()) FENLO_RETURN_IF_ERROR(readable(tls.cafile, "CA file"));
    if (!tls.certfile.empty()) FENLO_RETURN_IF_ERROR(readable(tls.certfile, "certificate file"));
    if (!tls.keyfile.empty()) FENLO_RETURN_IF_ERROR(readable(tls.keyfile, "key file"));
  }
  options.keepalive_seconds = std::max(options.keepalive_seconds, 5);  // the library's least
  options.backoff_min = std::min(options.backoff_min, options.backoff_max);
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
  FENLO_RETURN_IF_ERROR(client->configure());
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

Status MqttClient::configure() {
  mosquitto* handle = handle_.get();
  const MqttClientOptions& o = options_;
  if (!o.username.empty()) {
    // Its errors never show the password: only the user name is checked for UTF-8.
    FENLO_RETURN_IF_ERROR(configured(
        mosquitto_username_pw_set(handle, o.username.c_str(), o.password.empty() ? nullptr : o.password.c_str()),
        "the user name or password cannot be used"));
  }
  if (o.tls) {
    const MqttTls& tls = *o.tls;
    if (tls.cafile.empty()) {
      FENLO_RETURN_IF_ERROR(configured(mosquitto_int_option(handle, MOSQ_OPT_TLS_USE_OS_CERTS, 1),
                                       "the system's CA certificates cannot be used"));
    } else {
      const auto file = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
      FENLO_RETURN_IF_ERROR(configured(mosquitto_tls_set(handle, tls.cafile.c_str(), nullptr, file(tls.certfile),
                                                         file(tls.keyfile), &no_passphrase),
                                       "the TLS files cannot be used"));
    }
    FENLO_RETURN_IF_ERROR(configured(mosquitto_tls_opts_set(handle, /*SSL_VERIFY_PEER*/ 1, nullptr, nullptr),
                                     "TLS cannot be set up"));
    FENLO_RETURN_IF_ERROR(configured(mosquitto_tls_insecure_set(handle, !tls.verify_host), "TLS cannot be set up"));
  }
  if (o.will) {
    const MqttMessage& will = *o.will;
    FENLO_RETURN_IF_ERROR(configured(mosquitto_will_set(handle, will.topic.c_str(), int(will.payload.size()),
                                                        will.payload.data(), will.qos, will.retain),
                                     "the will cannot be used"));
  }
  return Ok{};
}

MqttClient::~MqttClient() { close(); }

std::string MqttClient::address() const {
  const bool ipv6 = options_.host.find(':') != std::string::npos;  // a literal such as ::1
  return (ipv6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(options_.port);
}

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

std::optional<Error> MqttClient::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

std::string MqttClient::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void MqttClient::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, delay, [&] { return stopping_; });
}

MqttClient::Failure MqttClient::failure(int code, int error_number) {
  const bool closed = code == MOSQ_ERR_CONN_LOST ||
                      (code == MOSQ_ERR_ERRNO && (error_number == ECONNRESET || error_number == EPIPE));
  if (closed && !accepted_) {
    // A TLS listener closes a plain connection, and one that wants a client certificate
    // closes a TLS connection without one (TLS 1.3 says so only after the handshake).
    return {std::string("the broker closed the connection before accepting it") +
                (options_.tls ? " (does it want a client certificate?)" : " (does it want TLS on this port?)"),
            true};
  }
  switch (code) {
    case kNeverConnected:
      return {"the connection failed before the TLS handshake (does anything accept connections there?)", true};
    case MOSQ_ERR_ERRNO:
      if (error_number == ECONNREFUSED) return {"nothing accepts connections there (connection refused)", true};
      return {error_number != 0 ? plain(std::system_category().message(error_number)) : "the connection failed"};
    case MOSQ_ERR_CONN_REFUSED: return {connack_text(connack_, !options_.username.empty()), true};
    case MOSQ_ERR_AUTH: return {"the broker refused the authentication", true};
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE: {
      std::lock_guard lock(mutex_);
      return {tls_text(library_errors_, options_.host), true};
    }
    case MOSQ_ERR_EAI: return {"the host name cannot be resolved"};
    case MOSQ_ERR_CONN_LOST: return {"the broker or the network closed the connection"};
    case MOSQ_ERR_KEEPALIVE: return {"the broker stopped answering"};
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET: return {"the broker sent what is not MQTT"};
    case MOSQ_ERR_NOMEM: throw std::bad_alloc();
    default: return {plain(mosquitto_strerror(code))};
  }
}

void MqttClient::connection_failed(const Failure& failure) {
  bool log = false;
  bool was_connected = false;
  {
    std::lock_guard lock(mutex_);
    was_connected = ever_connected_;
    connected_ = false;
    pending_.clear();
    if (failure.refused && options_.give_up_if_refused && !ever_connected_) {
      // The caller reports it: nothing is logged, and nothing is tried again.
      refusal_ = Error{ErrorKind::Connection, "cannot connect to the MQTT broker at " + address() + ": " + failure.reason};
      stopping_ = true;
    } else {
      log = !outage_logged_;  // only the first failure of an outage is logged
    }
    if (!outage_logged_) last_error_ = failure.reason;  // the first reason of an outage tells most
    outage_logged_ = true;
  }
  changed_.notify_all();
  if (log) {
    log_->push(LogLevel::Warning, (was_connected ? "lost the connection to the MQTT broker at "
                                                 : "cannot connect to the MQTT broker at ") +
                                      address() + ": " + failure.reason + "; trying again");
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

bool MqttClient::connect() {
  {
    std::lock_guard lock(mutex_);
    library_errors_.clear();
  }
  connack_ = 0;
  accepted_ = false;
  // Taken off again once connected (on_connect): every message would be formatted for it.
  mosquitto_log_callback_set(handle_.get(), &MqttClient::on_log);
  errno = 0;
  const int code =
      mosquitto_connect_async(handle_.get(), options_.host.c_str(), options_.port, options_.keepalive_seconds);
  const int error_number = errno;
  if (code == MOSQ_ERR_SUCCESS) return true;
  connection_failed(failure(code, error_number));
  return false;
}

bool MqttClient::connection_never_made() const {
  const int fd = mosquitto_socket(handle_.get());
  if (fd < 0) return false;
  // Closed without a byte sent or received: the TCP handshake failed. (A connection the
  // broker closes after it was made has carried at least the client's first bytes, and the
  // library notices that one itself.)
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return false;
  constexpr std::uint8_t kClosed = 7;  // TCP_CLOSE of the kernel's states (net/tcp_states.h)
  return info.tcpi_state == kClosed && info.tcpi_bytes_acked == 0 && info.tcpi_bytes_received == 0;
}

void MqttClient::serve() {
  std::chrono::milliseconds backoff = options_.backoff_min;
  bool connecting = false;  // a connection is being made or is up
  bool was_up = false;      // the connection was up when the client was closed
  for (;;) {
    if (stopping()) {
      if (connecting) was_up = disconnect();
      break;
    }
    if (!connecting) connecting = connect();
    if (connecting) {
      errno = 0;
      int code = mosquitto_loop(handle_.get(), kLoopTimeoutMs, 1);
      const int error_number = errno;
      if (code == MOSQ_ERR_SUCCESS && !accepted_ && connection_never_made()) code = kNeverConnected;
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
      connection_failed(failure(code, error_number));
    }
    pause(backoff);
    backoff = std::min(backoff * 2, options_.backoff_max);
  }
  bool ever_connected = false;
  {
    std::lock_guard lock(mutex_);
    ever_connected = ever_connected_;
  }
  if (was_up) {
    log_->push(LogLevel::Info, "disconnected from the MQTT broker at " + address());
  } else if (ever_connected) {
    log_->push(LogLevel::Info, "stopped reconnecting to the MQTT broker at " + address());
  }
}

bool MqttClient::disconnect() {
  bool connected = false;
  {
    std::lock_guard lock(mutex_);
    connected = connected_;
  }
  // A DISCONNECT discards the will at the broker: it is published here instead.
  if (connected && options_.will) {
    const MqttMessage& will = *options_.will;
    mosquitto_publish(handle_.get(), nullptr, will.topic.c_str(), int(will.payload.size()), will.payload.data(),
                      will.qos, will.retain);
  }
  // Let the library write what is queued, the DISCONNECT last, before the socket closes.
  if (mosquitto_disconnect(handle_.get()) == MOSQ_ERR_SUCCESS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline &&
           mosquitto_loop(handle_.get(), kLoopTimeoutMs, 1) == MOSQ_ERR_SUCCESS) {
    }
  }
  return connected;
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
  if (thread_.joinable()) thread_.join();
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
      return Error{ErrorKind::Value, "cannot publish on \"" + topic + "\": " + plain(mosquitto_strerror(code))};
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
      log_->push(LogLevel::Warning,
                 "subscribing at the MQTT broker at " + address() + " failed: " + plain(mosquitto_strerror(code)));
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

void MqttClient::on_connect(mosquitto* handle, void* self, int code) {
  auto* client = static_cast<MqttClient*>(self);
  if (code != 0) {
    client->connack_ = code;  // the loop then fails with MOSQ_ERR_CONN_REFUSED
    return;
  }
  client->accepted_ = true;
  mosquitto_log_callback_set(handle, nullptr);
  shielded(*client->log_, [&] {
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
    if (client->options_.birth) {
      const MqttMessage& birth = *client->options_.birth;
      const int published = mosquitto_publish(handle, nullptr, birth.topic.c_str(), int(birth.payload.size()),
                                              birth.payload.data(), birth.qos, birth.retain);
      if (published == MOSQ_ERR_NOMEM) throw std::bad_alloc();
      if (published != MOSQ_ERR_SUCCESS) {
        client->log_->push(LogLevel::Warning, "publishing on \"" + birth.topic + "\" at the MQTT broker at " +
                                                  client->address() + " failed: " + plain(mosquitto_strerror(published)));
      }
    }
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

void MqttClient::on_log(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR) return;
  auto* client = static_cast<MqttClient*>(self);
  try {
    std::lock_guard lock(client->mutex_);
    if (client->library_errors_.size() < 8) client->library_errors_.emplace_back(text);
  } catch (...) {  // a line lost to a full memory only makes a message less precise
  }
}

}  // namespace fenlo
