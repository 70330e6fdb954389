// The forwarder's listener and connections: Beast HTTP/1.x over plain TCP
// or TLS, every wait under a deadline, requests handed to the router.

#include "supervisor/http_server/forwarder.hpp"

#include "net/ip_address.hpp"
#include "net/listen_socket.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/task_set.hpp"
#include "runtime/timeout.hpp"
#include "storage/device_tokens.hpp"
#include "supervisor/http_server/core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace qf::forwarder {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Binds a listening socket, accepts clients and answers their HTTP requests, plain or over TLS,
// with one coroutine per connection. create() builds a forwarder from the registry config; start()
// or listen() binds and spawns accept_loop, which spawns connection(), which runs serve(). For a
// request, serve() reads the head, lets admit() choose between an early reply and a body plan,
// then reads the body and sends what handle() returns. These coroutines share one Impl through
// shared_ptr. stop() lets a pending start finish, ends the accept loop, closes idle connections
// and gives busy ones drain_timeout before cutting them.
constexpr std::string_view kServerTarget = "supervisor::http_server::server";
constexpr std::string_view kSupervisorTarget = "supervisor::supervisor";
// Awaited operations hand back the error_code in a tuple instead of throwing, so the call sites
// below decide what an error means.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kLogInterval{10};

log::Logger& server_log() {
  static log::Logger& l = log::get(kServerTarget);
  return l;
}

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so a later
// failure is not reported with leftovers from this one.
std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// HTTP/1.x only: a client offering ALPN without either fails its handshake
// (an h2-only client gets no_application_protocol); one offering no ALPN
// at all is served.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void*) {
  static const std::string_view wanted[] = {"http/1.1", "http/1.0"};
  // The outer loop runs over our own list, so http/1.1 wins over http/1.0 whatever order the
  // client offered them in.
  for (std::string_view w : wanted) {
    for (unsigned i = 0; i < inlen;) {
      const unsigned len = in[i];
      // The offer is a run of length-prefixed names. For 2 "h2" 8 "http/1.1", i goes from 0 to 3
      // and the match starts at in + 4. A length running past inlen ends the scan before anything
      // is read beyond the buffer.
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == w) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Reads both files synchronously, which is why listen_on runs it through spawn_blocking. Any
// failure comes back as invalid_input with OpenSSL's reason.
Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const config::HttpServerTlsConfig& tls) {
  if (!tls.cert_path) return Error(ErrorKind::invalid_input, "tls.cert_path is required when tls.enabled=true");
  if (!tls.key_path) return Error(ErrorKind::invalid_input, "tls.key_path is required when tls.enabled=true");
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(native, tls.cert_path->c_str()) != 1)
    return Error::format(ErrorKind::invalid_input, "cannot read TLS certificate {}: {}", *tls.cert_path,
                         openssl_error());
  if (SSL_CTX_use_PrivateKey_file(native, tls.key_path->c_str(), SSL_FILETYPE_PEM) != 1)
    return Error::format(ErrorKind::invalid_input, "cannot read TLS key {}: {}", *tls.key_path, openssl_error());
  // Catches a key that does not belong to the certificate while starting, rather than at a
  // client's handshake.
  if (SSL_CTX_check_private_key(native) != 1)
    return Error::format(ErrorKind::invalid_input, "failed to build tls server config: {}", openssl_error());
  SSL_CTX_set_alpn_select_cb(native, &select_alpn, nullptr);
  return ctx;
}

net::IpAddress peer_of(const tcp::endpoint& ep) {
  if (ep.address().is_v4()) {
    const auto b = ep.address().to_v4().to_bytes();
    return net::IpAddress::v4({b[0], b[1], b[2], b[3]});
  }
  const auto b = ep.address().to_v6().to_bytes();
  std::array<uint8_t, 16> b16;
  std::copy(b.begin(), b.end(), b16.begin());
  return net::IpAddress::v6(b16);  // a mapped IPv4 peer becomes IPv4
}

