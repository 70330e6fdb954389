// SNMP polls through the process's engine against one snmpd listening on
// 500 ports (one per device):
// - PollCycles/v2c, PollCycles/v3: every device GETs 20 OIDs, one request in
//   flight per device, for a round of 500 cycles (cycles/s; the agent's CPU
//   per cycle: this process's CPU time, snmpd's excluded);
// - RawUdpCycles: the same 20-OID v2c requests over 500 plain UDP sockets
//   from one thread, the reference to read PollCycles/v2c against;
// - LiveBesideSilent/N: the time of one live GET while N silent devices
//   have requests pending, and the process's thread count.

#include "collectors/snmp/engine.hpp"
#include "collectors/snmp/message.hpp"
#include "collectors/snmp/session.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "support/snmpd.hpp"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace rt = qf::runtime;
namespace snmp = qf::collectors::snmp;
using qf::testing_support::Snmpd;
using namespace std::chrono_literals;

// Polls a local snmpd that plays many devices, one per port, and compares the SNMP engine with
// bare UDP sockets. A World, built on first use, holds the snmpd and the runtime; it opens
// sessions on the process-wide engine, and the benchmarks run coroutines over them with block_on.
// Those coroutines take raw pointers to sessions and counters, so the owners must outlive them.
// Failed polls go into a shared atomic and are reported beside the times.
constexpr std::size_t kDevices = 500;
// Sets both the length of the request and the number of varbinds a good reply must have.
constexpr std::size_t kOids = 20;

// Covers all threads of this process, the runtime's included. The snmpd is a separate process and
// so stays out.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Linux lists one entry per thread in this directory; the dot test leaves out "." and "..".
// Returns 0 if it cannot be opened.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

std::vector<snmp::Oid> oids() {
  std::vector<snmp::Oid> out;
  // Seven scalars of the system group, 1.3.6.1.2.1.1.1.0 to 1.3.6.1.2.1.1.7.0. The next loop fills
  // up with table entries 1 to 13, which makes 20.
  for (std::uint32_t i = 1; i <= 7; ++i) out.push_back(snmp::Oid{{1, 3, 6, 1, 2, 1, 1, i, 0}});
  for (std::uint32_t i = 1; out.size() < kOids; ++i) out.push_back(snmp::Oid{{1, 3, 6, 1, 2, 1, 1, 9, 1, 2, i}});
  return out;
}

// The runtime is declared after the agent and so destroyed before it: its threads are gone by the
// time the snmpd goes.
struct World {
  std::unique_ptr<Snmpd> agent;
  rt::Runtime runtime{rt::Runtime::Options{4, 4}};

  static World& get() {
    // Built on first use. The benchmarks check Snmpd::available() before they come here, so a
    // machine without snmpd gets a skip message instead.
    static World w;
    return w;
  }
  World() {
    Snmpd::Options o;
    o.ports = kDevices;
    // The same user, protocols and passphrases are used in open() to derive the v3 keys; change
    // them together.
    o.users.push_back({"bench", "SHA-256", "bench-auth-1", "AES", "bench-priv-1"});
    agent = std::make_unique<Snmpd>(o);
  }

  std::vector<std::unique_ptr<snmp::SnmpSession>> open(snmp::SnmpWireVersion v, std::size_t n) {
    // Derived once and shared by the sessions through the pointer, instead of once for each of
    // 500. Stays null for v2c.
    std::shared_ptr<const snmp::UserKeys> keys;
    if (v == snmp::SnmpWireVersion::V3) {
      auto k = snmp::derive_user_keys("bench", snmp::AuthProtocol::Sha256, "bench-auth-1", snmp::PrivProtocol::Aes128,
                                      "bench-priv-1");
      keys = std::make_shared<const snmp::UserKeys>(std::move(*k));
    }
    std::vector<std::unique_ptr<snmp::SnmpSession>> out;
    for (std::size_t i = 0; i < n; ++i) {
      snmp::SessionTarget t;
      t.device = fmt::format("bench-{}", i);
      t.host = "127.0.0.1";
      // Session i talks to the snmpd's port i, so `n` must not exceed the kDevices ports it was
      // started with.
      t.port = agent->port(i);
      t.version = v;
      t.community = "public";
      t.keys = keys;
      t.timeout = 2000ms;
      t.retries = 1;
      // Opened one after another, so callers do this before they start measuring. A failure throws
      // instead of leaving a gap in the list.
      auto s = runtime.block_on(snmp::open_snmp_session(snmp::SnmpEngine::process(), t, rt::real_time()));
      if (!s) throw std::runtime_error(s.error().full());
      out.push_back(std::move(*s));
    }
    return out;
  }
};

