#include "shippers/file/file_shipper.hpp"

#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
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
#include <optional>

namespace qf::shippers::file {

using runtime::Task;

namespace {

constexpr std::string_view kTarget = "shippers::file::shipper";
constexpr config::ShipperType kKind = config::ShipperType::File;
// The most events written with one write call. A sink holds up to three
// batches at once (one written, the next serialised, the last one being
// let go of) and two batches' text: at 8192 events of a 200-byte line that
// was some 25 MB, while 2048 (a write of about 1 MB) writes as fast.
constexpr size_t kWriteBatch = 2048;
constexpr std::chrono::milliseconds kFirstRetryDelay{50};
// A disk at the edge of full may take a short write now and then, so that
// failing episodes come one after the other: their start is logged at most
// this often, with a count of those in between.
constexpr std::chrono::seconds kEpisodeLogInterval{30};

using Duration = runtime::Clock::duration;

log::Logger& logger() { return log::get(kTarget); }

std::string file_name_of(const config::FileSinkConfig& sink) { return sink.identifier + "-events.ndjson"; }

void settle(std::vector<SinkItem>& items, Settled how) {
  for (auto& item : items)
    if (item.hand_back) item.hand_back->settle(how);
}

// One sink's writer: the items whose lines are in the writer's buffer (or
// already in the file) are items[0, serialized); ends[i] is where item i's
// line ends in that buffer.
struct SinkWrite {
  std::string sink;
  std::shared_ptr<RotatingFileWriter> writer;
  std::vector<SinkItem> items;
  std::vector<size_t> ends;
  size_t serialized = 0;

  Result<void> write() {
    std::string& out = writer->pending();
    for (; serialized < items.size(); ++serialized) {
      items[serialized].event->serialize(out);
      out.push_back('\n');
      ends.push_back(out.size());
    }
    return writer->write_pending();
  }

  // After a failed write: how many items, from the first, are in the file.
  size_t in_file() const {
    return static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), writer->pending_written()) - ends.begin());
  }

  void clear() {
    items.clear();
    ends.clear();
    serialized = 0;
  }
};

Task<Result<void>> write_once(SinkWrite& w) {
  auto fn = [&w]() { return w.write(); };
  co_return co_await runtime::spawn_blocking(fn);
}

// One sink: its lane, the events its task holds in hand, and where it stands
// in an episode of failed writes. Kept beside the task, so that whatever it
// held outlives it.
struct SinkState {
  std::shared_ptr<SinkLane> lane;
  SinkWrite w;  // the batch being written
  // The batch after it, taken while `w` was written, and its lines.
  std::vector<SinkItem> next;
  std::string next_text;
  std::vector<size_t> next_ends;
  // The batch before it: settled, its events not yet let go.
  std::vector<SinkItem> written;

  inventory::InventoryHandle queue;  // may be empty: then the sink keeps what it cannot write
  Duration hand_over_after{};        // failing this long, it hands over
  runtime::StopToken drain;
  runtime::TimeSourcePtr clock;

  std::optional<runtime::Clock::time_point> failing_since;
  runtime::Clock::time_point next_try{};
  // While failing with nothing fresh in hand: when to ask the queue for one
  // of this sink's events, to find out whether the disk takes it again.
  runtime::Clock::time_point probe_at{};
  Duration delay{};
  uint64_t failures = 0;
  uint64_t queued = 0;  // events handed to the queue in this episode
  bool refusal_logged = false;
  // The queue was told this sink cannot write: it hands it nothing back
  // (probes aside) until told otherwise.
  bool told_away = false;
  // Whether this episode's start was logged; when the last start was, and
  // how many starts went unlogged since.
  bool episode_logged = false;
  std::optional<runtime::Clock::time_point> episode_logged_at;
  uint64_t episodes_unlogged = 0;
  // The queue holds events this sink failed: ask for them after a good write.
  bool owes_flush = false;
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
      st.next_ends.push_back(st.next_text.size());
    }
  };
  co_await runtime::spawn_blocking(fn);
}

// The batch is settled: its events are let go of later (see release).
void done_with_batch(SinkState& st) {
  st.written = std::move(st.w.items);
  st.w.clear();
}

