/*
 * Opens a broker connection as one of four stacked Asio streams and then moves bytes over it.
 * connect_transport checks the address, builds the TLS contexts and picks the stream type;
 * connect_as then resolves, connects, sets up the proxy tunnel if there is one and does the
 * broker's TLS handshake, in that order. All of these steps share one Link, which holds the
 * sockets, the contexts and the flags that the deadline and close() set. On success the Link
 * passes to a StreamTransport, whose reads and writes turn Asio error codes into TransportErrors
 * by looking at those same flags.
 */
#include "mqtt/transport.hpp"

#include "mqtt/connect_proxy.hpp"
#include "mqtt/prefixed_stream.hpp"
#include "mqtt/tls_context.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <type_traits>
#include <vector>

namespace qf::mqtt {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using runtime::Task;

std::string_view kind_name(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::network: return "network";
    case TransportErrorKind::tls: return "tls";
    case TransportErrorKind::proxy_auth: return "proxy_auth";
    case TransportErrorKind::proxy: return "proxy";
    case TransportErrorKind::timeout: return "timeout";
    case TransportErrorKind::closed: return "closed";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}

Error TransportError::to_error() const {
  switch (kind) {
    case TransportErrorKind::timeout: return Error(ErrorKind::timed_out, message);
    case TransportErrorKind::tls:
    case TransportErrorKind::proxy_auth: return Error(ErrorKind::invalid_input, message);
    case TransportErrorKind::network:
    case TransportErrorKind::proxy:
    // Leaves the switch for the unavailable error below, which also covers a value outside the
    // enumerators.
    case TransportErrorKind::closed: break;
  }
  return Error(ErrorKind::unavailable, message);
}

namespace {

using detail::PrefixedStream;

// What reaches the broker's TLS (or the broker itself): the TCP socket, or
// TLS to an "https" proxy, with the bytes the proxy sent after its answer.
using PlainTunnel = PrefixedStream<tcp::socket>;
using TlsTunnel = PrefixedStream<ssl::stream<tcp::socket>>;

// Looks at the outermost layer only. ssl::stream<PlainTunnel> counts as TLS, while TlsTunnel does
// not, because its TLS ends at the proxy and sits inside a PrefixedStream. That makes it the test
// for TLS to the broker.
template <typename T>
struct IsTls : std::false_type {};
template <typename T>
struct IsTls<ssl::stream<T>> : std::true_type {};

// The PrefixedStream inside S: the layer below the broker's TLS when there is one, otherwise S
// itself. The proxy exchange works on this layer, so it is written once for all four stream types.
template <typename S>
auto& tunnel_of(S& s) {
  if constexpr (IsTls<S>::value)
    return s.next_layer();
  else
    return s;
}

// Strips the brackets of an IPv6 literal, because the resolver takes the plain address: "[::1]"
// becomes "::1". The size test keeps a lone "[" from matching and makes front() and back() valid
// on an empty host.
std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Everything one connection owns, shared with the connect deadline and with
// close() (which runs later on the connection's executor).
template <typename S>
struct Link {
  // Declaration order matters twice: the constructor hands these members' pointers to make(), so
  // they must be initialised before stream, and destruction runs in reverse, so the stream goes
  // before the contexts it was built on.
  std::unique_ptr<ssl::context> proxy_tls;  // before the streams that use them
  std::unique_ptr<ssl::context> broker_tls;
  tcp::resolver resolver;
  S stream;
  bool timed_out = false;  // the deadline closed the socket
  bool connected = false;  // the deadline no longer applies
  bool closed = false;

  // The contexts are read back from the members, not from p and b, which are already moved from by
  // the time make() runs.
  Link(const runtime::Executor& ex, std::unique_ptr<ssl::context> p, std::unique_ptr<ssl::context> b)
      : proxy_tls(std::move(p)), broker_tls(std::move(b)), resolver(ex), stream(make(ex, proxy_tls.get(), broker_tls.get())) {}

  // Builds the layers from the socket outwards. A context is dereferenced only in the branches
  // whose type has that TLS layer, so proxy may be null for the PlainTunnel types and broker for
  // those without broker TLS.
  static S make(const runtime::Executor& ex, ssl::context* proxy, ssl::context* broker) {
    if constexpr (std::is_same_v<S, PlainTunnel>) {
      return S(tcp::socket(ex));
    } else if constexpr (std::is_same_v<S, TlsTunnel>) {
      return S(ssl::stream<tcp::socket>(tcp::socket(ex), *proxy));
    } else if constexpr (std::is_same_v<S, ssl::stream<PlainTunnel>>) {
      return S(PlainTunnel(tcp::socket(ex)), *broker);
    } else {
      static_assert(std::is_same_v<S, ssl::stream<TlsTunnel>>);
      return S(TlsTunnel(ssl::stream<tcp::socket>(tcp::socket(ex), *proxy)), *broker);
    }
  }

