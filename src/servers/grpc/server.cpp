/*
 * Runs the embedded gRPC ingest server behind TCP listeners of its own. Starting turns the
 * settings into TLS credentials, a request check, a call handler and a connection guard, then
 * resolves names, binds and builds the gRPC server on the blocking pool. Accept loops then pass
 * new sockets through the guard and give the admitted descriptors to gRPC. One stop source ends
 * the summary, reaper and connection report tasks together. Stopping follows a fixed order: accept
 * loops, listeners, gRPC's drain, the handler, and last those three tasks.
 */
#include "servers/grpc/server.hpp"

#include "collectors/grpc/routing.hpp"
#include "net/listen_socket.hpp"
#include "proto/descriptors.hpp"
#include "proto/ingest.hpp"
#include "proto/reflection.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/open_files.hpp"
#include "runtime/rate_report.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop.hpp"
#include "servers/grpc/ingest_handler.hpp"

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qf::servers::grpc {

namespace {

using namespace std::chrono_literals;

log::Logger& logger() {
  static log::Logger& l = log::get("servers::grpc::server");
  return l;
}

// Applies when max_decoding_message_size is unset: 4 MiB, set explicitly so that the bound does
// not rest on the library's default.
constexpr std::size_t kDefaultReceiveLimit = 4 * 1024 * 1024;
constexpr uint32_t kDefaultMaxStreams = 100;
constexpr int64_t kMemoryQuota = 256LL * 1024 * 1024;
// Used only when a keep-alive interval is set without a timeout of its own.
constexpr uint64_t kDefaultKeepAliveTimeoutSecs = 20;

// host and port of "host:port" / "[v6]:port", or why not.
struct HostPort {
  std::string host;
  std::string port;
};

// Splits without resolving anything. For "[::1]:4711" the closing bracket is at index 4, so the
// host is "::1", the colon is at 5 and the port is "4711". Without brackets the last colon divides
// the text, and a host that still holds a colon is refused.
std::optional<HostPort> split_listen_address(const std::string& text) {
  HostPort hp;
  std::size_t colon;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // Refuses a missing bracket, a text that ends at the bracket, and anything but a colon right
    // after it.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    hp.host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    hp.host = text.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
  }
  hp.port = text.substr(colon + 1);
  // At most five characters reach std::stoul below, so together with the digit check it can
  // neither throw nor overflow.
  if (hp.host.empty() || hp.port.empty() || hp.port.size() > 5) return std::nullopt;
  for (const char c : hp.port)
    if (c < '0' || c > '9') return std::nullopt;
  // 65535 passes and 65536 does not. Port 0 passes too and asks the system for a free port.
  if (std::stoul(hp.port) > 65535) return std::nullopt;
  for (const char c : hp.host) {
    const auto u = static_cast<unsigned char>(c);
    // Refuses control characters, spaces, DEL and bytes outside ASCII, and also a slash or a stray
    // bracket, so a URL or a half-bracketed address does not pass as a host name.
    if (u <= 0x20 || u >= 0x7F || c == '/' || c == '[' || c == ']') return std::nullopt;
  }
  return hp;
}

// Reads the whole file in binary mode; `what` only names the file's role in the error text. An
// empty file is no error here: it gives an empty string, which the PEM checks in build_tls then
// refuse.
Result<std::string> read_file(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::format(ErrorKind::not_found, "failed to read gRPC server {} from {}", what, path);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in.good() && !in.eof()) return Error::format(ErrorKind::internal, "failed to read gRPC server {} from {}", what, path);
  return out.str();
}

// What build_tls hands to start: the credentials for the listener, and whether clients must show a
// certificate, which decides on the warning about open access.
struct Tls {
  std::shared_ptr<::grpc::ServerCredentials> credentials;
  bool client_certs = false;
};

