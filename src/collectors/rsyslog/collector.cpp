/*
 * Receives syslog over UDP and TCP by binding the configured addresses and running a listener task
 * for each. start takes a copy of the context, binds the sockets, fills one ListenerState and only
 * then spawns the tasks that share it. update_context swaps the routing as a whole and moves a
 * listener only when its address changed, so senders stay connected. stop asks for the end, waits
 * within a deadline, cuts off the rest and keeps the final counters. The context has its own
 * mutex; the other members are used without one here.
 */
#include "collectors/rsyslog/collector.hpp"

#include "net/listen_socket.hpp"
#include "collectors/rsyslog/listener_state.hpp"
#include "collectors/rsyslog/listeners.hpp"
#include "collectors/rsyslog/source_resolver.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/open_files.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"
#include "types/channel_registry.hpp"

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace qf::collectors::rsyslog {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("collectors::rsyslog::collector");
  return l;
}

// The runtime given in the services wins over the current one. With neither this throws instead of
// returning an error, so a runtime is a precondition of start, bind and retire.
runtime::Runtime& runtime_of(const CollectorContext& s) {
  if (s.runtime) return *s.runtime;
  if (auto* rt = runtime::Runtime::current()) return *rt;
  throw std::logic_error("syslog collector: no runtime is running");
}

bool watches_connections(const RsyslogLimits& l) {
  return l.idle_timeout.count() > 0 || l.partial_line_age.count() > 0;
}

// Each connection holds a descriptor; those of the agent's own files stay
// free, so a flood of senders cannot make a reload fail.
std::size_t connection_cap(const RsyslogLimits& l) {
  const std::size_t soft = runtime::open_files_soft_limit();
  // Zero is taken as no known limit, so the configured maximum stands.
  if (soft == 0) return l.max_connections;
  // At most half the limit is set aside, so some room is left for connections. With a limit of
  // 1024 and fd_reserve 256 the room is 768; with a limit of 100 the reserve shrinks to 50 and the
  // room is 50.
  const std::size_t reserve = std::min(l.fd_reserve, soft / 2);
  const std::size_t room = soft - reserve;
  if (room >= l.max_connections) return l.max_connections;
  logger().warn("TCP connections limited to {} by the open-files limit {} ({} kept for the agent's own files)", room,
                soft, reserve);
  return room;
}

// Binds a listener's socket: the address's host resolved on the blocking
// pool unless it is a literal.
template <typename Bind>
runtime::Task<Result<typename std::invoke_result_t<Bind, const std::vector<asio::ip::address>&, uint16_t>::value_type>>
bind_listener(runtime::Runtime& rt, const std::string& addr, Bind bind) {
  auto target = parse_listen_address(addr);
  if (!target) co_return std::move(target).error();
  boost::system::error_code ec;
  std::vector<asio::ip::address> addrs;
  auto literal = asio::ip::make_address(target->host, ec);
  if (!ec) {
    addrs.push_back(literal);
  } else {
    const std::string host = target->host;
    auto lookup = [host] { return resolve_listen_host(host); };
    auto resolved = co_await runtime::spawn_blocking(rt.blocking_pool(), lookup);
    if (!resolved) co_return std::move(resolved).error();
    addrs = std::move(*resolved);
  }
  co_return bind(addrs, target->port);
}

}  // namespace

// gate_ is built from services_, so services_ has to be declared before it in the class. The gate
// picks its own fallback clock because services_.clock is filled in only afterwards, in the body.
RsyslogCollector::RsyslogCollector(const types::RuntimeContext& context, CollectorContext services)
    : services_(std::move(services)),
      context_(context),
      gate_(std::make_shared<JoinGate>(services_.clock ? services_.clock : runtime::real_time(), services_.rsyslog)) {
  if (!services_.clock) services_.clock = runtime::real_time();
}

RsyslogCollector::~RsyslogCollector() {
  if (tasks_ || status_.running) {
    stop_now();
    logger().info("Stopped RsyslogCollector");
  }
}

// The abrupt end for the destructor, which cannot await: no deadline for draining, no last drop
// reports and no saved counters. The tasks go before state_ and the sockets, so nothing is still
// running when those are released.
void RsyslogCollector::stop_now() {
  if (state_) state_->request_stop();
  tasks_.reset();  // aborts what is left and waits for it
  state_.reset();
  udp_task_ = {};
  tcp_task_ = {};
  udp_.reset();
  tcp_.reset();
  channels_.reset();
  status_.running = false;
  status_.counter = 0;
}