  // Closes the TCP socket beneath whatever layers S has, which ends the operation pending on it.
  // The error is dropped, so closing a socket that is already closed does no harm.
  void close_socket() {
    error_code ignored;
    stream.lowest_layer().close(ignored);
  }
};

// TLS errors come in two categories: those of the OpenSSL library and those Asio's own stream
// wrapper raises. Anything else is treated as a network error.
bool is_tls_failure(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category();
}

// The transport handed out once connect_as has finished. Its coroutines reach the link through
// this object, so it must outlive a pending read or write; a posted close() does not need it.
template <typename S>
class StreamTransport final : public Transport {
 public:
  StreamTransport(std::shared_ptr<Link<S>> link, runtime::Executor ex, std::string peer)
      : link_(std::move(link)), ex_(std::move(ex)), peer_(std::move(peer)) {}

  Task<TransportResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    error_code ec;
    const std::size_t n = co_await link_->stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return n;
    co_return failure(ec, "reading from");
  }

  Task<TransportResult<void>> write_all(std::span<const std::uint8_t> data) override {
    error_code ec;
    co_await asio::async_write(link_->stream, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return TransportResult<void>();
    co_return failure(ec, "writing to");
  }

  Task<TransportResult<void>> write_gathered(std::span<const std::span<const std::uint8_t>> pieces) override {
    // The buffers only point into the pieces, so no payload is copied. Pieces of 2, 0 and 5 bytes
    // give two buffers and one write of 7 bytes.
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (const auto& p : pieces)
      if (!p.empty()) buffers.emplace_back(p.data(), p.size());
    error_code ec;
    co_await asio::async_write(link_->stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return TransportResult<void>();
    co_return failure(ec, "writing to");
  }

  // The socket is touched only on the connection's executor, so the close is posted there. The
  // handler holds its own reference to the link and may therefore run after the transport is gone.
  void close() override {
    asio::post(ex_, [link = link_] {
      // Set before the socket is closed, so that an operation ended by it is reported as closed
      // whatever error code it brings.
      link->closed = true;
      link->close_socket();
    });
  }

  const std::string& peer() const override { return peer_; }
  bool is_tls() const override { return IsTls<S>::value; }

 private:
  // The order of the tests decides the kind. Our own close comes first, since it can surface under
  // various codes. stream_truncated, a TLS stream cut off without a close notification, must be
  // caught before is_tls_failure, which would match its category and report tls.
  TransportError failure(const error_code& ec, std::string_view doing) const {
    if (link_->closed || ec == asio::error::operation_aborted)
      return {TransportErrorKind::closed, fmt::format("the connection to {} was closed", peer_)};
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
      return {TransportErrorKind::closed, fmt::format("{} closed the connection", peer_)};
    return {is_tls_failure(ec) ? TransportErrorKind::tls : TransportErrorKind::network,
            fmt::format("{} {} failed: {}", doing, peer_, ec.message())};
  }

  std::shared_ptr<Link<S>> link_;
  runtime::Executor ex_;
  std::string peer_;
};

// Runs the whole connect for one stream type. The options are held by reference, so the caller
// must keep them alive until this task ends; connect_transport does so by awaiting it with the
// options in its own frame.
template <typename S>
Task<TransportResult<std::unique_ptr<Transport>>> connect_as(runtime::Executor ex, const TransportOptions& o,
                                                            std::unique_ptr<ssl::context> proxy_ctx,
                                                            std::unique_ptr<ssl::context> broker_ctx) {
  auto link = std::make_shared<Link<S>>(ex, std::move(proxy_ctx), std::move(broker_ctx));
  const std::string target = host_port(o.host, o.port);
  const std::string proxy = o.proxy ? host_port(o.proxy->host, o.proxy->port) : std::string();
  const std::string& first_hop = o.proxy ? proxy : target;
  // Moves on with each step; fail() reads it by reference, so a timeout message names the step
  // that was under way.
  std::string_view stage = "resolving";

  // One deadline for every step: it closes the socket (and cancels the
  // resolver), so whatever step is pending ends at once.
  asio::steady_timer deadline(ex, o.connect_timeout);
  deadline.async_wait([link](const error_code& ec) {
    // An error here means the timer was cancelled. The connected flag covers the other case: a
    // timer that had already expired when cancel() came still runs its handler without an error,
    // and would otherwise close a working connection.
    if (ec || link->connected) return;
    link->timed_out = true;
    link->resolver.cancel();
    link->close_socket();
  });
  // Ends the connect with an error. A passed deadline outranks the kind and message given, because
  // the step's own error is then just the effect of the socket being closed under it.
  auto fail = [&](TransportErrorKind kind, std::string message) -> TransportError {
    deadline.cancel();
    if (link->timed_out)
      return {TransportErrorKind::timeout,
              fmt::format("connecting to {} timed out after {} ms ({})", target, o.connect_timeout.count(), stage)};
    return {kind, std::move(message)};
  };

  error_code ec;
  const std::string host = bare_host(o.proxy ? o.proxy->host : o.host);
  const uint16_t port = o.proxy ? o.proxy->port : o.port;
  auto endpoints = co_await link->resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                         asio::redirect_error(asio::use_awaitable, ec));
  // With no endpoints the loop below would not run at all and ec would stay clear, which would
  // read as connected.
  if (!ec && endpoints.empty()) ec = asio::error::host_not_found;
  // The flag is tested beside ec here and after the later steps: a step can complete without error
  // just as the deadline fires, and the socket is then already closed.
  if (ec || link->timed_out)
    co_return fail(TransportErrorKind::network, fmt::format("cannot resolve {}: {}", first_hop, ec.message()));

  stage = "connecting";
  auto& socket = link->stream.lowest_layer();
  // Tries the endpoints in order until one connects; ec keeps the result of the last attempt. Each
  // attempt starts on a freshly opened socket of the endpoint's own family, IPv4 or IPv6.
  for (const auto& entry : endpoints) {
    socket.close(ec);
    socket.open(entry.endpoint().protocol(), ec);
    if (!ec) co_await socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    // Stopping on timed_out matters: another round would reopen the socket after the deadline had
    // fired, with nothing left to bound the attempt.
    if (!ec || link->timed_out) break;
  }
  if (ec || link->timed_out)
    co_return fail(TransportErrorKind::network, fmt::format("cannot connect to {}: {}", first_hop, ec.message()));
  // MQTT packets are small and answered one by one.
  socket.set_option(tcp::no_delay(true), ec);

  auto& tunnel = tunnel_of(link->stream);
  if constexpr (std::is_same_v<std::decay_t<decltype(tunnel)>, TlsTunnel>) {
    stage = "TLS handshake with the proxy";
    auto& proxy_stream = tunnel.next_layer();
    if (auto named = detail::expect_peer_name(proxy_stream.native_handle(), o.proxy->host, proxy); !named)
      co_return fail(named.error().kind, named.error().message);
    co_await proxy_stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || link->timed_out)
      co_return fail(TransportErrorKind::tls,
                     fmt::format("TLS handshake with the proxy {} failed: {}", proxy,
                                 detail::handshake_error_text(proxy_stream.native_handle(), ec)));
  }

