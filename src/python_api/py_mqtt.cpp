// The Python class MqttBridge and Fenlo.connect_mqtt: a compiled model's sources fed from
// an MQTT broker and its targets published there.
//
// The bridge's network thread never touches Python: what it has to say goes into a
// LogQueue, and a log thread of the object's own takes the lines and, holding the
// interpreter lock and nothing else, hands them to the logger "fenlo". Closing (close(),
// __exit__, the object's end, or interpreter exit for a bridge still open) joins both
// threads with the interpreter lock released.
#include "python_api/classes.hpp"
#include "python_api/holder.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log_queue.hpp"
#include "mqtt/bridge.hpp"

namespace fenlo::py {
namespace {

PyTypeObject* g_mqtt_bridge_type = nullptr;

struct BridgeState {
  ModelHandle model;  // kept alive while the bridge feeds it
  std::shared_ptr<LogQueue> log = std::make_shared<LogQueue>();
  std::unique_ptr<MqttBridge> bridge;  // set before the object exists; its methods are thread-safe
  bool closed = false;                 // guarded by the interpreter lock
  std::mutex pump_mutex;
  std::thread pump;  // guarded by pump_mutex
};
using BridgeHandle = std::shared_ptr<BridgeState>;

// The bridges not closed yet, closed by an exit handler while the interpreter still runs
// threads (later, the log thread could no longer take the interpreter lock).
struct OpenBridges {
  std::mutex mutex;
  std::vector<std::weak_ptr<BridgeState>> bridges;  // guarded by mutex
};

OpenBridges& open_bridges() {
  static auto* open = new OpenBridges;  // never destroyed: the exit handler uses it
  return *open;
}

// Hands lines to logging.getLogger("fenlo"); the caller holds the interpreter lock. Logging
// never fails a bridge: an error of the logging system is dropped.
void log_lines(const std::vector<LogLine>& lines) {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  Ref logger = logging ? Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "fenlo")) : Ref();
  for (const LogLine& line : lines) {
    if (!logger) break;
    Ref logged = Ref::steal(PyObject_CallMethod(logger.get(), "log", "is#", int(line.level), line.text.data(),
                                                Py_ssize_t(line.text.size())));
    if (!logged) PyErr_Clear();
  }
  if (PyErr_Occurred()) PyErr_Clear();
}

// The log thread: waits for lines with no lock held, then logs them holding only the
// interpreter lock. Ends once the queue is closed and drained.
void pump_log(const std::shared_ptr<LogQueue>& log) {
  pthread_setname_np(pthread_self(), "fenlo-mqtt-log");
  for (;;) {
    std::vector<LogLine> lines = log->take(std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (lines.empty()) {
      if (log->finished()) return;
      continue;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    log_lines(lines);
    PyGILState_Release(gil);
  }
}

// Closes the bridge and joins its threads with the interpreter lock released (the log
// thread may be waiting for it). The caller holds the interpreter lock.
void close_bridge(BridgeState& state) {
  if (state.closed) return;
  without_gil([&] {
    state.bridge->close();
    state.log->close();
    std::lock_guard lock(state.pump_mutex);
    if (state.pump.joinable()) state.pump.join();
  });
  state.closed = true;
}

PyObject* close_open_bridges(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::vector<BridgeHandle> bridges;
    {
      std::lock_guard lock(open_bridges().mutex);
      for (const std::weak_ptr<BridgeState>& weak : open_bridges().bridges)
        if (BridgeHandle state = weak.lock()) bridges.push_back(std::move(state));
      open_bridges().bridges.clear();
    }
    for (const BridgeHandle& state : bridges) close_bridge(*state);
    Py_RETURN_NONE;
  });
}

void remember(const BridgeHandle& state) {
  std::lock_guard lock(open_bridges().mutex);
  auto& bridges = open_bridges().bridges;
  std::erase_if(bridges, [](const std::weak_ptr<BridgeState>& weak) { return weak.expired(); });
  bridges.push_back(state);
}

BridgeState& state_of(PyObject* self) { return *value_of<BridgeHandle>(self); }

void mqtt_bridge_dealloc(PyObject* self) {
  // Closed here at the latest; an error cannot be reported from a deallocator.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    close_bridge(state_of(self));
  } catch (...) {
    if (handling_foreign_exception()) throw;
  }
  PyErr_Restore(type, value, traceback);
  holder_dealloc<BridgeHandle>(self);
}

PyObject* mqtt_bridge_stats(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const MqttBridgeStats stats = state_of(self).bridge->stats();
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) throw PyErrorSet{};
    const std::pair<const char*, std::uint64_t> counters[] = {{"messages_in", stats.messages_in},
                                                              {"payloads_dropped", stats.payloads_dropped},
                                                              {"targets_published", stats.targets_published},
                                                              {"reconnects", stats.reconnects}};
    for (const auto& [key, count] : counters) {
      Ref number = Ref::steal(PyLong_FromUnsignedLongLong(count));
      if (!number) throw PyErrorSet{};
      set_item(dict.get(), key, number.get());
    }
    set_item(dict.get(), "connected", stats.connected ? Py_True : Py_False);
    return dict.release();
  });
}