ContextGuard RsyslogCollector::context() { return ContextGuard(ctx_mu_, context_); }

namespace {

// The routing of the sources in `ctx`: its resolver, and a sender for each
// source identifier (channels created as needed, with `capacity` slots).
runtime::Task<std::shared_ptr<const Routing>> make_routing(const types::RuntimeContext& ctx,
                                                           types::ChannelRegistry& channels, std::size_t capacity) {
  const auto& server = ctx.base_config.rsyslog_server;
  const std::string default_source = server ? server->default_source : std::string();
  const config::Config effective = ctx.effective_config();
  const auto sources = effective.sources.rsyslog_sources();
  auto table = std::make_shared<Routing>();
  table->resolver = std::make_shared<const RsyslogSourceResolver>(RsyslogSourceResolver::build(sources, default_source));
  for (const auto& src : sources) {
    // Sources sharing an identifier share the sender of the first one.
    if (table->senders.count(src.identifier)) continue;
    auto tx = co_await channels.get_or_create_sender(src.identifier, std::max<std::size_t>(capacity, 1));
    table->senders.emplace(src.identifier, std::move(tx));
  }
  co_return table;
}

// A missing server section and a missing address look the same to the callers: nothing is to be
// listened on for this protocol.
std::optional<std::string> udp_addr_of(const types::RuntimeContext& ctx) {
  const auto& server = ctx.base_config.rsyslog_server;
  return server ? server->udp_addr : std::nullopt;
}
std::optional<std::string> tcp_addr_of(const types::RuntimeContext& ctx) {
  const auto& server = ctx.base_config.rsyslog_server;
  return server ? server->tcp_addr : std::nullopt;
}

}  // namespace

// One bound listener. bind sets exactly one of acceptor and socket, and spawn tells the protocol
// from which it is. The retire flag belongs to this listener alone, so a replaced one can end
// while the shared state and its successor go on.
struct RsyslogCollector::Listening {
  std::string addr;
  std::shared_ptr<ListenerState::Retire> retire = std::make_shared<ListenerState::Retire>();
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::shared_ptr<asio::ip::udp::socket> socket;
};

// Only opens the socket; no task runs on it until spawn. A failure is logged and stored in
// last_error here, so callers just pass the error on.
runtime::Task<Result<std::shared_ptr<RsyslogCollector::Listening>>> RsyslogCollector::bind(bool udp,
                                                                                         const std::string& addr) {
  runtime::Runtime& rt = runtime_of(services_);
  const auto ex = rt.executor();
  auto l = std::make_shared<Listening>();
  l->addr = addr;
  Error failure(ErrorKind::internal, "");
  bool bound = false;
  if (udp) {
    auto fn = [&ex](const std::vector<asio::ip::address>& a, uint16_t p) { return bind_udp_socket(ex, a, p); };
    auto r = co_await bind_listener(rt, addr, fn);
    if (r) l->socket = std::move(*r), bound = true;
    else failure = std::move(r).error();
  } else {
    auto fn = [&ex](const std::vector<asio::ip::address>& a, uint16_t p) { return bind_tcp_listener(ex, a, p); };
    auto r = co_await bind_listener(rt, addr, fn);
    if (r) l->acceptor = std::move(*r), bound = true;
    else failure = std::move(r).error();
  }
  if (bound) co_return l;
  auto msg = fmt::format("{} bind failed on {}: {}", udp ? "UDP" : "TCP", addr, failure.message());
  logger().error("{}", msg);
  status_.last_error = msg;
  co_return Error(failure.kind(), msg);
}

// Needs tasks_ and state_ in place. It overwrites the current listener and its task handle, so a
// caller replacing one must have copied the old pair first.
void RsyslogCollector::spawn(std::shared_ptr<Listening> l) {
  boost::system::error_code ec;
  if (l->socket) {
    // Read back from the socket, so an address with port 0 gives the port the system chose.
    udp_port_ = l->socket->local_endpoint(ec).port();
    udp_ = l;
    udp_task_ = tasks_->spawn(run_udp_listener(state_, l->socket, l->addr, l->retire),
                              "collectors::rsyslog::servers::udp");
    // exchange returns the earlier value: the first listener on this state starts the report task,
    // and one that replaces it while the flag is set starts none.
    if (!state_->udp_reporting.exchange(true))
      tasks_->spawn(run_udp_report(state_), "collectors::rsyslog::servers::udp");
  } else {
    tcp_port_ = l->acceptor->local_endpoint(ec).port();
    tcp_ = l;
    tcp_task_ = tasks_->spawn(run_tcp_listener(state_, l->acceptor, l->addr, l->retire),
                              "collectors::rsyslog::servers::tcp");
    if (!state_->tcp_reporting.exchange(true))
      tasks_->spawn(run_tcp_report(state_), "collectors::rsyslog::servers::tcp");
  }
}

