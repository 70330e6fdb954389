#pragma once
// Runs Debian's snmptrap at a UDP socket bound on 127.0.0.1 and hands back
// the datagram it sent, so decoding is tested against what the real tool
// writes. With QF_SNMP_CAPTURE_DIR set, each capture is also saved there
// (the fuzz corpus' seeds).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace qf::collectors::snmp::testing {

inline const char* kSnmptrap = "/usr/bin/snmptrap";

inline bool have_snmptrap() { return ::access(kSnmptrap, X_OK) == 0; }

// The datagram snmptrap sends with `args` (its destination appended first),
// or nullopt when none arrived within 5 s.
inline std::optional<std::string> capture_snmptrap(std::vector<std::string> args, const std::string& save_as = {}) {
  static qf::testing_support::TempDir home("qf-snmptrap");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> store{kSnmptrap};
  // No host configuration, no MIBs: numeric OIDs only.
  store.insert(store.end(), {"-m", "", "-M", home.path().string()});
  const std::string dest = "udp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The destination goes after the options, before the trap's own fields.
  std::size_t at = 0;
  while (at < args.size() && !args[at].empty() && args[at][0] == '-') at += 2;
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(std::min(at, args.size())), dest);
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string conf = "SNMPCONFPATH=" + home.path().string();
  std::string persist = "SNMP_PERSISTENT_DIR=" + home.path().string();
  std::string home_env = "HOME=" + home.path().string();
  char* envp[] = {conf.data(), persist.data(), home_env.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  std::optional<std::string> got;
  pollfd p{fd, POLLIN, 0};
  if (pid > 0 && ::poll(&p, 1, 5000) == 1) {
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) got = buf.substr(0, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (pid > 0) {
    if (!got) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  if (got && !save_as.empty()) {
    if (const char* dir = std::getenv("QF_SNMP_CAPTURE_DIR")) {
      std::ofstream(std::filesystem::path(dir) / save_as, std::ios::binary) << *got;
    }
  }
  return got;
}

}  // namespace qf::collectors::snmp::testing

namespace qf::collectors::snmp::testing {

// snmpd on 127.0.0.1:<port> with a configuration of its own (no host files),
// killed and reaped when this ends.
class Snmpd {
 public:
  static bool available() { return ::access("/usr/sbin/snmpd", X_OK) == 0; }

  explicit Snmpd(const std::string& extra_conf = {}) {
    port_ = qf::testing_support::free_port(SOCK_DGRAM);
    const auto conf = dir_.path() / "snmpd.conf";
    std::ofstream(conf) << "agentaddress udp:127.0.0.1:" << port_ << "\n"
                        << "rocommunity public 127.0.0.1\n"
                        << extra_conf;
    std::vector<std::string> store{"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", conf.string(), "-M",
                                   dir_.path().string(), "-m", ""};
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string persist = "SNMP_PERSISTENT_DIR=" + dir_.path().string();
    std::string conf_path = "SNMPCONFPATH=" + dir_.path().string();
    char* envp[] = {persist.data(), conf_path.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
  }
  ~Snmpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;

  int port() const { return port_; }

  // Sends `request` every 100 ms until an answer arrives (the agent may
  // still be starting), for at most 5 s.
  std::optional<std::string> exchange(const std::string& request) const {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    std::optional<std::string> got;
    for (int i = 0; i < 50 && !got; ++i) {
      ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        std::string buf(65536, '\0');
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) got = buf.substr(0, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return got;
  }

 private:
  qf::testing_support::TempDir dir_{"qf-snmpd"};
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qf::collectors::snmp::testing