// Without a tls section the result is plaintext credentials. With one, the settings are checked
// before any file is read, so a missing path is reported as such and not as a failed read.
Result<Tls> build_tls(const std::optional<config::GrpcServerTlsConfig>& tls) {
  Tls out;
  if (!tls) {
    out.credentials = ::grpc::InsecureServerCredentials();
    return out;
  }
  if (!tls->cert_path) return Error(ErrorKind::invalid_input, "gRPC server tls.cert_path is required when TLS is enabled");
  if (!tls->key_path) return Error(ErrorKind::invalid_input, "gRPC server tls.key_path is required when TLS is enabled");
  if (tls->require_client_cert && !tls->ca_cert_path)
    return Error(ErrorKind::invalid_input,
                 "gRPC server tls.require_client_cert needs tls.ca_cert_path: the system roots would admit any "
                 "publicly signed client certificate");
  QF_TRY(std::string cert, read_file(*tls->cert_path, "certificate"));
  QF_TRY(std::string key, read_file(*tls->key_path, "key"));
  // Looks for the PEM marker only, to name the faulty file early. Whether the content parses is
  // settled when gRPC builds the server, where a failure can no longer say which file it was.
  if (cert.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return Error::format(ErrorKind::invalid_input, "gRPC server certificate {} holds no PEM certificate", *tls->cert_path);
  // The search leaves out the start of the marker so that "BEGIN PRIVATE KEY", "BEGIN RSA PRIVATE
  // KEY" and "BEGIN EC PRIVATE KEY" all match.
  if (key.find("PRIVATE KEY-----") == std::string::npos)
    return Error::format(ErrorKind::invalid_input, "gRPC server key {} holds no PEM private key", *tls->key_path);
  ::grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  // The CA file alone switches client certificates on, even with require_client_cert off. Without
  // it the options keep the value from their constructor, and no certificate is requested.
  if (tls->ca_cert_path) {
    QF_TRY(std::string ca, read_file(*tls->ca_cert_path, "CA certificate"));
    if (ca.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return Error::format(ErrorKind::invalid_input, "gRPC server CA certificate {} holds no PEM certificate",
                           *tls->ca_cert_path);
    options.pem_root_certs = std::move(ca);
    options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    out.client_certs = true;
  }
  // The pair takes the private key first and the certificate chain second. Both are strings, so
  // swapping them would still compile.
  options.pem_key_cert_pairs.push_back({std::move(key), std::move(cert)});
  out.credentials = ::grpc::SslServerCredentials(options);
  if (tls->insecure_skip_verify)
    logger().warn("gRPC server tls.insecure_skip_verify is set but not applied: client certificates are verified "
                  "whenever they are requested");
  return out;
}

// gRPC channel arguments are ints, so a larger setting is cut to 2147483647 instead of wrapping to
// a negative number.
int clamp_int(uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, static_cast<uint64_t>(INT32_MAX))); }

// The test before the multiplication keeps it from wrapping. 3000000 s gives 3000000000 ms, which
// clamp_int cuts to 2147483647; a value too large to multiply ends at the same limit.
int secs_to_ms(uint64_t secs) { return clamp_int(secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000); }

// Puts the settings on the builder, so it must run before BuildAndStart. An optional setting that
// is unset mostly leaves gRPC's own default in place; streams, receive size and handshake time
// always get a value.
void apply_settings(::grpc::ServerBuilder& b, const config::GrpcServerConfig& c, ::grpc::ResourceQuota& quota,
                    const ConnectionLimits& limits) {
  // A connection that has not sent its preface and SETTINGS in time is
  // closed (with TLS, one that has not finished the TLS handshake either).
  b.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                       clamp_int(static_cast<uint64_t>(std::max<int64_t>(limits.handshake_timeout.count(), 1))));
  // The timeout has no effect alone: without an interval neither argument is set.
  if (auto v = c.effective_http2_keep_alive_interval_secs()) {
    b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, secs_to_ms(*v));
    b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                         secs_to_ms(c.effective_http2_keep_alive_timeout_secs().value_or(kDefaultKeepAliveTimeoutSecs)));
  }
  if (c.initial_stream_window_size)
    b.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, clamp_int(*c.initial_stream_window_size));
  // Calls per connection: every open stream counts, also one whose answer
  // waits for the client to read it.
  uint64_t streams = c.effective_max_concurrent_streams().value_or(kDefaultMaxStreams);
  // The smaller limit wins, and 0 counts as unset. With max streams unset (100), a concurrency
  // limit of 10 gives 10 streams, while one of 500 leaves 100.
  if (auto v = c.effective_concurrency_limit_per_connection(); v && *v > 0) streams = std::min<uint64_t>(streams, *v);
  b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, clamp_int(streams));
  if (c.max_frame_size) b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, clamp_int(*c.max_frame_size));
  // Three states: unset keeps gRPC's default, while true and false both set the argument
  // explicitly.
  if (c.http2_adaptive_window) b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, *c.http2_adaptive_window ? 1 : 0);
  if (auto v = c.effective_max_connection_age_secs()) b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, secs_to_ms(*v));
  // What the dispatch reads is bounded here, for every service alike.
  b.SetMaxReceiveMessageSize(clamp_int(c.max_decoding_message_size.value_or(kDefaultReceiveLimit)));
  if (c.max_encoding_message_size) b.SetMaxSendMessageSize(clamp_int(*c.max_encoding_message_size));
  // The quota object belongs to the server's Impl; the builder is only pointed at it here.
  quota.Resize(kMemoryQuota);
  b.SetResourceQuota(quota);
}

