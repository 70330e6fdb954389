#include "shippers/file/file_shipper.hpp"

#include "config/config.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"
#include "types/channel_registry.hpp"
#include "types/runtime_context.hpp"

#include "runtime/runtime_support.hpp"
#include "shippers/shippers_support.hpp"
#include "support/co_assert.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qf::shippers::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using inventory::ShipperEvent;
using testing::event;
using testing::eventually;
using testing::payloads_of;
using testing::RecordingQueue;
using testing_support::TempDir;
using types::ChannelRegistry;

config::FileSinkConfig sink(const std::string& id, const fs::path& dir, std::optional<std::vector<std::string>> inputs) {
  config::FileSinkConfig s;
  s.identifier = id;
  s.path = dir.string();
  s.inputs = std::move(inputs);
  s.max_size_mb = 1;
  s.max_files = 2;
  return s;
}

fs::path file_of(const fs::path& dir, const std::string& id) { return dir / (id + "-events.ndjson"); }

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class FileShipperTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{2, 2}};
  std::shared_ptr<ChannelRegistry> registry_ = ChannelRegistry::create();
  TempDir dir_{"qf-file-shipper"};
};

TEST_F(FileShipperTest, EachFileSinkWritesOnlyItsOwnInputsOnce) {
  FileShipper shipper({sink("one", dir_.path(), std::vector<std::string>{"a"}),
                       sink("two", dir_.path(), std::vector<std::string>{"b", "shared"}),
                       sink("three", dir_.path(), std::vector<std::string>{"shared", "a", "shared"})},
                      {});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto started = co_await shipper.start(registry_);
    CO_ASSERT_TRUE(started.ok());
    EXPECT_TRUE(shipper.is_running());
    auto a = co_await registry_->get_or_create_sender("a", 16);
    auto b = co_await registry_->get_or_create_sender("b", 16);
    auto shared = co_await registry_->get_or_create_sender("shared", 16);
    co_await a.send(event("a1"));
    co_await b.send(event("b1"));
    co_await shared.send(event("s1"));
    // Written before the stop: events still on their way through the
    // registry when the inputs close are not the shipper's yet.
    auto lines = [&] {
      size_t n = 0;
      for (const char* id : {"one", "two", "three"}) {
        std::error_code ec;
        auto size = fs::file_size(file_of(dir_.path(), id), ec);
        if (!ec && size > 0) n += payloads_of(file_of(dir_.path(), id)).size();
      }
      return n;
    };
    EXPECT_TRUE(co_await eventually([&] { return lines() == 5; }));
    auto r = co_await shipper.stop();
    EXPECT_TRUE(r.ok());
  }());
  EXPECT_FALSE(shipper.is_running());
  EXPECT_EQ(payloads_of(file_of(dir_.path(), "one")), std::vector<std::string>{"a1"});
  EXPECT_EQ(sorted(payloads_of(file_of(dir_.path(), "two"))), (std::vector<std::string>{"b1", "s1"}));
  EXPECT_EQ(sorted(payloads_of(file_of(dir_.path(), "three"))), (std::vector<std::string>{"a1", "s1"}));
}

TEST_F(FileShipperTest, ASourceCreatedAfterTheStartReachesAnEveryChannelSink) {
  FileShipper shipper({sink("all", dir_.path(), std::vector<std::string>{"*"})}, {});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto started = co_await shipper.start(registry_);
    CO_ASSERT_TRUE(started.ok());
    auto late = co_await registry_->get_or_create_sender("late", 16);
    co_await late.send(event("late1"));
    const fs::path f = file_of(dir_.path(), "all");
    EXPECT_TRUE(co_await eventually([&] { return fs::exists(f) && fs::file_size(f) > 0; }));
    (void)co_await shipper.stop();
  }());
  EXPECT_EQ(payloads_of(file_of(dir_.path(), "all")), std::vector<std::string>{"late1"});
}

