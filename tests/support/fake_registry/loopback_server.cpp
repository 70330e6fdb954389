/*
 * Runs an HTTP/1.1 server on one background thread. The constructor prepares TLS, binds the port
 * and starts the thread; accept_loop then spawns a session per connection, and serve reads
 * requests in turn, asks the handler and sends what it returned. The coroutines hold a plain State
 * pointer, which stays good because stop() joins the thread and destroys the io_context while
 * State still stands. With a single thread running the context, coroutines share the stall list
 * without a lock; other threads go through post, the atomic counter or stop_mu.
 */
#include "support/fake_registry/loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <pthread.h>
#include <time.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace qf::testing_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct LoopbackServer::State {
  // Held by pointer so that stop() can destroy the context, and the suspended coroutines with it,
  // before the rest of State goes.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<asio::ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  uint16_t port = 0;
  bool stopped = false;  // under stop_mu
  std::mutex stop_mu;
  Handler handler;
  std::atomic<std::size_t> connections{0};
  std::chrono::nanoseconds final_cpu{0};  // written by the thread as it ends

  // I/O thread only.
  std::vector<std::weak_ptr<asio::steady_timer>> stalls;
};

namespace {

using State = LoopbackServer::State;

std::chrono::nanoseconds cpu_of(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The get1 call adds a reference, hence the X509_free. A subject too long for the buffer is cut to
// fit. Without a client certificate the result is nullopt.
std::optional<std::string> peer_subject(asio::ssl::stream<tcp::socket>& stream) {
  X509* cert = SSL_get1_peer_certificate(stream.native_handle());
  if (!cert) return std::nullopt;
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  X509_free(cert);
  return std::string(buf);
}

template <typename Stream>
asio::awaitable<void> serve(State* st, Stream& stream, bool tls, std::optional<std::string> subject) {
  boost::beast::flat_buffer buffer;
  // The parser moves each read's body bytes out, so the buffer never grows
  // by itself: without room reserved every read takes 512 bytes (a bulk body
  // of a few hundred kB is hundreds of reads).
  buffer.reserve(64 * 1024);
  // A parser takes one message, so each request gets a new one; the buffer lives across rounds
  // because it may already hold the start of the next request.
  for (;;) {
    http::request_parser<http::string_body> parser;
    // 256 MiB of body and 1 MiB of header, well above Beast's defaults. A request over either
    // limit ends in `ec` and closes the connection unanswered.
    parser.body_limit(256u << 20);
    parser.header_limit(1u << 20);
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto& req = parser.get();

    IncomingRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    // "/a?b=1" gives "/a"; with no '?' find returns npos and substr keeps the whole target.
    rec.path = rec.target.substr(0, rec.target.find('?'));
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = std::move(req.body());
    rec.tls = tls;
    rec.client_subject = subject;
    const bool keep_alive = req.keep_alive();
    const unsigned version = req.version();
    // Runs on the I/O thread, so a slow handler holds up every connection. A std::exception from
    // it ends this session in session()'s catch.
    Answer answer = st->handler(rec);

    // The delay comes before the stall and close checks, so an answer can wait first and then
    // close.
    if (answer.delay.count() > 0) {
      asio::steady_timer timer(*st->io, answer.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (answer.stall) {
      // A timer that never expires: only cancel() wakes the coroutine. The list keeps weak
      // pointers, so the coroutine's frame remains the owner.
      auto timer = std::make_shared<asio::steady_timer>(*st->io, asio::steady_timer::time_point::max());
      st->stalls.push_back(timer);
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;  // released: the connection closes without an answer
    }
    if (answer.close) co_return;

    http::response<http::string_body> res;
    res.version(version);
    res.result(answer.status);
    for (const auto& [n, v] : answer.headers) res.insert(n, v);
    res.body() = std::move(answer.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) co_return;
  }
}

asio::awaitable<void> session(State* st, tcp::socket socket) {
  try {
    socket.set_option(tcp::no_delay(true));
    if (st->tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *st->tls);
      // Without redirect_error a failed handshake throws and lands in the catch below; accept_loop
      // has counted the connection by then.
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await serve(st, stream, true, peer_subject(stream));
    } else {
      co_await serve(st, socket, false, std::nullopt);
    }
  } catch (const std::exception&) {
    // A client that went away or failed its handshake ends its session.
  }
}

asio::awaitable<void> accept_loop(State* st) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await st->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Other errors, such as a client that reset before it was accepted, must not end the loop.
      if (ec == asio::error::operation_aborted || !st->acceptor->is_open()) co_return;
      continue;
    }
    st->connections.fetch_add(1);
    asio::co_spawn(*st->io, session(st, std::move(socket)), asio::detached);
  }
}

}  // namespace

LoopbackServer::LoopbackServer(Options options, Handler handler) : state_(std::make_shared<State>()) {
  State* st = state_.get();
  st->handler = std::move(handler);
  if (options.tls) {
    st->tls.emplace(asio::ssl::context::tls_server);
    st->tls->use_certificate_chain_file(options.tls->server_cert.string());
    st->tls->use_private_key_file(options.tls->server_key.string(), asio::ssl::context::pem);
    if (options.require_client_cert) {
      st->tls->load_verify_file(options.tls->ca_cert.string());
      // verify_peer alone would still admit a client that sends no certificate.
      st->tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  st->acceptor = std::make_unique<tcp::acceptor>(*st->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port));
  // Read back because port 0 lets the kernel choose. The socket already listens, so clients may
  // connect as soon as the constructor returns.
  st->port = st->acceptor->local_endpoint().port();
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  asio::co_spawn(*st->io, accept_loop(st), asio::detached);
  st->thread = std::thread([st] {
    pthread_setname_np(pthread_self(), "qf-test-peer");
    st->io->run();
    // Taken here because the thread's CPU clock can't be read after the join.
    st->final_cpu = cpu_of(CLOCK_THREAD_CPUTIME_ID);
  });
}

LoopbackServer::~LoopbackServer() { stop(); }

// Not to be called from the handler, as the thread would join itself. The lock is held throughout,
// so a concurrent cpu_time() or release_stalls() sees the server either running or fully stopped.
void LoopbackServer::stop() {
  State* st = state_.get();
  std::lock_guard lock(st->stop_mu);
  if (st->stopped) return;
  st->stopped = true;
  st->io->stop();
  if (st->thread.joinable()) st->thread.join();
  // Destroying the context destroys the sessions' frames and closes their
  // sockets; the acceptor goes first.
  st->acceptor.reset();
  st->io.reset();
}

uint16_t LoopbackServer::port() const { return state_->port; }

std::string LoopbackServer::url(std::string_view path) const {
  return (state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(state_->port) + std::string(path);
}

std::size_t LoopbackServer::connections() const { return state_->connections.load(); }

std::chrono::nanoseconds LoopbackServer::cpu_time() const {
  State* st = state_.get();
  std::lock_guard lock(st->stop_mu);
  if (st->stopped) return st->final_cpu;
  clockid_t clock;
  if (pthread_getcpuclockid(st->thread.native_handle(), &clock) != 0) return std::chrono::nanoseconds(0);
  return cpu_of(clock);
}

void LoopbackServer::release_stalls() {
  State* st = state_.get();
  std::lock_guard lock(st->stop_mu);
  if (st->stopped) return;
  // Posted because the list belongs to the I/O thread. The call returns before the connections
  // close, and a request that stalls later waits for the next release or stop().
  asio::post(*st->io, [st] {
    for (auto& w : st->stalls)
      if (auto t = w.lock()) t->cancel();
    st->stalls.clear();
  });
}

}  // namespace qf::testing_support
