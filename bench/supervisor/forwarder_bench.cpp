// The REST forwarder over 64 kept-alive connections: cached answers with a
// 10 KiB body, GETs relayed to a registry that answers at once, and /health
// (served without the registry) as the reference of the same run. The fake
// registry runs in a child process. Also: memory per idle connection.

#include "runtime/runtime.hpp"
#include "storage/device_tokens.hpp"
#include "supervisor/http_server/core.hpp"
#include "supervisor/http_server/forwarder.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/loopback_dial.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace qf;

// Zero until main reads the child's port from the pipe; Served needs it set, so main does that
// before running any benchmark.
uint16_t g_registry_port = 0;

// Returns a socket the caller must close, or -1. TCP_NODELAY sends small requests at once instead
// of letting Nagle's algorithm hold them back.
int connect_to(uint16_t port) {
  const int fd = qf::testing_support::dial_loopback(port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one answer with a Content-Length body.
bool read_reply(int fd, std::string& buf) {
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      // Accepts two spellings of the header name. A match beyond the blank line lies in the body
      // and does not count; with no match in the headers the body length is 0.
      if (cl == std::string::npos || cl > end) cl = buf.find("content-length: ");
      // Both spellings are 16 characters long with colon and space, and stoul stops at the
      // carriage return after the digits.
      std::size_t len = cl != std::string::npos && cl < end ? std::stoul(buf.substr(cl + 16)) : 0;
      // The reply is complete once headers, the 4-byte separator and the body are there. With the
      // separator at offset 100 and a 10,250-byte body, that takes 10,354 bytes; until then the
      // loop reads on.
      if (buf.size() >= end + 4 + len) {
        // The status code follows "HTTP/1.1 ", which is 9 characters.
        if (buf.compare(9, 3, "200") != 0) return false;
        // Removes just this reply, so bytes already read beyond it stay for the next call on the
        // same connection.
        buf.erase(0, end + 4 + len);
        return true;
      }
    }
    char tmp[32768];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// Member order matters: destruction runs backwards, so the forwarder goes first, then the store,
// the runtime and last the directory holding the store's files.
struct Served {
  testing_support::TempDir dir;
  runtime::Runtime rt{runtime::Runtime::Options{4, 4}};
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<forwarder::RestForwarder> fwd;

  // Without the cache, the entry limit is 0 and the GETs are relayed to the registry.
  explicit Served(bool cache) {
    store = std::make_unique<storage::Store>(*storage::Store::open(dir.path() / "s"));
    auto index = *storage::DeviceTokenIndex::open(*store);
    config::RegistryConfig registry;
    // The /api prefix turns a request for /client/config into the /api/client/config route that
    // the child process answers.
    registry.api_url = "http://127.0.0.1:" + std::to_string(g_registry_port) + "/api";
    registry.api_key = "k";
    config::HttpServer settings;
    // Port 0 lets the system pick a free port, which the benchmarks then ask the forwarder for.
    settings.listen_addr = "127.0.0.1:0";
    if (!cache) settings.cache_max_entries = 0;
    registry.http_server = settings;
    auto client = *gateway::GatewayClient::create(registry);
    auto state = forwarder::ForwarderState::create(settings, "agent", forwarder::gateway_upstream(client, "k", std::chrono::seconds(30)),
                                                   forwarder::index_token_store(index));
    fwd = std::make_unique<forwarder::RestForwarder>(settings.listen_addr, std::nullopt, state);
    auto r = rt.block_on(fwd->listen());
    if (!r.ok()) throw std::runtime_error(r.error().full());
  }
  // Stopping is asynchronous and needs the runtime, which is still alive here because members are
  // destroyed after this body.
  ~Served() { rt.block_on(fwd->stop()); }
};

// One iteration is 64 requests, one per connection. The connections are opened before the timing
// loop, and each has its own buffer for partial replies.
void run_requests(benchmark::State& state, uint16_t port, const std::string& request) {
  constexpr int kConns = 64;
  std::vector<int> fds;
  std::vector<std::string> bufs(kConns);
  for (int i = 0; i < kConns; ++i) fds.push_back(connect_to(port));
  std::size_t done = 0;
  for (auto _ : state) {
    // All requests go out before any reply is read, so up to 64 are in flight. MSG_NOSIGNAL turns
    // a write to a closed connection into an error instead of a SIGPIPE that would end the
    // process.
    for (int fd : fds) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    for (int i = 0; i < kConns; ++i) {
      if (!read_reply(fds[i], bufs[i])) {
        state.SkipWithError("request failed");
        break;
      }
    }
    done += kConns;
  }
  for (int fd : fds) ::close(fd);
  // The rate divides by wall time, as the benchmarks use real time: 1,000 iterations in 2 s give
  // 32,000 requests/s.
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

// HTTP/1.1 keeps the connection open unless told otherwise, so no Connection header is needed for
// reuse.
const std::string kConfigGet = "GET /client/config HTTP/1.1\r\nHost: f\r\nx-device-ip-address: 127.0.0.1\r\n\r\n";

void BM_Health(benchmark::State& state) {
  Served s(true);
  run_requests(state, s.fwd->port(), "GET /health HTTP/1.1\r\nHost: f\r\n\r\n");
}
BENCHMARK(BM_Health)->UseRealTime()->MinTime(2.0);

// There is no warm-up, so the first requests to the new forwarder are timed too.
void BM_CacheHits10KiB(benchmark::State& state) {
  Served s(true);
  run_requests(state, s.fwd->port(), kConfigGet);
}
BENCHMARK(BM_CacheHits10KiB)->UseRealTime()->MinTime(2.0);

void BM_RelayedGets(benchmark::State& state) {
  Served s(false);
  run_requests(state, s.fwd->port(), kConfigGet);
}
BENCHMARK(BM_RelayedGets)->UseRealTime()->MinTime(2.0);

// Resident memory of this process in KiB, or 0 if the line is missing. stol skips the blanks after
// the label and stops before the unit.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_IdleConnectionMemory(benchmark::State& state) {
  Served s(true);
  constexpr int kIdle = 400;  // below the connection cap, where accept pauses
  for (auto _ : state) {
    // Taken with the forwarder already listening, so its base cost is left out. Growth of 4,000
    // KiB over 400 connections would give 10 KiB each.
    const long before = rss_kib();
    std::vector<int> fds;
    for (int i = 0; i < kIdle; ++i) fds.push_back(connect_to(s.fwd->port()));
    while (s.fwd->connections() < static_cast<std::size_t>(kIdle)) usleep(1000);
    usleep(200'000);
    const long after = rss_kib();
    state.counters["KiB/connection"] = static_cast<double>(after - before) / kIdle;
    for (int fd : fds) ::close(fd);
    while (s.fwd->connections() > 0) usleep(1000);
  }
}
// One iteration only: a second could reuse memory the allocator kept from the first and show too
// little growth.
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  // Forked before the benchmarks start any threads, since a child gets only the thread that called
  // fork.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    testing_support::FakeRegistry reg;
    // The route is set before the port is sent, so the parent cannot ask for it too early. The
    // body is 10,240 characters plus 10 of JSON around them.
    reg.on("GET", "/api/client/config", {testing_support::Answer::json(200, "{\"pad\":\"" + std::string(10 * 1024, 'x') + "\"}")});
    const uint16_t port = reg.port();
    (void)!::write(ready[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  // Blocks until the child has sent its port. With the parent's write end closed, a child that
  // dies early causes end of file and exit code 1 rather than a hang.
  if (::read(ready[0], &g_registry_port, sizeof g_registry_port) != sizeof g_registry_port) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}
