#include "servers/grpc/server.hpp"

#include "collectors/grpc/routing.hpp"
#include "proto/descriptors.hpp"
#include "proto/ingest.hpp"
#include "proto/reflection.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop.hpp"
#include "servers/grpc/ingest_handler.hpp"

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>

#include <arpa/inet.h>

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

constexpr std::size_t kDefaultReceiveLimit = 4 * 1024 * 1024;
constexpr uint32_t kDefaultMaxStreams = 100;
constexpr int64_t kMemoryQuota = 256LL * 1024 * 1024;
constexpr uint64_t kDefaultKeepAliveTimeoutSecs = 20;

// host and port of "host:port" / "[v6]:port", or why not.
struct HostPort {
  std::string host;
  std::string port;
};

std::optional<HostPort> split_listen_address(const std::string& text) {
  HostPort hp;
  std::size_t colon;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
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
  if (hp.host.empty() || hp.port.empty() || hp.port.size() > 5) return std::nullopt;
  for (const char c : hp.port)
    if (c < '0' || c > '9') return std::nullopt;
  if (std::stoul(hp.port) > 65535) return std::nullopt;
  for (const char c : hp.host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '/' || c == '[' || c == ']') return std::nullopt;
  }
  return hp;
}

Result<std::string> read_file(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::format(ErrorKind::not_found, "failed to read gRPC server {} from {}", what, path);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in.good() && !in.eof()) return Error::format(ErrorKind::internal, "failed to read gRPC server {} from {}", what, path);
  return out.str();
}

struct Tls {
  std::shared_ptr<::grpc::ServerCredentials> credentials;
  bool client_certs = false;
};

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
  if (cert.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return Error::format(ErrorKind::invalid_input, "gRPC server certificate {} holds no PEM certificate", *tls->cert_path);
  if (key.find("PRIVATE KEY-----") == std::string::npos)
    return Error::format(ErrorKind::invalid_input, "gRPC server key {} holds no PEM private key", *tls->key_path);
  ::grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  if (tls->ca_cert_path) {
    QF_TRY(std::string ca, read_file(*tls->ca_cert_path, "CA certificate"));
    if (ca.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return Error::format(ErrorKind::invalid_input, "gRPC server CA certificate {} holds no PEM certificate",
                           *tls->ca_cert_path);
    options.pem_root_certs = std::move(ca);
    options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    out.client_certs = true;
  }
  options.pem_key_cert_pairs.push_back({std::move(key), std::move(cert)});
  out.credentials = ::grpc::SslServerCredentials(options);
  if (tls->insecure_skip_verify)
    logger().warn("gRPC server tls.insecure_skip_verify is set but not applied: client certificates are verified "
                  "whenever they are requested");
  return out;
}

int clamp_int(uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, static_cast<uint64_t>(INT32_MAX))); }

int secs_to_ms(uint64_t secs) { return clamp_int(secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000); }

void apply_settings(::grpc::ServerBuilder& b, const config::GrpcServerConfig& c, ::grpc::ResourceQuota& quota) {
  // A taken port is an error, not shared with whoever holds it.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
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
  if (auto v = c.effective_concurrency_limit_per_connection(); v && *v > 0) streams = std::min<uint64_t>(streams, *v);
  b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, clamp_int(streams));
  if (c.max_frame_size) b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, clamp_int(*c.max_frame_size));
  if (c.http2_adaptive_window) b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, *c.http2_adaptive_window ? 1 : 0);
  if (auto v = c.effective_max_connection_age_secs()) b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, secs_to_ms(*v));
  // What the dispatch reads is bounded here, for every service alike.
  b.SetMaxReceiveMessageSize(clamp_int(c.max_decoding_message_size.value_or(kDefaultReceiveLimit)));
  if (c.max_encoding_message_size) b.SetMaxSendMessageSize(clamp_int(*c.max_encoding_message_size));
  quota.Resize(kMemoryQuota);
  b.SetResourceQuota(quota);
}

runtime::Runtime& runtime_of(const GrpcServerServices& s) {
  if (s.runtime) return *s.runtime;
  if (auto* rt = runtime::Runtime::current()) return *rt;
  throw std::logic_error("gRPC server: no runtime is running");
}

}  // namespace

Result<void> check_listen_address(const std::string& text) {
  if (!split_listen_address(text))
    return Error::format(ErrorKind::invalid_input, "invalid gRPC listen_addr \"{}\": expected host:port", text);
  return ok();
}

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

struct GrpcIngestServer::Impl {
  GrpcServerServices services;
  std::string addr;
  int port = 0;
  std::shared_ptr<LogIngestHandler> handler;
  std::unique_ptr<::grpc::Service> ingest;
  std::unique_ptr<::grpc::Service> reflection;
  ::grpc::ResourceQuota quota{"quorlen-grpc-ingest"};
  std::unique_ptr<::grpc::Server> server;
  runtime::StopSource summary_stop;
  runtime::TaskHandle summary;
  runtime::TaskHandle reaper;
  bool stopped = false;

