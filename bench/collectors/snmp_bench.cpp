// The SNMP trap path:
// - TrapDecodeOnly/{v2c,v3}: decoding one 10-varbind trap, the reference;
// - TrapToChannel/{v2c,v3}: decode → payload → LogEvent → channel, in
//   process on one thread (traps per CPU-second; v3 is authPriv with
//   SHA-256 and AES-128);
// - TrapReplayer: a sendmmsg sender at a fixed rate against the running
//   collector; what was accepted plus what was counted as dropped must equal
//   what was sent ("unaccounted" 0).

#include "collectors/snmp/collector.hpp"
#include "collectors/snmp/dispatcher.hpp"
#include "collectors/snmp/trap_listener.hpp"
#include "collectors/snmp/usm.hpp"
#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "types/channel_registry.hpp"
#include "types/device_join_ticket.hpp"
#include "types/runtime_context.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = qf::runtime;
namespace sn = qf::collectors::snmp;

// Measures SNMP trap handling on datagrams that the real snmptrap program wrote. A child process
// sends one trap to a local socket, and the captured bytes are kept for the whole run as a v2c and
// a v3 sample. Two benchmarks pass a sample straight to the decoder, or on through event building
// and a channel, on the calling thread. The last sends the v2c sample to a running collector and
// balances its counts against the number sent. If no datagram was captured, the benchmarks are
// skipped with an error.
constexpr const char* kUser = "bench";
// Both passphrases go to the snmptrap command line and into the decoder's user table. The two
// sides must agree, or the v3 sample cannot be authenticated and decrypted.
constexpr const char* kAuthKey = "bench-auth-key";
constexpr const char* kPrivKey = "bench-priv-key";

// Counts the calling thread alone, so it suits the two benchmarks that do all their work on one
// thread.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<std::string> varbind_args() {
  std::vector<std::string> a{"", "1.3.6.1.4.1.8072.2.3.0.1"};
  // Nine varbinds, each as three arguments: OID, type letter and value. Even numbers give strings
  // and odd ones integers, so i = 1 adds the OID ending in .1, then "i" and "1001".
  for (int i = 0; i < 9; ++i) {
    a.push_back("1.3.6.1.4.1.8072.2.3.2." + std::to_string(i));
    a.push_back(i % 2 ? "i" : "s");
    a.push_back(i % 2 ? std::to_string(1000 + i) : "interface ge-0/0/" + std::to_string(i) + " changed state");
  }
  return a;
}

// One datagram as snmptrap writes it (v3 traps need its keys and engine id).
std::optional<std::string> capture(std::vector<std::string> options) {
  // Bound before the child starts, so a trap sent before poll() is reached waits in the socket's
  // queue.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The process id in the name keeps runs side by side apart. The directory serves as snmptrap's
  // configuration, MIB and persistent-state path, so settings on the machine do not change the
  // sample.
  const auto home = std::filesystem::temp_directory_path() / fmt::format("qf-snmp-bench-{}", ::getpid());
  std::filesystem::create_directories(home);
  std::vector<std::string> store{"/usr/bin/snmptrap", "-m", "", "-M", home.string()};
  store.insert(store.end(), options.begin(), options.end());
  store.push_back("udp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  for (auto& a : varbind_args()) store.push_back(a);
  // The pointers refer into the strings of `store`, so it must be complete by now: another
  // push_back could move the strings and leave them dangling. execve needs the closing null.
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string conf = "SNMPCONFPATH=" + home.string(), persist = "SNMP_PERSISTENT_DIR=" + home.string();
  // The whole environment of the child; nothing is inherited from this process.
  char* envp[] = {conf.data(), persist.data(), nullptr};
  const pid_t pid = ::fork();
  // Between fork and exec the child makes just plain system calls and allocates nothing, as other
  // threads' locks may be held in its copy of the process. _exit skips the parent's exit handlers
  // if the exec fails.
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  std::optional<std::string> got;
  pollfd p{fd, POLLIN, 0};
  // Waits up to five seconds. If snmptrap is not installed, the child exits with 127, nothing
  // arrives and the result stays empty.
  if (::poll(&p, 1, 5000) == 1) {
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) got = buf.substr(0, static_cast<std::size_t>(n));
  }
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Comes after waitpid, so the child has ended and no longer uses the directory.
  std::filesystem::remove_all(home);
  return got;
}

struct Sample {
  std::string bytes;
  // Stays null for v2c, which has no users; the benchmarks then pass a null pointer on to the
  // decoder.
  std::shared_ptr<sn::TrapUsers> users;
};

