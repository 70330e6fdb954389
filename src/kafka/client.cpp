/*
 * Wraps a librdkafka handle for use from coroutines, with one heap-allocated Shared as the link
 * between a Client and the library's callbacks. create() fills Shared, has create_handle()
 * configure the library with Shared as the opaque pointer, then opens a QueueBridge on the
 * client's queue. After that wait_ready() tells when there is work and poll_messages() or serve()
 * drains it; outside of closing, the error and rebalance callbacks run there too, while log and
 * token callbacks arrive on library threads. A null rk_ means closed, and operations that reach
 * the library test it first. Closing releases the topic handle, the bridge and then the library
 * handle, and Shared must outlast them all.
 */
#include "kafka/client.hpp"

#include "kafka/mask.hpp"
#include "kafka/queue_bridge.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/unreachable_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qf::kafka {

// The logger, secrets, token and options are filled in before the library handle exists and only
// read afterwards, so callbacks on several threads use them without a lock. Only the assignment
// and the paused flag change later, and both need mu.
struct Client::Shared {
  log::Logger* logger = nullptr;
  std::vector<std::string> secrets;
  std::optional<StaticToken> token;
  ClientOptions options;
  // The consumer's assignment and whether it is held (manage_rebalance):
  // touched by the rebalance callback, on the task serving the queue or on
  // the pool thread that closes.
  std::mutex mu;
  std::vector<std::pair<std::string, int32_t>> assignment;
  // Kept apart from the assignment, so a pause requested while nothing is assigned still applies
  // to partitions that arrive later.
  bool paused = false;

  std::string mask(std::string_view text) const { return mask_secrets(text, secrets); }

};

namespace {

constexpr std::size_t kErrLen = 512;

// Lower numbers are more severe: 0 to 3 become error, 4 warn, 5 and 6 info, and 7 or above debug.
log::Level level_of_syslog(int level) {
  // The library logs with syslog(3) levels.
  if (level <= 3) return log::Level::error;
  if (level == 4) return log::Level::warn;
  if (level <= 6) return log::Level::info;
  return log::Level::debug;
}

Client::Shared* shared_of(const rd_kafka_t* rk) {
  return static_cast<Client::Shared*>(rd_kafka_opaque(rk));
}

// The library repeats its warnings and errors (a failed connect each
// second per broker thread, in every client): one line per target and
// facility per interval for the whole process, then a count of those held
// back.
struct LogGate {
  // The zero time point is never later than now, so the first line of a new gate passes.
  std::chrono::steady_clock::time_point next{};
  uint64_t held = 0;
};

// None while held back, else the note of those held back before.
std::optional<std::string> pass_gate(std::string_view target, std::string_view facility) {
  // Function-level statics make the gates common to every client in the process; the mutex is
  // needed because log callbacks come from many library threads at once.
  static std::mutex mu;
  static std::map<std::string, LogGate, std::less<>> gates;
  constexpr auto kInterval = std::chrono::seconds(10);
  const auto now = std::chrono::steady_clock::now();
  // The newline keeps the two parts apart, so "ab" with "c" and "a" with "bc" get different gates.
  std::string key = fmt::format("{}\n{}", target, facility);
  std::lock_guard lock(mu);
  auto it = gates.find(key);
  if (it == gates.end()) it = gates.emplace(std::move(key), LogGate{}).first;
  if (now < it->second.next) {
    ++it->second.held;
    return std::nullopt;
  }
  std::string note;
  if (it->second.held > 0) note = fmt::format(" ({} more in the last 10 s)", it->second.held);
  // Restarts the interval from this line and clears the count, which the note has already taken
  // over.
  it->second = {now + kInterval, 0};
  return note;
}

// "localhost:9092/bootstrap: Connect to ... failed: ..." names its broker
// first: "localhost:9092" and the rest. None for another text.
std::optional<std::pair<std::string, std::string>> broker_failure(std::string_view text) {
  // Log lines begin with the thread's name: "[thrd:localhost:9092/bootstrap]: ".
  if (text.starts_with("[thrd:")) {
    const auto end = text.find("]: ");
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 3);
  }
  const auto colon = text.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = text.substr(0, colon);
  const auto slash = name.rfind('/');
  // A space before the first ": " means ordinary prose rather than a broker name, so such text is
  // left to the normal logging path.
  if (slash == std::string_view::npos || name.find(' ') != std::string_view::npos) return std::nullopt;
  name = name.substr(0, slash);
  // Without a colon there is no host and port, so a name such as "a/b" is turned down.
  if (name.find(':') == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(name), std::string(text.substr(colon + 2))};
}

