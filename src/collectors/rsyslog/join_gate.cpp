/*
 * Decides for each sender address whether it may send, and runs the joins that settle it. An asker
 * ends at once with a known verdict, leads a new join, or waits for the leader of one in flight.
 * The leader sends a ticket, waits for the answer under a limit, and passes the verdict to
 * finish(), which updates the tables and wakes the followers. One mutex guards the tables and the
 * log counters, and it is released before a coroutine waits.
 */
#include "collectors/rsyslog/join_gate.hpp"

#include "runtime/debug_text.hpp"
#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/timeout.hpp"
#include "types/device_join_ticket.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace qf::collectors::rsyslog {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("collectors::rsyslog::helpers::ensure_device_joined");
  return l;
}

// The most join lines written per report interval; the rest are counted.
constexpr uint64_t kLogBurst = 20;

// Some("text") with the text escaped like a string literal, or None.
std::string optional_text(const std::optional<std::string>& s) {
  if (!s) return "None";
  return "Some(" + debug_quoted(*s) + ")";
}

}  // namespace

JoinGate::JoinGate(runtime::TimeSourcePtr clock, RsyslogLimits limits)
    : clock_(std::move(clock)), limits_(limits) {}

JoinGate::Known JoinGate::lookup(const std::string& ip, runtime::Clock::time_point* backoff_until) {
  if (!required()) return Known::joined;
  std::lock_guard lock(mu_);
  if (joined_.count(ip)) return Known::joined;
  if (auto it = backoff_.find(ip); it != backoff_.end()) {
    if (clock_->now() < it->second) {
      if (backoff_until) *backoff_until = it->second;
      return Known::backoff;
    }
    // The back-off has run out, so the entry goes and the sender counts as unknown, free to join
    // again.
    backoff_.erase(it);
  }
  return Known::unknown;
}

bool JoinGate::may_log_failure(uint64_t* skipped) {
  std::lock_guard lock(mu_);
  const auto now = clock_->now();
  *skipped = 0;
  // The call that opens a new interval also resets the burst, so it returns true and its skipped
  // count gets reported. With 25 calls in one interval, 20 return true and 5 are counted; the
  // first call of the next interval returns true with skipped at 5.
  if (now >= log_window_) {
    log_window_ = now + limits_.report_interval;
    logged_in_window_ = 0;
    *skipped = std::exchange(unlogged_, 0);
  }
  if (logged_in_window_ < kLogBurst) {
    ++logged_in_window_;
    return true;
  }
  ++unlogged_;
  return false;
}

runtime::Task<JoinVerdict> JoinGate::join(std::string ip, TicketSender tickets, runtime::StopToken stop) {
  if (!required()) co_return JoinVerdict::joined;
  Role role = Role::done;
  JoinVerdict early = JoinVerdict::joined;
  runtime::OneshotReceiver<JoinVerdict> follow_rx;
  {
    // The lookup and the entry made for a new leader share one lock, so two askers for the same
    // address cannot both lead.
    std::lock_guard lock(mu_);
    if (joined_.count(ip)) {
      early = JoinVerdict::joined;
    } else if (auto b = backoff_.find(ip); b != backoff_.end() && clock_->now() < b->second) {
      early = JoinVerdict::refused;
    } else if (auto f = inflight_.find(ip); f != inflight_.end()) {
      auto [tx, rx] = runtime::oneshot<JoinVerdict>();
      // Added while the entry is known to exist: finish() takes the list under the same lock, so
      // this follower is sure to be in it.
      f->second.followers.push_back(std::move(tx));
      follow_rx = std::move(rx);
      role = Role::follow;
    } else if (inflight_.size() >= limits_.max_pending_joins) {
      // The cap counts addresses, not askers. Followers were handled above, so they still get in
      // when the table is full.
      early = JoinVerdict::busy;
    } else {
      // An entry found here has expired, or the back-off branch above would have been taken.
      if (b != backoff_.end()) backoff_.erase(b);
      inflight_.try_emplace(ip);
      role = Role::lead;
    }
  }
  if (role == Role::done) co_return early;
  if (role == Role::lead) co_return co_await lead(std::move(ip), std::move(tickets), std::move(stop));
  auto got_task = follow_rx.recv();
  auto got = co_await runtime::until_stopped(std::move(stop), std::move(got_task));
  // The outer value is empty when this asker's own stop came first, the inner one when the sending
  // end went away without a verdict.
  if (!got || !*got) co_return JoinVerdict::stopped;
  co_return **got;
}

