// The delivery queue's disk full, through the binary: the agent's store, its
// configuration (with the resolved snapshot beside it) and its logs on a
// small tmpfs, its OpenSearch cluster away (refused), numbered syslog lines
// over TCP until the store is full and beyond. Then SIGTERM, a restart on
// the still full disk, the cluster back, the disk given room, and the
// count: no line the agent took in is lost, none arrives more than twice,
// and the errors are a few lines, not one per event.
//
// The tmpfs needs a mount namespace of the test's own: the test runs itself
// again under `unshare` (with a user namespace where it is not root) and the
// copy mounts it; the agent inherits it. Skipped where neither works.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/agent_process.hpp"
#include "support/loopback_dial.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::testing_support::OpenSearchEmulator;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

constexpr const char* kInNamespace = "QF_STORE_DISK_FULL_NS";
// Few inodes too, so that a full disk can also refuse new files.
constexpr const char* kDiskSize = "size=20m,nr_inodes=256";
// Lines sent once the disk is full, and at most in all.
constexpr int kLinesBeyondFull = 20000;
constexpr int kMostLines = 400000;

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Free bytes on the file system at `p`.
uint64_t free_bytes(const fs::path& p) {
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Every loss the agent's log counts by number (as the stop accounting test
// reads them): each says how many accepted events were neither stored nor
// delivered.
uint64_t counted_losses(const std::string& log, std::string& lines) {
  static const std::vector<std::regex> patterns = {
      std::regex(R"(Inventory stopped with (\d+) accepted events not stored)"),
      std::regex(R"(lost (\d+) events on their way between components)"),
      std::regex(R"(stop deadline passed: \d+ tasks cut short, (\d+) events not handed on)"),
      std::regex(R"(stop deadline passed: (\d+) events it held not handed on)"),
      std::regex(R"(dropped (\d+) events on closed output channels)"),
      std::regex(R"(\d+ tasks cut off, (\d+) received lines not handed on)"),
      std::regex(R"(Failed to persist event to inventory: .*\((\d+) events of sink)"),
      std::regex(R"(sink \S+ lost (\d+) events it could not deliver)"),
      std::regex(R"(Gave up (\d+) queued messages for shipper)"),
  };
  uint64_t total = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Only the lines that can be one (the log may be long).
    if (line.find("lost") == std::string::npos && line.find("not stored") == std::string::npos &&
        line.find("not handed on") == std::string::npos && line.find("dropped") == std::string::npos &&
        line.find("Gave up") == std::string::npos && line.find("Failed to persist") == std::string::npos)
      continue;
    for (const auto& re : patterns) {
      std::smatch m;
      if (!std::regex_search(line, m, re)) continue;
      total += std::stoull(m[1]);
      lines += line + "\n";
    }
  }
  return total;
}

// The lines of `log` at error level, and the first few of them.
size_t error_lines(const std::string& log, std::string& first) {
  size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" ERROR ") == std::string::npos) continue;
    if (++n <= 5) first += line + "\n";
  }
  return n;
}

// The warnings and errors of a run from its shutdown on, at most `most`.
std::string stop_problems(const std::string& log, size_t most = 20) {
  std::string out;
  const size_t from = log.find("Shutdown signal received");
  if (from == std::string::npos) return out;
  std::istringstream in(log.substr(from));
  size_t n = 0;
  for (std::string line; std::getline(in, line) && n < most;) {
    if (line.find(" WARN ") == std::string::npos && line.find(" ERROR ") == std::string::npos) continue;
    out += line.substr(0, 400) + "\n";
    ++n;
  }
  return out;
}

// How many copies of each burst number the cluster stored, in any index.
std::map<int, int> stored_copies(const OpenSearchEmulator& os) {
  std::map<int, int> out;
  static const std::string mark = "burst-line-";
  for (const auto& index : os.indices()) {
    for (const auto& doc : os.documents(index)) {
      const size_t at = doc.source.find(mark);
      if (at == std::string::npos) continue;
      int n = 0;
      bool digits = false;
      for (size_t i = at + mark.size();
           i < doc.source.size() && std::isdigit(static_cast<unsigned char>(doc.source[i])); ++i) {
        n = n * 10 + (doc.source[i] - '0');
        digits = true;
      }
      if (digits) ++out[n];
    }
  }
  return out;
}