// on_log and on_error both build the peer key here; the two must agree, or the same broker would
// be reported once by each.
std::string broker_peer(std::string_view name) { return fmt::format("Kafka broker {}", name); }

// On the library's threads.
void on_log(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
  Client::Shared* s = shared_of(rk);
  if (!s) return;
  const log::Level lvl = level_of_syslog(level);
  // Tested before masking and formatting, so lines the logger would drop cost little.
  if (!s->logger->enabled(lvl)) return;
  const std::string_view facility = fac ? fac : "";
  // Masked before anything else looks at the text, so the broker failure handed to
  // unreachable_peers is masked as well.
  const std::string text = s->mask(buf ? buf : "");
  std::string held;
  if (lvl == log::Level::error || lvl == log::Level::warn) {
    // A broker that cannot be reached is told once for every client of it.
    if (facility == "FAIL") {
      if (auto failure = broker_failure(text)) {
        runtime::unreachable_peers().failed(*s->logger, broker_peer(failure->first), failure->second,
                                            std::chrono::steady_clock::now());
        return;
      }
    }
    // Only warnings and errors go through the gate; info and debug lines are neither held back nor
    // counted.
    auto note = pass_gate(s->logger->target(), facility);
    if (!note) return;
    held = std::move(*note);
  }
  s->logger->write(lvl, fmt::format("{}: [{}] {}{}", rd_kafka_name(rk), facility, text, held));
}

// On the task that serves the queue.
void on_error(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
  const auto* s = static_cast<const Client::Shared*>(opaque);
  if (!s) return;
  ClientError e;
  e.code = static_cast<rd_kafka_resp_err_t>(err);
  e.reason = s->mask(reason ? reason : "");
  // The fatal code is only a marker. rd_kafka_fatal_error supplies the underlying code and text,
  // and the checks below then work on that code.
  if (e.code == RD_KAFKA_RESP_ERR__FATAL) {
    std::array<char, kErrLen> buf{};
    e.fatal = true;
    e.code = rd_kafka_fatal_error(rk, buf.data(), buf.size());
    e.reason = s->mask(buf.data());
  }
  // Out of reach: the broker's line (its FAIL log line, or this error when
  // that did not come) says so once for the process; "all brokers are down"
  // follows from those.
  if (e.code == RD_KAFKA_RESP_ERR__TRANSPORT || e.code == RD_KAFKA_RESP_ERR__RESOLVE) {
    if (auto failure = broker_failure(e.reason)) {
      const std::string peer = broker_peer(failure->first);
      // The FAIL log line may already have reported this peer from a library thread; asking first
      // avoids reporting it a second time.
      if (!runtime::unreachable_peers().unreachable(peer))
        runtime::unreachable_peers().failed(*s->logger, peer, failure->second, std::chrono::steady_clock::now());
      e.logged = true;
    }
  } else if (e.code == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
    e.logged = true;
  }
  // A handler gets every error, including those with logged set, and decides for itself. The
  // fallback log skips the logged ones.
  if (s->options.on_error) {
    s->options.on_error(e);
  } else if (!e.logged) {
    s->logger->error("{}: {}{} ({})", rd_kafka_name(rk), e.fatal ? "fatal error: " : "", e.reason,
                     rd_kafka_err2name(e.code));
  }
}

