// MQTT throughput and latency, against one mosquitto started here on 127.0.0.1.
//
// Throughput, in alternating rounds: the broker relaying N small messages (JSON numbers)
// over S topics from one client to another that only counts them; the same messages sent
// to a bridge that decodes them and posts them on the channels of a model with S
// Probability sources, until the readers have applied the last one; and to a bridge whose
// model has no reader behind its channels (S Number sources without comparisons), which
// measures the bridge alone. The publisher keeps at most W messages in flight (sent and not
// yet counted by the receiving end), so that the broker never drops any; the rate is N over
// the time from the first publish to the last message received, applied or posted.
//
// Latency: `fenlo run` (started with the interpreter given by --python) serves a model of
// one source and one target; a client publishes a value, waits for the target's new value
// and records the time between, K times, alternating two values so the target always
// changes.
//
// Usage: mqtt_bench [--messages N] [--sources S] [--window W] [--rounds R] [--latency K]
//                   [--python PATH]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/manager.hpp"
#include "mqtt/bridge.hpp"
#include "support/mosquitto.hpp"

extern char** environ;

namespace {

using namespace fenlo;
using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t messages = 200'000;
  std::size_t sources = 100;
  std::size_t window = 2'000;
  int rounds = 5;
  std::size_t latency = 1'000;
  std::string python = FENLO_BENCH_PYTHON;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::unique_ptr<MqttClient> connect(int port, std::vector<std::string> topics, MqttClient::MessageHandler handler) {
  auto client = MqttClient::start(MqttClientOptions{.port = port, .subscriptions = std::move(topics)},
                                  std::move(handler), std::make_shared<LogQueue>())
                    .value();
  if (!client->wait_ready(Clock::now() + std::chrono::seconds(10))) {
    std::fprintf(stderr, "no connection to the broker\n");
    std::exit(1);
  }
  return client;
}

// Counts a receiver's messages; the publisher sleeps on it while its window is full.
class Counter {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  std::uint64_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::uint64_t wait_beyond(std::uint64_t seen) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return count_ > seen; });
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t count_ = 0;  // guarded by mutex_
};

// Publishes `count` messages round-robin over `topics`, never more than `window` ahead of
// what the receiving end has counted; returns the seconds from the first publish until
// wait_beyond() reports all of them. wait_beyond(seen) sleeps until the count exceeds
// `seen` (or 10 ms at most) and returns it.
template <class WaitBeyond>
double stream(MqttClient& publisher, const std::vector<std::string>& topics, std::uint64_t count, std::uint64_t window,
              WaitBeyond wait_beyond) {
  const std::string payloads[] = {"0.25", "0.75", "[0.5]", "1"};
  const Clock::time_point start = Clock::now();
  std::uint64_t received = wait_beyond(std::uint64_t(-1));
  for (std::uint64_t i = 0; i < count; ++i) {
    // A full window is refilled by halves, so that the receiving end wakes the publisher
    // once per half window, not once per message.
    if (i - received >= window)
      while (i - received > window / 2) received = wait_beyond(i - window / 2 - 1);
    while (!publisher.publish(topics[i % topics.size()], payloads[(i / topics.size()) % 4], 0, false).value())
      std::this_thread::yield();
  }
  while (received < count) received = wait_beyond(count - 1);
  return seconds_since(start);
}

// S Probability sources, one target each; or (without readers) S Number sources without
// comparisons, which have no leaves and no reader: what the bridge posts is dropped at once.
std::string sources_model(std::size_t sources, bool readers) {
  std::string text;
  for (std::size_t i = 0; i < sources; ++i) {
    const std::string n = std::to_string(i);
    text += "s" + n + " <- source(\"/s/" + n + "\", " + (readers ? "Probability" : "Number") + ").\n";
    if (readers) text += "t" + n + " if s" + n + ".\nt" + n + " -> target(\"/t/" + n + "\").\n";
  }
  return text;
}

// A model served by a bridge under `prefix`.
struct Served {
  std::unique_ptr<RunningModel<LogProb>> model;
  std::unique_ptr<MqttBridge> bridge;
  std::vector<std::string> topics;

  Served(int port, std::size_t sources, bool readers, const std::string& prefix) {
    auto compiled = compile_and_start<LogProb>(sources_model(sources, readers),
                                                    CompileOptions{.method = CompileMethod::Diagram});
    if (!compiled) {
      std::fprintf(stderr, "compile failed: %s\n", compiled.error().message.c_str());
      std::exit(1);
    }
    model = std::move(compiled).value();
    BridgeRoutes routes = bridge_routes(*model, prefix).value();
    for (const SourceRoute& route : routes.sources) topics.push_back(route.topic);
    bridge = MqttBridge::start(MqttBridgeOptions{.port = port, .prefix = prefix}, std::move(routes),
                               std::make_shared<LogQueue>())
                 .value();
    if (!bridge->wait_ready(Clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "the bridge did not connect\n");
      std::exit(1);
    }
  }

