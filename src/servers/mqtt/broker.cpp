/*
 * Runs the embedded MQTT broker's listener: it binds the address, accepts connections within the
 * limits and starts a task for each one. Starting validates the address, warns about risky
 * settings, resolves names and loads TLS files on the blocking pool, then binds; if binding fails,
 * a background loop keeps trying. The connection tasks share one core that holds the settings,
 * counters, address table and log limiter. The loops and connections live in one task set, which
 * has to be stopped before the acceptor is closed.
 */
#include "servers/mqtt/broker.hpp"

#include "net/listen_socket.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"
#include "servers/mqtt/core.hpp"
#include "servers/mqtt/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

namespace qf::servers::mqtt {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes asio return the error as a value next to the result, so a failed accept does not throw out
// of the loop.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Takes the oldest queued error, usually the root cause, and drops the rest so they do not show up
// in a later message. OpenSSL keeps this queue per thread, so call it on the thread where the
// failure happened.
std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// TLS 1.2 or later with the server's certificate and key; the CA file's
// certificates complete the chain it presents. Clients are not asked for
// certificates.
Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const config::MqttServerTlsConfig& tls) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Compression is off because it can leak secrets through record sizes, and renegotiation because
  // a client could use it to cause repeated handshake work.
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(native, tls.certpath.c_str()) != 1)
    return Error::format(ErrorKind::invalid_input, "cannot load TLS certificate {}: {}", tls.certpath, openssl_error());
  if (SSL_CTX_use_PrivateKey_file(native, tls.keypath.c_str(), SSL_FILETYPE_PEM) != 1)
    return Error::format(ErrorKind::invalid_input, "cannot load TLS key {}: {}", tls.keypath, openssl_error());
  // Both files can be readable and still not belong together; this finds out at start instead of
  // at the first handshake.
  if (SSL_CTX_check_private_key(native) != 1)
    return Error::format(ErrorKind::invalid_input, "TLS key {} does not match certificate {}", tls.keypath,
                         tls.certpath);
  if (tls.capath) {
    std::FILE* f = std::fopen(tls.capath->c_str(), "r");
    if (!f) return Error::format(ErrorKind::invalid_input, "cannot open TLS CA file {}", *tls.capath);
    int added = 0;
    // Reads certificates until the file yields no more. When a certificate is added the context
    // takes ownership of it, so it is freed here only when adding fails.
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add_extra_chain_cert(native, cert) != 1) {
        X509_free(cert);
        break;
      }
      ++added;
    }
    std::fclose(f);
    ERR_clear_error();  // the end of the file reads as an error
    // A CA file that was configured but gave nothing is an error, not a setting to skip in
    // silence.
    if (added == 0) return Error::format(ErrorKind::invalid_input, "no certificate in TLS CA file {}", *tls.capath);
  }
  return ctx;
}

}  // namespace

// The state behind Broker. The initializers depend on the declaration order: the runtime is chosen
// from the services, and the task set takes its executor from that runtime, so one must be given
// or current. The task set is declared last and therefore destroyed first, before the core and the
// acceptor.
struct Broker::Impl {
  Impl(BrokerSettings s, BrokerServices sv)
      : services(std::move(sv)),
        rt(services.runtime ? services.runtime : runtime::Runtime::current()),
        core(std::make_shared<BrokerCore>(std::move(s), services.limits,
                                          services.clock ? services.clock : runtime::real_time())),
        tasks(rt->executor()) {}

  runtime::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acc);
  // Tries the listen address again until it binds; then listens.
  runtime::Task<void> bind_loop(std::vector<asio::ip::address> addrs, uint16_t port, std::string why);
  void listen_on(std::shared_ptr<tcp::acceptor> acc);
  runtime::Task<void> report_loop();
  // Drops of subscribers no later warning has told of yet.
  void report_held(bool all) {
    // Passes each withheld count of dropped messages to the full-queue warning. The report loop
    // asks with `all` false, while stop asks with true so that nothing stays untold.
    for (const auto& [id, n] : core->limiter.take_held(kFullQueueKey, all)) warn_full_queue(id, n);
  }

  BrokerServices services;
  runtime::Runtime* rt;
  std::shared_ptr<BrokerCore> core;
  // Null without a tls section; the accept loop then makes plain TCP streams.
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<tcp::acceptor> acceptor;
  // 0 until a listener is bound. It is atomic because the retry loop may bind later, on another
  // thread than the one that asks for the port.
  std::atomic<uint16_t> port{0};
  runtime::TaskSet tasks;
};