// On the library's background thread (SASL callbacks run there, so a static
// token is presented whether or not the queue is being served).
void on_token_refresh(rd_kafka_t* rk, const char* /*oauthbearer_config*/, void* opaque) {
  const auto* s = static_cast<const Client::Shared*>(opaque);
  if (!s || !s->token) return;
  const auto& t = *s->token;
  // The library wants the expiry as an absolute wall-clock time in milliseconds since the Unix
  // epoch, not as a remaining lifetime: an expiry 5 s after the epoch is passed as 5000.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.expires_at.time_since_epoch()).count();
  if (t.expires_at <= std::chrono::system_clock::now()) {
    s->logger->error("{}: the static OAUTHBEARER token has expired", rd_kafka_name(rk));
    // The refresh has to be answered with either a token or a failure; a failure makes the library
    // raise an error and ask again later, while a silent return would tell it nothing.
    rd_kafka_oauthbearer_set_token_failure(rk, "the static OAUTHBEARER token has expired");
    return;
  }
  std::array<char, kErrLen> errstr{};
  if (rd_kafka_oauthbearer_set_token(rk, t.value.c_str(), ms, t.principal.c_str(), nullptr, 0, errstr.data(),
                                     errstr.size()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    const std::string why = s->mask(errstr.data());
    s->logger->error("{}: the static OAUTHBEARER token was refused: {}", rd_kafka_name(rk), why);
    rd_kafka_oauthbearer_set_token_failure(rk, why.c_str());
  }
}

using PartitionList = std::unique_ptr<rd_kafka_topic_partition_list_t, void (*)(rd_kafka_topic_partition_list_t*)>;

PartitionList partition_list(const std::vector<std::pair<std::string, int32_t>>& parts) {
  // The size is only a capacity hint, so an empty vector is fine. The list copies the topic names
  // and is freed with the returned pointer.
  PartitionList l(rd_kafka_topic_partition_list_new(static_cast<int>(parts.size())),
                  rd_kafka_topic_partition_list_destroy);
  for (const auto& [topic, partition] : parts) rd_kafka_topic_partition_list_add(l.get(), topic.c_str(), partition);
  return l;
}

// Takes ownership of e and frees it. Null is the library's way of saying success, so callers can
// pass the result of an assign call straight in.
void log_rebalance_error(const Client::Shared& s, rd_kafka_t* rk, std::string_view what, rd_kafka_error_t* e) {
  if (!e) return;
  s.logger->error("{}: {}: {}", rd_kafka_name(rk), what, s.mask(rd_kafka_error_string(e)));
  rd_kafka_error_destroy(e);
}

// Served with the consumer's queue (or by the close on the pool thread).
void on_rebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts, void* opaque) {
  auto* s = static_cast<Client::Shared*>(opaque);
  const bool cooperative = std::strcmp(rd_kafka_rebalance_protocol(rk), "COOPERATIVE") == 0;
  // mu is not recursive, so code that holds it must not call anything that serves the queue, such
  // as a poll or the consumer close: this callback would run on the same thread and deadlock.
  std::lock_guard lock(s->mu);
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    if (cooperative) {
      log_rebalance_error(*s, rk, "cannot take the assigned partitions", rd_kafka_incremental_assign(rk, parts));
    } else {
      rd_kafka_assign(rk, parts);
      s->assignment.clear();
    }
    for (int i = 0; i < parts->cnt; ++i) s->assignment.emplace_back(parts->elems[i].topic, parts->elems[i].partition);
    // Newly assigned partitions start out fetching, so a pause in force is applied to them here.
    // It has to follow the assign, since only assigned partitions can be paused.
    if (s->paused) rd_kafka_pause_partitions(rk, parts);
    return;
  }
  // What was handed on is committed before another member takes the
  // partitions over and reads from the committed offsets.
  if (!rd_kafka_assignment_lost(rk)) rd_kafka_commit(rk, nullptr, 1);
  if (cooperative) {
    log_rebalance_error(*s, rk, "cannot give up the revoked partitions", rd_kafka_incremental_unassign(rk, parts));
    for (int i = 0; i < parts->cnt; ++i) {
      std::pair<std::string, int32_t> p(parts->elems[i].topic, parts->elems[i].partition);
      s->assignment.erase(std::remove(s->assignment.begin(), s->assignment.end(), p), s->assignment.end());
    }
  } else {
    rd_kafka_assign(rk, nullptr);
    s->assignment.clear();
  }
}

// Either rk is set and the caller owns it, or rk is null and error holds the masked reason.
struct Created {
  rd_kafka_t* rk = nullptr;
  std::string error;
};

