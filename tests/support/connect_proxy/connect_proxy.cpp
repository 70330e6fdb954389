/*
 * Runs a small CONNECT proxy on one background thread that drives a single io_context. The accept
 * loop spawns a session per connection, which does the TLS handshake if configured, reads the
 * request head, records it and then answers according to the options. In tunnel mode it connects
 * to the target and two coroutines copy bytes, one for each direction. Test threads share the
 * recorded requests with the proxy thread under a mutex and wait on a condition variable. stop
 * ends the thread before it destroys the context, and the destructor calls it.
 */
#include "support/connect_proxy/connect_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qf::testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Sessions and the accept loop hold a plain pointer to this, which stays valid because stop
// destroys their frames before the state can go. Port, options and tls are set before the thread
// starts and only read afterwards, so they need no lock.
struct TestConnectProxy::State {
  Options options;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<asio::ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  uint16_t port = 0;
  std::mutex mu;  // requests, stopped
  std::condition_variable request_seen;
  std::vector<Request> requests;
  bool stopped = false;
  std::atomic<std::size_t> connections{0};
};

namespace {

using State = TestConnectProxy::State;
using Request = TestConnectProxy::Request;
using BasicLogin = TestConnectProxy::BasicLogin;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char may hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns nothing for another scheme, invalid base64 or text without a colon. The scheme is
// matched without regard to case. For example, "Basic dTpw" decodes to "u:p", which gives username
// u and password p.
std::optional<BasicLogin> decode_basic(std::string_view value) {
  if (lower(std::string(value.substr(0, 6))) != "basic ") return std::nullopt;
  std::string b64(value.substr(6));
  while (!b64.empty() && b64.back() == ' ') b64.pop_back();
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each trailing
  // '='. "YTpiYw==" decodes to 6 bytes, of which the 4 of "a:bc" are kept.
  for (auto it = b64.rbegin(); it != b64.rend() && *it == '=' && len > 0; ++it) --len;
  out.resize(len);
  // Splits at the first colon, so a password may contain colons itself.
  const auto colon = out.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicLogin{out.substr(0, colon), out.substr(colon + 1)};
}

// Expects a head that ends with its blank line. A request other than CONNECT leaves the target
// empty. When a header is repeated, the last one wins.
Request parse_request(std::string_view head) {
  Request r;
  std::size_t pos = head.find("\r\n");
  std::string_view line = head.substr(0, pos);
  if (line.starts_with("CONNECT ")) {
    line.remove_prefix(8);
    r.target = std::string(line.substr(0, line.find(' ')));
  }
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    std::string_view header = head.substr(pos + 2, next - pos - 2);
    // Moves on before the checks below, so a line without a colon, such as the final blank one,
    // cannot stall the loop.
    pos = next;
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(std::string(header.substr(0, colon)));
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "host") r.host = std::string(value);
    if (name == "proxy-authorization") r.login = decode_basic(value);
  }
  return r;
}