// One TCP connection to the syslog listener that sends numbered lines
// without ever blocking for long, and tells how many of them the agent has
// read: what it sent, less what is still in its own send queue and in the
// agent's receive queue.
class LineSender {
 public:
  explicit LineSender(uint16_t port) : port_(port) {
    fd_ = qf::testing_support::dial_loopback(port);
    ok_ = fd_ >= 0;
    if (!ok_) return;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    local_port_ = ntohs(local.sin_port);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~LineSender() { ::close(fd_); }
  LineSender(const LineSender&) = delete;
  LineSender& operator=(const LineSender&) = delete;

  bool ok() const { return ok_; }
  int next() const { return next_; }

  // Sends lines from next() on until `until` is reached or nothing has
  // moved for `stalled`. False on a stall or a closed connection.
  bool send_until(int until, std::chrono::milliseconds stalled) {
    while (next_ < until || at_ < pending_.size()) {
      if (at_ == pending_.size()) {
        pending_.clear();
        at_ = 0;
        for (int i = 0; i < 500 && next_ < until; ++i) {
          pending_ += syslog_line(next_);
          ends_.push_back(sent_base_ + pending_.size());
          ++next_;
        }
      }
      const ssize_t n = ::send(fd_, pending_.data() + at_, pending_.size() - at_, MSG_NOSIGNAL);
      if (n > 0) {
        at_ += static_cast<size_t>(n);
        if (at_ == pending_.size()) sent_base_ += pending_.size();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(stalled.count())) <= 0) return false;
    }
    return true;
  }

  // Bytes handed to the kernel.
  uint64_t sent() const { return sent_base_ + (at_ == pending_.size() ? 0 : at_); }

  // Bytes the agent has read, or none when it cannot be told.
  std::optional<uint64_t> read_by_agent() const {
    int outq = 0;
    if (::ioctl(fd_, SIOCOUTQ, &outq) != 0) return std::nullopt;
    const auto rxq = agent_receive_queue();
    if (!rxq) return std::nullopt;
    const uint64_t held = static_cast<uint64_t>(outq) + *rxq;
    const uint64_t s = sent();
    return s > held ? s - held : 0;
  }

  // The lines, from the first, whose bytes are all within `bytes`.
  int whole_lines_in(uint64_t bytes) const {
    return static_cast<int>(std::upper_bound(ends_.begin(), ends_.end(), bytes) - ends_.begin());
  }

 private:
  // The agent's end of this connection in /proc/net/tcp: local port the
  // listener's, remote port ours; its receive queue is what it has not read.
  std::optional<uint64_t> agent_receive_queue() const {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char local[64], remote[64];
    const std::string want_local = fmt_port(port_), want_remote = fmt_port(local_port_);
    while (std::getline(in, line)) {
      unsigned st = 0;
      unsigned long txq = 0, rxq = 0;
      if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %lx:%lx", local, remote, &st, &txq, &rxq) != 5) continue;
      if (want_local == local && want_remote == remote) return rxq;
    }
    return std::nullopt;
  }
  static std::string fmt_port(uint16_t port) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0100007F:%04X", port);
    return buf;
  }

  uint16_t port_;
  uint16_t local_port_ = 0;
  int fd_ = -1;
  bool ok_ = false;
  int next_ = 0;
  std::string pending_;
  size_t at_ = 0;
  uint64_t sent_base_ = 0;      // bytes of fully sent chunks
  std::vector<uint64_t> ends_;  // where each line ends in the stream
};