// On the blocking pool: applying the properties is cheap, but creating the
// client can run the Kerberos login and read key files.
Created create_handle(ClientKind kind, const ClientProperties& props, Client::Shared* shared) {
  Created out;
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  std::array<char, kErrLen> errstr{};
  for (const auto& [name, value] : props.entries) {
    errstr[0] = '\0';
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr.data(), errstr.size()) != RD_KAFKA_CONF_OK) {
      out.error = shared->mask(fmt::format("Kafka client property \"{}\": {}", name, errstr.data()));
      rd_kafka_conf_destroy(conf);
      return out;
    }
  }
  // This one pointer reaches the callbacks either as their opaque argument or through
  // rd_kafka_opaque, which is how on_log finds its state.
  rd_kafka_conf_set_opaque(conf, shared);
  rd_kafka_conf_set_log_cb(conf, on_log);
  rd_kafka_conf_set_error_cb(conf, on_error);
  // Once this callback is registered the library no longer assigns partitions itself, so
  // on_rebalance must answer every change with an assign or unassign call.
  if (kind == ClientKind::consumer && shared->options.manage_rebalance) rd_kafka_conf_set_rebalance_cb(conf, on_rebalance);
  if (kind == ClientKind::producer) {
    // Reports as events: flush then waits for the runtime to serve them
    // instead of serving them itself on the pool thread.
    rd_kafka_conf_set_events(conf, RD_KAFKA_EVENT_DR);
  }
  // Two steps that belong together: the separate SASL queue has to be configured before creation,
  // and its background serving can only be switched on once the handle exists.
  if (props.token) {
    rd_kafka_conf_set_oauthbearer_token_refresh_cb(conf, on_token_refresh);
    rd_kafka_conf_enable_sasl_queue(conf, 1);
  }
  errstr[0] = '\0';
  rd_kafka_t* rk = rd_kafka_new(kind == ClientKind::consumer ? RD_KAFKA_CONSUMER : RD_KAFKA_PRODUCER, conf,
                                errstr.data(), errstr.size());
  if (!rk) {
    rd_kafka_conf_destroy(conf);  // still ours when creation fails
    out.error = shared->mask(errstr.data());
    return out;
  }
  if (props.token) {
    if (rd_kafka_error_t* e = rd_kafka_sasl_background_callbacks_enable(rk)) {
      out.error = shared->mask(rd_kafka_error_string(e));
      rd_kafka_error_destroy(e);
      rd_kafka_destroy(rk);
      return out;
    }
  }
  // Redirects the main queue to the consumer queue, so polling that one queue also serves errors
  // and other callbacks.
  if (kind == ClientKind::consumer) rd_kafka_poll_set_consumer(rk);
  out.rk = rk;
  return out;
}

Error library_error(const Client::Shared& s, std::string_view what, rd_kafka_resp_err_t code) {
  return Error(error_kind(code), fmt::format("{}: {}", what, s.mask(rd_kafka_err2str(code))));
}

}  // namespace

// Codes for conditions that may pass, such as a missing leader or a full local queue, read as
// unavailable. Whatever is not listed becomes internal, and that includes NO_ERROR, so callers
// must check for success before asking.
ErrorKind error_kind(rd_kafka_resp_err_t code) {
  switch (code) {
    case RD_KAFKA_RESP_ERR__TRANSPORT:
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
    case RD_KAFKA_RESP_ERR__RESOLVE:
    case RD_KAFKA_RESP_ERR__QUEUE_FULL:
    case RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION:
    case RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NOT_COORDINATOR:
      return ErrorKind::unavailable;
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR__MSG_TIMED_OUT:
    case RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT:
      return ErrorKind::timed_out;
    case RD_KAFKA_RESP_ERR__INVALID_ARG:
    case RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC:
    case RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
    case RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION:
    case RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE:
    case RD_KAFKA_RESP_ERR_INVALID_MSG:
      return ErrorKind::invalid_input;
    case RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS:
      return ErrorKind::conflict;
    case RD_KAFKA_RESP_ERR__DESTROY:
      return ErrorKind::closed;
    default:
      return ErrorKind::internal;
  }
}

// The view points at a name the library holds, so it must not be kept beyond the Message.
std::string_view Message::topic() const {
  if (!m_->rkt) return {};
  return rd_kafka_topic_name(m_->rkt);
}