// Copies one direction until a read or write fails; end of file counts as a failed read. Neither
// socket is closed here: that is left to the caller.
template <typename From, typename To>
asio::awaitable<void> pump(From& from, To& to) {
  std::array<char, 16384> buf;
  for (;;) {
    error_code ec;
    const std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Owns both sockets of an open tunnel and is shared by its two pumps, so the sockets live until
// the later one finishes.
template <typename Client>
struct Tunnel {
  Client client;
  tcp::socket target;
  Tunnel(Client c, tcp::socket t) : client(std::move(c)), target(std::move(t)) {}
  // lowest_layer reaches the TCP socket under a plain or a TLS client alike. Closing makes the
  // other pump's pending read fail, which ends it too. A second close is harmless because its
  // error is ignored.
  void close() {
    error_code ignored;
    client.lowest_layer().close(ignored);
    target.close(ignored);
  }
};

template <typename Client>
asio::awaitable<void> serve(State* st, Client client) {
  std::string received;
  error_code ec;
  // May read past the blank line, so head_len marks the end of the head and the rest of the buffer
  // is kept for the target. A head that does not end within 64 KiB fails the read and is not
  // recorded.
  const std::size_t head_len = co_await asio::async_read_until(client, asio::dynamic_buffer(received, 64 * 1024),
                                                                "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  Request request = parse_request(std::string_view(received).substr(0, head_len));
  {
    std::lock_guard lock(st->mu);
    // Recorded before any answer is sent, so a client that has its answer can rely on the request
    // being listed.
    st->requests.push_back(request);
  }
  st->request_seen.notify_all();
  auto answer = [&](std::string text) -> asio::awaitable<void> {
    error_code ignored;
    co_await asio::async_write(client, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ignored));
  };
  const auto& o = st->options;
  // Compares two optionals: a missing login differs from a required one and is refused just like a
  // wrong one.
  const bool login_refused = o.require_login && request.login != o.require_login;
  if (o.mode == TestConnectProxy::Mode::auth_required || login_refused) {
    co_await answer(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
        "Content-Length: 0\r\n\r\n");
    co_return;
  }
  switch (o.mode) {
    case TestConnectProxy::Mode::stall: {
      // This timer does not expire in practice, so the connection stays open and silent until stop
      // destroys the frame.
      asio::steady_timer forever(*st->io, asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    case TestConnectProxy::Mode::server_error:
      co_await answer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
      co_return;
    case TestConnectProxy::Mode::oversize_head:
      // The padding alone, 9000 bytes, is more than 8 KiB (8192 bytes).
      co_await answer("HTTP/1.1 200 Connection established\r\nX-Padding: " + std::string(9000, 'a') + "\r\n\r\n");
      co_return;
    case TestConnectProxy::Mode::auth_required:
    case TestConnectProxy::Mode::tunnel:
      break;
  }

  // "host:port" or "[v6]:port"
  const auto colon = request.target.rfind(':');
  std::string host = request.target.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = colon == std::string::npos ? "" : request.target.substr(colon + 1);
  tcp::resolver resolver(*st->io);
  auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  tcp::socket target(*st->io);
  // Skipped when resolving failed, so ec keeps that error and both failures end in the same 502.
  if (!ec) co_await asio::async_connect(target, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_await answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    co_return;
  }
  co_await answer("HTTP/1.1 200 Connection established\r\n\r\n" + o.after_head);
  // What the client sent behind its request is the target's.
  if (received.size() > head_len) {
    co_await asio::async_write(target, asio::buffer(received.data() + head_len, received.size() - head_len),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  auto tunnel = std::make_shared<Tunnel<Client>>(std::move(client), std::move(target));
  // Copies target to client in a coroutine of its own while this one copies client to target. Both
  // run on the proxy's single thread, so they never touch the streams at the same moment.
  // Whichever ends first closes both sides.
  asio::co_spawn(
      *st->io,
      [tunnel]() -> asio::awaitable<void> {
        co_await pump(tunnel->target, tunnel->client);
        tunnel->close();
      },
      asio::detached);
  co_await pump(tunnel->client, tunnel->target);
  tunnel->close();
}

asio::awaitable<void> session(State* st, tcp::socket socket) {
  try {
    socket.set_option(tcp::no_delay(true));
    if (st->tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *st->tls);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await serve(st, std::move(stream));
    } else {
      co_await serve(st, std::move(socket));
    }
  } catch (const std::exception&) {
    // A client that went away or failed its handshake ends its session.
  }
}

asio::awaitable<void> accept_loop(State* st) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await st->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !st->acceptor->is_open()) co_return;
      continue;
    }
    // Counted before any handshake or request, so connections can exceed the number of recorded
    // requests.
    st->connections.fetch_add(1);
    asio::co_spawn(*st->io, session(st, std::move(socket)), asio::detached);
  }
}

}  // namespace

TestConnectProxy::TestConnectProxy() : TestConnectProxy(Options{}) {}

TestConnectProxy::TestConnectProxy(Options options) : state_(std::make_shared<State>()) {
  State* st = state_.get();
  st->options = std::move(options);
  if (st->options.tls) {
    st->tls.emplace(asio::ssl::context::tls_server);
    st->tls->use_certificate_chain_file(st->options.tls->server_cert.string());
    st->tls->use_private_key_file(st->options.tls->server_key.string(), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back below. The acceptor already
  // listens once constructed, so a client may connect before the thread runs.
  st->acceptor = std::make_unique<tcp::acceptor>(*st->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  st->port = st->acceptor->local_endpoint().port();
  // Queued before the thread starts, because run returns at once when the context has no work.
  asio::co_spawn(*st->io, accept_loop(st), asio::detached);
  st->thread = std::thread([st] { st->io->run(); });
}

TestConnectProxy::~TestConnectProxy() { stop(); }

// The flag is set under the lock, so only the first call tears down. The thread must be joined
// before the acceptor and context are destroyed, since it uses both. Recorded requests, port and
// url stay readable afterwards.
void TestConnectProxy::stop() {
  State* st = state_.get();
  {
    std::lock_guard lock(st->mu);
    if (st->stopped) return;
    st->stopped = true;
  }
  st->io->stop();
  if (st->thread.joinable()) st->thread.join();
  // Destroying the context destroys the sessions' frames and closes their
  // sockets; the acceptor goes first.
  st->acceptor.reset();
  st->io.reset();
}

uint16_t TestConnectProxy::port() const { return state_->port; }

std::string TestConnectProxy::url() const {
  return (state_->options.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(state_->port);
}

std::vector<Request> TestConnectProxy::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<Request> TestConnectProxy::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // The predicate also covers requests that arrived before the call. On a timeout the list is
  // returned as it is, so the caller has to check its size.
  state_->request_seen.wait_for(lock, limit, [&] { return state_->requests.size() >= n; });
  return state_->requests;
}

std::size_t TestConnectProxy::connections() const { return state_->connections.load(); }

}  // namespace qf::testing_support