  if (o.proxy) {
    stage = "waiting for the proxy";
    const std::string request = proxy_connect_request(o.host, o.port, o.proxy->credentials);
    // Written to the layer below the PrefixedStream, which is the TCP socket or the TLS stream to
    // the proxy. The answer is read from the same layer, so the prefix is still unset during this
    // exchange.
    co_await asio::async_write(tunnel.next_layer(), asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || link->timed_out)
      co_return fail(TransportErrorKind::network, fmt::format("sending the tunnel request to the proxy {} failed: {}",
                                                              proxy, ec.message()));
    std::string received;
    std::optional<std::size_t> head;
    // Reads up to 4096 bytes at a time until the head is complete. The size test runs before each
    // read, so received can grow to at most kProxyHeadLimit + 4096 bytes.
    while (!(head = proxy_head_length(received))) {
      if (received.size() > kProxyHeadLimit)
        co_return fail(TransportErrorKind::proxy,
                       fmt::format("the proxy {} answered the tunnel request to {} with a head over {} bytes", proxy,
                                   target, kProxyHeadLimit));
      const std::size_t had = received.size();
      received.resize(had + 4096);
      const std::size_t n = co_await tunnel.next_layer().async_read_some(
          asio::buffer(received.data() + had, 4096), asio::redirect_error(asio::use_awaitable, ec));
      // Cuts off the part of the 4096 bytes that the read did not fill, so that the next search
      // for the head sees only received bytes.
      received.resize(had + n);
      // Tested before ec, since the deadline's close shows up as a read error. The message may be
      // empty because fail() writes the timeout text instead.
      if (link->timed_out) co_return fail(TransportErrorKind::network, {});
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
        co_return fail(TransportErrorKind::proxy,
                       fmt::format("the proxy {} closed the connection before answering the tunnel request to {}",
                                   proxy, target));
      if (ec)
        co_return fail(TransportErrorKind::network,
                       fmt::format("reading the proxy {}'s answer failed: {}", proxy, ec.message()));
    }
    // Needed besides the test in the loop: the last read may complete a head that ends beyond the
    // limit.
    if (*head > kProxyHeadLimit)
      co_return fail(TransportErrorKind::proxy,
                     fmt::format("the proxy {} answered the tunnel request to {} with a head over {} bytes", proxy,
                                 target, kProxyHeadLimit));
    if (auto answer = check_proxy_answer(std::string_view(received).substr(0, *head), proxy, target,
                                         o.proxy->credentials.has_value());
        !answer)
      co_return fail(answer.error().kind, answer.error().message);
    // What came after the head is the broker's.
    tunnel.set_prefix(received.substr(*head));
  }