// A null payload gives none, while a value of zero length gives an empty view. On an error message
// the library puts the error text in the payload, so check is_error() before treating it as data.
std::optional<std::string_view> Message::payload() const {
  if (!m_->payload) return std::nullopt;
  return std::string_view(static_cast<const char*>(m_->payload), m_->len);
}

runtime::Task<Result<std::shared_ptr<Client>>> Client::create(ClientKind kind, ClientProperties props,
                                                               ClientOptions options) {
  auto shared = std::make_shared<Shared>();
  // The target, secrets and token are read here before options and props are moved from further
  // down; the order of these lines matters.
  shared->logger = &log::get(options.log_target);
  shared->secrets = props.secret_values();
  shared->token = props.token;
  shared->options = std::move(options);

  // The job borrows the raw pointer, which holds because this coroutine's frame keeps the Shared
  // alive across the wait.
  auto job = [kind, props = std::move(props), s = shared.get()] { return create_handle(kind, props, s); };
  Created made = co_await runtime::spawn_blocking(job);
  if (!made.rk) co_return Error(ErrorKind::invalid_input, std::move(made.error));

  rd_kafka_queue_t* q =
      kind == ClientKind::consumer ? rd_kafka_queue_get_consumer(made.rk) : rd_kafka_queue_get_main(made.rk);
  const runtime::Executor ex = co_await runtime::current_executor();
  auto bridge = QueueBridge::open(ex, q, shared->options.clock);
  if (!bridge.ok()) {
    // No Client owns the handle yet, so it is destroyed here. That can block on the library's
    // threads, hence the pool, and shared stays in the frame until they are done.
    rd_kafka_t* rk = made.rk;
    auto destroy = [rk] { rd_kafka_destroy(rk); };
    co_await runtime::spawn_blocking(destroy);
    co_return std::move(bridge).error();
  }
  // The constructor is private, which rules out make_shared.
  co_return std::shared_ptr<Client>(
      new Client(kind, made.rk, std::move(shared), std::move(bridge).value()));
}

runtime::Task<Result<std::shared_ptr<Client>>> Client::create(ClientKind kind, ClientProperties props) {
  return create(kind, std::move(props), ClientOptions());
}

// The name is copied out of the library, so name() still works after close has cleared rk_.
Client::Client(ClientKind kind, rd_kafka_t* rk, std::shared_ptr<Shared> shared, std::unique_ptr<QueueBridge> bridge)
    : kind_(kind), rk_(rk), name_(rd_kafka_name(rk)), shared_(std::move(shared)), bridge_(std::move(bridge)) {}

namespace {

// Leaves the group and destroys the client; the callbacks' state lives
// until the library's threads are gone.
void close_handle(ClientKind kind, rd_kafka_t* rk) {
  if (kind == ClientKind::consumer) rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
}

}  // namespace

// Clearing rk_ makes closing idempotent: the first caller gets the handle and must destroy it,
// later ones get null. The topic handle has to go first because it belongs to the library handle,
// and the bridge is closed while the handle behind its queue still exists.
rd_kafka_t* Client::take_for_close() {
  if (!rk_) return nullptr;
  if (topic_) rd_kafka_topic_destroy(std::exchange(topic_, nullptr));
  bridge_->close();
  return std::exchange(rk_, nullptr);
}

Client::~Client() {
  rd_kafka_t* rk = take_for_close();
  if (!rk) return;
  // The copy of shared_ in the job keeps the callbacks' state alive after this object is gone,
  // until the library handle has been destroyed.
  auto job = [kind = kind_, rk, shared = shared_] { close_handle(kind, rk); };
  if (runtime::Runtime* rt = runtime::Runtime::current()) {
    boost::asio::post(rt->blocking_pool(), std::move(job));
  } else {
    // With no runtime there is no pool to post to, so the calling thread does the closing and may
    // block.
    job();
  }
}

runtime::Task<void> Client::close() {
  // rk_ is already null before the first suspension, so calls made while the close runs see a
  // closed client, and the destructor later finds nothing to do.
  rd_kafka_t* rk = take_for_close();
  if (!rk) co_return;
  auto job = [kind = kind_, rk, shared = shared_] { close_handle(kind, rk); };
  co_await runtime::spawn_blocking(job);
}

