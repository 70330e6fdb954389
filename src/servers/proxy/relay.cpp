/*
 * Copies bytes between a client and a target socket until both directions have ended, one fails,
 * or the tunnel has been idle too long. relay_data starts two pumps, one for each direction, and
 * beside them a watch when an idle limit is set. They meet in one Shared record, which holds the
 * time of the last traffic and the first error, and relay_data turns it into the outcome once they
 * have all finished.
 */
#include "servers/proxy/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <memory>

namespace qf::servers::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// With the default 16 KiB buffer, one turn moves at most 256 KiB.
constexpr int kReadsPerTurn = 16;

// Held by shared_ptr in each coroutine of a relay. The pumps write it, and idle_watch reads
// `last_active` and sets `idle`.
struct Shared {
  RelayOptions options;
  std::atomic<int64_t> last_active{0};  // clock ticks
  boost::system::error_code error;
  bool target_ended = false;
  bool idle = false;
  std::string body_error;

  // Does nothing without an idle limit, so `options.clock` may be null only when `idle` is 0.
  void touch() {
    if (options.idle.count() > 0)
      last_active.store(options.clock->now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // The first error is kept: when one direction fails, the other is cancelled and reports an abort
  // that would hide the cause.
  void fail(const boost::system::error_code& ec) {
    if (!error) error = ec;
  }
};

// One direction. Holds no buffer while `from` has nothing to read, so an
// idle tunnel costs its sockets and its frame only.
runtime::Task<void> pump(tcp::socket& from, tcp::socket& to, uint64_t& count, std::shared_ptr<Shared> sh,
                         bool from_target) {
  boost::system::error_code ec;
  for (;;) {
    // Waits for readiness only; the buffer is allocated after this and freed at the end of each
    // turn.
    auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) {
      // Cancelled because the target ended an absolute-URI exchange.
      if (!(wait_ec == asio::error::operation_aborted && sh->target_ended)) sh->fail(wait_ec);
      throw boost::system::system_error(wait_ec);
    }
    std::unique_ptr<char[]> buf(new char[sh->options.buffer]);
    // Reads in a row before the direction waits its turn in the reactor,
    // so a busy tunnel cannot hold its thread.
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
      // Relies on the non-blocking mode set by both_ways; without it an empty socket would block
      // the whole thread.
      const std::size_t n = from.read_some(asio::buffer(buf.get(), sh->options.buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::eof) {
        boost::system::error_code ignored;
        // Passes the EOF on as a half-close, so the peer sees the end while its own data still
        // flows the other way.
        to.shutdown(tcp::socket::shutdown_send, ignored);
        if (from_target && sh->options.end_with_target) {
          // Set before the cancel, so the other pump finds it when its wait is aborted and does
          // not record that as an error.
          sh->target_ended = true;
          to.cancel(ignored);  // ends the other direction's wait
        }
        co_return;
      }
      if (ec == asio::error::interrupted) continue;
      if (ec) {
        sh->fail(ec);
        throw boost::system::system_error(ec);
      }
      std::size_t send = n;
      // Only client bytes are measured. Once the body is complete `send` is 0: what the client
      // sends next is read and dropped.
      if (!from_target && sh->options.body) {
        auto taken = sh->options.body->take(std::string_view(buf.get(), n));
        if (!taken) {
          // The text goes to `body_error`; the error code is there to end both directions.
          sh->body_error = taken.error().full();
          sh->fail(asio::error::invalid_argument);
          throw boost::system::system_error(asio::error::invalid_argument);
        }
        send = *taken;
      }
      // Written at once while the peer's buffer has room; the rest waits.
      std::size_t off = 0;
      while (off < send) {
        const std::size_t w = to.write_some(asio::buffer(buf.get() + off, send - off), ec);
        if (ec == asio::error::interrupted) continue;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          // Writes all that is left, so on success `off` reaches `send` and the loop ends.
          auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buf.get() + off, send - off),
                                                                asio::as_tuple(asio::use_awaitable));
          ec = write_ec;
          off += written;
          if (!ec) continue;
        }
        if (ec) {
          sh->fail(ec);
          throw boost::system::system_error(ec);
        }
        off += w;
      }
      // Counts what was passed on, not what was read. Dropped bytes do not touch the clock either,
      // so they cannot keep an idle tunnel open.
      count += send;
      if (send > 0) sh->touch();
    }
  }
}

// Ends when neither side has moved a byte for the idle limit.
runtime::Task<void> idle_watch(std::shared_ptr<Shared> sh) {
  const auto& clock = *sh->options.clock;
  for (;;) {
    const runtime::Clock::time_point last{runtime::Clock::duration(sh->last_active.load(std::memory_order_relaxed))};
    // Sleeps to the deadline and looks again instead of resetting a timer for each read. With a
    // limit of 60 s and traffic at 50 s, it wakes at 60, finds the deadline at 110 and sleeps on.
    // The saturating sum keeps a huge limit from wrapping.
    const auto deadline = runtime::saturating_add(last, sh->options.idle);
    if (clock.now() >= deadline) {
      sh->idle = true;
      co_return;
    }
    co_await clock.sleep_until(deadline);
  }
}

runtime::Task<void> both_ways(tcp::socket& client, tcp::socket& target, uint64_t& c2s, uint64_t& s2c,
                              std::shared_ptr<Shared> sh) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  client.non_blocking(true, ec);
  target.non_blocking(true, ec);
  auto up = pump(client, target, c2s, sh, false);
  auto down = pump(target, client, s2c, sh, true);
  // The first error cancels the other direction; EOF ends only its own.
  auto [order, e1, e2] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, std::move(up), asio::deferred),
                             asio::co_spawn(ex, std::move(down), asio::deferred))
                             .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  (void)order;
  (void)e1;
  (void)e2;
}

}  // namespace

runtime::Task<RelayOutcome> relay_data(tcp::socket& client, tcp::socket& target, RelayOptions options) {
  auto sh = std::make_shared<Shared>();
  sh->options = options;
  // Starts the idle time now; a `last_active` still at 0 could look long expired to the first
  // check.
  sh->touch();
  RelayOutcome out;
  auto ex = co_await asio::this_coro::executor;
  // The pumps hold references to the sockets and to `out`. Both groups finish only when all their
  // operations have, so this frame outlives them.
  auto relay = both_ways(client, target, out.c2s, out.s2c, sh);
  if (options.idle.count() > 0) {
    auto watch = idle_watch(sh);
    auto [order, e1, e2] = co_await asio::experimental::make_parallel_group(
                               asio::co_spawn(ex, std::move(relay), asio::deferred),
                               asio::co_spawn(ex, std::move(watch), asio::deferred))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)e1;
    (void)e2;
  } else {
    co_await std::move(relay);
  }
  out.idle_timeout = sh->idle;
  // After an idle end the recorded error is just the cancelled pumps' abort, so it is left out.
  if (!sh->idle) out.error = sh->error;
  out.body_error = std::move(sh->body_error);
  co_return out;
}

}  // namespace qf::servers::proxy