void note_written(SinkState& st) {
  if (st.failing_since && st.episode_logged) {
    if (st.queued > 0)
      logger().info("File sink '{}' writes again after {} failed attempts; the {} events it handed to the delivery "
                    "queue come back from it",
                    st.w.sink, st.failures, st.queued);
    else
      logger().info("File sink '{}' writes again after {} failed attempts; no event was lost", st.w.sink,
                    st.failures);
  }
  st.failing_since.reset();
  st.failures = 0;
  st.queued = 0;
  st.refusal_logged = false;
  st.delay = Duration::zero();
  if (st.told_away) {
    st.told_away = false;
    st.queue.set_away(kKind, st.w.sink, false);
  }
  if (st.owes_flush) {
    st.owes_flush = false;
    st.queue.request_flush(kKind);
  }
}

void note_failure(SinkState& st, const Error& e) {
  const auto now = st.clock->now();
  if (!st.failing_since) {
    st.episode_logged =
        !st.episode_logged_at || now >= runtime::saturating_add(*st.episode_logged_at, kEpisodeLogInterval);
    if (!st.episode_logged) {
      ++st.episodes_unlogged;
    } else {
      std::string since;
      if (st.episodes_unlogged > 0)
        since = fmt::format(" ({} more times since the last such line)", st.episodes_unlogged);
      if (st.queue)
        logger().error("Failed to write events to file sink '{}': {}; retrying, and handing them to the delivery "
                       "queue if it fails for {} ms{}",
                       st.w.sink, e.full(),
                       std::chrono::duration_cast<std::chrono::milliseconds>(st.hand_over_after).count(), since);
      else
        logger().error("Failed to write events to file sink '{}': {}; keeping them and retrying{}", st.w.sink,
                       e.full(), since);
      st.episode_logged_at = now;
      st.episodes_unlogged = 0;
    }
    st.failing_since = now;
    st.delay = kFirstRetryDelay;
    // A full disk (or any failing write) is this sink's peer being away:
    // the queue keeps what is owed to it instead of handing it back on
    // every pass.
    if (st.queue) {
      st.queue.set_away(kKind, st.w.sink, true);
      st.told_away = true;
    }
  } else {
    st.delay = std::min<Duration>(st.delay * 2, FileShipper::kMaxRetryDelay);
  }
  ++st.failures;
  st.next_try = runtime::saturating_add(now, st.delay);
  st.probe_at = st.next_try;
}

// What the sink could not write goes to the delivery queue, owed to this
// sink: fresh events as new messages (offered while running, queued at a
// stop); handed-back ones stay in the queue untried. A write fails because
// of the disk (full, over quota, an I/O error), never because of one
// event, so it spends none of their retries: they wait for the disk as
// long as their time to live. Lines already in the file are never queued.
// False when the queue did not take them: the sink keeps them.
Task<bool> hand_over(SinkState& st, bool stopping) {
  SinkWrite& w = st.w;
  const size_t done = w.in_file();
  std::vector<types::LogEventPtr> fresh;
  for (size_t i = done; i < w.items.size(); ++i)
    if (!w.items[i].hand_back) fresh.push_back(w.items[i].event);
  if (!fresh.empty()) {
    auto offer = stopping ? st.queue.enqueue_batch(fresh, kKind, w.sink) : st.queue.offer_batch(fresh, kKind, w.sink);
    // Once the queue has taken them they must not stay here too: an abort
    // meanwhile waits for the answer.
    auto taken = QF_CO_SHIELDED(std::move(offer));
    if (!taken) {
      if (!st.refusal_logged && st.episode_logged)
        logger().warn("File sink '{}' keeps {} events it cannot write: the delivery queue did not take them ({}); "
                      "its inputs slow down until it writes again",
                      w.sink, fresh.size(), taken.error().full());
      st.refusal_logged = true;
      co_return false;
    }
    if (st.queued == 0 && st.episode_logged)
      logger().warn("File sink '{}' has failed to write for {} ms; handing what it cannot write to the delivery queue",
                    w.sink,
                    std::chrono::duration_cast<std::chrono::milliseconds>(st.clock->now() - *st.failing_since).count());
    st.queued += fresh.size();
  }
  st.owes_flush = true;
  for (size_t i = 0; i < w.items.size(); ++i) {
    auto& item = w.items[i];
    if (item.hand_back) item.hand_back->settle(i < done ? Settled::delivered : Settled::untried);
  }
  w.writer->drop_unwritten();
  done_with_batch(st);
  co_return true;
}

