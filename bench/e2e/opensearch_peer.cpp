// The shared OpenSearch emulator as a program, in its fast mode (bulk
// requests answered at once, every item a success, nothing kept but the
// count): the cluster an agent's queue drains into in the delivery-queue
// benchmark (bench/e2e/queue.sh).
//
//   qf-opensearch-peer PORT EXPECT IDLE_SECS [START_SECS]
//
// Serves plain HTTP on 127.0.0.1:PORT until EXPECT bulk items have been
// answered, or none for IDLE_SECS after the first, or none within
// START_SECS (default 300) of the start; then prints "ITEMS FIRST LAST CPU":
// the count, the wall-clock times (Unix seconds) at which the first and the
// last item were seen (polled every 5 ms), and its own CPU seconds (a peer
// near one core is the bottleneck). Exit status 0 when EXPECT items came.

#include "support/opensearch_emulator/opensearch_emulator.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

double wall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT EXPECT IDLE_SECS [START_SECS]\n", argv[0]);
    return 2;
  }
  using clock = std::chrono::steady_clock;
  qf::testing_support::OpenSearchEmulator::Options o;
  o.fast = true;
  o.port = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
  const std::uint64_t expect = std::strtoull(argv[2], nullptr, 10);
  const auto idle = std::chrono::duration<double>(std::strtod(argv[3], nullptr));
  const auto start_limit = std::chrono::duration<double>(argc > 4 ? std::strtod(argv[4], nullptr) : 300.0);

  qf::testing_support::OpenSearchEmulator os(o);
  std::uint64_t seen = 0;
  double first = 0, last = 0;
  const auto began = clock::now();
  auto changed = began;
  while (seen < expect) {
    const auto now = clock::now();
    if (seen > 0 ? now - changed > idle : now - began > start_limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::uint64_t n = os.fast_items();
    if (n != seen) {
      if (seen == 0) first = wall();
      seen = n;
      last = wall();
      changed = clock::now();
    }
  }
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  std::printf("%llu %.3f %.3f %.2f\n", static_cast<unsigned long long>(seen), first, last, cpu);
  std::fflush(stdout);
  return seen >= expect ? 0 : 1;
}