PyObject* mqtt_bridge_publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "publish", 2, kAllPositional, "channel", "value", "timestamp");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    const std::string channel = to_text(a[0], "channel");
    const ValuePtr value = array_like_to_vector(a[1], "value");
    std::optional<double> timestamp;
    if (a[2] != nullptr && a[2] != Py_None) timestamp = to_float(a[2], "timestamp");
    BridgeState& state = state_of(self);
    const bool sent = take(without_gil([&] { return state.bridge->publish(channel, *value, timestamp); }));
    return Ref::borrow(sent ? Py_True : Py_False).release();
  });
}

PyObject* mqtt_bridge_close(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    close_bridge(state_of(self));
    Py_RETURN_NONE;
  });
}

PyObject* mqtt_bridge_enter(PyObject* self, PyObject*) { return Ref::borrow(self).release(); }

PyObject* mqtt_bridge_exit(PyObject* self, PyObject* const*, Py_ssize_t) {
  return guarded([&]() -> PyObject* {
    close_bridge(state_of(self));
    Py_RETURN_FALSE;
  });
}

PyObject* mqtt_bridge_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    BridgeState& state = state_of(self);
    const MqttBridge& bridge = *state.bridge;
    const std::string status = state.closed ? "closed" : (bridge.stats().connected ? "connected" : "connecting");
    // Never the credentials.
    return text_to_py("<fenlo.MqttBridge " + bridge.address() + (bridge.uses_tls() ? " over TLS" : "") + ", " +
                      std::to_string(bridge.source_count()) +
                      " source topics, " + std::to_string(bridge.target_count()) + " target topics, " + status + ">")
        .release();
  });
}

PyMethodDef mqtt_bridge_methods[] = {
    {"stats", mqtt_bridge_stats, METH_NOARGS,
     FENLO_PY_DOC("stats($self)")
         "The bridge's counters: `messages_in`, `payloads_dropped`, `targets_published`,\n"
         "`reconnects`, and `connected` (connected with every subscription in place)."},
    {"publish", FENLO_PY_FASTCALL(mqtt_bridge_publish), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("publish($self, channel, value, timestamp=None)")
         "Publishes a target's value now as `{\"value\": [...], \"timestamp\": t}`.\n"
         "\n"
         "Returns False, sending nothing, while the bridge has no connection or after `close()`."},
    {"close", mqtt_bridge_close, METH_NOARGS,
     FENLO_PY_DOC("close($self)") "Disconnects and stops the bridge's threads; a second call does nothing."},
    {"__enter__", mqtt_bridge_enter, METH_NOARGS, FENLO_PY_DOC("__enter__($self)")},
    {"__exit__", FENLO_PY_FASTCALL(mqtt_bridge_exit), METH_FASTCALL, FENLO_PY_DOC("__exit__($self, *exc_info)")},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef close_open_bridges_def = {"_close_mqtt_bridges", close_open_bridges, METH_NOARGS,
                                      "Closes every MQTT bridge still open (run at interpreter exit)."};

}  // namespace