std::string Client::mask(std::string_view text) const { return shared_->mask(text); }

runtime::Task<bool> Client::wait_ready(runtime::Clock::duration limit) {
  if (!rk_) co_return false;
  co_return co_await bridge_->wait(limit);
}

std::vector<Message> Client::poll_messages(std::size_t max) {
  std::vector<Message> out;
  if (!rk_ || kind_ != ClientKind::consumer || max == 0) return out;
  std::vector<rd_kafka_message_t*> batch(max);
  // The zero timeout takes only what is already queued. With max 500 and three messages waiting, n
  // is 3 and the other slots stay null; a negative n means failure and yields an empty result.
  const ssize_t n = rd_kafka_consume_batch_queue(bridge_->queue(), 0, batch.data(), max);
  out.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  // Each Message takes ownership of its pointer and frees it when destroyed.
  for (ssize_t i = 0; i < n; ++i) out.emplace_back(batch[static_cast<std::size_t>(i)]);
  return out;
}

Result<void> Client::store_offset(const Message& m) {
  if (!rk_) return Error(ErrorKind::closed, "the Kafka client is closed");
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  // A committed offset names the next message to read: after handling offset 41, 42 is stored, and
  // a restart resumes there instead of repeating 41. The topic is copied to a string because a
  // view does not promise a terminating null.
  rd_kafka_topic_partition_list_add(list, std::string(m.topic()).c_str(), m.partition())->offset = m.offset() + 1;
  const rd_kafka_resp_err_t err = rd_kafka_offsets_store(rk_, list);
  // The call as a whole and the single partition each carry an error. The partition's is read
  // before the list that holds it is freed.
  rd_kafka_resp_err_t part_err = list->elems[0].err;
  rd_kafka_topic_partition_list_destroy(list);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return library_error(*shared_, "Cannot store the Kafka offset", err);
  if (part_err != RD_KAFKA_RESP_ERR_NO_ERROR)
    return library_error(*shared_, "Cannot store the Kafka offset", part_err);
  return ok();
}

void Client::pause_assignment() {
  if (!rk_ || kind_ != ClientKind::consumer) return;
  std::lock_guard lock(shared_->mu);
  if (shared_->paused) return;
  // Set even when nothing is assigned, since on_rebalance reads it to pause partitions that come
  // in later.
  shared_->paused = true;
  // The temporary list lives until the end of the full expression, so it is still valid during the
  // call.
  if (!shared_->assignment.empty()) rd_kafka_pause_partitions(rk_, partition_list(shared_->assignment).get());
}

void Client::resume_assignment() {
  if (!rk_ || kind_ != ClientKind::consumer) return;
  std::lock_guard lock(shared_->mu);
  if (!shared_->paused) return;
  shared_->paused = false;
  if (!shared_->assignment.empty()) rd_kafka_resume_partitions(rk_, partition_list(shared_->assignment).get());
}

void Client::commit_async() {
  if (!rk_ || kind_ != ClientKind::consumer) return;
  rd_kafka_commit(rk_, nullptr, 1);
}

runtime::Task<Result<void>> Client::subscribe(std::vector<std::string> topics) {
  if (!rk_) co_return Error(ErrorKind::closed, "the Kafka client is closed");
  // The job captures the raw handle rather than the Client, so the client must not be closed while
  // it runs. The same holds for the other operations that go to the pool.
  auto job = [rk = rk_, topics = std::move(topics)] {
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(static_cast<int>(topics.size()));
    // The partition is left unassigned because a subscription names topics only; the group decides
    // which partitions this member gets.
    for (const auto& t : topics) rd_kafka_topic_partition_list_add(list, t.c_str(), RD_KAFKA_PARTITION_UA);
    const rd_kafka_resp_err_t err = rd_kafka_subscribe(rk, list);
    rd_kafka_topic_partition_list_destroy(list);
    return err;
  };
  const rd_kafka_resp_err_t err = co_await runtime::spawn_blocking(job);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) co_return library_error(*shared_, "Cannot subscribe", err);
  co_return ok();
}