// The agent's files on the tmpfs, the store bound to where the agent looks
// for it (beside its working directory), both unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& root) : disk_(root / "disk"), store_(root / "quorlen-fwd.db") {
    fs::create_directories(disk_);
    fs::create_directories(store_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, kDiskSize) != 0) {
      problem_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    fs::create_directories(disk_ / "store");
    if (::mount((disk_ / "store").c_str(), store_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      problem_ = std::string("bind the store: ") + std::strerror(errno);
      return;
    }
    bound_ = true;
  }
  ~SmallDisk() {
    if (bound_) ::umount2(store_.c_str(), MNT_DETACH);
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& problem() const { return problem_; }
  const fs::path& path() const { return disk_; }
  // Whatever room is left taken: no byte and no new file fits.
  void fill() {
    std::vector<char> chunk(64 * 1024, 'b');
    const int ballast = ::open((disk_ / "ballast").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    for (size_t size = chunk.size(); ballast >= 0 && size > 0; size /= 2) {
      while (::write(ballast, chunk.data(), size) > 0) {
      }
    }
    if (ballast >= 0) ::close(ballast);
    fs::create_directories(disk_ / "inodes");
    for (int i = 0; i < 10000; ++i) {
      const int fd = ::open((disk_ / "inodes" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
    }
  }
  // Room to spare again: the operator gives the disk more space and
  // removes what filled it.
  bool grow() {
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_REMOUNT, "size=200m,nr_inodes=100000") != 0) return false;
    std::error_code ec;
    fs::remove(disk_ / "ballast", ec);
    fs::remove_all(disk_ / "inodes", ec);
    return true;
  }

 private:
  fs::path disk_;
  fs::path store_;
  std::string problem_;
  bool mounted_ = false;
  bool bound_ = false;
};

std::string config_text(const fs::path& disk, uint16_t syslog, uint16_t cluster) {
  return "logging:\n  level: info\n  dir: " + (disk / "logs").string() +
         "\n"
         "sources:\n  syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n"
         "sinks:\n  search:\n    type: quorlen\n    inputs: [\"syslog\"]\n    url: http://127.0.0.1:" +
         std::to_string(cluster) +
         "\n    batch_interval: 200\n    batch_size: 500\n"
         "resources_threshold:\n  cpu: {threshold_percentage: 101}\n  memory: {threshold_percentage: 101}\n"
         "rsyslog_server:\n  tcp_addr: \"127.0.0.1:" +
         std::to_string(syslog) + "\"\n  default_source: syslog\n";
}

// The scenario itself, inside the namespace.
void full_store_disk() {
  TempDir root("qf-disk-full");
  SmallDisk disk(root.path());
  if (!disk.problem().empty()) GTEST_SKIP() << "no tmpfs in this mount namespace: " << disk.problem();
  ::setenv("NO_COLOR", "1", 1);  // plain level labels on the agent's standard output

  const uint16_t syslog = qf::testing_support::free_port(SOCK_STREAM);
  const uint16_t cluster = qf::testing_support::free_port(SOCK_STREAM);  // nothing listens: refused
  const fs::path config = disk.path() / "config.yml";
  { std::ofstream(config) << config_text(disk.path(), syslog, cluster); }
  const fs::path out = root / "agent.out";
  std::ostringstream report;
  const auto began = std::chrono::steady_clock::now();
  // Seconds since the start, for the report.
  auto at = [&] {
    std::ostringstream o;
    o << "[" << std::fixed << std::setprecision(1)
      << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s] ";
    return o.str();
  };

  // The first run: lines until the disk is full, and more.
  int accepted = 0, sent_lines = 0, full_at = -1;
  bool input_stalled = false;
  std::string first_run;
  {
    Agent agent(root.path(), config);
    ASSERT_TRUE(agent.wait_for_log(out, "Entering main processing loop", 30s)) << read_file(out);
    std::optional<LineSender> sender;
    ASSERT_TRUE(wait_for([&] { return sender.emplace(syslog).ok(); }));
    // Until the store has taken the disk (the agent logs on it too)...
    const auto fill_by = std::chrono::steady_clock::now() + 30s;
    while (free_bytes(disk.path()) > 64 * 1024) {
      ASSERT_LT(std::chrono::steady_clock::now(), fill_by)
          << "the disk never filled; free " << free_bytes(disk.path()) << "\n"
          << read_file(out);
      ASSERT_LT(sender->next(), kMostLines) << "the disk never filled\n" << read_file(out);
      if (!sender->send_until(sender->next() + 1000, 3s)) {
        input_stalled = true;
        break;
      }
    }
    full_at = sender->next();
    // ... and beyond: an agent that slows its input stalls the sender here.
    if (!input_stalled) input_stalled = !sender->send_until(full_at + kLinesBeyondFull, 3s);
    sent_lines = sender->next();
    // What the agent has read, once that no longer moves.
    std::optional<uint64_t> read, last;
    ASSERT_TRUE(wait_for(
        [&] {
          last = read;
          read = sender->read_by_agent();
          std::this_thread::sleep_for(500ms);
          return read && last && *read == *last;
        },
        20s))
        << "cannot tell what the agent read";
    accepted = sender->whole_lines_in(*read);
    report << at() << "sent " << sent_lines << " lines, the disk full after about " << full_at << ", the agent read "
           << accepted << (input_stalled ? " (its input slowed)" : " (its input never slowed)") << "\n";

    agent.signal(SIGTERM);
    const auto status = agent.wait(45s);
    report << at() << "the first run ended " << (status ? "with status " + std::to_string(*status) : "not at all")
           << " after SIGTERM\n";
    first_run = read_file(out);
    fs::copy_file(out, root / "agent-first.out");
    // The next start's output is looked for afresh: none of this run's may
    // be taken for it.
    fs::remove(out);
    ASSERT_TRUE(status.has_value()) << "still running 45 s after SIGTERM\n" << first_run.substr(0, 20000);
    EXPECT_EQ(*status, 0) << first_run.substr(0, 20000);
  }
  std::string loss_lines;
  const uint64_t counted = counted_losses(first_run, loss_lines);
  report << at() << "the stop counted " << counted << " events lost" << (loss_lines.empty() ? "" : ":\n" + loss_lines)
         << "\nthe first run's stop warned:\n"
         << stop_problems(first_run);
  report << "free on the disk after the stop: " << free_bytes(disk.path()) << " bytes\n";
  // The restart must make its log file and its snapshot anew, on a disk
  // that has room for neither.
  std::error_code renamed;
  fs::rename(disk.path() / "logs", disk.path() / "logs-first", renamed);
  disk.fill();

  // The restart, on the still full disk: it starts.
  std::string second_run;
  std::map<int, int> copies;
  {
    Agent again(root.path(), config);
    const bool started = again.wait_for_log(out, "Entering main processing loop", 30s);
    EXPECT_TRUE(started) << "the agent does not start on the full disk:\n" << read_file(out).substr(0, 20000);
    report << at() << (started ? "started again on the full disk" : "did not start on the full disk") << "\n";
    if (started) {
      OpenSearchEmulator::Options back;
      back.port = cluster;
      OpenSearchEmulator os(back);
      // The cluster is back while the disk is still full: what is delivered
      // cannot be marked so in the store.
      std::this_thread::sleep_for(5s);
      report << at() << "with the cluster back and the disk still full: " << stored_copies(os).size()
             << " distinct lines stored, " << os.document_count() << " documents\n";
      EXPECT_TRUE(disk.grow());
      // Every accepted line in, or the bound passed (the documents are
      // looked through only once there are enough of them).
      const auto drain_by = std::chrono::steady_clock::now() + 20s * qf::testing_support::kSlowdown;
      for (;;) {
        if (os.document_count() >= static_cast<size_t>(accepted)) {
          copies = stored_copies(os);
          int in = 0;
          for (int i = 0; i < accepted; ++i) in += copies.count(i) ? 1 : 0;
          if (in == accepted) break;
        }
        if (std::chrono::steady_clock::now() > drain_by) break;
        std::this_thread::sleep_for(500ms);
      }
      std::this_thread::sleep_for(1s);  // what else was still on its way
      copies = stored_copies(os);
      again.signal(SIGTERM);
      EXPECT_EQ(again.wait(45s), 0);
    }
    second_run = read_file(out);
  }

  int lost = 0, twice = 0, more = 0, most = 0;
  std::string missing;
  for (int i = 0; i < accepted; ++i) {
    const auto it = copies.find(i);
    if (it == copies.end()) {
      if (++lost <= 10) missing += std::to_string(i) + " ";
    }
  }
  int beyond = 0;  // read after it was measured (during the stop), or never sent
  for (const auto& [n, c] : copies) {
    most = std::max(most, c);
    if (c == 2) ++twice;
    if (c > 2) ++more;
    if (n >= accepted) ++beyond;
  }
  std::string first_errors, second_errors;
  const size_t errors_first = error_lines(first_run, first_errors);
  const size_t errors_second = error_lines(second_run, second_errors);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  report << at() << "accepted " << accepted << ", lost " << lost << (missing.empty() ? "" : " (first: " + missing + ")")
         << ", delivered twice " << twice << ", more than twice " << more << " (at most " << most << " copies), "
         << copies.size() << " distinct lines stored (" << beyond << " of them past the lines counted as read)\n"
         << "ERROR lines: " << errors_first << " in the first run, " << errors_second << " in the second, in "
         << took.count() << " s\n"
         << (first_errors.empty() ? "" : "first run's first errors:\n" + first_errors)
         << (second_errors.empty() ? "" : "second run's first errors:\n" + second_errors);
  std::cout << report.str();

  EXPECT_EQ(lost, 0) << "accepted lines lost; the report above says more";
  EXPECT_EQ(counted, 0u) << "the stop lost accepted events; the report above says more";
  EXPECT_LE(most, 2) << "a line delivered more than twice; the report above says more";
  // One line per interval at most, not one per event: a second of either run
  // gives room for one.
  EXPECT_LE(errors_first + errors_second, static_cast<size_t>(took.count()) + 10)
      << "an error line per event, or nearly; the report above says more";
  // The first run said why its input slowed.
  EXPECT_NE(first_run.find("The delivery queue's disk is nearly full"), std::string::npos)
      << first_run.substr(0, 20000);
  // The restart went on past the files it could not write, and said so.
  EXPECT_NE(second_run.find("Failed to write resolved config snapshot"), std::string::npos)
      << second_run.substr(0, 5000);
  EXPECT_NE(second_run.find("WARNING: Failed to open logfile"), std::string::npos) << second_run.substr(0, 5000);
}

// Runs the scenario in a copy of this test binary with a mount namespace of
// its own; skipped where it cannot have one with a tmpfs in it.
TEST(StoreDiskFull, NothingAcceptedIsLostNoStormAndTheAgentStartsOnTheFullDisk) {
  if (std::getenv(kInNamespace)) {
    full_store_disk();
    return;
  }
  const std::string unshare = ::geteuid() == 0 ? "unshare -m" : "unshare -Urm";
  TempDir dir("qf-disk-full-outer");
  const std::string probe =
      unshare + " sh -c 'mount -t tmpfs -o size=1m tmpfs \"" + (dir / "probe").string() + "\"' >/dev/null 2>&1";
  fs::create_directories(dir / "probe");
  if (!sh(probe)) GTEST_SKIP() << "`" << unshare << "` with a tmpfs mount is not available here";
  const std::string out = (dir / "run.out").string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const int status = std::system((std::string(kInNamespace) + "=1 timeout -k 5 110 " + unshare + " '" + self +
                                  "' --gtest_filter=" + filter + " > '" + out + "' 2>&1")
                                     .c_str());
  const std::string text = read_file(out);
  if (text.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << text;
  std::cout << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos);
}

}  // namespace