// Ends a replaced listener: its task leaves its loop at the next wake-up,
// which the cancel gives it (asked again until it has ended, since a cancel
// may come before the task waits). Its connections go on.
runtime::Task<void> RsyslogCollector::retire(std::shared_ptr<Listening> old, runtime::TaskHandle task) {
  if (!old) co_return;
  // Set before the cancel, so the task sees the request when it wakes.
  old->retire->requested.store(true);
  const auto ex = runtime_of(services_).executor();
  auto cancel = [ex, old] {
    // Posted rather than called here, since the socket is in use on the executor; the captured
    // pointer keeps it alive until then.
    asio::post(ex, [old] {
      boost::system::error_code ec;
      if (old->acceptor) old->acceptor->cancel(ec);
      if (old->socket) old->socket->cancel(ec);
    });
  };
  const auto clock = runtime::real_time();
  // At most 500 rounds of 10 ms, about 5 seconds. After that the wait is given up even if the task
  // has not ended.
  for (int i = 0; i < 500 && task.valid() && !task.is_finished(); ++i) {
    cancel();
    co_await runtime::sleep_for(*clock, 10ms);
  }
}

// Moves one protocol's listener to `addr` (none: closes it): the new one is
// bound before the old one closes, and a bind that fails keeps the old one.
runtime::Task<void> RsyslogCollector::follow_address(bool udp, std::optional<std::string> addr,
                                                     std::vector<std::string>& failed) {
  // References to the members, so spawn below changes what they show. The old pair is copied for
  // that reason before a new one is bound.
  std::shared_ptr<Listening>& current = udp ? udp_ : tcp_;
  runtime::TaskHandle& task = udp ? udp_task_ : tcp_task_;
  const std::optional<std::string> now = current ? std::optional<std::string>(current->addr) : std::nullopt;
  if (addr == now) co_return;
  std::shared_ptr<Listening> old = current;
  runtime::TaskHandle old_task = task;
  if (addr) {
    auto bound = co_await bind(udp, *addr);
    if (!bound) {
      failed.push_back(bound.error().message());
      co_return;
    }
    spawn(std::move(*bound));
    // start runs the watch only along with a TCP listener, so one that appears later brings it.
    // Replacing a listener adds none.
    if (!udp && !old && watches_connections(services_.rsyslog))
      tasks_->spawn(run_idle_watch(state_), "collectors::rsyslog::servers::tcp");
  } else {
    // Emptied before the old task ends: is_running would take a finished task behind a valid
    // handle for a listener that ended by itself.
    current.reset();
    task = {};
    (udp ? udp_port_ : tcp_port_) = 0;
  }
  co_await retire(std::move(old), std::move(old_task));
}

runtime::Task<Result<runtime::UpdateOutcome>> RsyslogCollector::update_context(types::RuntimeContext context) {
  auto ctx = std::make_shared<types::RuntimeContext>(std::move(context));
  {
    std::lock_guard lock(ctx_mu_);
    context_ = *ctx;
  }
  if (!is_running() || !state_ || !channels_) co_return runtime::UpdateOutcome::applied;

  // Sources first: connections and senders pick the new routing up at
  // their next read, nobody is disconnected.
  state_->routing.set(co_await make_routing(*ctx, *channels_, capacity_));

  // Listeners on another address.
  std::vector<std::string> failed;
  co_await follow_address(true, udp_addr_of(*ctx), failed);
  co_await follow_address(false, tcp_addr_of(*ctx), failed);
  status_.counter = (udp_task_.valid() ? 1 : 0) + (tcp_task_.valid() ? 1 : 0);
  status_.updated_at = services_.clock->system_now();
  if (!failed.empty()) {
    // What a later start binds is what still listens, not what failed.
    {
      std::lock_guard lock(ctx_mu_);
      // Only the addresses are put back; the sources and the rest of the new context stay.
      if (auto& server = context_.base_config.rsyslog_server) {
        server->udp_addr = udp_ ? std::optional<std::string>(udp_->addr) : std::nullopt;
        server->tcp_addr = tcp_ ? std::optional<std::string>(tcp_->addr) : std::nullopt;
      }
    }
    std::string joined;
    for (const auto& f : failed) joined += (joined.empty() ? "" : "; ") + f;
    co_return Error(ErrorKind::unavailable, joined + " (the listener on the previous address goes on)");
  }
  status_.last_error.reset();
  co_return runtime::UpdateOutcome::applied;
}