// Events the queue hands back are written like any other and confirmed once
// the last sink has written them, once each.
TEST_F(FileShipperTest, HandedBackEventsAreConfirmedAfterTheyWereWritten) {
  auto queue = std::make_shared<RecordingQueue>();
  FileShipper shipper({sink("one", dir_.path(), std::vector<std::string>{}),
                       sink("two", dir_.path(), std::vector<std::string>{})},
                      {});
  shipper.set_inventory(inventory::InventoryHandle::for_test(queue));
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto started = co_await shipper.start(registry_);
    CO_ASSERT_TRUE(started.ok());
    auto tx = *started;
    // Named first: an aggregate built inside a co_await is destroyed twice by g++ 12.
    std::vector<ShipperEvent> items{{event("back7"), 7}, {event("fresh"), std::nullopt}, {event("back8"), 8}};
    for (auto& item : items) co_await tx.send(item);
    CO_ASSERT_TRUE(co_await eventually([&] { return queue->confirmed().size() == 2; }));
    // Confirmed only once written: by then both files hold them.
    for (const char* id : {"one", "two"})
      EXPECT_EQ(payloads_of(file_of(dir_.path(), id)), (std::vector<std::string>{"back7", "fresh", "back8"}));
    (void)co_await shipper.stop();
  }());
  EXPECT_EQ(sorted({std::to_string(queue->confirmed()[0]), std::to_string(queue->confirmed()[1])}),
            (std::vector<std::string>{"7", "8"}));
  EXPECT_TRUE(queue->failed().empty());
  EXPECT_TRUE(queue->released().empty());
  EXPECT_EQ(queue->enqueued(), 0u);  // the file kind never queues
}

// Both stops end with everything that was accepted written, once and in
// sending order: the graceful one drains the shipper's own channel (whose
// sender the caller still holds) without waiting for its deadline, the fast
// one writes what it holds before it returns. Several write batches' worth,
// so that one batch is being written while the next is taken.
TEST_F(FileShipperTest, EveryStopWritesWhatTheShipperAccepted) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "stop" : "fast_stop");
    TempDir dir("qf-file-stop");
    runtime::testing::LogCapture logs;
    auto queue = std::make_shared<RecordingQueue>();
    config::ChannelBufferConfig buffers;
    buffers.shipper_capacity = 20000;
    config::FileSinkConfig s = sink("s", dir.path(), std::vector<std::string>{"in"});
    s.max_size_mb = 64;
    FileShipper shipper({s}, buffers);
    shipper.set_inventory(inventory::InventoryHandle::for_test(queue));
    std::vector<std::string> sent;
    testing::run(rt_, [&]() -> runtime::Task<void> {
      auto started = co_await shipper.start(registry_);
      CO_ASSERT_TRUE(started.ok());
      auto tx = *started;
      // All in the shipper's own channel at once: handed back (with ids) or
      // sent directly.
      for (int i = 0; i < 30000; ++i) {
        sent.push_back("e" + std::to_string(i));
        ShipperEvent item{event(sent.back()), std::nullopt};
        if (i % 2 == 0) item.queued_id = static_cast<inventory::MessageId>(i + 1);
        co_await tx.send(std::move(item));
      }
      const auto begun = runtime::Clock::now();
      if (graceful) {
        EXPECT_TRUE((co_await shipper.stop()).ok());
        EXPECT_LT(runtime::Clock::now() - begun, FileShipper::kStopDeadline);
      } else {
        EXPECT_TRUE(shipper.fast_stop().ok());
      }
      EXPECT_FALSE(shipper.is_running());
      EXPECT_FALSE(shipper.status().running);
      // The shipper's own channel is closed now.
      ShipperEvent late{event("late"), std::nullopt};
      EXPECT_FALSE(co_await tx.send(std::move(late)));
    }());
    EXPECT_EQ(payloads_of(file_of(dir.path(), "s")), sent);
    EXPECT_EQ(queue->confirmed().size(), 15000u);
    EXPECT_TRUE(queue->released().empty());
    EXPECT_FALSE(logs.contains("timed out"));
    // Another start after either stop works.
    testing::run(rt_, [&]() -> runtime::Task<void> {
      auto again = co_await shipper.start(registry_);
      CO_ASSERT_TRUE(again.ok());
      (void)co_await shipper.stop();
    }());
  }
}