  if constexpr (IsTls<S>::value) {
    stage = "TLS handshake";
    if (auto named = detail::expect_peer_name(link->stream.native_handle(), o.host, target); !named)
      co_return fail(named.error().kind, named.error().message);
    co_await link->stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || link->timed_out)
      co_return fail(TransportErrorKind::tls, fmt::format("TLS handshake with {} failed: {}", target,
                                                          detail::handshake_error_text(link->stream.native_handle(), ec)));
  }

  // Set before the cancel, for a deadline handler that is already queued and can no longer be
  // cancelled.
  link->connected = true;
  deadline.cancel();
  // The peer name is the broker's even when a proxy is the first hop.
  co_return std::unique_ptr<Transport>(std::make_unique<StreamTransport<S>>(link, ex, target));
}

}  // namespace

// Stops at the first piece that fails, so the pieces before it may already have been sent. Empty
// pieces cause no write.
Task<TransportResult<void>> Transport::write_gathered(std::span<const std::span<const std::uint8_t>> pieces) {
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    auto w = co_await write_all(p);
    if (!w) co_return w;
  }
  co_return TransportResult<void>();
}

// Takes the options by value: they live in this coroutine's frame, which connect_as refers to
// until it is done.
Task<TransportResult<std::unique_ptr<Transport>>> connect_transport(TransportOptions options) {
  runtime::Executor ex = co_await asio::this_coro::executor;
  const std::string target = host_port(options.host, options.port);
  if (options.host.empty() || options.port == 0)
    co_return TransportError{TransportErrorKind::network, fmt::format("no broker address to connect to ({})", target)};
  // The TLS contexts are built before any connecting, so unusable TLS material is reported without
  // opening a socket, under the name of the hop it belongs to.
  const bool tls_proxy = options.proxy && options.proxy->is_https;
  std::unique_ptr<ssl::context> proxy_ctx, broker_ctx;
  if (tls_proxy) {
    auto ctx = detail::make_tls_context(options.proxy_tls, host_port(options.proxy->host, options.proxy->port));
    if (!ctx) co_return std::move(ctx).error();
    proxy_ctx = std::move(*ctx);
  }
  if (options.tls) {
    auto ctx = detail::make_tls_context(*options.tls, target);
    if (!ctx) co_return std::move(ctx).error();
    broker_ctx = std::move(*ctx);
  }
  // From here a null broker_ctx means plain bytes to the broker. A proxy reached without TLS uses
  // the same PlainTunnel types as no proxy at all; connect_as tells the two apart by o.proxy.
  if (tls_proxy && broker_ctx)
    co_return co_await connect_as<ssl::stream<TlsTunnel>>(ex, options, std::move(proxy_ctx), std::move(broker_ctx));
  if (tls_proxy) co_return co_await connect_as<TlsTunnel>(ex, options, std::move(proxy_ctx), nullptr);
  if (broker_ctx)
    co_return co_await connect_as<ssl::stream<PlainTunnel>>(ex, options, nullptr, std::move(broker_ctx));
  co_return co_await connect_as<PlainTunnel>(ex, options, nullptr, nullptr);
}

}  // namespace qf::mqtt