// Writes the batch, retrying with back-off; a sink that has failed for
// longer than its hand-over time (at a stop: at once) hands what it cannot
// write to the queue, and then tries the disk only once per back-off step,
// so it keeps taking input. Returns once the batch is settled.
Task<void> deliver(SinkState& st) {
  const auto& clock = *st.clock;
  for (;;) {
    const bool stopping = st.drain.stop_requested();
    if (!st.failing_since || stopping || clock.now() >= st.next_try) {
      auto r = co_await write_once(st.w);
      if (r) {
        note_written(st);
        settle(st.w.items, Settled::delivered);
        done_with_batch(st);
        co_return;
      }
      note_failure(st, r.error());
    }
    const auto handing_at = runtime::saturating_add(*st.failing_since, st.hand_over_after);
    const bool may_hand_over = st.queue && (stopping || clock.now() >= handing_at);
    if (may_hand_over && co_await hand_over(st, stopping)) co_return;
    auto wake = st.next_try;
    if (st.queue && !may_hand_over) wake = std::min(wake, handing_at);
    if (stopping) {
      co_await runtime::sleep_until(clock, wake);
    } else {
      auto sleep = runtime::sleep_until(clock, wake);
      (void)co_await runtime::until_stopped(st.drain, std::move(sleep));
    }
  }
}

// Lets go of the events of a settled batch, on the blocking pool: freeing
// thousands of events is work the write need not wait for.
Task<void> release(std::vector<SinkItem> items) {
  if (items.empty()) co_return;
  auto fn = [&items]() { items.clear(); };
  co_await runtime::spawn_blocking(fn);
}

// The next batch becomes the one being written: its lines go to the
// writer's buffer.
void promote_next(SinkState& st) {
  SinkWrite& w = st.w;
  w.items = std::move(st.next);
  st.next.clear();
  w.serialized = w.items.size();
  std::string& out = w.writer->pending();
  const size_t base = out.size();
  if (out.empty()) out.swap(st.next_text);
  else out.append(st.next_text);
  st.next_text.clear();
  w.ends.clear();
  for (size_t e : st.next_ends) w.ends.push_back(base + e);
  st.next_ends.clear();
}

// The task of one sink: takes what its lane holds in batches and writes each
// with one buffered append. While one batch is written, the next one is taken
// and serialised and the one before it is let go of, so the disk, the
// serialising and the freeing overlap; batches are written one after the
// other, in order. `drain` (given once the forwarders have ended) ends the
// intake: what the lane holds is still written, or queued. Aborted, it
// leaves its state to its owner's last pass.
Task<void> sink_task(std::shared_ptr<SinkState> st) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto& rx = st->lane->receiver();
  SinkWrite& w = st->w;
  for (;;) {
    if (st->next.empty()) {
      std::optional<size_t> n;
      if (st->told_away) {
        // Failing, with nothing in hand: at the end of each back-off step
        // without fresh events, one queued event comes as a probe of the disk.
        const auto& clock = *st->clock;
        const auto wait = std::max(st->probe_at - clock.now(), Duration::zero());
        auto got = co_await runtime::until_stopped(st->drain,
                                                   runtime::timeout(clock, wait, rx.recv_many(w.items, kWriteBatch)));
        if (!got) break;
        if (!*got) {
          st->queue.probe(kKind, w.sink);
          st->probe_at = runtime::saturating_add(clock.now(), st->delay);
          continue;
        }
        n = **got;
      } else {
        n = co_await runtime::until_stopped(st->drain, rx.recv_many(w.items, kWriteBatch));
      }
      if (!n || *n == 0) break;
    } else {
      promote_next(*st);
    }
    auto done = std::move(st->written);
    st->written.clear();
    auto write = deliver(*st);
    auto take = take_next(*st);
    auto free = release(std::move(done));
    auto all = std::move(write) && std::move(take) && std::move(free);
    co_await std::move(all);
  }
  st->written.clear();
  w.items = st->lane->take_rest();
  if (!w.items.empty()) co_await deliver(*st);
  st->written.clear();
}