bool loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  auto a = net::IpAddress::parse(host);
  if (!a) return false;
  if (!a->is_v6()) return a->bytes()[0] == 127;
  const auto& b = a->bytes();
  for (int i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

// Once per interval, with how many were held back.
class LogEvery {
 public:
  // The first call emits at once. With a 10 s interval, failures at 0, 3, 7 and 12 s emit at 0
  // with a count of 1 and at 12 with a count of 3. The count includes the call that emits, and
  // held calls are reported only when a later call arrives. emit runs under the lock, so it must
  // not call the same object again.
  template <typename F>
  void operator()(F&& emit) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    ++held_;
    if (last_ && now - *last_ < kLogInterval) return;
    last_ = now;
    emit(held_);
    held_ = 0;
  }

 private:
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::size_t held_ = 0;
};

// Ends that are part of normal traffic: the peer hung up, a deadline passed or stop() cancelled
// the wait. serve() does not log these when a read returns them.
bool quiet_end(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// What the stopping side may do to a connection: close it while it waits
// for a request. Touched only on the connection's strand.
struct ConnCtl {
  runtime::Executor strand;
  // stop() holds its own reference to this object and posts to the strand, so its handler may run
  // after the connection is gone; this flag tells it so.
  bool alive = true;
  bool idle = false;
  // Refers to the stream inside serve(), so it is set only while that stream exists and is cleared
  // on the way out.
  std::function<void()> cancel;
};

}  // namespace

struct RestForwarder::Impl : std::enable_shared_from_this<RestForwarder::Impl> {
  std::string listen_addr;
  std::optional<config::HttpServerTlsConfig> tls_settings;
  std::shared_ptr<ForwarderState> state;
  // Null means plain HTTP: connection() picks its stream type by this pointer, so it has to be set
  // before accept_loop is spawned.
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::atomic<uint16_t> port{0};
  // Raised by accept_loop before the connection's coroutine is spawned, so the cap also counts
  // connections that have not yet entered themselves in conns.
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> draining{false};
  // Separate from connection_tasks so that stop() can end accepting while requests in progress go
  // on. Null until listen_on has run.
  std::unique_ptr<runtime::TaskSet> listener_tasks;
  std::unique_ptr<runtime::TaskSet> connection_tasks;
  // Guards next_id and conns, which the connections and stop() reach from different coroutines.
  std::mutex mu;
  uint64_t next_id = 0;
  std::unordered_map<uint64_t, std::shared_ptr<ConnCtl>> conns;
  LogEvery accept_failures;
  LogEvery handshake_failures;
  runtime::TaskHandle starting;

  runtime::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acc);
  runtime::Task<void> connection(tcp::socket socket, net::IpAddress peer);
  template <typename Stream>
  runtime::Task<void> serve(Stream& stream, const net::IpAddress& peer, ConnCtl& ctl, bool encrypted);
};

runtime::Task<void> RestForwarder::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acc) {
  // Keeps Impl alive for as long as the loop runs, even if the RestForwarder is destroyed first.
  auto self = shared_from_this();
  const auto& clock = runtime::real_time();
  std::chrono::milliseconds backoff{10};
  for (;;) {
    // At the cap new clients wait in the backlog rather than being refused.
    while (connections.load(std::memory_order_acquire) >= state->limits.max_connections)
      co_await clock->sleep_until(clock->deadline_after(std::chrono::milliseconds(20)));
    auto [ec, sock] = co_await acc->async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acc->is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait for some to be freed and go on.
      accept_failures([&](std::size_t n) {
        server_log().warn("Registry REST forwarder cannot accept a connection: {} ({} time(s) since the last report)",
                          ec.message(), n);
      });
      co_await clock->sleep_until(clock->deadline_after(backoff));
      // Repeated failures wait 10, 20, 40 and so on up to 640 ms, then 1000 ms each time; one
      // successful accept resets this to 10.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(10);
    boost::system::error_code e;
    const auto ep = sock.remote_endpoint(e);
    // The peer has already gone. The socket closes as it leaves scope, and the connection was not
    // counted yet, so nothing has to be undone.
    if (e) continue;
    sock.set_option(tcp::no_delay(true), e);
    connections.fetch_add(1, std::memory_order_acq_rel);
    connection_tasks->spawn(connection(std::move(sock), peer_of(ep)), kServerTarget);
  }
}

