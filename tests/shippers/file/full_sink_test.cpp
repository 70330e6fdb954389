// A file sink whose disk is full, beside the delivery queue. The full disk is
// a file-size limit on this process at the size of that sink's prefilled
// file (no byte fits, so its file never holds a partial line), lifted again
// at the end whatever happens; the other files stay far below it. No child
// process: forking a process whose threads may hold the heap's locks can
// leave the child stuck.

#include "shippers/file/file_shipper.hpp"

#include "inventory/manager.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "storage/store.hpp"
#include "types/channel_registry.hpp"

#include "shippers/shippers_support.hpp"
#include "support/co_assert.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>

namespace qf::shippers::file::full_sink_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::ShipperType;
using inventory::ShipperEvent;
using testing::event;
using testing::eventually;
using testing_support::LogCapture;
using testing_support::TempDir;

const std::string kPad(1000, 'p');

config::FileSinkConfig sink(const std::string& id, const fs::path& dir, uint64_t hand_over_ms) {
  config::FileSinkConfig s;
  s.identifier = id;
  s.path = dir.string();
  s.inputs = std::vector<std::string>{"in"};
  s.max_size_mb = 64;
  s.rate_limit.batch_interval = hand_over_ms;
  return s;
}

fs::path file_of(const fs::path& dir, const std::string& id) { return dir / (id + "-events.ndjson"); }

// Fills a sink's live file with whole event lines to at least `bytes`; its size.
uint64_t prefill(const fs::path& file, size_t bytes) {
  std::string text;
  auto pad = event(kPad);
  while (text.size() < bytes) {
    pad->serialize(text);
    text.push_back('\n');
  }
  std::ofstream(file, std::ios::binary) << text;
  return text.size();
}

// Lines in a file; safe while it is written (nothing is parsed).
size_t line_count(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// The payloads written besides the prefill, in order.
std::vector<std::string> written(const fs::path& file) {
  auto all = testing::payloads_of(file);
  std::erase(all, kPad);
  return all;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);  // as the agent does: a write past the limit fails with EFBIG
    ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    struct rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(bytes);
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &low) == 0;
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool ok() const { return ok_; }
  void lift() {
    if (ok_ && !lifted_) ::setrlimit(RLIMIT_FSIZE, &saved_);
    lifted_ = true;
  }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
  bool lifted_ = false;
};

// The running shipper's sender, as the orchestrator keeps it for the queue.
struct CurrentSender {
  std::mutex mu;
  std::optional<ShipperSender> tx;

  void set(std::optional<ShipperSender> next) {
    std::lock_guard lock(mu);
    tx = std::move(next);
  }
  std::optional<ShipperSender> get() {
    std::lock_guard lock(mu);
    return tx;
  }
};

runtime::Task<Result<void>> hand_back(std::shared_ptr<CurrentSender> current, inventory::MessageId id,
                                      std::string payload, std::optional<std::string> sink) {
  auto decoded = types::LogEvent::from_queue_json(payload);
  if (!decoded.ok()) co_return Error(ErrorKind::invalid_input, decoded.error().full());
  auto tx = current->get();
  if (!tx) co_return Error(ErrorKind::not_found, "No active sender for shipper");
  ShipperEvent item{std::make_shared<const types::LogEvent>(std::move(decoded).value()), id, std::move(sink)};
  if (!co_await tx->send(std::move(item))) co_return Error(ErrorKind::closed, "channel send failed: channel closed");
  co_return ok();
}

// A queue at its limit with back-pressure on: every running sink's offer is
// refused; what a stop queues is taken.
class RefusingQueue final : public inventory::InventoryBackend {
 public:
  runtime::Task<Result<void>> enqueue(types::LogEventPtr, std::vector<ShipperType>) override {
    queued_ += 1;
    co_return ok();
  }
  runtime::Task<Result<void>> enqueue_batch(std::vector<types::LogEventPtr> events, ShipperType) override {
    queued_ += events.size();
    co_return ok();
  }
  runtime::Task<Result<void>> enqueue_batch_for(std::vector<types::LogEventPtr> events, ShipperType,
                                                std::string) override {
    queued_ += events.size();
    co_return ok();
  }
  runtime::Task<Result<void>> offer_batch(std::vector<types::LogEventPtr>, ShipperType, std::string) override {
    refused_ += 1;
    co_return Error(ErrorKind::unavailable, "inventory is full; backpressure enabled");
  }
  void confirm(ShipperType, inventory::MessageId) override {}
  void report_failure(ShipperType, inventory::MessageId) override {}
  void release(ShipperType, inventory::MessageId) override {}
  void request_flush(ShipperType) override {}

