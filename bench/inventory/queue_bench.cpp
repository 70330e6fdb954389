// The delivery queue's busy paths, on a real store in a temporary
// directory:
//  - enqueue while the sink is down: a shipper queues every event it
//    receives (one by one, and as batches), until all are stored;
//  - enqueue at the limit: a store already holding `max_messages` pending
//    events takes 100,000 more offers of a running sink, with the limit
//    lifted (the reference), over the limit without back-pressure (each
//    request meets the drop pass), and with back-pressure (every offer is
//    refused; the refusals count as handled);
//  - a redelivery pass of 100,000 stored events into a counting shipper
//    that confirms each, until every confirmation is written.

#include "inventory/manager.hpp"
#include "inventory/persistent_queue.hpp"
#include "runtime/runtime.hpp"
#include "storage/store.hpp"
#include "types/log_event.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qf;
using config::ShipperType;

// Also serves as max_messages in the limit benchmark, where it must equal the number of events
// that fill() stores.
constexpr std::size_t kEvents = 100'000;

// Created on first use, shared by all benchmarks and deliberately left undeleted, so no destructor
// runs at process exit.
runtime::Runtime& rt() {
  static auto* r = new runtime::Runtime(runtime::Runtime::Options{4, 4});
  return *r;
}

// Owns one temporary directory for one iteration. The store inside must be closed before this
// object goes, which holds here because each run's coroutine has finished by then.
class Dir {
 public:
  Dir() {
    // mkdtemp replaces the six X's in place, so it needs a writable string; the final name is read
    // from it afterwards.
    std::string t = (std::filesystem::temp_directory_path() / "qf-inv-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  std::filesystem::path db() const { return path_ / "db"; }

 private:
  std::filesystem::path path_;
};

// About 300 bytes in the queue's JSON form.
const std::vector<types::LogEventPtr>& events() {
  // Built on the first call and reused. The benchmarks call events() before their loops to keep
  // this work out of the timing.
  static const std::vector<types::LogEventPtr> table = [] {
    const std::string raw =
        "<134>1 2024-05-14T10:22:31.123Z fw-edge-01 kernel 2231 - - [UFW BLOCK] IN=eth0 OUT= "
        "SRC=203.0.113.45 DST=192.0.2.10 LEN=60 TOS=0x00 PREC=0x00 TTL=52 ID=54321 DF PROTO=TCP SPT=443";
    std::vector<types::LogEventPtr> out;
    for (std::size_t i = 0; i < kEvents; ++i)
      out.push_back(types::LogEventBuilder().raw(raw).source_identifier("bench").sourcetype("rsyslog").build_shared().value());
    return out;
  }();
  return table;
}

// Queues the coroutine behind other work on its executor, so the loops that poll stats() let the
// manager proceed instead of blocking a thread.
runtime::Task<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Refuses every delivery as unavailable, so no event is confirmed and the stored count can only
// reach its target by enqueueing.
runtime::Task<Result<void>> down(inventory::MessageId, std::string) {
  co_return Error(ErrorKind::unavailable, "sink down");
}

// With an hour between expiry sweeps, none falls into a measured run.
inventory::ManagerOptions quiet() {
  inventory::ManagerOptions o;
  o.expiry_sweep_interval = std::chrono::seconds(3600);
  return o;
}

config::InventoryConfig unlimited() {
  config::InventoryConfig c;
  c.max_messages = std::nullopt;
  c.max_bytes = std::nullopt;
  return c;
}

// Covers opening the store, starting the manager, queueing all events and stopping. An awaited
// enqueue need not mean the event is counted yet, hence the wait on stats() before the stop.
runtime::Task<void> enqueue_run(std::filesystem::path db, bool batches) {
  auto store = storage::Store::open(db).value();
  inventory::InventoryBridge bridge = [](ShipperType, inventory::MessageId id, std::string p) {
    return down(id, std::move(p));
  };
  auto started = inventory::InventoryManager::start(store, unlimited(), bridge, quiet());
  auto m = (co_await std::move(started)).value();
  auto h = m->handle();
  const auto& evs = events();
  if (batches) {
    // The last batch is cut to what remains: 195 batches of 512 make 99,840 events, and the 196th
    // holds 160.
    for (std::size_t i = 0; i < evs.size(); i += 512) {
      std::vector<types::LogEventPtr> b(evs.begin() + static_cast<std::ptrdiff_t>(i),
                                        evs.begin() + static_cast<std::ptrdiff_t>(std::min(evs.size(), i + 512)));
      auto enq = h.enqueue_batch(std::move(b), ShipperType::Kafka);
      (void)co_await std::move(enq);
    }
  } else {
    for (const auto& e : evs) {
      auto enq = h.enqueue(e, {ShipperType::Kafka});
      (void)co_await std::move(enq);
    }
  }
  while (m->stats().count < evs.size()) co_await yield();
  co_await m->stop();
}

void BM_EnqueueSinkDown(benchmark::State& state) {
  events();
  const bool batches = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration needs an empty store. With events left from the last one, the count would
    // reach its target too early.
    auto dir = std::make_unique<Dir>();
    state.ResumeTiming();
    rt().block_on(enqueue_run(dir->db(), batches));
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
  state.SetLabel(batches ? "enqueue_batch of 512" : "enqueue one by one");
}
BENCHMARK(BM_EnqueueSinkDown)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Writes the events straight through PersistentQueue, without a manager, in ten puts of 10,000.
// Store and queue are closed on return, so the measured run can open the same path.
void fill(const std::filesystem::path& db) {
  auto store = storage::Store::open(db).value();
  auto q = inventory::PersistentQueue::open(store).value();
  std::vector<inventory::QueueMessage> batch;
  for (const auto& e : events()) batch.push_back(inventory::QueueMessage::make(0, 1'800'000'000, e->to_queue_json(), {ShipperType::Kafka}));
  for (std::size_t i = 0; i < batch.size(); i += 10'000) {
    // A view into the batch, so no message is copied for the put.
    std::span<inventory::QueueMessage> part(batch.data() + i, std::min<std::size_t>(10'000, batch.size() - i));
    if (!q.put_many(part).ok()) throw std::runtime_error("fill failed");
  }
}


// The numbers are the benchmark's arguments 0 to 2, which are cast to this type, so they must stay
// in step with the registration.
enum class AtLimit { lifted = 0, no_backpressure = 1, backpressure = 2 };

// Offers a second set of 100,000 events to a store that fill() has already filled, under another
// shipper type than the stored ones.
runtime::Task<void> limit_run(std::filesystem::path db, AtLimit mode, std::size_t* refused) {
  auto store = storage::Store::open(db).value();
  inventory::InventoryBridge bridge = [](ShipperType, inventory::MessageId id, std::string p) {
    return down(id, std::move(p));
  };
  config::InventoryConfig cfg = unlimited();
  if (mode != AtLimit::lifted) cfg.max_messages = kEvents;  // the store is full already
  cfg.backpressure_on_limit = mode == AtLimit::backpressure;
  auto started = inventory::InventoryManager::start(store, cfg, bridge, quiet());
  auto m = (co_await std::move(started)).value();
  auto h = m->handle();
  const auto& evs = events();
  for (std::size_t i = 0; i < evs.size(); i += 512) {
    std::vector<types::LogEventPtr> b(evs.begin() + static_cast<std::ptrdiff_t>(i),
                                      evs.begin() + static_cast<std::ptrdiff_t>(std::min(evs.size(), i + 512)));
    // Noted before the batch is moved away, because a refusal counts for all events in it.
    const std::size_t n = b.size();
    auto offer = h.offer_batch(std::move(b), ShipperType::QuorLen, "bench");
    auto r = co_await std::move(offer);
    // Only the unavailable kind counts as a refusal by back-pressure; other errors leave the
    // number as it is.
    if (!r.ok() && r.error().kind() == ErrorKind::unavailable) *refused += n;
  }
  // Without back-pressure the old and new events together must reach 200,000. With it nothing is
  // added, so this wait would never end and is skipped.
  if (mode != AtLimit::backpressure)
    while (m->stats().count < 2 * evs.size()) co_await yield();
  co_await m->stop();
}

void BM_EnqueueAtTheLimit(benchmark::State& state) {
  events();
  const auto mode = static_cast<AtLimit>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<Dir>();
    fill(dir->db());
    std::size_t refused = 0;
    state.ResumeTiming();
    rt().block_on(limit_run(dir->db(), mode, &refused));
    state.PauseTiming();
    const bool all_refused = refused == kEvents;
    // Back-pressure must refuse all 100,000. If a single batch of 512 got through, refused would
    // be 99,488 and the run is marked as failed. The other two modes fail if everything was
    // refused.
    if ((mode == AtLimit::backpressure) != all_refused) state.SkipWithError("unexpected refusals");
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
  state.SetLabel(mode == AtLimit::lifted            ? "limit lifted (reference)"
                 : mode == AtLimit::no_backpressure ? "over max_messages, no back-pressure"
                                                    : "at max_messages, back-pressure: refused");
}
BENCHMARK(BM_EnqueueAtTheLimit)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A shipper that takes every handed-back event and confirms it at once.
struct Counting {
  // Empty until pass_run sets it, because the handle comes from a manager that itself needs the
  // bridge first.
  inventory::InventoryHandle handle;
  std::atomic<std::size_t> seen{0};
};

// Holds the shared pointer by value, so the counter lives as long as the coroutine does.
runtime::Task<Result<void>> take(std::shared_ptr<Counting> c, ShipperType kind, inventory::MessageId id) {
  c->seen.fetch_add(1, std::memory_order_relaxed);
  c->handle.confirm(kind, id);
  co_return ok();
}


runtime::Task<void> pass_run(std::filesystem::path db, std::shared_ptr<Counting> counting) {
  auto store = storage::Store::open(db).value();
  inventory::InventoryBridge bridge = [counting](ShipperType kind, inventory::MessageId id, std::string) {
    return take(counting, kind, id);
  };
  auto started = inventory::InventoryManager::start(store, unlimited(), bridge, quiet());
  auto m = (co_await std::move(started)).value();
  // Must be set before the flush below, since the bridge confirms through it as soon as events
  // come back.
  counting->handle = m->handle();
  // The end of the pass means the events were handed over; their confirmations may still be on the
  // way to the store, so the run goes on until the count is zero.
  auto pass = m->flush(ShipperType::Kafka);
  (void)co_await std::move(pass);
  while (m->stats().count > 0) co_await yield();
  co_await m->stop();
}

void BM_RedeliveryPass(benchmark::State& state) {
  events();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<Dir>();
    fill(dir->db());
    auto counting = std::make_shared<Counting>();
    state.ResumeTiming();
    rt().block_on(pass_run(dir->db(), counting));
    state.PauseTiming();
    // Needs exactly 100,000: a missing event fails the run, and so does one handed back twice.
    if (counting->seen.load() != kEvents) state.SkipWithError("not every event came back");
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_RedeliveryPass)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
