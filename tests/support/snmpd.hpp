#pragma once
// Debian's snmpd as the SNMP agent of a test: `snmpd -f -Lo -C -c <conf>` on
// 127.0.0.1 ports chosen free at run time, its configuration and persistent
// directory in a TempDir (no host configuration, no MIBs), waited for until
// it answers, and killed and reaped by its pid whenever the peer goes (it
// dies with the test process too).

#include "support/ports.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qf::testing_support {

class Snmpd {
 public:
  static constexpr const char* kProgram = "/usr/sbin/snmpd";
  static bool available() { return ::access(kProgram, X_OK) == 0; }

  struct User {
    std::string name;
    std::string auth;  // "MD5", "SHA", "SHA-224", ...; empty: noAuthNoPriv
    std::string auth_password;
    std::string priv;  // "DES", "AES", "AES192", "AES256"; empty: authNoPriv
    std::string priv_password;
  };

  struct Options {
    std::string community = "public";  // read-only for v1 and v2c
    std::vector<User> users;           // read-only v3 users
    std::optional<std::string> engine_id_hex;  // exactEngineID, e.g. "8000aabbcc01"
    std::size_t ports = 1;                      // listening addresses
    std::string extra_conf;

    static Options with_users(std::vector<User> users, std::optional<std::string> engine_id_hex = std::nullopt) {
      Options o;
      o.users = std::move(users);
      o.engine_id_hex = std::move(engine_id_hex);
      return o;
    }
  };

  Snmpd() : Snmpd(Options{}) {}
  explicit Snmpd(Options options) : options_(std::move(options)) {
    for (std::size_t i = 0; i < options_.ports; ++i) ports_.push_back(free_port(SOCK_DGRAM));
    start();
  }
  ~Snmpd() { stop(); }
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;

  std::uint16_t port(std::size_t i = 0) const { return ports_.at(i); }
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string log() const { return read_file(dir_.path() / "snmpd.out"); }

  // SIGKILL and reap; idempotent.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Starts it again on the same ports (after stop) and waits until it answers.
  void start() {
    if (pid_ > 0) return;
    write_conf();
    const std::string conf = (dir_.path() / "snmpd.conf").string();
    const std::string out = (dir_.path() / "snmpd.out").string();
    std::vector<std::string> store{kProgram, "-f", "-Lo", "-C", "-c", conf, "-M", dir_.path().string(), "-m", "",
                                   "-p", (dir_.path() / "snmpd.pid").string()};
    // On the command line: agentaddress in the file holds only ~128 (its
    // value is cut at 2560 characters).
    std::string addresses;
    for (std::size_t i = 0; i < ports_.size(); ++i) addresses += (i ? ",udp:127.0.0.1:" : "udp:127.0.0.1:") + std::to_string(ports_[i]);
    store.push_back(addresses);
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string persist = "SNMP_PERSISTENT_DIR=" + (dir_.path() / "persist").string();
    std::string conf_path = "SNMPCONFPATH=" + dir_.path().string();
    char* envp[] = {persist.data(), conf_path.data(), nullptr};
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (out_fd >= 0) {
        ::dup2(out_fd, 1);
        ::dup2(out_fd, 2);
      }
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    if (out_fd >= 0) ::close(out_fd);
    if (pid_ < 0) throw std::runtime_error("fork failed for snmpd");
    if (!wait_ready(std::chrono::seconds(10))) {
      const std::string why = log();
      stop();
      throw std::runtime_error("snmpd did not answer: " + why);
    }
  }

 private:
  void write_conf() {
    std::filesystem::create_directories(dir_.path() / "persist");
    std::ofstream conf(dir_.path() / "snmpd.conf", std::ios::trunc);
    if (options_.engine_id_hex) conf << "exactEngineID 0x" << *options_.engine_id_hex << "\n";
    if (!options_.community.empty()) conf << "rocommunity " << options_.community << " 127.0.0.1\n";
    for (const User& u : options_.users) {
      conf << "createUser " << u.name;
      if (!u.auth.empty()) conf << " " << u.auth << " \"" << u.auth_password << "\"";
      if (!u.priv.empty()) conf << " " << u.priv << " \"" << u.priv_password << "\"";
      conf << "\nrouser " << u.name << " " << (u.auth.empty() ? "noauth" : u.priv.empty() ? "auth" : "priv") << "\n";
    }
    // Only the readiness probe knows it.
    conf << "rocommunity " << kReadyCommunity << " 127.0.0.1 .1.3.6.1.2.1.1.3\n";
    conf << options_.extra_conf;
  }

  // A v1 GET of sysUpTime.0 on the first port with the readiness
  // community, until the answer arrives or snmpd exits.
  bool wait_ready(std::chrono::milliseconds limit) {
    const std::string community = kReadyCommunity;
    const std::string varbind("\x30\x0c\x06\x08\x2b\x06\x01\x02\x01\x01\x03\x00\x05\x00", 14);
    const std::string vbl = std::string("\x30") + char(varbind.size()) + varbind;
    const std::string body = std::string("\x02\x01\x01\x02\x01\x00\x02\x01\x00", 9) + vbl;
    const std::string pdu = std::string("\xa0") + char(body.size()) + body;
    const std::string msg_body = std::string("\x02\x01\x00", 3) + "\x04" + char(community.size()) + community + pdu;
    const std::string msg = std::string("\x30") + char(msg_body.size()) + msg_body;

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(ports_.back());  // the last one bound
    const auto end = std::chrono::steady_clock::now() + limit;
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        char buf[2048];
        up = ::recv(fd, buf, sizeof buf, 0) > 0;
      }
    }
    ::close(fd);
    return up;
  }

  static constexpr const char* kReadyCommunity = "qf-ready-probe";

  Options options_;
  TempDir dir_{"qf-snmpd"};
  std::vector<std::uint16_t> ports_;
  pid_t pid_ = -1;
};

}  // namespace qf::testing_support