// Once a sink's task has ended without working everything off: one attempt
// with what it held and what its lane holds. Returns the fresh events it
// could not write, for the queue; handed-back ones it could not write stay
// in the queue untried. Blocks.
std::vector<types::LogEventPtr> last_pass(SinkState& st) {
  SinkWrite& w = st.w;
  // The next batch's lines are written afresh, after the batch before it.
  st.next_text.clear();
  st.next_ends.clear();
  w.items.insert(w.items.end(), std::make_move_iterator(st.next.begin()), std::make_move_iterator(st.next.end()));
  st.next.clear();
  auto rest = st.lane->take_rest();
  w.items.insert(w.items.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  if (w.items.empty() && w.writer->pending_bytes() == 0) return {};
  auto r = w.write();
  std::vector<types::LogEventPtr> fresh;
  if (r) {
    settle(w.items, Settled::delivered);
  } else {
    const size_t done = w.in_file();
    for (size_t i = 0; i < w.items.size(); ++i) {
      auto& item = w.items[i];
      if (item.hand_back) item.hand_back->settle(i < done ? Settled::delivered : Settled::untried);
      else if (i >= done) fresh.push_back(std::move(item.event));
    }
    logger().error("File sink '{}' could not write {} events at its stop: {}", w.sink, w.items.size() - done,
                   r.error().full());
    w.writer->drop_unwritten();
  }
  w.clear();
  return fresh;
}

// Hands what the stopped sinks could not write to the delivery queue, owed
// to each sink; what it cannot take is lost, and said so.
Task<void> queue_rest(inventory::InventoryHandle queue, std::vector<std::string> sinks,
                      std::vector<std::vector<types::LogEventPtr>> rests) {
  for (size_t i = 0; i < sinks.size(); ++i) {
    if (rests[i].empty()) continue;
    const size_t n = rests[i].size();
    auto queued = co_await queue.enqueue_batch(std::move(rests[i]), kKind, sinks[i]);
    if (!queued)
      logger().error("File sink '{}' lost {} events at its stop: the delivery queue did not take them: {}", sinks[i],
                     n, queued.error().full());
    else
      logger().info("{} pending events of File sink '{}' handed to the delivery queue", n, sinks[i]);
  }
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
  std::vector<std::string> names;
  inventory::InventoryHandle queue;
  runtime::StopSource drain;
  std::unique_ptr<runtime::TaskSet> writers;
  std::vector<runtime::TaskHandle> writer_handles;
  std::unique_ptr<Forwarding> forwarding;

  // Blocks; see last_pass.
  std::vector<std::vector<types::LogEventPtr>> last_passes() {
    std::vector<std::vector<types::LogEventPtr>> rests;
    for (auto& st : sinks) rests.push_back(last_pass(*st));
    return rests;
  }

  void log_drops() const {
    if (auto dropped = forwarding->counts()->dropped_closed.load())
      logger().warn("File shipper dropped {} events: a sink's channel was closed", dropped);
  }

  // Once the sink tasks have ended: a sink that told the queue it cannot
  // write is gone, so the queue must not keep holding back what is owed to
  // it from the sink of the next start, which knows nothing of this.
  void forget_away() {
    for (auto& st : sinks) {
      if (!st->told_away) continue;
      st->told_away = false;
      queue.set_away(kKind, st->w.sink, false);
    }
  }
};

namespace {

size_t count(const std::vector<std::vector<types::LogEventPtr>>& rests) {
  size_t n = 0;
  for (const auto& r : rests) n += r.size();
  return n;
}

}  // namespace

FileShipper::FileShipper(std::vector<config::FileSinkConfig> sinks, config::ChannelBufferConfig buffers,
                         ShipperServices services)
    : sinks_(std::move(sinks)),
      buffers_(buffers),
      services_(std::move(services)),
      handing_over_(std::make_unique<runtime::TaskSet>()) {
  if (!services_.clock) services_.clock = runtime::real_time();
}

FileShipper::~FileShipper() {
  if (auto r = take_running()) {
    r->forwarding.reset();
    r->writers.reset();
    r->forget_away();
    // No later moment to hand anything to the queue: said, not silent.
    auto rests = r->last_passes();
    for (size_t i = 0; i < rests.size(); ++i)
      if (!rests[i].empty())
        logger().error("File sink '{}' lost {} events: the shipper was destroyed without a stop", r->names[i],
                       rests[i].size());
  }
  handing_over_.reset();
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
    if (sink.max_files > config::FileSinkConfig::kMaxFilesCap)
      logger().warn("File sink '{}': max_files {} is more than {}; keeping {} rotated files", sink.identifier,
                    sink.max_files, config::FileSinkConfig::kMaxFilesCap, config::FileSinkConfig::kMaxFilesCap);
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
  r->queue = inventory_;
  const size_t capacity = buffers_.effective_shipper_capacity();
  std::vector<SinkInputs> inputs;
  for (const auto& sink : sinks_) {
    r->lanes.push_back(std::make_shared<SinkLane>(capacity, buffers_.effective_shipper_capacity_bytes()));
    r->names.push_back(sink.identifier);
    inputs.push_back(SinkInputs{sink.identifier, sink.inputs});
  }
  auto subscriptions =
      co_await subscribe_sink_inputs(std::move(registry), std::move(inputs), buffers_.effective_orchestrator_capacity());

  auto [tx, rx] = runtime::channel<inventory::ShipperEvent>(capacity);
  r->forwarding = std::make_unique<Forwarding>(r->lanes, kTarget);
  r->forwarding->start(std::move(subscriptions));
  // An event a sink handed to the queue comes back to that sink alone.
  r->forwarding->start_dispatcher(std::move(rx), inventory_, kKind, r->names);

  r->writers = std::make_unique<runtime::TaskSet>();
  for (size_t i = 0; i < sinks_.size(); ++i) {
    auto st = std::make_shared<SinkState>();
    st->lane = r->lanes[i];
    st->w.sink = sinks_[i].identifier;
    st->w.writer = writers[i];
    st->queue = inventory_;
    st->hand_over_after = std::chrono::milliseconds(sinks_[i].rate_limit.effective_batch_interval_ms());
    st->drain = r->drain.token();
    st->clock = services_.clock;
    r->sinks.push_back(st);
    r->writer_handles.push_back(r->writers->spawn(sink_task(std::move(st)), kTarget));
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
    // Blocking, once: a fast stop has no later moment to write in. What
    // cannot be written goes to the queue; handed_over() waits for that.
    auto rests = r->last_passes();
    r->log_drops();
    r->forget_away();
    if (const size_t n = count(rests); n > 0) {
      if (runtime::Runtime::current()) {
        handing_over_->spawn(queue_rest(r->queue, r->names, std::move(rests)), kTarget);
      } else {
        logger().error("File shipper lost {} events it could not write: stopped off the runtime, no hand-over", n);
      }
    }
  }
  logger().info("File shipper stopped successfully");
  return ok();
}

Task<void> FileShipper::handed_over() { co_await handing_over_->join_all(); }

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

    // The sinks write what they hold, or hand it to the queue.
    r->drain.request_stop();
    bool drained = forwarded && co_await runtime::timeout(clock, left(), r->writers->join_all());
    if (drained) {
      logger().info("File shipper event processor drained successfully");
    } else {
      logger().warn("File shipper event processor timed out during flush, some events may have been dropped");
      co_await r->writers->stop();
      std::vector<std::vector<types::LogEventPtr>> rests;
      auto last = [&r, &rests] { rests = r->last_passes(); };
      co_await runtime::spawn_blocking(last);
      co_await queue_rest(r->queue, r->names, std::move(rests));
    }
    r->forget_away();
    for (const auto& h : r->writer_handles) {
      auto outcome = h.outcome();
      if (outcome && outcome->is_failed())
        logger().warn("File shipper event processor exited with error: {}", outcome->error().full());
    }
    r->log_drops();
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