TEST_F(FileShipperTest, StartRefusesWhatItCannotSafelyOpen) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {{"identifier", "Invalid file sink identifier '../up'"},
                        {"path is a file", "creating file sink directory"},
                        {"symlink in place", "symbolic link"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("qf-file-refuse");
    config::FileSinkConfig s = sink("s", dir.path(), std::vector<std::string>{"*"});
    if (c.name == "identifier") s.identifier = "../up";
    if (c.name == "path is a file") {
      dir.write("plain", "x");
      s.path = (dir / "plain").string();
    }
    if (c.name == "symlink in place") {
      dir.write("elsewhere", "");
      fs::create_symlink(dir / "elsewhere", file_of(dir.path(), "s"));
    }
    FileShipper shipper({s}, {});
    testing::run(rt_, [&]() -> runtime::Task<void> {
      auto started = co_await shipper.start(registry_);
      CO_ASSERT_FALSE(started.ok());
      EXPECT_NE(started.error().full().find(c.expected), std::string::npos) << started.error().full();
    }());
    EXPECT_FALSE(shipper.is_running());
    if (c.name == "symlink in place") {
      EXPECT_EQ(fs::file_size(dir / "elsewhere"), 0u);
    }
  }
}

TEST_F(FileShipperTest, RotatesAtTheConfiguredSizeWithoutSplittingLines) {
  FileShipper shipper({sink("rot", dir_.path(), std::vector<std::string>{"in"})}, {});
  std::vector<std::string> sent;
  testing::run(rt_, [&]() -> runtime::Task<void> {
    auto started = co_await shipper.start(registry_);
    CO_ASSERT_TRUE(started.ok());
    auto in = co_await registry_->get_or_create_sender("in", 1024);
    const std::string pad(180, 'p');
    for (int i = 0; i < 20000; ++i) {  // about 4.6 MB with the JSON around each payload
      sent.push_back(std::to_string(i) + pad);
      co_await in.send(event(sent.back()));
    }
    // Stopped once the last one is written (see above).
    const fs::path f = file_of(dir_.path(), "rot");
    EXPECT_TRUE(co_await eventually([&] { return text_of(f).find("\"" + sent.back() + "\"") != std::string::npos; }));
    (void)co_await shipper.stop();
  }());
  const fs::path live = file_of(dir_.path(), "rot");
  EXPECT_FALSE(fs::exists(live.string() + ".3"));
  std::vector<std::string> kept;
  for (const std::string suffix : {".2", ".1", ""}) {
    const fs::path p = live.string() + suffix;
    ASSERT_TRUE(fs::exists(p)) << p;
    if (!suffix.empty()) {
      EXPECT_GE(fs::file_size(p), 1u << 20);
    }
    auto lines = payloads_of(p);
    kept.insert(kept.end(), lines.begin(), lines.end());
  }
  ASSERT_LE(kept.size(), sent.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), sent.end() - static_cast<std::ptrdiff_t>(kept.size())));
}

TEST_F(FileShipperTest, UpdateConfigAsksForARebuildOnlyOnAChangedSinkList) {
  runtime::testing::LogCapture logs;
  const auto s = sink("s", dir_.path(), std::vector<std::string>{"*"});
  auto context_with = [](std::vector<std::pair<std::string, config::SinkType>> sinks) {
    auto ctx = std::make_shared<types::RuntimeContext>();
    config::Config cfg;
    for (auto& [id, entry] : sinks) cfg.sinks.entries.emplace(id, std::move(entry));
    ctx->config = cfg;
    return std::shared_ptr<const types::RuntimeContext>(ctx);
  };
  FileShipper shipper({s}, {});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await shipper.start(registry_)).ok());

    auto no_sinks = context_with({});
    auto with_mqtt = context_with({{"m", config::MqttSinkConfig{}}});
    auto same = context_with({{"s", s}});
    auto changed = s;
    changed.max_files = 7;
    auto with_changed = context_with({{"s", changed}});
    auto none = co_await shipper.update_config(no_sinks);
    CO_ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "No sink configured");
    auto other = co_await shipper.update_config(with_mqtt);
    CO_ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message(), "No File configuration found in config");
    EXPECT_EQ(shipper.sinks(), std::vector<config::FileSinkConfig>{s});

    auto kept = co_await shipper.update_config(same);
    CO_ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, runtime::UpdateOutcome::applied);
    EXPECT_TRUE(shipper.is_running());
    EXPECT_FALSE(logs.contains("Critical"));

    auto rebuilt = co_await shipper.update_config(with_changed);
    CO_ASSERT_TRUE(rebuilt.ok());
    EXPECT_EQ(*rebuilt, runtime::UpdateOutcome::restart_needed);
    EXPECT_TRUE(shipper.is_running()) << "it never stops itself; the owner rebuilds it";
    EXPECT_TRUE(logs.contains("Critical File shipper configuration changed, restarting"));
    EXPECT_EQ(shipper.sinks()[0].max_files, 7u);
    co_await shipper.stop();
  }());
  EXPECT_TRUE(logs.contains("File shipper configuration updated successfully"));
}