// Takes one connection at a time through the total limit, then the limit per address, and only
// then starts its task. It ends when its wait is cancelled or the acceptor closes.
runtime::Task<void> Broker::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acc) {
  auto& log = broker_logger();
  const auto& settings = core->settings;
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acc->is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait instead of spinning.
      log.warn("Embedded MQTT broker cannot accept: {}", ec.message());
      co_await core->clock->sleep_until(core->clock->deadline_after(std::chrono::milliseconds(100)));
      continue;
    }
    boost::system::error_code e;
    const auto ep = sock.remote_endpoint(e);
    // The peer may already be gone; without its address the connection cannot be counted, so it is
    // dropped.
    if (e) continue;
    net::IpAddress peer;
    if (ep.address().is_v4()) {
      const auto b = ep.address().to_v4().to_bytes();
      peer = net::IpAddress::v4({b[0], b[1], b[2], b[3]});
    } else {
      const auto b = ep.address().to_v6().to_bytes();
      std::array<uint8_t, 16> b16;
      std::copy(b.begin(), b.end(), b16.begin());
      peer = net::IpAddress::v6(b16);
    }
    // The total is checked before the address takes its share, so a refusal here has nothing to
    // give back.
    if (core->connections.load(std::memory_order_relaxed) >= settings.max_connections) {
      uint64_t held = 0;
      // The limiter decides whether this refusal is logged, which keeps a flood of connections
      // from flooding the log too.
      if (core->limiter.allow("limit", held))
        log.warn("Embedded MQTT broker holds {} connections, its limit; refusing {}", settings.max_connections,
                 peer.to_string());
      sock.close(e);
      continue;
    }
    // One address, logged in or not, takes its share of the limit only.
    const net::IpAddress key = AddressTable::key_of(peer);
    // Counted under the table's key for the peer, while the log and the connection keep the peer's
    // own address.
    if (!core->addresses->acquire(key, core->per_address)) {
      uint64_t held = 0;
      if (core->limiter.allow("per-address:" + key.to_string(), held))
        log.warn("Embedded MQTT broker refuses {}: that address holds {} connections, its share of the {} allowed{}",
                 peer.to_string(), core->per_address, settings.max_connections,
                 held ? fmt::format(" ({} more refused since last report)", held) : std::string());
      sock.close(e);
      continue;
    }
    // Takes charge of the share acquired above and moves into the connection's task, so the share
    // goes with the connection and not with this loop.
    AddressLease lease(core->addresses, key);
    sock.set_option(tcp::no_delay(true), e);
    // Raised before the task is spawned, so the next round already counts this connection even if
    // its task has not run yet.
    core->connections.fetch_add(1, std::memory_order_relaxed);
    auto stream = tls ? make_tls_stream(std::move(sock), *tls) : make_tcp_stream(std::move(sock));
    tasks.spawn(run_connection(core, std::move(stream), peer, ep.port(), std::move(lease)), kBrokerTarget);
    // An optional pause between accepted connections that slows down a rush of clients; 0 turns it
    // off.
    if (settings.next_connection_delay.count() > 0)
      co_await core->clock->sleep_until(core->clock->deadline_after(settings.next_connection_delay));
  }
}

// Shared by a start that binds at once and by the retry loop. The report loop is spawned only
// here, so it does not run while the broker is still trying to bind.
void Broker::Impl::listen_on(std::shared_ptr<tcp::acceptor> acc) {
  const BrokerSettings& s = core->settings;
  boost::system::error_code ec;
  acceptor = std::move(acc);
  port.store(acceptor->local_endpoint(ec).port());
  tasks.spawn(accept_loop(acceptor), kBrokerTarget);
  tasks.spawn(report_loop(), kBrokerTarget);
  broker_logger().info("Embedded MQTT broker listening on {} (port {}{})", s.listen, port.load(),
                       s.tls ? ", TLS" : "");
}

// Begins with the reason of the attempt that start already made, so it logs and waits before
// trying again. On success it hands the acceptor to listen_on and ends.
runtime::Task<void> Broker::Impl::bind_loop(std::vector<asio::ip::address> addrs, uint16_t want, std::string why) {
  auto& log = broker_logger();
  const std::string& listen = core->settings.listen;
  auto delay = core->limits.bind_retry_initial;
  for (uint64_t attempt = 1;; ++attempt) {
    log.error("Embedded MQTT broker cannot listen on {}: {} (attempt {}, retrying in {} s)", listen, why, attempt,
              static_cast<double>(delay.count()) / 1000.0);
    co_await core->clock->sleep_until(core->clock->deadline_after(delay));
    auto acc = net::bind_tcp_listener(rt->executor(), addrs, want);
    if (acc) {
      listen_on(std::move(*acc));
      co_return;
    }
    why = acc.error().message();
    // Doubles up to the maximum: with 1000 ms and 5000 ms the waits are 1, 2, 4, 5 and 5 s. The
    // inner max keeps the wait from falling below the initial one when the configured maximum is
    // smaller.
    delay = std::min(delay * 2, std::max(core->limits.bind_retry_max, core->limits.bind_retry_initial));
  }
}

// Has no exit of its own; it runs until the task set is stopped.
runtime::Task<void> Broker::Impl::report_loop() {
  const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(core->limits.log_interval);
  for (;;) {
    co_await core->clock->sleep_until(core->clock->deadline_after(every));
    report_held(false);
  }
}

// Only builds the state. Nothing listens until start is called.
Broker::Broker(BrokerSettings settings, BrokerServices services)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(services))) {}

