#include "shippers/file/file_shipper.hpp"

#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/stop.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"
#include "shippers/file/rotating_file_writer.hpp"
#include "shippers/sink_inputs.hpp"
#include "shippers/sink_lane.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"
#include "types/runtime_context.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace qf::shippers::file {

using runtime::Task;

namespace {

constexpr std::string_view kTarget = "shippers::file::shipper";
// The most events written with one write call.
constexpr size_t kWriteBatch = 8192;
constexpr std::chrono::milliseconds kFirstRetryDelay{50};

log::Logger& logger() { return log::get(kTarget); }

std::string file_name_of(const config::FileSinkConfig& sink) { return sink.identifier + "-events.ndjson"; }

void settle(std::vector<SinkItem>& items, bool written) {
  for (auto& item : items)
    if (item.hand_back) item.hand_back->settle(written);
}

// One sink's writer: the items whose lines are in the writer's buffer (or
// already in the file) are items[0, serialized).
struct SinkWrite {
  std::string sink;
  std::shared_ptr<RotatingFileWriter> writer;
  std::vector<SinkItem> items;
  size_t serialized = 0;

  Result<void> write() {
    std::string& out = writer->pending();
    for (; serialized < items.size(); ++serialized) {
      items[serialized].event->serialize(out);
      out.push_back('\n');
    }
    return writer->write_pending();
  }
};

Task<Result<void>> write_once(SinkWrite& w) {
  auto fn = [&w]() { return w.write(); };
  co_return co_await runtime::spawn_blocking(fn);
}

// Writes what `w` holds, trying again with back-off until it succeeds: the
// events stay in hand (and the sink's channel fills, slowing its inputs)
// while the disk is full or failing. One error line per episode, one line
// when it ends.
Task<void> write_with_retry(SinkWrite& w, const runtime::TimeSource& clock) {
  auto delay = std::chrono::duration_cast<runtime::Clock::duration>(kFirstRetryDelay);
  uint64_t failures = 0;
  for (;;) {
    auto r = co_await write_once(w);
    if (r) {
      if (failures > 0)
        logger().info("File sink '{}' writes again after {} failed attempts; no event was lost", w.sink, failures);
      co_return;
    }
    if (failures == 0)
      logger().error("Failed to write events to file sink '{}': {}; keeping them and retrying", w.sink,
                     r.error().full());
    ++failures;
    co_await runtime::sleep_for(clock, delay);
    delay = std::min<runtime::Clock::duration>(delay * 2, FileShipper::kMaxRetryDelay);
  }
}

void finish(SinkWrite& w, bool written) {
  settle(w.items, written);
  w.items.clear();
  w.serialized = 0;
}

// One sink: its lane and the events its task holds in hand. Kept beside
// the task, so that whatever it held outlives it.
struct SinkState {
  std::shared_ptr<SinkLane> lane;
  SinkWrite w;  // the batch being written
  // The batch after it, taken while `w` was written, and its lines.
  std::vector<SinkItem> next;
  std::string next_text;
  // The batch before it: written and settled, its events not yet let go.
  std::vector<SinkItem> written;
};

// Takes what the lane holds now (without waiting) as the next batch and
// writes its lines into next_text, on the blocking pool.
Task<void> take_next(SinkState& st) {
  st.lane->receiver().try_recv_many(st.next, kWriteBatch);
  if (st.next.empty()) co_return;
  auto fn = [&st]() {
    for (const auto& item : st.next) {
      item.event->serialize(st.next_text);
      st.next_text.push_back('\n');
    }
  };
  co_await runtime::spawn_blocking(fn);
}

// Writes the batch and settles it; its events are let go of later.
Task<void> write_and_settle(SinkState& st, runtime::TimeSourcePtr clock) {
  SinkWrite& w = st.w;
  co_await write_with_retry(w, *clock);
  settle(w.items, true);
  st.written = std::move(w.items);
  w.items.clear();
  w.serialized = 0;
}

// Lets go of the events of a written batch, on the blocking pool: freeing
// thousands of events is work the write need not wait for.
Task<void> release(std::vector<SinkItem> items) {
  if (items.empty()) co_return;
  auto fn = [&items]() { items.clear(); };
  co_await runtime::spawn_blocking(fn);
}

// The next batch becomes the one being written: its lines go to the
// writer's buffer, after whatever a failed write left there.
void promote_next(SinkState& st) {
  SinkWrite& w = st.w;
  w.items = std::move(st.next);
  st.next.clear();
  w.serialized = w.items.size();
  std::string& out = w.writer->pending();
  if (out.empty()) out.swap(st.next_text);
  else out.append(st.next_text);
  st.next_text.clear();
}

// The task of one sink: takes what its lane holds in batches and writes each
// with one buffered append. While one batch is written, the next one is taken
// and serialised and the one before it is let go of, so the disk, the
// serialising and the freeing overlap; batches are written one after the
// other, in order. `drain` (given once the forwarders
// have ended) ends the intake: what the lane holds is still written. Aborted,
// it leaves its state to its owner's last pass.
Task<void> sink_task(std::shared_ptr<SinkState> st, runtime::StopToken drain, runtime::TimeSourcePtr clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto& rx = st->lane->receiver();
  SinkWrite& w = st->w;
  for (;;) {
    if (st->next.empty()) {
      auto n = co_await runtime::until_stopped(drain, rx.recv_many(w.items, kWriteBatch));
      if (!n || *n == 0) break;
    } else {
      promote_next(*st);
    }
    auto done = std::move(st->written);
    st->written.clear();
    auto write = write_and_settle(*st, clock);
    auto take = take_next(*st);
    auto free = release(std::move(done));
    auto all = std::move(write) && std::move(take) && std::move(free);
    co_await std::move(all);
  }
  st->written.clear();
  w.items = st->lane->take_rest();
  if (!w.items.empty()) {
    co_await write_with_retry(w, *clock);
    finish(w, true);
  }
}

// Once a sink's task has ended without working everything off: one attempt
// with what it held and what its lane holds. Blocks.
void last_pass(SinkState& st) {
  // The next batch's lines are written afresh, after the batch before it.
  st.next_text.clear();
  st.w.items.insert(st.w.items.end(), std::make_move_iterator(st.next.begin()),
                    std::make_move_iterator(st.next.end()));
  st.next.clear();
  auto rest = st.lane->take_rest();
  st.w.items.insert(st.w.items.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  if (st.w.items.empty() && st.w.writer->pending_bytes() == 0) return;
  auto r = st.w.write();
  if (!r) logger().error("File sink '{}' lost {} events at its stop: {}", st.w.sink, st.w.items.size(), r.error().full());
  finish(st.w, r.ok());
}

Task<Result<std::shared_ptr<RotatingFileWriter>>> open_writer(RotatingFileWriter::Options options) {
  auto fn = [&options]() -> Result<std::shared_ptr<RotatingFileWriter>> {
    QF_TRY(auto w, RotatingFileWriter::open(std::move(options)));
    return std::shared_ptr<RotatingFileWriter>(std::move(w));
  };
  co_return co_await runtime::spawn_blocking(fn);
}

}  // namespace

// Declared so that the forwarders go first when it is destroyed.
struct FileShipper::Running {
  SinkLanes lanes;
  std::vector<std::shared_ptr<SinkState>> sinks;
  runtime::StopSource drain;
  std::unique_ptr<runtime::TaskSet> writers;
  std::vector<runtime::TaskHandle> writer_handles;
  std::unique_ptr<Forwarding> forwarding;
};

FileShipper::FileShipper(std::vector<config::FileSinkConfig> sinks, config::ChannelBufferConfig buffers,
                         ShipperServices services)
    : sinks_(std::move(sinks)), buffers_(buffers), services_(std::move(services)) {
  if (!services_.clock) services_.clock = runtime::real_time();
}

FileShipper::~FileShipper() {
  if (auto r = take_running()) {
    r->forwarding.reset();
    r->writers.reset();
    for (auto& st : r->sinks) last_pass(*st);
  }
}

std::unique_ptr<FileShipper::Running> FileShipper::take_running() {
  std::lock_guard lock(mu_);
  return std::move(running_);
}

void FileShipper::set_inventory(inventory::InventoryHandle handle) { inventory_ = std::move(handle); }

bool FileShipper::is_running() const {
  std::lock_guard lock(mu_);
  return running_ != nullptr;
}

ComponentStatus FileShipper::status() const {
  std::lock_guard lock(mu_);
  ComponentStatus s = status_;
  s.running = false;
  if (running_) add_sink_task_outcomes(s, running_->writer_handles);
  return s;
}

Task<Result<ShipperSender>> FileShipper::start(std::shared_ptr<types::ChannelRegistry> registry) {
  logger().info("Starting File shipper");
  for (const auto& sink : sinks_) QF_CO_TRY_VOID(check_sink_identifier(sink.identifier));

  std::vector<std::shared_ptr<RotatingFileWriter>> writers;
  for (const auto& sink : sinks_) {
    RotatingFileWriter::Options options;
    options.directory = sink.path;
    options.file_name = file_name_of(sink);
    options.max_bytes = sink.effective_max_size_bytes();
    options.max_files = sink.effective_max_files();
    options.clock = services_.clock;
    options.log_target = std::string(kTarget);
    auto opened = co_await open_writer(std::move(options));
    if (!opened) co_return std::move(opened).error().context(fmt::format("file sink '{}'", sink.identifier));
    writers.push_back(std::move(*opened));
  }

  auto r = std::make_unique<Running>();
  const size_t capacity = buffers_.effective_shipper_capacity();
  std::vector<SinkInputs> inputs;
  for (const auto& sink : sinks_) {
    r->lanes.push_back(std::make_shared<SinkLane>(capacity));
    inputs.push_back(SinkInputs{sink.identifier, sink.inputs});
  }
  auto subscriptions =
      co_await subscribe_sink_inputs(std::move(registry), std::move(inputs), buffers_.effective_orchestrator_capacity());

  auto [tx, rx] = runtime::channel<inventory::ShipperEvent>(capacity);
  r->forwarding = std::make_unique<Forwarding>(r->lanes, kTarget);
  r->forwarding->start(std::move(subscriptions));
  r->forwarding->start_dispatcher(std::move(rx), inventory_, config::ShipperType::File);

  r->writers = std::make_unique<runtime::TaskSet>();
  for (size_t i = 0; i < sinks_.size(); ++i) {
    auto st = std::make_shared<SinkState>();
    st->lane = r->lanes[i];
    st->w.sink = sinks_[i].identifier;
    st->w.writer = writers[i];
    r->sinks.push_back(st);
    r->writer_handles.push_back(r->writers->spawn(sink_task(std::move(st), r->drain.token(), services_.clock), kTarget));
  }

  {
    std::lock_guard lock(mu_);
    status_.started_at = services_.clock->system_now();
    status_.last_error.reset();
    running_ = std::move(r);
  }
  logger().info("File shipper started");
  co_return std::move(tx);
}

Result<void> FileShipper::fast_stop() {
  logger().info("Stopping File shipper (fast stop, writing what it holds)");
  if (auto r = take_running()) {
    // Forwarders first, so that what they held is with the lanes before the
    // sink tasks make their last pass; each reset waits for its tasks.
    r->forwarding->abort_and_wait();
    r->writers.reset();
    // Blocking, once: a fast stop has no later moment to write in.
    for (auto& st : r->sinks) last_pass(*st);
    if (auto dropped = r->forwarding->counts()->dropped_closed.load())
      logger().warn("File shipper dropped {} events: a sink's channel was closed", dropped);
  }
  logger().info("File shipper stopped successfully");
  return ok();
}

Task<Result<void>> FileShipper::stop() {
  logger().info("Gracefully stopping File shipper (draining pending events)");
  auto r = take_running();
  if (r) {
    const auto& clock = *services_.clock;
    const auto deadline = clock.deadline_after(kStopDeadline);
    auto left = [&] { return std::max(deadline - clock.now(), runtime::Clock::duration::zero()); };

    // Inputs first: each forwarder closes its input and hands on what it
    // buffered; the shipper's own channel closes too.
    r->forwarding->request_stop();
    bool forwarded = co_await runtime::timeout(clock, left(), r->forwarding->join());
    if (!forwarded) co_await r->forwarding->abort();  // what they held is left with the lanes

    r->drain.request_stop();
    bool drained = forwarded && co_await runtime::timeout(clock, left(), r->writers->join_all());
    if (drained) {
      logger().info("File shipper event processor drained successfully");
    } else {
      logger().warn("File shipper event processor timed out during flush, some events may have been dropped");
      co_await r->writers->stop();
      auto rest = [&r] {
        for (auto& st : r->sinks) last_pass(*st);
      };
      co_await runtime::spawn_blocking(rest);
    }
    for (const auto& h : r->writer_handles) {
      auto outcome = h.outcome();
      if (outcome && outcome->is_failed())
        logger().warn("File shipper event processor exited with error: {}", outcome->error().full());
    }
    if (auto dropped = r->forwarding->counts()->dropped_closed.load())
      logger().warn("File shipper dropped {} events: a sink's channel was closed", dropped);
  }
  logger().info("File shipper gracefully stopped");
  co_return ok();
}

Task<Result<runtime::UpdateOutcome>> FileShipper::update_config(std::shared_ptr<const types::RuntimeContext> context) {
  const config::Config cfg = context->effective_config();
  if (cfg.sinks.empty()) co_return Error(ErrorKind::invalid_input, "No sink configured");
  auto next = cfg.sinks.file_sinks();
  if (next.empty()) co_return Error(ErrorKind::not_found, "No File configuration found in config");
  for (const auto& sink : next) QF_CO_TRY_VOID(check_sink_identifier(sink.identifier));
  const bool changed = next != sinks_;
  sinks_ = std::move(next);
  if (changed && is_running()) {
    // Files and lanes are made at start: the owner rebuilds this shipper.
    logger().info("Critical File shipper configuration changed, restarting");
    co_return runtime::UpdateOutcome::restart_needed;
  }
  logger().info("File shipper configuration updated successfully");
  co_return runtime::UpdateOutcome::applied;
}

}  // namespace qf::shippers::file
