// A file sink whose disk is full, beside the delivery queue. The full disk is
// a file-size limit on this process at the size of that sink's prefilled
// file (no byte fits, so its file never holds a partial line), lifted again
// at the end whatever happens; the other files stay far below it. No child
// process: forking a process whose threads may hold the heap's locks can
// leave the child stuck.

#include "shippers/file/file_shipper.hpp"

#include "inventory/manager.hpp"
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
// owed to that sink; a handed-back event stays in the queue (reported as
// failed after a try, released untried) and is never queued again.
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
      EXPECT_TRUE(co_await registry->wait_drained(5000ms));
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
    auto settled = queue->failed();
    auto released = queue->released();
    settled.insert(settled.end(), released.begin(), released.end());
    std::sort(settled.begin(), settled.end());
    EXPECT_EQ(settled, (std::vector<inventory::MessageId>{7, 8}));
    EXPECT_TRUE(queue->confirmed().empty());
    EXPECT_FALSE(logs.contains("timed out"));
    EXPECT_FALSE(logs.contains("lost"));
    EXPECT_TRUE(written(full_file).empty());
  }
}

}  // namespace
}  // namespace qf::shippers::file::full_sink_test