runtime::Task<Result<void>> RsyslogCollector::start(std::shared_ptr<types::ChannelRegistry> channels,
                                                    std::size_t capacity, TicketSender ticket_sender) {
  // A start on a running collector is a restart: the old listeners are ended before the new ones
  // bind.
  co_await stop();
  runtime::Runtime& rt = runtime_of(services_);

  // A copy, so the mutex is not held across the waits below. It is shared because the identity
  // refresh may go on using it after start returns.
  auto ctx = std::make_shared<types::RuntimeContext>();
  {
    std::lock_guard lock(ctx_mu_);
    *ctx = context_;
  }
  IdentityFn identity_fn = services_.device_identity ? services_.device_identity : IdentityFn(default_device_identity);
  auto read_identity = [identity_fn, ctx] { return identity_fn(*ctx); };
  DeviceIdentity identity = co_await runtime::spawn_blocking(rt.blocking_pool(), read_identity);

  // Bind before anything runs: a failure is the start's error. Read at
  // each start, so a changed section takes effect.
  std::shared_ptr<Listening> udp, tcp;
  if (auto addr = udp_addr_of(*ctx)) {
    auto r = co_await bind(true, *addr);
    if (!r) co_return std::move(r).error();
    udp = std::move(*r);
  }
  if (auto addr = tcp_addr_of(*ctx)) {
    auto r = co_await bind(false, *addr);
    if (!r) {
      boost::system::error_code ec;
      // UDP was bound first and has no task yet, so closing it directly undoes the start.
      if (udp) udp->socket->close(ec);
      co_return std::move(r).error();
    }
    tcp = std::move(*r);
  }

  const auto ex = rt.executor();
  // Filled completely before state_ points to it and before a listener is spawned, since the
  // listener tasks are handed this same object.
  auto st = std::make_shared<ListenerState>();
  st->executor = ex;
  st->blocking = &rt.blocking_pool();
  st->clock = services_.clock;
  st->limits = services_.rsyslog;
  st->connection_cap = connection_cap(st->limits);
  st->routing.set(co_await make_routing(*ctx, *channels, capacity));
  st->gate = gate_;
  // Asked at each start: a registry is what a join waits for.
  gate_->set_required(services_.device_joins ? services_.device_joins() : true);
  st->tickets = std::move(ticket_sender);
  const bool needs_refresh = identity.device_id.empty();
  st->identity = std::make_shared<IdentityCell>(std::move(identity));
  st->may_send = services_.may_send;
  st->admission = services_.admission;
  tasks_ = std::make_unique<runtime::TaskSet>(ex);
  st->tasks = tasks_.get();
  state_ = st;
  channels_ = std::move(channels);
  capacity_ = capacity;

  status_.counter = 0;
  udp_port_ = tcp_port_ = 0;
  if (udp) {
    spawn(std::move(udp));
    ++status_.counter;
  }
  if (tcp) {
    spawn(std::move(tcp));
    if (watches_connections(services_.rsyslog))
      tasks_->spawn(run_idle_watch(st), "collectors::rsyslog::servers::tcp");
    ++status_.counter;
  }
  // With an empty device id the identity is refreshed by a task of its own, so start need not wait
  // for it.
  if (needs_refresh) tasks_->spawn(refresh_identity(st->identity, identity_fn, ctx, st->clock, st->stop.token(), *st->blocking),
                                    "collectors::rsyslog::collector");

  const auto now = services_.clock->system_now();
  status_.running = true;
  status_.last_error.reset();
  status_.started_at = now;
  status_.updated_at = now;
  logger().info("Started RsyslogCollector");
  co_return ok();
}