// A runtime given in the services wins over the current one. Both start and stop come through
// here, so without a given runtime stop also has to be called where one is current, or this
// throws.
runtime::Runtime& runtime_of(const GrpcServerServices& s) {
  if (s.runtime) return *s.runtime;
  if (auto* rt = runtime::Runtime::current()) return *rt;
  throw std::logic_error("gRPC server: no runtime is running");
}

}  // namespace

// Gives the parser's yes or no as an error that quotes the text. Start calls it before any other
// setup, so a malformed address costs no file reads.
Result<void> check_listen_address(const std::string& text) {
  if (!split_listen_address(text))
    return Error::format(ErrorKind::invalid_input, "invalid gRPC listen_addr \"{}\": expected host:port", text);
  return ok();
}

// Used to decide on a warning, so doubt counts as not loopback: an unparsable address or a name
// other than exactly "localhost" gives false without a lookup.
bool is_loopback_host(const std::string& listen_addr) {
  auto hp = split_listen_address(listen_addr);
  if (!hp) return false;
  if (hp->host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, hp->host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, hp->host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Owns everything the server needs while it runs. Members are destroyed in reverse order, so the
// gRPC server goes before the services, the guard and the handler it was built with; keep `server`
// declared after them.
struct GrpcIngestServer::Impl {
  GrpcServerServices services;
  std::string addr;
  // 0 until the first listener is bound; start treats a remaining 0 as a failure.
  int port = 0;
  // The listener is the server's own, not gRPC's: it counts each connection
  // before handing it over, closes the refused ones itself, and outlives
  // a shortage of descriptors (gRPC's own stops accepting for good at the
  // first one).
  // One per address of the listen host, all on one port.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listeners;
  std::shared_ptr<::grpc::experimental::ExternalConnectionAcceptor> handoff;
  std::vector<runtime::TaskHandle> accepting;

  // Close errors are ignored, and closing twice does no harm. Call it only when no accept loop is
  // running: before they are spawned or after they are joined.
  void close_listeners() {
    for (auto& l : listeners) {
      boost::system::error_code ec;
      l->close(ec);
    }
  }
  std::shared_ptr<LogIngestHandler> handler;
  std::shared_ptr<ConnectionGuard> guard;
  std::unique_ptr<::grpc::Service> ingest;
  std::unique_ptr<::grpc::Service> reflection;
  ::grpc::ResourceQuota quota{"quorlen-grpc-ingest"};
  std::unique_ptr<::grpc::Server> server;
  // One source for the summary, reaper and connection report tasks: a single request ends all
  // three.
  runtime::StopSource summary_stop;
  runtime::TaskHandle summary;
  runtime::TaskHandle reaper;
  runtime::TaskHandle guard_report;
  // Set by stop before it drains, so that the destructor does not shut the server down a second
  // time.
  bool stopped = false;

  ~Impl() {
    // An accept loop may be inside its acceptor on a worker: it is aborted,
    // and its acceptor closes with its frame (closing it from here races
    // the wait being set up).
    for (auto& a : accepting) a.abort();
    // Without accept loops, as after a failed start, nothing else uses the acceptors and they can
    // close right here.
    if (accepting.empty()) close_listeners();
    if (server && !stopped) {
      // The deadline is now, so open calls are cut instead of drained. Wait still blocks the
      // destroying thread until gRPC has finished, which is why stop is the better way to end a
      // busy server.
      server->Shutdown(std::chrono::system_clock::now());
      server->Wait();
    }
    // Null when start failed before the handler was made.
    if (handler) handler->cut();
    summary_stop.request_stop();
  }
};

GrpcIngestServer::GrpcIngestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GrpcIngestServer::~GrpcIngestServer() = default;

uint16_t GrpcIngestServer::port() const { return static_cast<uint16_t>(impl_->port); }
const std::string& GrpcIngestServer::listen_addr() const { return impl_->addr; }
LogIngestHandler& GrpcIngestServer::handler() { return *impl_->handler; }
ConnectionGuard& GrpcIngestServer::connections() { return *impl_->guard; }

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts, counts and hands each connection to gRPC; a refused one is
// closed at once. Failures to accept (a shortage of descriptors above all)
// are waited out, never the end of the listener.
runtime::Task<void> accept_connections(std::shared_ptr<tcp::acceptor> listener,
                                       std::shared_ptr<::grpc::experimental::ExternalConnectionAcceptor> handoff,
                                       std::shared_ptr<ConnectionGuard> guard, runtime::TimeSourcePtr clock) {
  // The wait doubles with each failure in a row: 10, 20, 40 and so on to 640 ms, then 1000 ms,
  // where it stays.
  constexpr auto kBackoffMin = 10ms, kBackoffMax = 1000ms;
  auto backoff = runtime::Clock::duration(kBackoffMin);
  runtime::RateReport errors;
  for (;;) {
    auto [ec, sock] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    // The only way out of the loop: the wait was cancelled or the listener closed. Other errors go
    // on to the backoff below.
    if (ec == asio::error::operation_aborted || !listener->is_open()) co_return;
    if (ec) {
      uint64_t count = 0;
      // At most one warning per report interval; `count` carries the number of failures it stands
      // for.
      if (errors.hit(clock->now(), guard->limits().report_interval, count))
        logger().warn("gRPC server failed to accept a connection: {} ({} time(s) since the last report)", ec.message(),
                      count);
      co_await clock->sleep_until(clock->deadline_after(backoff));
      backoff = std::min<runtime::Clock::duration>(backoff * 2, kBackoffMax);
      continue;
    }
    // One success ends the run of failures, so the next shortage starts at the short wait again.
    backoff = kBackoffMin;
    boost::system::error_code rel;
    // The socket object gives up the descriptor here. From now on nothing closes it by itself, so
    // each path below must close it or pass it on.
    const int fd = sock.release(rel);
    if (rel || fd < 0) continue;
    // Admission comes before gRPC sees the connection, so a refused peer costs no TLS or HTTP/2
    // work.
    if (!guard->admit(fd)) {
      ::close(fd);
      continue;
    }
    // What gRPC's own listener would have set.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
    p.listener_fd = listener->native_handle();
    p.fd = fd;
    // The descriptor now belongs to gRPC; the loop must not use or close it afterwards.
    handoff->HandleNewConnection(&p);
  }
}

// Reports once per interval. The report comes before the check for a stop, so what was counted in
// the last, unfinished interval is still told when the server stops.
runtime::Task<void> report_connections(std::shared_ptr<ConnectionGuard> guard, runtime::TimeSourcePtr clock,
                                       runtime::StopToken stop) {
  const auto every = guard->limits().report_interval;
  for (;;) {
    auto sleep = clock->sleep_until(clock->deadline_after(every));
    const bool slept = co_await runtime::until_stopped(stop, std::move(sleep));
    guard->report();
    if (!slept) co_return;
  }
}

}  // namespace

runtime::Task<Result<std::unique_ptr<GrpcIngestServer>>> GrpcIngestServer::start(config::GrpcServerConfig config,
                                                                               GrpcServerServices services) {
  runtime::Runtime& rt = runtime_of(services);
  // A caller may have set the clock to null over the default; everything below relies on having
  // one.
  if (!services.clock) services.clock = runtime::real_time();
  auto impl = std::make_unique<Impl>();
  impl->addr = config.listen_addr;
  QF_CO_TRY_VOID(check_listen_address(config.listen_addr));

  auto tls = build_tls(config.tls);
  if (!tls) co_return std::move(tls).error().context("failed to build gRPC server TLS configuration");

  // One check is built and then copied into the handler's options and the reflection service, so
  // both judge calls by the same rules.
  auto check = GrpcAuthInterceptor::from_config(config.auth, services.issued_token);
  check.warn_at_start();
  // Only configured API keys count here. With an auth section whose key list is empty, the warning
  // below still appears, even if device tokens let calls in.
  const bool keys = config.auth && !config.auth->api_keys.empty();
  if (!is_loopback_host(config.listen_addr) && !keys && !tls->client_certs)
    logger().warn("gRPC server on {} is reachable beyond loopback with neither API keys nor client certificates: "
                  "anyone who reaches it can send events",
                  config.listen_addr);

  IngestHandlerOptions options;
  options.routes = services.routes;
  options.check = check;
  options.executor = rt.executor();
  options.clock = services.clock;
  // One setting drives both times; when it is unset, the options keep their own defaults.
  if (auto t = config.effective_timeout_secs()) {
    options.publish_timeout = std::chrono::seconds(*t);
    options.stream_idle_timeout = std::chrono::seconds(*t);
  }
  options.reply_timeout = services.reply_timeout;
  options.max_calls = services.max_calls;
  options.calls_per_address = services.calls_per_address;
  options.calls_per_device = services.calls_per_device;
  options.calls_per_key = services.calls_per_key;
  impl->handler = LogIngestHandler::create(std::move(options));
  impl->ingest = proto::make_log_ingest_service(impl->handler);
  const std::size_t open_files =
      services.open_files_limit > 0 ? services.open_files_limit : runtime::open_files_soft_limit();
  // The guard holds the limits after they were fitted to the number of files the process may open,
  // so later code reads them from the guard and not from the services.
  impl->guard = std::make_shared<ConnectionGuard>(ConnectionGuard::effective(services.connections, open_files),
                                                  services.clock);

  // The health service depends on reflection: include_health_service has no effect while
  // reflection is disabled.
  const bool health = config.reflection.enabled && config.reflection.include_health_service;
  if (config.reflection.enabled) {
    std::vector<std::string_view> sets{proto::log_ingest_descriptor_set(), proto::reflection_descriptor_set()};
    if (health) sets.push_back(proto::health_descriptor_set());
    proto::ReflectionCheck reflection_check;
    // With no auth section the function stays empty instead of wrapping a check that passes
    // everything.
    if (check.active()) reflection_check = [check](const proto::CallInfo& call) { return check.check(call); };
    auto made = proto::make_reflection_service(sets, std::move(reflection_check));
    if (!made) co_return std::move(made).error().context("failed to build gRPC reflection service");
    impl->reflection = std::move(made).value();
    logger().info("gRPC reflection service enabled");
    if (health) logger().info("gRPC health checking service enabled for {}", proto::kLogIngestServiceName);
  }

  // The build runs on another thread while this coroutine waits for it. The Impl stays in this
  // coroutine's frame meanwhile, so a plain pointer is enough; the other captures are copies.
  Impl* raw = impl.get();
  std::shared_ptr<::grpc::ServerCredentials> credentials = tls->credentials;
  const ConnectionLimits limits = impl->guard->limits();
  const runtime::Executor executor = rt.executor();
  auto build = [raw, config, credentials, health, limits, executor]() -> Result<void> {
    // Names resolve here, on the blocking pool; a taken port is an error.
    QF_TRY(net::ListenTarget target, net::parse_listen_address(config.listen_addr));
    QF_TRY(auto addresses, net::resolve_listen_host(target.host));
    // Every address of a name, as gRPC's own listener would ("localhost":
    // 127.0.0.1 and ::1), on the port the first one got; at least one.
    std::optional<Error> failed;
    for (const auto& address : addresses) {
      // With port 0, the first address that binds picks the port, say 50123, and the remaining
      // addresses are then asked for 50123 instead of another free one.
      const uint16_t port = raw->port > 0 ? static_cast<uint16_t>(raw->port) : target.port;
      auto bound = net::bind_tcp_listener(executor, {address}, port);
      if (!bound) {
        failed = std::move(bound).error();
        // Missing one address is only worth a warning once another one is bound. Earlier failures
        // are kept in `failed`, which is returned if none binds.
        if (!raw->listeners.empty())
          logger().warn("gRPC server on {} does not listen on {} as well: {}", config.listen_addr, address.to_string(),
                        failed->message());
        continue;
      }
      boost::system::error_code ec;
      if (raw->port == 0) raw->port = bound.value()->local_endpoint(ec).port();
      raw->listeners.push_back(std::move(bound).value());
    }
    if (raw->listeners.empty()) return failed ? std::move(*failed) : Error(ErrorKind::unavailable, "no address to bind");
    // Process-wide in gRPC: read when the builder is made.
    ::grpc::EnableDefaultHealthCheckService(health);
    ::grpc::ServerBuilder builder;
    // The builder gets no listening port of its own; connections arrive only through this handoff,
    // and the credentials given here apply to them.
    raw->handoff = builder.experimental().AddExternalConnectionAcceptor(
        ::grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, credentials);
    apply_settings(builder, config, raw->quota, limits);
    builder.RegisterService(raw->ingest.get());
    if (raw->reflection) builder.RegisterService(raw->reflection.get());
    raw->server = builder.BuildAndStart();
    // BuildAndStart reports failure by a null pointer without a reason, so the message names the
    // likely causes.
    if (!raw->server) return Error(ErrorKind::invalid_input, "gRPC refused the server's settings or its TLS material");
    // The health service exists only if it was enabled before the builder was made, hence the
    // condition.
    if (health) raw->server->GetHealthCheckService()->SetServingStatus(std::string(proto::kLogIngestServiceName), true);
    return ok();
  };
  auto built = co_await runtime::spawn_blocking(rt.blocking_pool(), build);
  // A port of 0 after a successful build means the bound endpoint could not be read. No accept
  // loop exists yet, so the listeners can be closed directly.
  if (!built || impl->port == 0) {
    impl->close_listeners();
    impl->server.reset();
    const std::string why = built ? std::string("no port") : built.error().full();
    co_return Error::format(ErrorKind::unavailable, "failed to bind gRPC server on {}: {}", config.listen_addr, why);
  }
  logger().info("Starting embedded gRPC log server on {}", config.listen_addr);
  logger().debug("gRPC server connections: at most {} at once, {} per address, {} ms for the HTTP/2 handshake",
                 impl->guard->limits().max_connections, impl->guard->limits().per_address,
                 impl->guard->limits().handshake_timeout.count());
  impl->summary = rt.spawn(impl->handler->run_summary(impl->summary_stop.token(),
                                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          services.summary_interval)),
                           "servers::grpc::server");
  impl->reaper = rt.spawn(impl->handler->run_reaper(impl->summary_stop.token()), "servers::grpc::server");
  impl->guard_report =
      rt.spawn(report_connections(impl->guard, services.clock, impl->summary_stop.token()), "servers::grpc::server");
  // Accepting starts last, when the gRPC server and the handoff are ready. Each loop holds shared
  // pointers to what it uses and none to the Impl.
  for (const auto& l : impl->listeners)
    impl->accepting.push_back(
        rt.spawn(accept_connections(l, impl->handoff, impl->guard, services.clock), "servers::grpc::server"));
  // Moved only now, because the tasks spawned above still take their clock and intervals from it.
  // stop later reads the runtime and the drain time here.
  impl->services = std::move(services);
  co_return std::unique_ptr<GrpcIngestServer>(new GrpcIngestServer(std::move(impl)));
}