  size_t refused() const { return refused_.load(); }
  size_t queued() const { return queued_.load(); }

 private:
  std::atomic<size_t> refused_{0};
  std::atomic<size_t> queued_{0};
};

// A queue that keeps what it is given, owed to its sink, and acts as the
// real one is meant to: nothing is handed back while the sink is away but
// one event per probe; the sink back (set_away false) gets everything at
// once. It records what it is told.
class AwayAwareQueue final : public inventory::InventoryBackend {
 public:
  void connect(ShipperSender tx) {
    std::lock_guard lock(mu_);
    tx_ = std::move(tx);
  }
  void store(std::string payload, std::string sink) {
    std::lock_guard lock(mu_);
    stored_.emplace(next_id_++, Stored{event(payload), std::move(sink)});
  }

  runtime::Task<Result<void>> enqueue(types::LogEventPtr, std::vector<ShipperType>) override {
    co_return Error(ErrorKind::internal, "not used by the file shipper");
  }
  runtime::Task<Result<void>> enqueue_batch(std::vector<types::LogEventPtr>, ShipperType) override {
    co_return Error(ErrorKind::internal, "not used by the file shipper");
  }
  runtime::Task<Result<void>> enqueue_batch_for(std::vector<types::LogEventPtr> events, ShipperType,
                                                std::string sink) override {
    std::lock_guard lock(mu_);
    for (auto& e : events) stored_.emplace(next_id_++, Stored{std::move(e), sink});
    offered_ += events.size();
    co_return ok();
  }
  void confirm(ShipperType, inventory::MessageId id) override {
    std::lock_guard lock(mu_);
    confirmed_.push_back(id);
    out_.erase(id);
    stored_.erase(id);
  }
  void report_failure(ShipperType, inventory::MessageId id) override {
    std::lock_guard lock(mu_);
    failed_.push_back(id);
    out_.erase(id);
  }
  void release(ShipperType, inventory::MessageId id) override {
    std::lock_guard lock(mu_);
    released_.push_back(id);
    out_.erase(id);
  }
  void request_flush(ShipperType) override {}
  void set_away(ShipperType, const std::string& sink, bool away) override {
    std::lock_guard lock(mu_);
    away_calls_.emplace_back(sink, away);
    if (!away) hand_back(sink, SIZE_MAX);
  }
  void probe(ShipperType, const std::string& sink) override {
    std::lock_guard lock(mu_);
    ++probes_;
    hand_back(sink, 1);
  }

  std::vector<std::pair<std::string, bool>> away_calls() const {
    std::lock_guard lock(mu_);
    return away_calls_;
  }
  size_t probes() const {
    std::lock_guard lock(mu_);
    return probes_;
  }
  size_t offered() const {
    std::lock_guard lock(mu_);
    return offered_;
  }
  size_t stored() const {
    std::lock_guard lock(mu_);
    return stored_.size();
  }
  std::vector<inventory::MessageId> failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  size_t released() const {
    std::lock_guard lock(mu_);
    return released_.size();
  }

 private:
  struct Stored {
    types::LogEventPtr event;
    std::string sink;
  };
  // Under mu_.
  void hand_back(const std::string& sink, size_t most) {
    if (!tx_) return;
    for (auto& [id, st] : stored_) {
      if (most == 0) break;
      if (st.sink != sink || out_.count(id)) continue;
      if (tx_->try_send(ShipperEvent{st.event, id, st.sink}) != runtime::SendStatus::ok) break;
      out_.insert(id);
      --most;
    }
  }

  mutable std::mutex mu_;
  std::optional<ShipperSender> tx_;
  inventory::MessageId next_id_ = 1;
  std::map<inventory::MessageId, Stored> stored_;
  std::set<inventory::MessageId> out_;  // handed back, not settled yet
  std::vector<inventory::MessageId> confirmed_, failed_, released_;
  std::vector<std::pair<std::string, bool>> away_calls_;
  size_t probes_ = 0;
  size_t offered_ = 0;
};

class FullSinkTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{2, 2}};
  std::shared_ptr<types::ChannelRegistry> registry_ = types::ChannelRegistry::create();
  TempDir dir_{"qf-file-full"};
  std::shared_ptr<CurrentSender> current_ = std::make_shared<CurrentSender>();
  std::vector<std::string> sent_;

  // A real queue on a store in the temporary directory, handing events back
  // to the current sender with the sink they are owed to.
  runtime::Task<std::shared_ptr<inventory::InventoryManager>> start_manager(fs::path dir) {
    auto store = storage::Store::open(dir / "db");
    if (!store.ok()) {
      ADD_FAILURE() << store.error().full();
      co_return nullptr;
    }
    inventory::RoutedInventoryBridge bridge = [current = current_](ShipperType, inventory::MessageId id,
                                                                   std::string payload,
                                                                   std::optional<std::string> owed) {
      return hand_back(current, id, std::move(payload), std::move(owed));
    };
    // Named first: temporaries in a co_await's arguments can miscompile.
    config::InventoryConfig config;
    auto starting = inventory::InventoryManager::start(std::move(store).value(), std::move(config), bridge);
    auto m = co_await std::move(starting);
    if (!m.ok()) {
      ADD_FAILURE() << m.error().full();
      co_return nullptr;
    }
    co_return std::move(m).value();
  }

  runtime::Task<void> send(types::EventSender& in, std::string payload) {
    sent_.push_back(std::move(payload));
    co_await in.send(event(sent_.back()));
  }
};

// The full sink hands its events to the queue and the healthy one beside it
// on the same input keeps flowing; once the disk has room the full one
// writes again, takes its events back from the queue, and every line is in
// each file once. With a little room left, the lines that fit are written
// and only the others go to the queue.
TEST_F(FullSinkTest, AFullSinkGoesThroughTheQueueWhileTheOtherKeepsFlowing) {
  constexpr size_t kEvents = 300;
  for (uint64_t room : {0, 700}) {
    SCOPED_TRACE(room);
    TempDir dir("qf-file-full");
    auto registry = types::ChannelRegistry::create();
    sent_.clear();
    LogCapture logs;
    config::ChannelBufferConfig buffers;
    // Far fewer than the events: a sink that held them would stall the input.
    buffers.shipper_capacity = 16;
    buffers.orchestrator_capacity = 16;
    auto healthy = sink("healthy", dir.path(), 20);
    healthy.max_size_mb = 1;  // its files stay far below the limit
    FileShipper shipper({sink("full", dir.path(), 20), healthy}, buffers);
    const fs::path full_file = file_of(dir.path(), "full");
    const fs::path healthy_file = file_of(dir.path(), "healthy");
    testing::run(rt_, [&]() -> runtime::Task<void> {
      // The store is made before the limit, and stays far below it.
      auto manager = co_await start_manager(dir.path());
      CO_ASSERT_TRUE(manager != nullptr);
      const uint64_t size = prefill(full_file, 2 << 20);
      const size_t pad_lines = line_count(full_file);
      FileSizeLimit limit(size + room);
      CO_ASSERT_TRUE(limit.ok());
      shipper.set_inventory(manager->handle());
      auto started = co_await shipper.start(registry);
      CO_ASSERT_TRUE(started.ok());
      current_->set(*started);
      auto in = co_await registry->get_or_create_sender("in", 16);
      for (size_t i = 0; i < kEvents; ++i) co_await send(in, "e" + std::to_string(i));

      EXPECT_TRUE(co_await eventually([&] { return line_count(healthy_file) == kEvents; }));
      EXPECT_TRUE(co_await eventually(
          [&] { return manager->stats().count + (line_count(full_file) - pad_lines) == kEvents; }));
      if (room == 0) {
        EXPECT_EQ(line_count(full_file), pad_lines);
      } else {
        EXPECT_GT(line_count(full_file), pad_lines);
      }
      EXPECT_TRUE(logs.contains("handing what it cannot write to the delivery queue"));

      limit.lift();
      // Events keep coming: the first one written once its back-off is over
      // ends the episode, and the queue hands the others back.
      for (int k = 0; !logs.contains("File sink 'full' writes again"); ++k) {
        CO_ASSERT_TRUE(k < 200);
        co_await send(in, "after" + std::to_string(k));
        (void)co_await eventually([&] { return logs.contains("File sink 'full' writes again"); }, 20ms);
      }
      EXPECT_TRUE(co_await eventually([&] {
        const auto st = manager->stats();
        return st.count == 0 && st.handed_back == 0;
      }));
      EXPECT_TRUE(co_await eventually([&] { return line_count(full_file) == pad_lines + sent_.size(); }));
      current_->set(std::nullopt);
      EXPECT_TRUE((co_await shipper.stop()).ok());
      co_await manager->stop();
    }());
    EXPECT_EQ(sorted(written(full_file)), sorted(sent_)) << "each event once";
    EXPECT_EQ(written(healthy_file), sent_);
  }
}