PyObject* fenlo_connect_mqtt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "connect_mqtt", 2, 2, "host", "port", "prefix", "qos", "retain", "client_id", "timeout", "min_change",
        "username", "password", "password_file", "tls", "cafile", "certfile", "keyfile", "tls_insecure", "reconnect_max");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    MqttBridgeOptions options;
    options.host = to_text(a[0], "host");
    const std::uint64_t port = to_count(a[1], "port");
    if (port < 1 || port > 65535) raise(PyExc_ValueError, "port must be between 1 and 65535, got " + std::to_string(port));
    options.port = int(port);
    options.prefix = to_optional_text(a[2], "prefix").value_or("");
    const std::uint64_t qos = a[3] ? to_count(a[3], "qos") : 0;
    if (qos > 2) raise(PyExc_ValueError, "qos must be 0, 1 or 2, got " + std::to_string(qos));
    options.qos = int(qos);
    options.retain = a[4] ? to_flag(a[4], "retain") : false;
    options.client_id = to_optional_text(a[5], "client_id").value_or("");
    std::optional<double> timeout = 10.0;
    if (a[6] != nullptr) timeout = a[6] == Py_None ? std::nullopt : std::optional(to_float(a[6], "timeout"));
    if (timeout && !(*timeout >= 0.0)) raise(PyExc_ValueError, "timeout must be a non-negative number of seconds or None");
    const double min_change = a[7] ? to_float(a[7], "min_change") : 0.0;
    if (!(min_change >= 0.0)) raise(PyExc_ValueError, "min_change must be a non-negative number");
    options.username = to_optional_text(a[8], "username").value_or("");
    const std::optional<std::string> password = to_optional_text(a[9], "password");
    const std::optional<std::string> password_file = to_optional_path(a[10], "password_file");
    if (password && password_file) raise(PyExc_ValueError, "give password or password_file, not both");
    if (password_file) options.password = take(without_gil([&] { return read_password_file(*password_file); }));
    if (password) options.password = *password;
    const bool tls = a[11] ? to_flag(a[11], "tls") : false;
    MqttTls files{.cafile = to_optional_path(a[12], "cafile").value_or(""),
                  .certfile = to_optional_path(a[13], "certfile").value_or(""),
                  .keyfile = to_optional_path(a[14], "keyfile").value_or("")};
    files.verify_host = !(a[15] ? to_flag(a[15], "tls_insecure") : false);
    // A CA or client certificate implies TLS; skipping the host name check alone does not.
    if (tls || !files.cafile.empty() || !files.certfile.empty() || !files.keyfile.empty()) {
      options.tls = std::move(files);
    } else if (!files.verify_host) {
      raise(PyExc_ValueError, "tls_insecure needs TLS: host names are only verified over TLS");
    }
    const double reconnect_max = a[16] ? to_float(a[16], "reconnect_max") : 2.0;
    if (!(reconnect_max > 0.0 && reconnect_max <= 3600.0))
      raise(PyExc_ValueError, "reconnect_max must be a number of seconds above 0 and at most 3600");
    options.backoff_max = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     std::chrono::duration<double>(reconnect_max)));

    BridgeRoutes routes =
        take(with_model(self, [&](auto& model) { return bridge_routes(model, options.prefix); }));
    auto state = std::make_shared<BridgeState>();
    state->model = value_of<FenloObject>(self).model;
    state->bridge = take(without_gil([&] { return MqttBridge::start(options, std::move(routes), state->log); }));
    try {
      std::lock_guard lock(state->pump_mutex);
      state->pump = std::thread([log = state->log] { pump_log(log); });
    } catch (const std::system_error&) {
      close_bridge(*state);
      throw UserError{Error{ErrorKind::OS, "failed to spawn thread"}};
    }
    remember(state);
    Ref bridge = wrap(g_mqtt_bridge_type, state);  // closed by its deallocator from here on

    // Returns once subscribed, so that nothing published afterwards is missed, or at once
    // when the broker refuses the connection; every 50 ms the interpreter lock is taken to
    // run signal handlers (Ctrl-C).
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        timeout && *timeout < 1e9
            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout))
            : Clock::time_point::max();
    for (;;) {
      const Clock::time_point until = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
      if (without_gil([&] { return state->bridge->wait_ready(until); })) break;
      if (std::optional<Error> refused = state->bridge->refusal()) {
        close_bridge(*state);
        throw UserError{std::move(*refused)};
      }
      if (PyErr_CheckSignals() < 0) {
        close_bridge(*state);
        throw PyErrorSet{};
      }
      if (Clock::now() >= deadline) {
        close_bridge(*state);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", *timeout);
        const std::string why = state->bridge->last_error();
        raise(PyExc_ConnectionError, "no connection to the MQTT broker at " + state->bridge->address() + " within " +
                                         seconds + " s" + (why.empty() ? "" : ": " + why));
      }
    }

    // Targets are published from the model's change feed from here on, starting with their
    // current values.
    MqttBridge* raw = state->bridge.get();
    Result<Subscription> feed = with_model(self, [&](auto& model) {
      return model.subscribe({}, min_change, [raw](std::span<const TargetChange> changes) { raw->publish_changes(changes); });
    });
    if (!feed) {
      close_bridge(*state);
      take(std::move(feed));
    }
    raw->attach(std::move(feed).value());
    return bridge.release();
  });
}

Ref make_mqtt_bridge_type() {
  static PyType_Slot slots[] = {
      {Py_tp_repr, reinterpret_cast<void*>(mqtt_bridge_repr)},
      {Py_tp_doc, const_cast<char*>("A compiled model's sources and targets on an MQTT broker; made by "
                                    "`Fenlo.connect_mqtt`.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(mqtt_bridge_dealloc)},
      {Py_tp_methods, mqtt_bridge_methods},
      {0, nullptr}};
  Ref type = make_type<BridgeHandle>("fenlo.MqttBridge", slots, kNoConstructor, &g_mqtt_bridge_type);
  if (!type) return type;
  // Bridges still open when the interpreter exits are closed while it still runs threads.
  Ref close_all = Ref::steal(PyCFunction_New(&close_open_bridges_def, nullptr));
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref registered = close_all && atexit ? Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", close_all.get()))
                                       : Ref();
  if (!registered) throw PyErrorSet{};
  return type;
}

}  // namespace fenlo::py