const Sample& sample(bool v3) {
  // Both samples are captured on the first call, whichever is asked for, and then reused. The
  // benchmarks call this before they start their clocks, so the child process is not measured.
  static const Sample samples[2] = {
      [] {
        Sample s;
        s.bytes = capture({"-v", "2c", "-c", "public"}).value_or("");
        return s;
      }(),
      [] {
        Sample s;
        s.bytes = capture({"-v", "3", "-e", "0x8000000001020304", "-u", kUser, "-l", "authPriv", "-a", "SHA-256", "-A",
                           kAuthKey, "-x", "AES", "-X", kPrivKey})
                      .value_or("");
        s.users = std::make_shared<sn::TrapUsers>();
        // Mirrors the snmptrap options above: same user, SHA-256, AES and passphrases. Change both
        // together.
        sn::UsmUserConfig u;
        u.user_name = kUser;
        u.auth = sn::AuthProtocol::Sha256;
        u.auth_password = kAuthKey;
        u.priv = sn::PrivProtocol::Aes128;
        u.priv_password = kPrivKey;
        s.users->all = std::make_shared<sn::Usm>();
        (void)s.users->all->set_users(std::span<const sn::UsmUserConfig>(&u, 1));
        return s;
      }()};
  return samples[v3 ? 1 : 0];
}

void BM_TrapDecodeOnly(benchmark::State& state) {
  const Sample& s = sample(state.range(0) != 0);
  if (s.bytes.empty()) return state.SkipWithError("snmptrap gave no datagram");
  sn::Usm* usm = s.users ? s.users->all.get() : nullptr;
  // Started after the sample is ready. The rate is traps per second of this thread's CPU time, so
  // waiting for a processor does not lower it.
  const double c0 = cpu_seconds();
  std::size_t n = 0;
  for (auto _ : state) {
    auto m = sn::decode_message(s.bytes, usm);
    // A decoding error ends the benchmark under the failure's name, so that a rate of failed
    // decodes is not reported.
    if (!m) return state.SkipWithError(std::string(sn::decode_failure_name(m.error().reason)).c_str());
    benchmark::DoNotOptimize(m->pdu.varbinds.data());
    ++n;
  }
  state.counters["traps/cpu_s"] = static_cast<double>(n) / (cpu_seconds() - c0);
}
BENCHMARK(BM_TrapDecodeOnly)->Arg(0)->Arg(1)->ArgName("v3");

void BM_TrapToChannel(benchmark::State& state) {
  const Sample& s = sample(state.range(0) != 0);
  if (s.bytes.empty()) return state.SkipWithError("snmptrap gave no datagram");
  sn::SnmpRoutingTable routing = sn::default_routing_table();
  const auto peer = *qf::net::IpAddress::parse("192.0.2.10");
  const qf::collectors::DeviceIdentity identity{"dev-1", std::string("acme"), std::string("ac")};
  // Emptied after each send, so it holds at most one event at a time and its capacity does not
  // come into play.
  auto [tx, rx] = rt::channel<qf::types::LogEventPtr>(4096);
  std::vector<qf::types::LogEventPtr> drained;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.bytes.data()), s.bytes.size());
  const double c0 = cpu_seconds();
  std::size_t n = 0;
  for (auto _ : state) {
    // A missing event means the datagram was refused or dropped; `count` then tells which counter
    // it fell under and becomes the error text.
    auto out = sn::process_trap_datagram(bytes, peer, 162, routing, s.users.get());
    if (!out.event) return state.SkipWithError(std::string(sn::count_name(out.count)).c_str());
    auto ev = sn::make_snmp_log_event(*out.event, identity);
    if (!ev) return state.SkipWithError("build failed");
    (void)tx.try_send(std::move(*ev));
    // A consumer takes it at once, as the fan-out would.
    drained.clear();
    (void)rx.try_recv_many(drained);
    ++n;
  }
  state.counters["traps/cpu_s"] = static_cast<double>(n) / (cpu_seconds() - c0);
}
BENCHMARK(BM_TrapToChannel)->Arg(0)->Arg(1)->ArgName("v3");