runtime::Task<void> RestForwarder::Impl::connection(tcp::socket socket, net::IpAddress peer) {
  auto self = shared_from_this();
  // Undoes the registration on every way out of connection(), including a failed handshake or an
  // exception. It is declared before the stream and so destroyed after it: the slot is given back
  // only once the socket is closed.
  struct Leave {
    Impl* impl;
    uint64_t id;
    std::shared_ptr<ConnCtl> ctl;
    ~Leave() {
      ctl->alive = false;
      ctl->cancel = nullptr;
      {
        std::lock_guard lock(impl->mu);
        impl->conns.erase(id);
      }
      impl->connections.fetch_sub(1, std::memory_order_acq_rel);
    }
  };
  auto ctl = std::make_shared<ConnCtl>();
  // The executor this coroutine runs on; stop() posts to it so that its look at ConnCtl cannot
  // overlap with serve().
  ctl->strand = co_await asio::this_coro::executor;
  uint64_t id;
  {
    std::lock_guard lock(mu);
    id = next_id++;
    conns.emplace(id, ctl);
  }
  Leave leave{this, id, ctl};
  if (tls) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    // One deadline spans the handshake and the first request head, since serve() does not renew it
    // for the first request. A client cannot gain time by being slow in both.
    beast::get_lowest_layer(stream).expires_after(state->limits.head_timeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
      handshake_failures([&](std::size_t n) {
        if (n > 1) {
          server_log().warn("TLS handshake failed: {} ({} handshakes failed since the last report)", ec.message(), n);
        } else {
          server_log().warn("TLS handshake failed: {}", ec.message());
        }
      });
      co_return;
    }
    co_await serve(stream, peer, *ctl, true);
  } else {
    beast::tcp_stream stream(std::move(socket));
    beast::get_lowest_layer(stream).expires_after(state->limits.head_timeout);
    co_await serve(stream, peer, *ctl, false);
  }
}

