// A real MQTT broker for a test: Debian's mosquitto on 127.0.0.1, on a port that was free,
// with a configuration of its own in a temporary directory (anonymous clients, nothing
// persisted). start() waits until it accepts connections; kill() ends it at once (as a
// crash would); start() again brings it back on the same port; the destructor stops it.
//
// A secured broker is set up as a production one would be: no anonymous clients, a
// password file made by mosquitto_passwd with the user kUser (password kPassword), and
// besides the plain listener (port()) one with TLS (tls_port()) and one with TLS that also
// asks for a client certificate (client_certificate_port()). The CA, the broker's
// certificate (for the IP address 127.0.0.1, not for "localhost") and a client certificate
// are made by openssl for the test: file("ca.crt"), file("client.crt"), file("client.key").
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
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
#include <vector>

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

// Runs a program (looked up on the search path) with its output discarded; throws unless
// it exits with 0.
inline void run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("running " + args[0] + " failed");
}

inline constexpr const char* kUser = "sensor-gateway";
inline constexpr const char* kPassword = "correct horse battery staple";

class Broker {
 public:
  explicit Broker(bool secured = false) : port_(free_port()) {
    std::ofstream config(dir_.file("mosquitto.conf"));
    config << "persistence false\nlog_dest none\n";
    if (!secured) {
      config << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n";
    } else {
      make_credentials();
      do tls_port_ = free_port();
      while (tls_port_ == port_);
      do client_certificate_port_ = free_port();
      while (client_certificate_port_ == port_ || client_certificate_port_ == tls_port_);
      // Run as root (as the tests may be), mosquitto would switch to its own user, which
      // cannot read this directory: it keeps the user it was started as.
      const passwd* user = ::getpwuid(::geteuid());
      config << "user " << (user ? user->pw_name : "root") << "\n"
             << "allow_anonymous false\npassword_file " << file("passwd") << "\n"
             << "listener " << port_ << " 127.0.0.1\n";
      const std::string tls = "cafile " + file("ca.crt") + "\ncertfile " + file("server.crt") + "\nkeyfile " +
                              file("server.key") + "\n";
      config << "listener " << tls_port_ << " 127.0.0.1\n" << tls;
      config << "listener " << client_certificate_port_ << " 127.0.0.1\n" << tls << "require_certificate true\n";
    }
    config.close();
    start();
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  ~Broker() { stop(SIGTERM); }

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  int client_certificate_port() const { return client_certificate_port_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

  void start() {
    const std::string program = mosquitto_program();
    const std::string config = dir_.file("mosquitto.conf");
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"), const_cast<char*>(config.c_str()),
                    nullptr};
    // Quiet: run as root, a secured broker warns about it on standard error.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int port : {port_, tls_port_, client_certificate_port_}) {
      while (port != 0 && !accepts(port)) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("mosquitto does not accept");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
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

  // The password file (written in plain text, then hashed in place by mosquitto_passwd, so
  // that the password is on no command line), a CA, and certificates signed by it.
  void make_credentials() {
    std::ofstream(file("passwd")) << kUser << ":" << kPassword << "\n";
    run_program({"mosquitto_passwd", "-U", file("passwd")});
    std::ofstream(file("openssl.cnf")) << "[req]\ndistinguished_name = name\n[name]\n"
                                       << "[ca]\nbasicConstraints = critical, CA:TRUE\n"
                                       << "keyUsage = critical, keyCertSign, cRLSign\n"
                                       << "[server]\nsubjectAltName = IP:127.0.0.1\nextendedKeyUsage = serverAuth\n"
                                       << "[client]\nextendedKeyUsage = clientAuth\n";
    const std::string config = file("openssl.cnf");
    const auto key = [&](const std::string& name) {
      run_program({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                   file(name + ".key")});
    };
    key("ca");
    run_program({"openssl", "req", "-x509", "-new", "-key", file("ca.key"), "-subj", "/CN=Fenlo test CA", "-days",
                 "2", "-config", config, "-extensions", "ca", "-out", file("ca.crt")});
    for (const std::string name : {"server", "client"}) {
      key(name);
      run_program({"openssl", "req", "-new", "-key", file(name + ".key"), "-subj",
                   name == "server" ? "/CN=127.0.0.1" : "/CN=" + std::string(kUser), "-config", config, "-out",
                   file(name + ".csr")});
      run_program({"openssl", "x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.crt"), "-CAkey",
                   file("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", config, "-extensions", name, "-out",
                   file(name + ".crt")});
    }
  }

  TempDir dir_;
  int port_;
  int tls_port_ = 0;
  int client_certificate_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace fenlo::test_support
