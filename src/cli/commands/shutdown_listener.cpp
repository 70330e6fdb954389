#include "cli/commands/shutdown_listener.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <csignal>

namespace qf::cli {

namespace asio = boost::asio;

struct ShutdownListener::State {
  explicit State(runtime::Executor ex) : strand(asio::make_strand(ex)), set(strand, SIGINT, SIGTERM) {}
  asio::strand<runtime::Executor> strand;
  asio::signal_set set;  // touched on the strand only (after construction)
  runtime::StopSource stop;
  std::atomic<unsigned> count{0};
  bool closed = false;  // on the strand
};

namespace {

void arm(const std::shared_ptr<ShutdownListener::State>& s) {
  s->set.async_wait([s](const boost::system::error_code& ec, int) {
    if (ec || s->closed) return;
    s->count.fetch_add(1, std::memory_order_relaxed);
    s->stop.request_stop();
    arm(s);  // later signals are caught too
  });
}

}  // namespace

ShutdownListener::ShutdownListener(runtime::Executor ex) : s_(std::make_shared<State>(std::move(ex))) {
  asio::post(s_->strand, [s = s_] { arm(s); });
}

ShutdownListener::~ShutdownListener() {
  asio::post(s_->strand, [s = s_] {
    s->closed = true;
    boost::system::error_code ignored;
    s->set.cancel(ignored);
  });
}

runtime::StopToken ShutdownListener::token() const { return s_->stop.token(); }

unsigned ShutdownListener::signals() const { return s_->count.load(std::memory_order_relaxed); }

}  // namespace qf::cli