// A queue that refuses (at its limit with back-pressure on): the sink keeps
// what it cannot write and its inputs stall; once the disk has room every
// event is written, once and in order, and nothing went to the queue.
TEST_F(FullSinkTest, ARefusedOfferKeepsTheEventsAndSlowsTheInputs) {
  constexpr size_t kEvents = 200;
  LogCapture logs;
  auto queue = std::make_shared<RefusingQueue>();
  config::ChannelBufferConfig buffers;
  buffers.shipper_capacity = 8;
  buffers.orchestrator_capacity = 8;  // the input's channel, made at the start
  FileShipper shipper({sink("full", dir_.path(), 0)}, buffers);
  shipper.set_inventory(inventory::InventoryHandle::for_test(queue));
  const fs::path full_file = file_of(dir_.path(), "full");
  const uint64_t size = prefill(full_file, 64 * 1024);
  const size_t pad_lines = line_count(full_file);
  std::atomic<size_t> sent{0};
  testing::run(rt_, [&]() -> runtime::Task<void> {
    FileSizeLimit limit(size);
    CO_ASSERT_TRUE(limit.ok());
    auto started = co_await shipper.start(registry_);
    CO_ASSERT_TRUE(started.ok());
    auto in = co_await registry_->get_or_create_sender("in", 8);
    for (size_t i = 0; i < kEvents; ++i) sent_.push_back("e" + std::to_string(i));
    auto sending = [](types::EventSender in, std::vector<std::string> payloads,
                      std::atomic<size_t>& n) -> runtime::Task<void> {
      for (const auto& p : payloads) {
        co_await in.send(event(p));
        n += 1;
      }
    };
    runtime::TaskSet tasks;
    tasks.spawn(sending(in, sent_, sent));

    CO_ASSERT_TRUE(co_await eventually([&] { return queue->refused() >= 2; }));
    const size_t stalled = sent.load();
    CO_ASSERT_TRUE(co_await eventually([&] { return queue->refused() >= 4; }));
    EXPECT_EQ(sent.load(), stalled) << "the input must wait while the sink keeps its events";
    EXPECT_LT(stalled, kEvents);
    EXPECT_EQ(line_count(full_file), pad_lines);

    limit.lift();
    EXPECT_TRUE(co_await eventually([&] { return line_count(full_file) == pad_lines + kEvents; }));
    co_await tasks.join_all();
    EXPECT_TRUE((co_await shipper.stop()).ok());
  }());
  EXPECT_EQ(written(full_file), sent_);
  EXPECT_EQ(queue->queued(), 0u);
  EXPECT_EQ(logs.count("the delivery queue did not take them"), 1u);
}