  ~Impl() {
    if (server && !stopped) {
      server->Shutdown(std::chrono::system_clock::now());
      server->Wait();
    }
    if (handler) handler->cut();
    summary_stop.request_stop();
  }
};

GrpcIngestServer::GrpcIngestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GrpcIngestServer::~GrpcIngestServer() = default;

uint16_t GrpcIngestServer::port() const { return static_cast<uint16_t>(impl_->port); }
const std::string& GrpcIngestServer::listen_addr() const { return impl_->addr; }
LogIngestHandler& GrpcIngestServer::handler() { return *impl_->handler; }

runtime::Task<Result<std::unique_ptr<GrpcIngestServer>>> GrpcIngestServer::start(config::GrpcServerConfig config,
                                                                               GrpcServerServices services) {
  runtime::Runtime& rt = runtime_of(services);
  if (!services.clock) services.clock = runtime::real_time();
  auto impl = std::make_unique<Impl>();
  impl->addr = config.listen_addr;
  QF_CO_TRY_VOID(check_listen_address(config.listen_addr));

  auto tls = build_tls(config.tls);
  if (!tls) co_return std::move(tls).error().context("failed to build gRPC server TLS configuration");

  auto check = GrpcAuthInterceptor::from_config(config.auth, services.issued_token);
  check.warn_at_start();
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
  if (auto t = config.effective_timeout_secs()) options.publish_timeout = std::chrono::seconds(*t);
  options.reply_timeout = services.reply_timeout;
  options.max_calls = services.max_calls;
  impl->handler = LogIngestHandler::create(std::move(options));
  impl->ingest = proto::make_log_ingest_service(impl->handler);

  const bool health = config.reflection.enabled && config.reflection.include_health_service;
  if (config.reflection.enabled) {
    std::vector<std::string_view> sets{proto::log_ingest_descriptor_set(), proto::reflection_descriptor_set()};
    if (health) sets.push_back(proto::health_descriptor_set());
    proto::ReflectionCheck reflection_check;
    if (check.active()) reflection_check = [check](const proto::CallInfo& call) { return check.check(call); };
    auto made = proto::make_reflection_service(sets, std::move(reflection_check));
    if (!made) co_return std::move(made).error().context("failed to build gRPC reflection service");
    impl->reflection = std::move(made).value();
    logger().info("gRPC reflection service enabled");
    if (health) logger().info("gRPC health checking service enabled for {}", proto::kLogIngestServiceName);
  }

  Impl* raw = impl.get();
  std::shared_ptr<::grpc::ServerCredentials> credentials = tls->credentials;
  auto build = [raw, config, credentials, health] {
    // Process-wide in gRPC: read when the builder is made.
    ::grpc::EnableDefaultHealthCheckService(health);
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort(config.listen_addr, credentials, &raw->port);
    apply_settings(builder, config, raw->quota);
    builder.RegisterService(raw->ingest.get());
    if (raw->reflection) builder.RegisterService(raw->reflection.get());
    raw->server = builder.BuildAndStart();
    if (raw->server && health)
      raw->server->GetHealthCheckService()->SetServingStatus(std::string(proto::kLogIngestServiceName), true);
  };
  co_await runtime::spawn_blocking(rt.blocking_pool(), build);
  if (!impl->server || impl->port == 0) {
    impl->server.reset();
    co_return Error::format(ErrorKind::unavailable,
                            "failed to bind gRPC server on {}: address in use, not local, not resolvable, or its TLS "
                            "material refused",
                            config.listen_addr);
  }
  logger().info("Starting embedded gRPC log server on {}", config.listen_addr);
  impl->summary = rt.spawn(impl->handler->run_summary(impl->summary_stop.token(),
                                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          services.summary_interval)),
                           "servers::grpc::server");
  impl->reaper = rt.spawn(impl->handler->run_reaper(impl->summary_stop.token()), "servers::grpc::server");
  impl->services = std::move(services);
  co_return std::unique_ptr<GrpcIngestServer>(new GrpcIngestServer(std::move(impl)));
}

runtime::Task<void> GrpcIngestServer::stop() {
  if (impl_->stopped) co_return;
  impl_->stopped = true;
  runtime::Runtime& rt = runtime_of(impl_->services);
  ::grpc::Server* server = impl_->server.get();
  const auto grace = impl_->services.shutdown_deadline;
  // Blocks until open calls end or the grace passes (then cuts them);
  // the handlers finish them on the runtime meanwhile.
  auto shutdown = [server, grace] {
    server->Shutdown(std::chrono::system_clock::now() + grace);
    server->Wait();
  };
  co_await runtime::spawn_blocking(rt.blocking_pool(), shutdown);
  impl_->handler->cut();
  impl_->summary_stop.request_stop();
  co_await impl_->summary.join();
  co_await impl_->reaper.join();
  logger().info("Embedded gRPC log server on {} stopped", impl_->addr);
}

}  // namespace qf::servers::grpc