template <typename Stream>
runtime::Task<void> RestForwarder::Impl::serve(Stream& stream, const net::IpAddress& peer, ConnCtl& ctl,
                                               bool encrypted) {
  auto& low = beast::get_lowest_layer(stream);
  const ForwarderLimits& lim = state->limits;
  // A setting of 0 becomes 30 s, and anything above a day is cut to a day: 100000 gives 86400. The
  // value limits reading a body and, separately, writing a reply.
  const auto body_timeout = std::chrono::seconds(state->settings.request_timeout_sec > 0
                                                     ? std::min<uint64_t>(state->settings.request_timeout_sec, 86400)
                                                     : 30);
  // Makes the pending read finish with operation_aborted, which quiet_end() accepts, so serve()
  // leaves its loop and closes the connection itself.
  ctl.cancel = [&low] { low.socket().cancel(); };
  // The maximum lies above the header limit, so an oversized head normally meets the parser's
  // limit first; running into the buffer's own maximum is answered with the same 431.
  beast::flat_buffer buffer(lim.max_header_bytes + 4096);
  bool first = true;
  boost::system::error_code failure;
  std::string request_line;  // "METHOD /path" of the request being answered

  // Sends one reply and returns true only if the connection may carry another request. The refusal
  // is logged first because the body is moved out of reply further down.
  auto write = [&](Reply reply, unsigned version, bool keep) -> runtime::Task<bool> {
    log_refusal(*state, peer, reply, request_line);
    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(reply.status);
    if (reply.content_type) res.set(bhttp::field::content_type, *reply.content_type);
    res.body() = std::move(reply.body);
    res.keep_alive(keep);
    // Sets the length header from the body, so it has to follow the assignment of res.body().
    res.prepare_payload();
    low.expires_after(body_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple);
    (void)n;
    if (ec) failure = ec;
    co_return !ec && keep;
  };

  for (;;) {
    // Waiting for a request: idle, so a stop closes it at once.
    if (buffer.size() == 0) {
      if (!first) low.expires_after(lim.idle_timeout);
      // stop() sets draining before it posts to this strand, and nothing suspends between this
      // test and the read. Either the flag is seen here, or the posted handler finds idle set and
      // cancels the read.
      if (draining.load()) break;
      ctl.idle = true;
      // The buffer is empty here, so its memory is released while the client may stay silent for
      // the whole idle timeout.
      buffer.shrink_to_fit();
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024), kTuple);
      ctl.idle = false;
      if (ec) {
        if (!quiet_end(ec)) failure = ec;
        break;
      }
      buffer.commit(n);
      // The first bytes of a later request end the generous idle wait; the rest of its head must
      // arrive within head_timeout.
      if (!first) low.expires_after(lim.head_timeout);
    }
    first = false;
    // Otherwise a refused malformed head would be logged under the previous request's line.
    request_line.clear();

    bhttp::request_parser<bhttp::empty_body> head_parser;
    head_parser.header_limit(static_cast<std::uint32_t>(lim.max_header_bytes));
    // The route decides the body's limit once the head is read.
    head_parser.body_limit(boost::none);
    {
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, head_parser, kTuple);
      (void)n;
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        co_await write(Reply::error(431, "request header fields too large"), 11, false);
        break;
      }
      if (ec) {
        // Compares categories rather than codes, so any HTTP parse error gets a 400, while socket
        // and TLS errors are only recorded.
        if (!quiet_end(ec) && ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
          co_await write(Reply::error(400, "malformed request"), 11, false);
        } else if (!quiet_end(ec)) {
          failure = ec;
        }
        break;
      }
    }
    const auto& req = head_parser.get();
    const unsigned version = req.version();
    RequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    // Names and values are copied because req points into head_parser, which is moved from below.
    // A repeated field stays as separate entries.
    for (const auto& f : req) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    head.peer = peer;
    request_line = head.method + " " + std::string(head.path());
    if (auto len = head_parser.content_length()) head.content_length = *len;
    // A chunked request counts as having a body even if it turns out empty, since its length is
    // not known from the head.
    const bool has_body = head_parser.chunked() || head.content_length.value_or(0) > 0;
    bool keep = req.keep_alive();

    // Time spent in admit() is ours, not the client's, so no socket deadline runs during it; one
    // is set again before the next read or write.
    low.expires_never();
    Admission admission = co_await admit(state, head);
    if (auto* early = std::get_if<Reply>(&admission)) {
      // The body was not read: the connection cannot carry another request.
      if (!co_await write(std::move(*early), version, keep && !has_body && !draining.load())) break;
      continue;
    }
    BodyPlan plan = std::move(std::get<BodyPlan>(admission));
    // Carries the parsed head over to a parser that stores the body. This is allowed only while no
    // body bytes have been parsed, hence the empty_body parser above.
    bhttp::request_parser<bhttp::string_body> body_parser(std::move(head_parser));
    body_parser.body_limit(plan.body_limit);
    // Covers the whole body, not each read, so a client trickling bytes cannot extend it.
    low.expires_after(body_timeout);
    {
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, body_parser, kTuple);
      (void)n;
      if (ec == bhttp::error::body_limit) {
        // Part of the body is still unread, so the connection closes after this reply.
        co_await write(body_too_large(plan), version, false);
        break;
      }
      if (ec) {
        if (!quiet_end(ec)) failure = ec;
        break;
      }
    }
    low.expires_never();
    Reply reply = co_await handle(state, std::move(head), std::move(body_parser.get().body()), std::move(plan));
    // draining is read again after handle(), so a request finished during a stop still gets its
    // answer, marked as the last on this connection.
    if (!co_await write(std::move(reply), version, keep && !draining.load())) break;
  }
  ctl.cancel = nullptr;
  if (failure && encrypted) server_log().warn("https forwarder connection failed: {}", failure.message());
  if (failure && !encrypted) server_log().debug("forwarder connection failed: {}", failure.message());
  // No TLS close_notify exchange: waiting for the peer's would hold a stop.
  boost::system::error_code ignored;
  // Errors are ignored because the peer may already have closed its side.
  low.socket().shutdown(tcp::socket::shutdown_send, ignored);
  low.close();
}