// A stop with the disk still full: what the sink holds goes to the queue,
// owed to that sink; a handed-back event stays in the queue untried (tried
// or not, the disk failed it) and is never queued again.
TEST_F(FullSinkTest, EveryStopHandsWhatItCannotWriteToTheQueue) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "stop" : "fast_stop");
    TempDir dir("qf-file-full-stop");
    LogCapture logs;
    auto queue = std::make_shared<testing::RecordingQueue>();
    auto registry = types::ChannelRegistry::create();
    // No hand-over while it runs: only the stop hands over.
    FileShipper shipper({sink("full", dir.path(), 600'000)}, {});
    shipper.set_inventory(inventory::InventoryHandle::for_test(queue));
    const fs::path full_file = file_of(dir.path(), "full");
    const uint64_t size = prefill(full_file, 64 * 1024);
    std::vector<std::string> fresh;
    testing::run(rt_, [&]() -> runtime::Task<void> {
      FileSizeLimit limit(size);
      CO_ASSERT_TRUE(limit.ok());
      auto started = co_await shipper.start(registry);
      CO_ASSERT_TRUE(started.ok());
      auto tx = *started;
      auto in = co_await registry->get_or_create_sender("in", 64);
      for (int i = 0; i < 50; ++i) {
        fresh.push_back("f" + std::to_string(i));
        co_await in.send(event(fresh.back()));
      }
      std::vector<ShipperEvent> back{{event("back7"), 7, "full"}, {event("back8"), 8, "full"}};
      for (auto& item : back) co_await tx.send(item);
      CO_ASSERT_TRUE(co_await eventually([&] { return logs.contains("Failed to write events to file sink 'full'"); }));
      CO_ASSERT_TRUE(co_await registry->wait_drained(20s));
      if (graceful) {
        EXPECT_TRUE((co_await shipper.stop()).ok());
      } else {
        EXPECT_TRUE(shipper.fast_stop().ok());
        co_await shipper.handed_over();
      }
      EXPECT_FALSE(shipper.is_running());
    }());
    EXPECT_EQ(queue->enqueued(), fresh.size());
    EXPECT_EQ(queue->owed(), std::vector<std::string>(fresh.size(), "full"));
    // The disk failed them, not their peer: no retry is spent on them.
    auto released = queue->released();
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<inventory::MessageId>{7, 8}));
    EXPECT_TRUE(queue->failed().empty());
    EXPECT_TRUE(queue->confirmed().empty());
    EXPECT_FALSE(logs.contains("timed out"));
    EXPECT_FALSE(logs.contains("lost"));
    EXPECT_TRUE(written(full_file).empty());
  }
}

// A sink that cannot write tells the queue once that it is away and once
// that it is back. Fresh events that come during its back-off go to the
// queue without a write and without a probe; idle, it asks for one queued
// event at the end of each back-off step, and every failed try of a
// handed-back event leaves it queued with no retry spent. Once the disk has
// room the probe is written, the sink is back, and the queue hands back the
// rest: every event lands in the file once, and the episode is one error
// line.
TEST_F(FullSinkTest, AnAwaySinkProbesOncePerBackOffStepWithoutSpendingRetries) {
  LogCapture logs;
  auto clock = std::make_shared<runtime::ManualClock>();
  auto queue = std::make_shared<AwayAwareQueue>();
  for (const char* p : {"q1", "q2", "q3"}) queue->store(p, "full");
  FileShipper shipper({sink("full", dir_.path(), 20)}, {}, ShipperServices{clock, {}});
  shipper.set_inventory(inventory::InventoryHandle::for_test(queue));
  const fs::path full_file = file_of(dir_.path(), "full");
  const uint64_t size = prefill(full_file, 64 * 1024);
  const size_t pad_lines = line_count(full_file);
  std::vector<std::string> fresh;
  testing::run(rt_, [&]() -> runtime::Task<void> {
    FileSizeLimit limit(size);
    CO_ASSERT_TRUE(limit.ok());
    auto started = co_await shipper.start(registry_);
    CO_ASSERT_TRUE(started.ok());
    queue->connect(*started);
    auto in = co_await registry_->get_or_create_sender("in", 64);
    auto step = [&]() -> runtime::Task<void> {
      co_await clock->wait_for_sleepers(1);
      co_await clock->advance(FileShipper::kMaxRetryDelay);
    };

    // The first fresh event fails, and goes to the queue once the sink has
    // failed for its batch interval; the next ones, before its back-off
    // step ends, go there at once without a write. No probe meanwhile.
    fresh.push_back("f0");
    co_await in.send(event(fresh.back()));
    co_await step();
    CO_ASSERT_TRUE(co_await eventually([&] { return queue->offered() == 1; }));
    for (int i = 1; i < 4; ++i) {
      fresh.push_back("f" + std::to_string(i));
      co_await in.send(event(fresh.back()));
      CO_ASSERT_TRUE(co_await eventually([&] { return queue->offered() == fresh.size(); }));
    }
    EXPECT_EQ(queue->probes(), 0u);
    EXPECT_EQ(queue->away_calls(), (std::vector<std::pair<std::string, bool>>{{"full", true}}));

    // Idle: one probe per step, each tried once and left queued untried.
    const size_t released = queue->released();
    for (size_t k = 1; k <= 5; ++k) {
      co_await step();
      const bool probed =
          co_await eventually([&] { return queue->probes() == k && queue->released() == released + k; });
      EXPECT_TRUE(probed) << "probes " << queue->probes() << ", released " << queue->released() << " (expected " << k
                          << " each)";
      CO_ASSERT_TRUE(probed);
    }
    EXPECT_TRUE(queue->failed().empty());
    EXPECT_EQ(line_count(full_file), pad_lines);

    limit.lift();
    co_await step();
    const bool emptied = co_await eventually([&] { return queue->stored() == 0; });
    EXPECT_TRUE(emptied) << queue->stored() << " still queued";
    CO_ASSERT_TRUE(emptied);
    EXPECT_TRUE(co_await eventually([&] { return queue->away_calls().size() == 2; }));
    EXPECT_EQ(queue->away_calls(), (std::vector<std::pair<std::string, bool>>{{"full", true}, {"full", false}}));
    EXPECT_TRUE((co_await shipper.stop()).ok());
  }());
  EXPECT_TRUE(queue->failed().empty());
  std::vector<std::string> all = {"q1", "q2", "q3"};
  all.insert(all.end(), fresh.begin(), fresh.end());
  EXPECT_EQ(sorted(written(full_file)), sorted(all)) << "each event once";
  EXPECT_EQ(logs.count("Failed to write events to file sink 'full'"), 1u);
  EXPECT_TRUE(logs.contains("File sink 'full' writes again"));
}