// A huge max_files would make every rotation rename that many files: it is
// clamped, and the start says so once, naming the sink.
TEST_F(FileShipperTest, AMaxFilesAboveTheCapIsClampedWithOneWarningAtStart) {
  runtime::testing::LogCapture logs;
  auto big = sink("big", dir_.path(), std::vector<std::string>{"in"});
  big.max_files = 1'000'000;
  FileShipper shipper({big, sink("small", dir_.path(), std::vector<std::string>{"in"})}, {});
  testing::run(rt_, [&]() -> runtime::Task<void> {
    CO_ASSERT_TRUE((co_await shipper.start(registry_)).ok());
    (void)co_await shipper.stop();
  }());
  EXPECT_EQ(logs.count("max_files"), 1u);
  EXPECT_TRUE(logs.contains("File sink 'big': max_files 1000000 is more than 10000; keeping 10000 rotated files"));
}

// A full disk (a file-size limit on this process, lifted again at the end
// whatever happens; no child process, since forking a process whose threads
// may hold the heap's locks can leave the child stuck): the events stay in
// hand and are retried with back-off; one error line for the episode, one
// when it ends; afterwards every event is in the file once, in order, and
// the file never held a partial line.
TEST_F(FileShipperTest, AFullDiskKeepsTheEventsUntilWritesWorkAgain) {
  ::signal(SIGXFSZ, SIG_IGN);  // as the agent does: a write past the limit fails with EFBIG
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &lim), 0);
  struct Restore {
    struct rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_FSIZE, &lim); }
  } restore{lim};
  int code = 0;
  {
    {
      struct rlimit low = lim;
      low.rlim_cur = 20000;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
      runtime::testing::LogCapture logs;
      auto clock = std::make_shared<runtime::ManualClock>();
      runtime::Runtime rt(runtime::Runtime::Options{2, 2});
      auto registry = ChannelRegistry::create();
      FileShipper shipper({sink("full", dir_.path(), std::vector<std::string>{"in"})}, {}, ShipperServices{clock, {}});
      const fs::path f = file_of(dir_.path(), "full");
      std::vector<std::string> sent;
      auto failures = [&] {
        size_t n = 0;
        for (const auto& l : logs.lines())
          if (l.find("Failed to write events to file sink 'full'") != std::string::npos) ++n;
        return n;
      };
      auto body = [&]() -> runtime::Task<void> {
        auto started = co_await shipper.start(registry);
        if (!started.ok()) co_return (void)(code = 3);
        auto in = co_await registry->get_or_create_sender("in", 64);
        for (int i = 0; i < 400; ++i) {
          sent.push_back("full" + std::to_string(i));
          co_await in.send(event(sent.back()));
        }
        if (!co_await eventually([&] { return failures() == 1; })) co_return (void)(code = 4);
        // Several retries fail: still one line. The file is read only while
        // the retry sleeps: a write in flight may hold a partial line until
        // it cuts it off again.
        co_await clock->wait_for_sleepers(1);
        for (int i = 0; i < 5; ++i) {
          co_await clock->advance(FileShipper::kMaxRetryDelay);
          co_await clock->wait_for_sleepers(1);
        }
        if (failures() != 1) co_return (void)(code = 5);
        {
          const std::string text = text_of(f);
          if (text.empty() || text.back() != '\n' || text.size() > 20000) co_return (void)(code = 6);
        }
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // The retry may be between two sleeps when time moves: move it until
        // every event is written.
        auto all_written = [&] {
          const std::string text = text_of(f);
          return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) == sent.size();
        };
        const auto give_up = runtime::Clock::now() + 10s;
        while (!logs.contains("writes again") || !all_written()) {
          if (runtime::Clock::now() > give_up) co_return (void)(code = 7);
          co_await clock->advance(FileShipper::kMaxRetryDelay);
          co_await runtime::sleep_for(1ms);
        }
        (void)co_await shipper.stop();
      };
      if (!rt.block_on(runtime::timeout(30s, body()))) code = 8;
      if (code == 0 && payloads_of(f) != sent) code = 9;
      if (code == 0 && failures() != 1) code = 10;
    }
  }
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qf::shippers::file