runtime::Task<void> RsyslogCollector::stop() {
  if (tasks_) {
    // Stop taking input: listeners and connections end their reads; what
    // was cut is handed on within the deadline, the rest is cut off.
    state_->request_stop();
    auto all = tasks_->join_all();
    // The result is not needed: whether all tasks ended or the deadline passed, the stop below
    // deals with what is left and returns how many were cut off.
    co_await runtime::timeout(*services_.clock, services_.rsyslog.stop_deadline, std::move(all));
    const std::size_t cut = co_await tasks_->stop();
    // Read after the tasks have stopped, so lines counted as lost during the cut-off are included.
    const uint64_t lost = state_->counters.lost_at_stop.load();
    if (cut > 0 || lost > 0)
      logger().warn("Stop deadline passed: {} tasks cut off, {} received lines not handed on", cut, lost);
    // Drops since the last timed report are not lost from the log.
    report_udp_drops(*state_);
    state_->report_tcp();
    // Must come before state_ is released: counters() reads the live state while it exists and
    // this copy afterwards.
    last_counters_ = counters();
    tasks_.reset();
    state_.reset();
    udp_task_ = {};
    tcp_task_ = {};
    udp_.reset();
    tcp_.reset();
    channels_.reset();
    udp_port_ = tcp_port_ = 0;
    logger().info("Stopped RsyslogCollector");
  }
  // Never started (or stopped before): nothing stopped, nothing said.
  status_.running = false;
  status_.counter = 0;
  status_.updated_at = services_.clock->system_now();
}

CollectorStatus RsyslogCollector::status() const {
  CollectorStatus s = status_;
  s.updated_at = services_.clock->system_now();
  // A failed listener's error replaces the stored one. TCP is looked at second, so its error shows
  // when both failed.
  for (const auto* h : {&udp_task_, &tcp_task_}) {
    if (!h->valid()) continue;
    if (auto out = h->outcome(); out && out->is_failed()) s.last_error = out->error().full();
  }
  s.running = is_running();
  const RsyslogCounters c = counters();
  s.counts = {{"lines", c.lines},
              {"dropped_full", c.dropped_full},
              {"dropped_kernel", c.dropped_kernel},
              {"dropped_join", c.dropped_join},
              {"dropped_held", c.dropped_held},
              {"dropped_no_channel", c.dropped_no_channel},
              {"lost_at_stop", c.lost_at_stop},
              {"overlong", c.overlong},
              {"refused_connections", c.refused_connections},
              {"closed_partial", c.closed_partial},
              {"evicted_connections", c.evicted_connections}};
  return s;
}

// An invalid handle is a protocol that is not listened on and does not count; a started collector
// without any address is still running.
bool RsyslogCollector::is_running() const {
  if (!status_.running) return false;
  // A listener that ended by itself means the collector no longer runs.
  for (const auto* h : {&udp_task_, &tcp_task_})
    if (h->valid() && h->is_finished()) return false;
  return true;
}

// Goes by the handle, so a listener that ended by itself is listed until stop or a change of
// address clears it.
std::vector<std::string> RsyslogCollector::active_tasks() const {
  std::vector<std::string> out;
  if (udp_task_.valid()) out.emplace_back("rsyslog_udp");
  if (tcp_task_.valid()) out.emplace_back("rsyslog_tcp");
  return out;
}

// The fields are loaded one after another while tasks may still count, so they need not belong to
// the same instant.
RsyslogCounters RsyslogCollector::counters() const {
  if (!state_) return last_counters_;
  RsyslogCounters c;
  const auto& k = state_->counters;
  c.lines = k.lines.load();
  c.dropped_full = k.dropped_full.load();
  c.dropped_join = k.dropped_join.load();
  c.dropped_no_channel = k.dropped_no_channel.load();
  c.dropped_held = k.dropped_held.load();
  c.lost_at_stop = k.lost_at_stop.load();
  c.overlong = k.overlong.load();
  c.refused_connections = k.refused_connections.load();
  c.closed_partial = k.closed_partial.load();
  c.dropped_kernel = k.dropped_kernel.load();
  c.evicted_connections = k.evicted.load();
  return c;
}

std::size_t RsyslogCollector::open_connections() const {
  return state_ ? state_->open_connections.load() : 0;
}

std::size_t RsyslogCollector::partial_bytes() const { return state_ ? state_->partial_bytes.load() : 0; }

}  // namespace qf::collectors::rsyslog