runtime::Task<void> GrpcIngestServer::stop() {
  // The flag is set before the first wait, so a second call returns at once, even while the first
  // one is still draining.
  if (impl_->stopped) co_return;
  impl_->stopped = true;
  runtime::Runtime& rt = runtime_of(impl_->services);
  // No new connections first; those under way are gRPC's to drain. The
  // accept loops end before their acceptors close: an acceptor closed on
  // another thread while its loop sets up a wait is a use after free.
  for (auto& a : impl_->accepting) a.abort();
  // An abort only asks; the join makes sure that the loop has left its acceptor.
  for (auto& a : impl_->accepting) co_await a.join();
  impl_->close_listeners();
  ::grpc::Server* server = impl_->server.get();
  const auto grace = impl_->services.shutdown_deadline;
  // Blocks until open calls end or the grace passes (then cuts them);
  // the handlers finish them on the runtime meanwhile.
  auto shutdown = [server, grace] {
    server->Shutdown(std::chrono::system_clock::now() + grace);
    server->Wait();
  };
  // Run on the blocking pool because Wait holds its thread, while the handlers need the runtime's
  // workers to finish their calls.
  co_await runtime::spawn_blocking(rt.blocking_pool(), shutdown);
  // Comes after the drain: cutting earlier would take the grace period away from the open calls.
  impl_->handler->cut();
  impl_->summary_stop.request_stop();
  // Joined so that none of the three tasks is still running when stop returns.
  co_await impl_->summary.join();
  co_await impl_->reaper.join();
  co_await impl_->guard_report.join();
  logger().info("Embedded gRPC log server on {} stopped", impl_->addr);
}

}  // namespace qf::servers::grpc