// A disk at the edge of full that takes a write now and then: the failing
// episodes that follow each other are not an error line each; the next
// line, an interval later, says how many came in between. Nothing is lost.
TEST_F(FullSinkTest, FailingEpisodesOneAfterTheOtherAreLoggedOncePerInterval) {
  LogCapture logs;
  auto clock = std::make_shared<runtime::ManualClock>();
  FileShipper shipper({sink("edge", dir_.path(), 20)}, {}, ShipperServices{clock, {}});
  const fs::path file = file_of(dir_.path(), "edge");
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto started = co_await shipper.start(registry_);
    CO_ASSERT_TRUE(started.ok());
    auto in = co_await registry_->get_or_create_sender("in", 64);
    // The disk refuses the next event, then takes it on the retry.
    auto episode = [&](const std::string& payload) -> runtime::Task<bool> {
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      FileSizeLimit limit(ec ? 0 : size);
      if (!limit.ok()) co_return false;
      co_await send(in, payload);
      co_await clock->wait_for_sleepers(1);  // failed, and waits to retry
      limit.lift();
      co_await clock->advance(FileShipper::kMaxRetryDelay);
      co_return co_await eventually([&] { return line_count(file) == sent_.size(); });
    };
    CO_ASSERT_TRUE(co_await episode("e0"));
    EXPECT_EQ(logs.count("Failed to write events to file sink 'edge'"), 1u);
    CO_ASSERT_TRUE(co_await episode("e1"));
    CO_ASSERT_TRUE(co_await episode("e2"));
    EXPECT_EQ(logs.count("Failed to write events to file sink 'edge'"), 1u);
    EXPECT_EQ(logs.count("File sink 'edge' writes again"), 1u);
    co_await clock->advance(31s);
    CO_ASSERT_TRUE(co_await episode("e3"));
    EXPECT_EQ(logs.count("Failed to write events to file sink 'edge'"), 2u);
    EXPECT_TRUE(logs.contains("(2 more times since the last such line)"));
    // Said once the write is back, which may be just after the file has it.
    EXPECT_TRUE(co_await eventually([&] { return logs.count("File sink 'edge' writes again") == 2; }));
    EXPECT_TRUE((co_await shipper.stop()).ok());
  }());
  EXPECT_EQ(written(file), (std::vector<std::string>{"e0", "e1", "e2", "e3"}));
}

}  // namespace
}  // namespace qf::shippers::file::full_sink_test