runtime::Task<Result<void>> Client::unsubscribe() {
  if (!rk_) co_return Error(ErrorKind::closed, "the Kafka client is closed");
  auto job = [rk = rk_] { return rd_kafka_unsubscribe(rk); };
  const rd_kafka_resp_err_t err = co_await runtime::spawn_blocking(job);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) co_return library_error(*shared_, "Cannot unsubscribe", err);
  co_return ok();
}

runtime::Task<Result<void>> Client::commit() {
  if (!rk_) co_return Error(ErrorKind::closed, "the Kafka client is closed");
  // The final 0 makes the commit wait for the broker's answer, unlike the 1 in commit_async(), and
  // that wait is why it runs on the pool.
  auto job = [rk = rk_] { return rd_kafka_commit(rk, nullptr, 0); };
  const rd_kafka_resp_err_t err = co_await runtime::spawn_blocking(job);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR && err != RD_KAFKA_RESP_ERR__NO_OFFSET)
    co_return library_error(*shared_, "Cannot commit the Kafka offsets", err);
  co_return ok();
}

rd_kafka_resp_err_t Client::produce(std::string_view topic, std::string_view key, std::string_view value,
                                    void* opaque) {
  if (!rk_) return RD_KAFKA_RESP_ERR__DESTROY;
  // If creating a handle fails, topic_ stays null although topic_name_ is already set; testing
  // topic_ first makes the next call with the same topic try again.
  if (!topic_ || topic != topic_name_) {
    if (topic_) rd_kafka_topic_destroy(std::exchange(topic_, nullptr));
    topic_name_.assign(topic);
    topic_ = rd_kafka_topic_new(rk_, topic_name_.c_str(), nullptr);
    if (!topic_) return rd_kafka_last_error();
  }
  return rd_kafka_producev(rk_, RD_KAFKA_V_RKT(topic_), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                           RD_KAFKA_V_KEY(key.data(), key.size()),
                           RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                           RD_KAFKA_V_OPAQUE(opaque), RD_KAFKA_V_END);
}

void Client::request_metadata(const std::string& topic) {
  if (!rk_ || kind_ != ClientKind::producer) return;
  rd_kafka_topic_t* t = rd_kafka_topic_new(rk_, topic.c_str(), nullptr);
  if (!t) return;
  // A zero time limit sends the request and returns at once (timed out);
  // with no broker up yet it sends nothing, and the scan does it later.
  const rd_kafka_metadata_t* md = nullptr;
  (void)rd_kafka_metadata(rk_, 0, t, &md, 0);
  // md stays null when no answer came in time, the usual outcome with a zero limit, so it is freed
  // only if set.
  if (md) rd_kafka_metadata_destroy(md);
  rd_kafka_topic_destroy(t);
}

std::size_t Client::serve(std::size_t max) {
  if (!rk_) return 0;
  std::size_t n = 0;
  while (n < max) {
    // Callbacks (errors, logs) are served inside; only reports come back.
    rd_kafka_event_t* ev = rd_kafka_queue_poll(bridge_->queue(), 0);
    if (!ev) break;
    // Counts events, not messages: one delivery report event can carry many messages, so more than
    // max reports may be handed out in a call.
    ++n;
    const int type = rd_kafka_event_type(ev);
    // The messages belong to the event, which is destroyed below, so on_delivery must copy
    // whatever it wants to keep.
    if (type == RD_KAFKA_EVENT_DR && shared_->options.on_delivery) {
      while (const rd_kafka_message_t* m = rd_kafka_event_message_next(ev)) shared_->options.on_delivery(*m);
    } else if (type == RD_KAFKA_EVENT_ERROR) {
      // With events on, errors come back as events, not through the callback.
      on_error(rk_, rd_kafka_event_error(ev), rd_kafka_event_error_string(ev), shared_.get());
    }
    rd_kafka_event_destroy(ev);
  }
  return n;
}