  // Messages per second from the first publish until the readers have applied the last.
  double rate(MqttClient& publisher, const Options& options) {
    const std::uint64_t before = bridge->stats().messages_in;
    const Clock::time_point start = Clock::now();
    stream(publisher, topics, options.messages, options.window, [&](std::uint64_t seen) {
      const std::uint64_t absolute = seen == std::uint64_t(-1) ? before : before + seen;
      return bridge->wait_messages(absolute, Clock::now() + std::chrono::milliseconds(10)) - before;
    });
    wait_handled(model->sent_marks(), Clock::now() + std::chrono::seconds(60));
    if (bridge->stats().payloads_dropped != 0) std::fprintf(stderr, "payloads were dropped\n");
    return double(options.messages) / seconds_since(start);
  }
};

void throughput(const Options& options, int port) {
  std::vector<std::string> relay_topics;
  for (std::size_t i = 0; i < options.sources; ++i) relay_topics.push_back("relay/s/" + std::to_string(i));
  auto publisher = connect(port, {}, [](std::string_view, std::string_view) {});
  Counter* relayed = nullptr;  // the round's
  auto counter = connect(port, relay_topics, [&](std::string_view, std::string_view) { relayed->add(); });
  Served applied(port, options.sources, true, "applied");
  Served posted(port, options.sources, false, "posted");

  std::vector<double> relay_rates, applied_rates, posted_rates;
  for (int round = 0; round < options.rounds; ++round) {
    Counter round_counter;
    relayed = &round_counter;
    relay_rates.push_back(double(options.messages) /
                          stream(*publisher, relay_topics, options.messages, options.window,
                                 [&](std::uint64_t seen) { return round_counter.wait_beyond(seen); }));
    applied_rates.push_back(applied.rate(*publisher, options));
    posted_rates.push_back(posted.rate(*publisher, options));
    std::printf("round %d: relay %.0f/s, into leaves %.0f/s, posted with no reader %.0f/s\n", round + 1,
                relay_rates.back(), applied_rates.back(), posted_rates.back());
    std::fflush(stdout);
  }
  const double relay = median(relay_rates);
  std::printf("throughput, %zu messages over %zu topics, window %zu, median of %d rounds:\n", options.messages,
              options.sources, options.window, options.rounds);
  std::printf("  broker relay, nothing behind it:       %8.0f messages/s\n", relay);
  std::printf("  through the bridge into the leaves:    %8.0f messages/s = %.0f%% of the relay\n",
              median(applied_rates), 100.0 * median(applied_rates) / relay);
  std::printf("  through the bridge, no reader behind:  %8.0f messages/s = %.0f%% of the relay\n",
              median(posted_rates), 100.0 * median(posted_rates) / relay);
}

// `fenlo run` on a one-source model, as a child process with its log in `log`.
pid_t start_service(const Options& options, int port, const std::string& model, const std::string& log) {
  std::vector<std::string> args = {options.python, "-m", "fenlo", "run", model, "--mqtt", "127.0.0.1:" + std::to_string(port),
                                   "--prefix", "latency"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  return pid;
}

void latency(const Options& options, int port) {
  test_support::TempDir dir;
  const std::string model = dir.file("latency.fenlo");
  std::ofstream(model) << "s <- source(\"/s\", Probability).\nt <- P(0.5) if s.\nt -> target(\"/t\").\n";

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> targets;  // guarded by mutex
  auto watcher = connect(port, {"latency/t"}, [&](std::string_view, std::string_view payload) {
    {
      std::lock_guard lock(mutex);
      targets.emplace_back(payload);
    }
    arrived.notify_all();
  });
  auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(60), [&] { return targets.size() >= count; });
  };
  const pid_t service = start_service(options, port, model, dir.file("service.log"));
  if (!wait_for(1)) {  // every target is published once the service is subscribed
    std::fprintf(stderr, "fenlo run did not publish its target; its log:\n%s\n",
                 test_support::read_file(dir.file("service.log")).c_str());
    std::exit(1);
  }
  auto sensor = connect(port, {}, [](std::string_view, std::string_view) {});
  std::vector<double> microseconds;
  for (std::size_t k = 0; k < options.latency; ++k) {
    std::size_t seen = 0;
    {
      std::lock_guard lock(mutex);
      seen = targets.size();
    }
    const Clock::time_point start = Clock::now();
    sensor->publish("latency/s", k % 2 ? "0.2" : "0.8", 0, false).value();
    if (!wait_for(seen + 1)) {
      std::fprintf(stderr, "no target after publish %zu\n", k);
      break;
    }
    microseconds.push_back(seconds_since(start) * 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(service, SIGTERM);
  int status = 0;
  ::waitpid(service, &status, 0);
  std::sort(microseconds.begin(), microseconds.end());
  auto at = [&](double q) { return microseconds[std::min(microseconds.size() - 1, std::size_t(q * microseconds.size()))]; };
  std::printf("latency, publish -> published target through `fenlo run`, %zu messages:\n", microseconds.size());
  std::printf("  p50 %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us (service exit status %d)\n", at(0.5), at(0.9),
              at(0.99), microseconds.back(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--messages") options.messages = std::strtoull(value, nullptr, 10);
    else if (flag == "--sources") options.sources = std::strtoull(value, nullptr, 10);
    else if (flag == "--window") options.window = std::strtoull(value, nullptr, 10);
    else if (flag == "--rounds") options.rounds = std::atoi(value);
    else if (flag == "--latency") options.latency = std::strtoull(value, nullptr, 10);
    else if (flag == "--python") options.python = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  test_support::Broker broker;
  throughput(options, broker.port());
  if (options.latency > 0) latency(options, broker.port());
  return 0;
}