RestForwarder::RestForwarder(std::string listen_addr, std::optional<config::HttpServerTlsConfig> tls,
                             std::shared_ptr<ForwarderState> state)
    : impl_(std::make_shared<Impl>()) {
  impl_->listen_addr = std::move(listen_addr);
  impl_->tls_settings = std::move(tls);
  impl_->state = std::move(state);
}

// Only drops this object's reference to Impl. The accept loop and the connections hold their own,
// so ending them takes stop().
RestForwarder::~RestForwarder() = default;

// 0 until listen_on has bound the socket.
uint16_t RestForwarder::port() const { return impl_->port.load(); }
std::size_t RestForwarder::connections() const { return impl_->connections.load(); }
const std::shared_ptr<ForwarderState>& RestForwarder::state() const { return impl_->state; }

namespace {

runtime::Task<Result<void>> listen_on(std::shared_ptr<RestForwarder::Impl> impl);

}  // namespace

runtime::Task<Result<void>> RestForwarder::listen() { return listen_on(impl_); }

namespace {

runtime::Task<Result<void>> listen_on(std::shared_ptr<RestForwarder::Impl> impl) {
  // The sets are created before the address is parsed, so a failed attempt counts as well: one
  // Impl gets one try at listening.
  if (impl->listener_tasks) co_return Error(ErrorKind::internal, "the forwarder is already listening");
  const auto ex = co_await runtime::current_executor();
  impl->listener_tasks = std::make_unique<runtime::TaskSet>(ex);
  impl->connection_tasks = std::make_unique<runtime::TaskSet>(ex);
  QF_CO_TRY(net::ListenTarget target, net::parse_listen_address(impl->listen_addr));
  std::vector<asio::ip::address> addrs;
  boost::system::error_code ec;
  // An address literal is used directly; only a name goes through the resolver, on a blocking
  // thread.
  auto literal = asio::ip::make_address(target.host, ec);
  if (!ec) {
    addrs.push_back(literal);
  } else {
    const std::string host = target.host;
    auto lookup = [host] { return net::resolve_listen_host(host); };
    QF_CO_TRY(addrs, co_await runtime::spawn_blocking(lookup));
  }
  QF_CO_TRY(auto acc, net::bind_tcp_listener(ex, addrs, target.port));
  const bool https = impl->tls_settings && impl->tls_settings->enabled;
  if (https) {
    // The blocking job gets its own copy of the settings and does not touch impl from another
    // thread.
    const config::HttpServerTlsConfig settings = *impl->tls_settings;
    auto load = [settings] { return make_tls_context(settings); };
    QF_CO_TRY(impl->tls, co_await runtime::spawn_blocking(load));
  }
  impl->acceptor = acc;
  // Asks the socket rather than the config, so a configured port 0 shows up as the port the system
  // picked.
  impl->port = acc->local_endpoint(ec).port();
  if (https) {
    server_log().info("Registry REST forwarder listening on {} (https)", impl->listen_addr);
  } else {
    server_log().info("Registry REST forwarder listening on {}", impl->listen_addr);
    if (!loopback_host(target.host))
      server_log().warn(
          "Registry REST forwarder serves plain HTTP on {}: device tokens and configurations cross the network in "
          "clear",
          impl->listen_addr);
  }
  impl->listener_tasks->spawn(impl->accept_loop(std::move(acc)), kServerTarget);
  co_return ok();
}

}  // namespace

