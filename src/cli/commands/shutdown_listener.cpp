/*
 * Turns process signals into a stop request or a configuration reload. Each signal completes one
 * asynchronous wait on a strand, which acts on it and arms the next wait. The public methods post
 * their changes to that strand or read atomics, so they need no lock. Pending handlers share
 * ownership of the state, which can therefore outlive the listener.
 */
#include "cli/commands/shutdown_listener.hpp"

#include "runtime/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <csignal>
#include <optional>
#include <utility>

namespace qf::cli {

namespace asio = boost::asio;

struct ShutdownListener::State {
  explicit State(runtime::Executor ex) : strand(asio::make_strand(ex)), set(strand, SIGINT, SIGTERM, SIGHUP) {}
  asio::strand<runtime::Executor> strand;
  asio::signal_set set;  // touched on the strand only (after construction)
  runtime::StopSource stop;
  std::atomic<unsigned> count{0};
  std::atomic<unsigned> reloads{0};
  bool closed = false;                      // on the strand
  std::optional<runtime::BellRinger> reload;  // on the strand
  bool reload_pending = false;              // on the strand
};

namespace {

log::Logger& logger() { return log::get("cli::commands::start"); }

// Runs on the strand. Every SIGHUP is counted, even one that rings nothing.
void reload_requested(ShutdownListener::State& s) {
  s.reloads.fetch_add(1, std::memory_order_relaxed);
  if (s.stop.stop_requested()) {
    logger().info("SIGHUP received while stopping; the configuration is not re-read");
    return;
  }
  if (!s.reload) {
    logger().info("SIGHUP received during the start; the configuration is re-read once the agent runs");
    s.reload_pending = true;
    return;
  }
  logger().info("SIGHUP received; re-reading the configuration");
  s.reload->ring();
}

void arm(const std::shared_ptr<ShutdownListener::State>& s) {
  s->set.async_wait([s](const boost::system::error_code& ec, int signo) {
    // The closed flag also catches a signal whose completion was already queued when the
    // destructor's cancel ran. Returning without re-arming lets go of this handler's hold on the
    // state.
    if (ec || s->closed) return;
    if (signo == SIGHUP) {
      reload_requested(*s);
    } else {
      s->count.fetch_add(1, std::memory_order_relaxed);
      s->stop.request_stop();
    }
    arm(s);  // later signals are caught too
  });
}

}  // namespace

ShutdownListener::ShutdownListener(runtime::Executor ex) : s_(std::make_shared<State>(std::move(ex))) {
  // The set already catches signals here; it queues those that arrive before the first wait is
  // armed.
  asio::post(s_->strand, [s = s_] { arm(s); });
}

ShutdownListener::~ShutdownListener() {
  asio::post(s_->strand, [s = s_] {
    s->closed = true;
    s->reload.reset();
    boost::system::error_code ignored;
    s->set.cancel(ignored);
  });
}

runtime::StopToken ShutdownListener::token() const { return s_->stop.token(); }

unsigned ShutdownListener::signals() const { return s_->count.load(std::memory_order_relaxed); }

void ShutdownListener::on_reload(runtime::BellRinger reload) {
  asio::post(s_->strand, [s = s_, reload = std::move(reload)]() mutable {
    if (s->closed) return;
    s->reload = std::move(reload);
    // Several early SIGHUPs collapse into one ring: after three, reloads() is 3 but the watcher is
    // rung once.
    if (std::exchange(s->reload_pending, false)) {
      logger().info("Re-reading the configuration for the SIGHUP received during the start");
      s->reload->ring();
    }
  });
}

unsigned ShutdownListener::reloads() const { return s_->reloads.load(std::memory_order_relaxed); }

}  // namespace qf::cli