runtime::Task<Result<void>> Client::flush(std::chrono::milliseconds limit) {
  if (!rk_) co_return Error(ErrorKind::closed, "the Kafka client is closed");
  // The library takes an int, so larger limits are cut to the largest one: 3000000000 ms becomes
  // 2147483647 instead of wrapping to a negative number.
  auto job = [rk = rk_, ms = static_cast<int>(std::min<int64_t>(limit.count(), INT32_MAX))] {
    return rd_kafka_flush(rk, ms);
  };
  const rd_kafka_resp_err_t err = co_await runtime::spawn_blocking(job);
  if (err == RD_KAFKA_RESP_ERR__TIMED_OUT) {
    // rk_ is read again because the client may have been closed during the wait; the count is then
    // given as 0.
    co_return Error::format(ErrorKind::timed_out, "{} Kafka messages still queued after {} ms",
                            rk_ ? rd_kafka_outq_len(rk_) : 0, limit.count());
  }
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) co_return library_error(*shared_, "Cannot flush", err);
  co_return ok();
}

// A topic the library refuses locally gets its own INVALID_ARG entry, and the others still go to
// the cluster. Such entries come first, so results need not follow the order of topics and should
// be matched by name. A cluster refusal such as an existing topic is also an entry; only failure
// of the whole request returns an Error, and the entries collected so far are then dropped.
runtime::Task<Result<std::vector<TopicResult>>> Client::create_topics(std::vector<NewTopic> topics,
                                                                      std::chrono::milliseconds limit) {
  if (!rk_) co_return Error(ErrorKind::closed, "the Kafka client is closed");
  struct Outcome {
    std::vector<TopicResult> results;
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
    std::string message;
  };
  auto job = [rk = rk_, topics = std::move(topics), ms = static_cast<int>(std::min<int64_t>(limit.count(), INT32_MAX))] {
    Outcome out;
    std::array<char, kErrLen> errstr{};
    std::vector<rd_kafka_NewTopic_t*> nts;
    for (const auto& t : topics) {
      rd_kafka_NewTopic_t* nt =
          rd_kafka_NewTopic_new(t.name.c_str(), t.partitions, t.replication_factor, errstr.data(), errstr.size());
      if (!nt) {
        out.results.push_back({t.name, RD_KAFKA_RESP_ERR__INVALID_ARG, errstr.data()});
        continue;
      }
      nts.push_back(nt);
    }
    // When every topic was refused locally no request is sent, and the call succeeds with just
    // those entries.
    if (!nts.empty()) {
      rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
      rd_kafka_AdminOptions_t* opts = rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS);
      rd_kafka_AdminOptions_set_request_timeout(opts, ms, errstr.data(), errstr.size());
      rd_kafka_CreateTopics(rk, nts.data(), nts.size(), opts, q);
      // The request times out on its own; the extra second only covers
      // the result's way back.
      rd_kafka_event_t* ev = rd_kafka_queue_poll(q, ms + 1000);
      if (!ev) {
        out.err = RD_KAFKA_RESP_ERR__TIMED_OUT;
      } else if (rd_kafka_event_error(ev) != RD_KAFKA_RESP_ERR_NO_ERROR) {
        out.err = rd_kafka_event_error(ev);
        out.message = rd_kafka_event_error_string(ev);
      } else if (const rd_kafka_CreateTopics_result_t* res = rd_kafka_event_CreateTopics_result(ev)) {
        size_t n = 0;
        const rd_kafka_topic_result_t** tr = rd_kafka_CreateTopics_result_topics(res, &n);
        for (size_t i = 0; i < n; ++i) {
          const char* msg = rd_kafka_topic_result_error_string(tr[i]);
          // Names and texts are copied into strings here because they belong to the event, which
          // is freed below. The text is null for a topic that was created.
          out.results.push_back(
              {rd_kafka_topic_result_name(tr[i]), rd_kafka_topic_result_error(tr[i]), msg ? msg : ""});
        }
      }
      if (ev) rd_kafka_event_destroy(ev);
      rd_kafka_AdminOptions_destroy(opts);
      rd_kafka_NewTopic_destroy_array(nts.data(), nts.size());
      rd_kafka_queue_destroy(q);
    }
    return out;
  };
  Outcome out = co_await runtime::spawn_blocking(job);
  if (out.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    // A missing answer leaves the message empty, so the library's general text for the code is
    // used instead.
    co_return Error(error_kind(out.err),
                    fmt::format("Cannot create Kafka topics: {}",
                                shared_->mask(out.message.empty() ? rd_kafka_err2str(out.err) : out.message)));
  }
  for (auto& r : out.results) r.message = shared_->mask(r.message);
  co_return std::move(out.results);
}

}  // namespace qf::kafka