// Returns without waiting for the bind. A failure to listen is therefore only logged; callers that
// need the result use listen().
void RestForwarder::start() {
  // impl is a parameter, not a capture: the coroutine frame owns its parameters, while captures
  // would vanish with the lambda when start() returns.
  auto body = [](std::shared_ptr<Impl> impl) -> runtime::Task<void> {
    auto listened = co_await listen_on(std::move(impl));
    if (!listened.ok()) log::get(kSupervisorTarget).error("Registry REST forwarder exited: {}", listened.error().full());
  };
  // The listen step is short (a bind, a DNS lookup, two files); stop()
  // waits for it.
  impl_->starting = runtime::spawn(body(impl_), kServerTarget);
}

runtime::Task<void> RestForwarder::stop() {
  auto impl = impl_;
  // Until the start has finished, the task sets and the acceptor may still be changing under this
  // coroutine.
  if (impl->starting.valid()) co_await impl->starting.join();
  impl->draining = true;
  if (!impl->listener_tasks) co_return;
  // With the loop ended, no connection can be added while the ones below are collected and joined.
  co_await impl->listener_tasks->stop();
  if (impl->acceptor) {
    boost::system::error_code ec;
    impl->acceptor->close(ec);
  }
  // References are copied so that mu is not held while posting. A connection may end in the
  // meantime; its ConnCtl lives on through this copy.
  std::vector<std::shared_ptr<ConnCtl>> open;
  {
    std::lock_guard lock(impl->mu);
    for (auto& [id, ctl] : impl->conns) open.push_back(ctl);
  }
  for (auto& ctl : open)
    asio::post(ctl->strand, [ctl] {
      // Only connections waiting for a request are closed here. A busy one finishes its reply and
      // then leaves by itself, because draining is set.
      if (ctl->alive && ctl->idle && ctl->cancel) ctl->cancel();
    });
  const bool drained = co_await runtime::timeout(impl->state->limits.drain_timeout, impl->connection_tasks->join_all());
  const std::size_t cut = co_await impl->connection_tasks->stop();
  // If the last connections end just after the timeout, cut is 0 and there is nothing to warn
  // about.
  if (!drained && cut > 0)
    server_log().warn("Registry REST forwarder stopped with {} connection(s) cut after {} ms", cut,
                      impl->state->limits.drain_timeout.count());
  server_log().info("Registry REST forwarder stopped");
}

// Assembles the parts but opens no socket; that is left to start() or listen(). The first part
// that fails ends creation with its error.
runtime::Task<Result<std::unique_ptr<RestForwarder>>> RestForwarder::create(const config::RegistryConfig& registry,
                                                                            std::string device_id,
                                                                            ForwarderServices services) {
  const config::HttpServer settings = registry.http_server.value_or(config::HttpServer::defaults());
  QF_CO_TRY(gateway::GatewayClient client, gateway::GatewayClient::create(registry));
  QF_CO_TRY(std::shared_ptr<storage::DeviceTokenIndex> index, co_await storage::device_tokens());
  std::chrono::milliseconds timeout{30'000};
  if (settings.request_timeout_sec == 0) {
    server_log().warn("registry.http_server.request_timeout_sec is 0, which would time out every request; using 30 s");
  } else {
    // Same range as the client-side deadline in serve(): 0 becomes 30 s and the upper bound is one
    // day.
    timeout = std::chrono::seconds(std::min<uint64_t>(settings.request_timeout_sec, 86400));
  }
  auto upstream = gateway_upstream(std::move(client), registry.api_key.value_or(std::string()), timeout);
  ForwarderLimits limits = services.limits ? *services.limits : ForwarderLimits{};
  auto state = ForwarderState::create(settings, std::move(device_id), std::move(upstream),
                                      index_token_store(std::move(index)), limits, std::move(services.clock),
                                      std::move(services.os_version));
  co_return std::make_unique<RestForwarder>(settings.listen_addr, settings.tls, std::move(state));
}

}  // namespace qf::forwarder
