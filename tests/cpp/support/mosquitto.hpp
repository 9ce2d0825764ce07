// A real MQTT broker for a test: Debian's mosquitto on 127.0.0.1, on a port that was free,
// with a configuration of its own in a temporary directory (anonymous clients, nothing
// persisted). start() waits until it accepts connections; kill() ends it at once (as a
// crash would); start() again brings it back on the same port; the destructor stops it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace fenlo::test_support {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(std::uint16_t(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The mosquitto program: on the search path, else where Debian puts it.
inline std::string mosquitto_program() {
  for (const char* candidate : {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return "mosquitto";
}

class Broker {
 public:
  Broker() : port_(free_port()) {
    std::ofstream config(dir_.file("mosquitto.conf"));
    config << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
           << "log_dest none\n";
    config.close();
    start();
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  ~Broker() { stop(SIGTERM); }

  int port() const { return port_; }

  void start() {
    const std::string program = mosquitto_program();
    const std::string config = dir_.file("mosquitto.conf");
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"), const_cast<char*>(config.c_str()),
                    nullptr};
    if (::posix_spawnp(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start " + program);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(port_)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("mosquitto does not accept");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Ends the broker with SIGKILL: its clients see the connection drop.
  void kill() { stop(SIGKILL); }

 private:
  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace fenlo::test_support