rt::Task<void> one_cycle(const snmp::SnmpSession* s, std::vector<snmp::Oid> oids, std::atomic<std::size_t>* bad) {
  auto a = co_await s->get(std::move(oids));
  // The first test also guards the second, which would read a reply that is not there. A device
  // answers an OID it lacks with an exception value in its varbind, so the count still comes to
  // 20.
  if (!a || a->varbinds.size() != kOids) bad->fetch_add(1);
}

rt::Task<void> round(const std::vector<std::unique_ptr<snmp::SnmpSession>>* sessions, std::atomic<std::size_t>* bad) {
  rt::TaskSet set;
  const auto list = oids();
  // Every task gets its own copy of the list, which it then moves into the request.
  for (const auto& s : *sessions) set.spawn(one_cycle(s.get(), list, bad));
  // Returns when the slowest device is done. The next round starts after that, which keeps it to
  // one request in flight per device and lets the pointers passed above stay valid.
  co_await set.join_all();
}

void BM_PollCycles(benchmark::State& state) {
  if (!Snmpd::available()) {
    state.SkipWithError("snmpd is not installed");
    return;
  }
  World& w = World::get();
  // Any argument other than 3 means v2c; the benchmark is registered with 2 and 3.
  const auto v = state.range(0) == 3 ? snmp::SnmpWireVersion::V3 : snmp::SnmpWireVersion::V2C;
  auto sessions = w.open(v, kDevices);
  std::atomic<std::size_t> bad{0};
  // Taken after the sessions are open, so key derivation and setup are not part of the CPU per
  // cycle.
  const double cpu0 = cpu_seconds();
  std::size_t cycles = 0;
  for (auto _ : state) {
    w.runtime.block_on(round(&sessions, &bad));
    // Counts polls that failed as well, so the rate should be read together with "failed".
    cycles += sessions.size();
  }
  const double cpu = cpu_seconds() - cpu0;
  state.SetItemsProcessed(static_cast<std::int64_t>(cycles));
  state.counters["cycles_per_s"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
  // CPU seconds turned into microseconds per poll: 0.01 s over 500 cycles is 20. The test avoids a
  // division by zero when nothing ran.
  state.counters["cpu_us_per_cycle"] = cycles ? cpu * 1e6 / static_cast<double>(cycles) : 0;
  state.counters["failed"] = static_cast<double>(bad.load());
}
BENCHMARK(BM_PollCycles)->Arg(2)->Arg(3)->ArgName("v")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_RawUdpCycles(benchmark::State& state) {
  if (!Snmpd::available()) {
    state.SkipWithError("snmpd is not installed");
    return;
  }
  World& w = World::get();
  // Built once for all devices; just the request id changes from one send to the next.
  snmp::Pdu pdu;
  pdu.type = snmp::PduType::GetRequest;
  for (auto& o : oids()) pdu.varbinds.push_back(snmp::Varbind{o, snmp::Value::null()});
  std::vector<int> fds;
  for (std::size_t i = 0; i < kDevices; ++i) {
    // Each socket is connected to one device's port, so send() needs no address and the kernel
    // passes on replies from that port alone.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(w.agent->port(i));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  std::vector<pollfd> pfds(fds.size());
  const double cpu0 = cpu_seconds();
  std::size_t cycles = 0;
  std::int32_t id = 1;
  std::string buf(65536, '\0');
  for (auto _ : state) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      pdu.request_id = id++;
      const std::string m = snmp::encode_community_message(snmp::MessageVersion::V2C, "public", pdu);
      ::send(fds[i], m.data(), m.size(), 0);
      // Filled in again each round, because the receive loop below overwrites the descriptors.
      pfds[i] = {fds[i], POLLIN, 0};
    }
    std::size_t left = fds.size();
    while (left > 0) {
      // Gives up when no socket becomes ready for two seconds, so a lost datagram cannot hang the
      // benchmark.
      if (::poll(pfds.data(), pfds.size(), 2000) <= 0) break;
      for (auto& p : pfds) {
        if (p.fd < 0 || !(p.revents & POLLIN)) continue;
        if (::recv(p.fd, buf.data(), buf.size(), 0) > 0) {
          benchmark::DoNotOptimize(snmp::decode_message(std::string_view(buf), nullptr).ok());
          // poll() skips negative descriptors, so a device that has answered is neither waited for
          // nor counted again.
          p.fd = -1;
          --left;
        }
      }
    }
    // Counts the devices that answered: if 3 of 500 stayed silent, 497 are added.
    cycles += fds.size() - left;
  }
  const double cpu = cpu_seconds() - cpu0;
  for (int fd : fds) ::close(fd);
  state.counters["cycles_per_s"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_cycle"] = cycles ? cpu * 1e6 / static_cast<double>(cycles) : 0;
}
BENCHMARK(BM_RawUdpCycles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The result is dropped on purpose: these requests exist to stay pending, and their outcome says
// nothing here.
rt::Task<void> silent_get(const snmp::SnmpSession* s, std::vector<snmp::Oid> oids) {
  (void)co_await s->get(std::move(oids));
}

void BM_LiveBesideSilent(benchmark::State& state) {
  if (!Snmpd::available()) {
    state.SkipWithError("snmpd is not installed");
    return;
  }
  World& w = World::get();
  const auto silent_count = static_cast<std::size_t>(state.range(0));
  std::vector<int> socks;
  std::vector<std::unique_ptr<snmp::SnmpSession>> silent;
  for (std::size_t i = 0; i < silent_count; ++i) {
    // Bound but not read. The kernel accepts the requests into its queue, so the sender gets no
    // "port unreachable" error, as it could from a closed port, and the request stays open.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    socks.push_back(fd);
    snmp::SessionTarget t;
    t.device = fmt::format("silent-{}", i);
    t.host = "127.0.0.1";
    t.port = ntohs(a.sin_port);
    t.version = snmp::SnmpWireVersion::V2C;
    t.community = "public";
    // Long enough that the silent requests should still be pending while the live ones are timed.
    t.timeout = 60000ms;
    t.retries = 2;
    auto s = w.runtime.block_on(snmp::open_snmp_session(snmp::SnmpEngine::process(), t, rt::real_time()));
    if (!s) throw std::runtime_error(s.error().full());
    silent.push_back(std::move(*s));
  }
  auto live = w.open(snmp::SnmpWireVersion::V2C, 1);
  const auto list = oids();
  // Takes the executor explicitly, as this function does not run inside a coroutine.
  rt::TaskSet pending(w.runtime.executor());
  // Counted after the sessions are open and before the silent requests start, so the difference
  // shows just what pending requests add.
  const std::size_t threads0 = thread_count();
  for (auto& s : silent) pending.spawn(silent_get(s.get(), list), "bench");
  std::atomic<std::size_t> bad{0};
  double worst_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    w.runtime.block_on(one_cycle(live.front().get(), list, &bad));
    // Keeps the longest single GET, since one stall caused by the silent devices would vanish in
    // an average.
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["worst_ms"] = worst_ms;
  // Converted before subtracting: if threads ended meanwhile, unsigned numbers would wrap round to
  // a huge value instead of going below zero.
  state.counters["threads_added"] = static_cast<double>(thread_count()) - static_cast<double>(threads0);
  state.counters["failed"] = static_cast<double>(bad.load());
  // The pending tasks hold raw pointers to the silent sessions, so they are aborted first; then
  // the sessions go, and the sockets last.
  w.runtime.block_on(pending.abort_all());
  silent.clear();
  for (int fd : socks) ::close(fd);
}
// Zero silent devices is the baseline against which the run with 64 is read.
BENCHMARK(BM_LiveBesideSilent)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