// Defined here because the unique_ptr needs the complete Impl to destroy it.
Broker::~Broker() = default;

const BrokerSettings& Broker::settings() const { return impl_->core->settings; }
uint16_t Broker::port() const { return impl_->port; }

// The values are read one after the other while connections go on, so they need not belong to the
// same instant.
BrokerStats Broker::stats() const {
  BrokerStats s;
  s.connections = impl_->core->connections.load();
  s.router = impl_->core->router.stats();
  s.unfinished_bytes = impl_->core->unfinished.used();
  s.unfinished_peak = impl_->core->unfinished.peak();
  return s;
}

// Fails for a malformed address, an unresolvable name or bad TLS files. An address that cannot be
// bound is not a failure: it is retried in the background.
runtime::Task<Result<void>> Broker::start() {
  auto& log = broker_logger();
  const BrokerSettings& s = impl_->core->settings;
  auto target = net::parse_listen_address(s.listen);
  if (!target)
    co_return Error::format(ErrorKind::invalid_input, "listen address '{}' is not host:port", s.listen);

  const bool local = listens_on_loopback(s.listen);
  // These cases only log. The loopback case matters for the last two: with a local listener
  // neither the refusal of remote clients nor clear passwords on the network is an issue.
  switch (s.auth.anonymous) {
    case AuthSettings::Anonymous::anywhere:
      log.warn("Embedded MQTT broker accepts clients without a login from any address (auth lists only none)");
      break;
    case AuthSettings::Anonymous::loopback_only:
      if (!local)
        log.warn("Embedded MQTT broker has no basic login in auth: clients off this host are refused (CONNACK 5)");
      break;
    case AuthSettings::Anonymous::refused:
      if (!s.tls && !local)
        log.warn("Embedded MQTT broker takes logins without TLS on {}: passwords cross the network in the clear",
                 s.listen);
      break;
  }
  if (!s.dynamic_filters && s.initialized_filters.empty())
    log.warn("Embedded MQTT broker refuses every subscription: dynamic_filters is off and initialized_filters is "
             "empty");

  std::vector<asio::ip::address> addrs;
  boost::system::error_code ec;
  // A literal address needs no lookup; the parse error is what sends a name to the resolver.
  auto literal = asio::ip::make_address(target->host, ec);
  if (!ec) {
    addrs.push_back(literal);
  } else {
    const std::string host = target->host;
    auto lookup = [host] { return net::resolve_listen_host(host); };
    auto resolved = co_await runtime::spawn_blocking(impl_->rt->blocking_pool(), lookup);
    if (!resolved) co_return std::move(resolved).error().context(fmt::format("cannot resolve {}", host));
    addrs = std::move(*resolved);
  }
  if (s.tls) {
    // Copied so that the task on the blocking pool works on its own settings.
    const config::MqttServerTlsConfig tls = *s.tls;
    auto load = [tls] { return make_tls_context(tls); };
    auto ctx = co_await runtime::spawn_blocking(impl_->rt->blocking_pool(), load);
    if (!ctx) co_return std::move(ctx).error();
    // Set before anything can listen, so the accept loop does not mistake a TLS listener for a
    // plain one.
    impl_->tls = std::move(*ctx);
  }
  auto acc = net::bind_tcp_listener(impl_->rt->executor(), addrs, target->port);
  if (!acc) {
    // Taken by another program, or not on this host yet: the broker keeps
    // trying, saying so each time, until it binds or is stopped.
    impl_->tasks.spawn(impl_->bind_loop(std::move(addrs), target->port, acc.error().message()), kBrokerTarget);
    // Success here means that the broker is set up, not that it listens: port() stays 0 until the
    // retry loop binds.
    co_return ok();
  }
  impl_->listen_on(std::move(*acc));
  co_return ok();
}

runtime::Task<void> Broker::stop() {
  // Aborting the accept loop cancels its wait; then nothing touches the
  // acceptor and it closes here.
  co_await impl_->tasks.stop();
  // After the tasks have ended, so drops counted up to the last moment are included.
  impl_->report_held(true);
  // Null when the address was never bound.
  if (impl_->acceptor) {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
    impl_->acceptor.reset();
  }
  broker_logger().info("Embedded MQTT broker stopped");
}

// Turns a failed start into a logged error and a null pointer, so the caller must check the
// result. A broker that is still trying to bind is returned like a running one.
runtime::Task<std::unique_ptr<Broker>> start_mqtt_broker(const config::MqttServerConfig& section,
                                                        BrokerServices services) {
  auto& log = broker_logger();
  log.info("Starting embedded MQTT broker on {}", section.server.listen);
  auto broker = std::make_unique<Broker>(build_broker_config(section), std::move(services));
  auto started = co_await broker->start();
  if (!started.ok()) {
    log.error("Embedded MQTT broker stopped with error: {}", started.error().full());
    // Stopped before it is destroyed, the same way as a broker that ran.
    co_await broker->stop();
    co_return nullptr;
  }
  co_return broker;
}

}  // namespace qf::servers::mqtt