// The collector on 127.0.0.1 with a counting consumer; datagrams at a fixed
// rate from one sender thread for one second.
void BM_TrapReplayer(benchmark::State& state) {
  // Fetched before the runtime is built, so a first capture forks before this function has started
  // threads of its own.
  const Sample& s = sample(false);
  if (s.bytes.empty()) return state.SkipWithError("snmptrap gave no datagram");
  const double rate = static_cast<double>(state.range(0));
  rt::Runtime runtime(rt::Runtime::Options{2, 2});
  auto cfg = qf::config::Config::from_yaml(
      "sources:\n  main: {type: snmp, version: v2c, poll_enabled: false, includes: [{target: 127.0.0.1}]}\n"
      "snmp_server: {trap_addr: '127.0.0.1:0', default_source: main, trap_channel_capacity: 4096}\n");
  qf::types::RuntimeContext ctx;
  ctx.base_config = std::move(*cfg);
  qf::collectors::CollectorContext services;
  services.runtime = &runtime;
  services.device_identity = [](const qf::types::RuntimeContext&) { return qf::collectors::DeviceIdentity{"dev-1", {}, {}}; };
  auto registry = qf::types::ChannelRegistry::create();
  sn::SnmpCollector collector(ctx, services);
  // Keeps just the sending half. The receiver is destroyed at the end of this statement, so join
  // tickets have no reader here.
  auto tickets = rt::unbounded_channel<qf::types::DeviceJoinTicket>().first;
  std::atomic<uint64_t> received{0};
  std::atomic<bool> done{false};
  // The coroutine takes its data as parameters, which live in its frame, and not as captures of
  // the temporary lambda.
  runtime.block_on([](sn::SnmpCollector* c, std::shared_ptr<qf::types::ChannelRegistry> reg,
                      rt::UnboundedSender<qf::types::DeviceJoinTicket> t) -> rt::Task<void> {
    (void)co_await c->start(reg, 100000, t);
  }(&collector, registry, tickets));
  auto sub = runtime.block_on(registry->subscribe("main"));
  rt::TaskSet consumers(runtime.executor());
  // Works through pointers to locals of this function, so it has to be stopped before they go out
  // of scope. It ends when `done` is seen after a batch or when recv_many returns zero.
  consumers.spawn([](qf::types::EventReceiver* rx, std::atomic<uint64_t>* n, std::atomic<bool>* done) -> rt::Task<void> {
    std::vector<qf::types::LogEventPtr> got;
    while (!done->load()) {
      got.clear();
      if (co_await rx->recv_many(got, 4096) == 0) break;
      n->fetch_add(got.size());
    }
  }(&*sub, &received, &done));
  while (collector.trap_port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The loop above has waited until the port is no longer zero, so there is a real port to send
  // to.
  to.sin_port = htons(collector.trap_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  constexpr std::size_t kBatch = 32;
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    iov[i] = iovec{const_cast<char*>(s.bytes.data()), s.bytes.size()};
    std::memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // Not reset per iteration, while the clock below is. The pacing thus relies on the single
  // iteration this benchmark is registered with.
  uint64_t sent = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (elapsed >= 1.0) break;
      // Spins until the sent count falls behind the schedule. At 200,000 per second the quota
      // after 10 ms is 2000; once below it, a batch of 32 goes out, so the sender runs at most 31
      // ahead.
      if (static_cast<double>(sent) >= elapsed * rate) continue;
      const int n = ::sendmmsg(fd, msgs.data(), kBatch, 0);
      if (n > 0) sent += static_cast<uint64_t>(n);
    }
    state.SetIterationTime(1.0);
  }
  // Gives the collector time to empty its socket, so that the extra datagram finds room. It is
  // counted as sent like the rest, or the balance would be off by one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)::send(fd, s.bytes.data(), s.bytes.size(), 0);  // carries the socket's drop count
  ++sent;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Stopping comes before reading the counters, so that what is lost at the stop is part of the
  // sum.
  runtime.block_on(collector.stop());
  done.store(true);
  ::close(fd);
  // A copy of the counters, not const because the lookups below use operator[].
  auto k = collector.status().counts;
  uint64_t drops = 0;
  for (const auto& [name, v] : k)
    if (name.starts_with("dropped_") || name == "lost_at_stop") drops += v;
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["accepted"] = static_cast<double>(k["traps"]);
  state.counters["counted_drops"] = static_cast<double>(drops);
  // For example, 200,001 sent with 199,000 traps and 1,001 drops gives 0. A positive result means
  // datagrams went missing without a count, a negative one that some were counted twice.
  state.counters["unaccounted"] = static_cast<double>(sent) - static_cast<double>(k["traps"] + drops);
  state.counters["events"] = static_cast<double>(k["events"]);
  // A snapshot taken before the consumer task is stopped.
  state.counters["consumed"] = static_cast<double>(received.load());
  // The task still holds pointers to the subscription, the counter and the flag, so it must end
  // before this function returns.
  runtime.block_on(consumers.stop());
}
BENCHMARK(BM_TrapReplayer)->Arg(200000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