runtime::Task<JoinVerdict> JoinGate::lead(std::string ip, TicketSender tickets, runtime::StopToken stop) {
  // Whatever ends the wait (an abort included), the followers get a verdict
  // and the in-flight entry goes.
  struct Finisher {
    JoinGate* gate;
    const std::string* ip;
    bool done = false;
    ~Finisher() {
      // The address is held by pointer, so it must stay unmoved in the coroutine's frame until
      // this has run.
      if (!done) gate->finish(*ip, JoinVerdict::stopped);
    }
  } finisher{this, &ip};

  auto ticket = types::DeviceJoinTicket::for_address(ip);
  // Copied because the ticket is moved away by the send, while the log lines and the waiter still
  // need its ID.
  const std::string id = ticket.ticket_id;
  uint64_t skipped = 0;
  // Asked once per join, before the outcome is known, so a join uses one place of the burst and
  // its start and failure lines appear together or not at all. The line for a join confirmed by a
  // registry is written regardless.
  const bool loud = may_log_failure(&skipped);
  if (skipped) logger().warn("{} device join log lines were left out in the last interval", skipped);
  if (loud) logger().debug("Sending device join ticket for IP: {} with ID: {}", ip, id);
  // Registered before the ticket is sent, so that even an immediate answer finds its waiter.
  auto waiter = types::register_join_waiter(id);
  if (!tickets.send(std::move(ticket))) {
    if (loud) logger().error("Failed to send device join ticket for {}: {}", ip, "channel closed");
    // Set before finish() so the destructor does not run it again. A second run could remove the
    // entry of a newer leader for the same address.
    finisher.done = true;
    finish(ip, JoinVerdict::refused);
    co_return JoinVerdict::refused;
  }
  if (loud) {
    logger().info("Device join ticket sent for IP: {} with ID: {}", ip, id);
    logger().debug("Waiting for ticket response for IP: {} with ID: {}", ip, id);
  }

  const auto limit = limits_.join_timeout;
  // The waiter's own bound is a backstop on the real clock; the limit that
  // counts runs on the collector's clock.
  auto answer_task = waiter.wait(limit + std::chrono::seconds(1));
  auto bounded = runtime::timeout(*clock_, limit, std::move(answer_task));
  // The stop wraps the time limit, so the two ends can be told apart: an empty outer value is a
  // stop, an empty inner one a time-out. Only the time-out leads to a back-off.
  auto answer = co_await runtime::until_stopped(stop, std::move(bounded));
  JoinVerdict v;
  if (!answer) {
    v = JoinVerdict::stopped;
  } else if (!*answer) {
    if (loud) logger().error("Device join for {} timed out after {} ms", ip, limit.count());
    v = JoinVerdict::refused;
  } else if ((*answer)->success && (*answer)->without_registry) {
    // Nothing was joined: the sender goes on as one that needs no join.
    if (loud) logger().debug("Device {} may send without a join: no registry configured", ip);
    v = JoinVerdict::joined;
  } else if ((*answer)->success) {
    logger().info("Device {} successfully joined via ticket response", ip);
    v = JoinVerdict::joined;
  } else {
    if (loud) logger().error("Device {} join failed via ticket response: {}", ip, optional_text((*answer)->error));
    v = JoinVerdict::refused;
  }
  finisher.done = true;
  finish(ip, v);
  co_return v;
}

// A stopped verdict enters neither table, so the next asker can lead a fresh join at once.
void JoinGate::finish(const std::string& ip, JoinVerdict v) {
  std::vector<runtime::OneshotSender<JoinVerdict>> followers;
  {
    std::lock_guard lock(mu_);
    if (auto it = inflight_.find(ip); it != inflight_.end()) {
      followers = std::move(it->second.followers);
      inflight_.erase(it);
    }
    if (v == JoinVerdict::joined) {
      // At the cap all joined addresses are forgotten together, and those senders join again when
      // next seen.
      if (joined_.size() >= limits_.max_joined_devices) joined_.clear();
      joined_.insert(ip);
    } else if (v == JoinVerdict::refused) {
      const auto now = clock_->now();
      // Only expired entries are swept. If the table is still full, this refusal is not remembered
      // and the sender may ask again without a back-off.
      if (backoff_.size() >= limits_.max_joined_devices) std::erase_if(backoff_, [&](const auto& e) { return e.second <= now; });
      if (backoff_.size() < limits_.max_joined_devices) backoff_[ip] = clock_->deadline_after(limits_.join_backoff);
    }
  }
  // Sent after the lock is released, so whatever a verdict sets going does not meet the gate's
  // mutex held.
  for (auto& f : followers) f.send(v);  // a follower that gave up is gone
}

std::size_t JoinGate::joined_count() {
  std::lock_guard lock(mu_);
  return joined_.size();
}

std::size_t JoinGate::pending_count() {
  std::lock_guard lock(mu_);
  return inflight_.size();
}

// Expired entries count too until a lookup, a join or a sweep removes them.
std::size_t JoinGate::backoff_count() {
  std::lock_guard lock(mu_);
  return backoff_.size();
}

}  // namespace qf::collectors::rsyslog
