// Clients that try to take the whole server: connections that never speak
// HTTP/2, floods of connections from one address or many, streams that
// send nothing, and one client's calls beyond its share.

#include <condition_variable>
#include <mutex>

#include "bound_client.hpp"
#include "ingest_fixture.hpp"
#include "servers/grpc/ingest_handler.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/temp_dir.hpp"

namespace qf::servers::grpc::testing {
namespace {

using qf::testing_support::kSlowdown;

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit * kSlowdown;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(ConnectionLimits, AppliedUnderTheOpenFilesLimit) {
  struct Case {
    std::size_t max, per_address, open_files, want_max, want_per_address;
  };
  const std::vector<Case> cases = {
      {4096, 128, 0, 4096, 128},  // limit unknown
      {4096, 128, 1u << 20, 4096, 128},
      {4096, 128, 20000, 4096, 128},  // a quarter of it is more
      {4096, 128, 1024, 256, 64},     // a quarter of the descriptors, a quarter of that per address
      {4096, 128, 2, 1, 1},
      {10, 128, 0, 10, 2},
      {0, 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    ConnectionLimits l;
    l.max_connections = c.max;
    l.per_address = c.per_address;
    const auto got = ConnectionGuard::effective(l, c.open_files);
    EXPECT_EQ(got.max_connections, c.want_max) << c.max << " " << c.per_address << " " << c.open_files;
    EXPECT_EQ(got.per_address, c.want_per_address) << c.max << " " << c.per_address << " " << c.open_files;
  }
}

// Connections are counted as they are accepted: one over its address's
// bound or over the total is closed at once, whatever it would have said;
// the ones kept stay until their handshake time, and closed ones make
// room.
TEST_F(IngestServerTest, ConnectionsAreBoundedPerAddressAndInAll) {
  install();
  ASSERT_TRUE(start(loopback(), nullptr, 1s, [](GrpcServerServices& s) {
                s.connections.max_connections = 12;
                s.connections.per_address = 3;
                s.connections.handshake_timeout = 60s;
                s.open_files_limit = 1u << 20;
              }).ok());
  ASSERT_EQ(server_->connections().limits().per_address, 3u);
  const uint16_t port = server_->port();
  std::vector<Fd> kept;
  auto open = [&](const std::string& from) {
    Fd f(connect_from(from, port));
    EXPECT_GE(f.fd, 0) << from;
    return f;
  };
  for (int i = 0; i < 3; ++i) kept.push_back(open("127.0.0.2"));
  Fd fourth = open("127.0.0.2");
  EXPECT_TRUE(closed_by_peer(fourth.fd, 5s * kSlowdown)) << "a fourth connection of one address is kept";
  for (const std::string from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"})
    for (int i = 0; i < 3; ++i) kept.push_back(open(from));
  Fd thirteenth = open("127.0.0.6");
  EXPECT_TRUE(closed_by_peer(thirteenth.fd, 5s * kSlowdown)) << "a thirteenth connection in all is kept";
  for (auto& f : kept) EXPECT_FALSE(closed_by_peer(f.fd, 50ms)) << "a connection within the bounds is closed";
  auto counts = server_->connections().counts();
  EXPECT_EQ(counts.open, 12u);
  EXPECT_EQ(counts.refused_per_address, 1u);
  EXPECT_EQ(counts.refused_in_all, 1u);

  // What the clients close, gRPC closes, and the room is there again: the
  // flooding address itself is served.
  kept.clear();
  ASSERT_TRUE(wait_until([&] { return server_->connections().counts().open == 0; }));
  auto channel = channel_from("127.0.0.2", port);
  ASSERT_TRUE(channel);
  auto client = orvk::mevo::LogIngestService::NewStub(channel);
  ::grpc::ClientContext ctx;
  add(ctx, {}, 10s);
  orvk::mevo::LogResponse resp;
  const auto st = client->Publish(&ctx, request("t", "after"), &resp);
  EXPECT_TRUE(st.ok() && resp.accepted()) << st.error_message();
}

// A connection that has not sent the HTTP/2 preface and SETTINGS within
// the handshake time is closed; one that has stays. With TLS the TLS
// handshake counts too.
TEST_F(IngestServerTest, ConnectionsThatDoNotFinishTheHandshakeAreClosed) {
  constexpr auto kHandshake = 1500ms;
  auto tweak = [&](GrpcServerServices& s) { s.connections.handshake_timeout = kHandshake; };
  struct Case {
    const char* name;
    std::string sends;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"silent", "", true},
      {"half a preface", "PRI * HTTP/2.0\r\n", true},
      {"preface without SETTINGS", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", true},
      {"preface and SETTINGS", h2_preface(), false},
  };
  install();
  ASSERT_TRUE(start(loopback(), nullptr, 1s, tweak).ok());
  std::vector<Fd> fds;
  for (const auto& c : cases) {
    fds.emplace_back(connect_from("127.0.0.2", server_->port()));
    ASSERT_GE(fds.back().fd, 0);
    if (!c.sends.empty()) {
      ASSERT_EQ(::send(fds.back().fd, c.sends.data(), c.sends.size(), MSG_NOSIGNAL), ssize_t(c.sends.size()));
    }
  }
  const auto opened = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].closed) continue;
    EXPECT_TRUE(closed_by_peer(fds[i].fd, kHandshake + 5s * kSlowdown)) << cases[i].name;
  }
  // None before its time.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, kHandshake - 100ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].closed) continue;
    EXPECT_FALSE(closed_by_peer(fds[i].fd, 500ms)) << cases[i].name;
  }
  stop();

  // Over TLS a connection that never starts the TLS handshake is closed too.
  qf::testing_support::TempDir dir;
  const auto pki = qf::testing_support::TestPki::create(dir.path(), "ingest");
  auto cfg = loopback();
  config::GrpcServerTlsConfig tls;
  tls.cert_path = pki.server_cert.string();
  tls.key_path = pki.server_key.string();
  cfg.tls = tls;
  ASSERT_TRUE(start(cfg, nullptr, 1s, tweak).ok());
  Fd silent(connect_from("127.0.0.2", server_->port()));
  ASSERT_GE(silent.fd, 0);
  EXPECT_TRUE(closed_by_peer(silent.fd, kHandshake + 5s * kSlowdown)) << "a silent TLS connection is kept";
}

// A client-streaming call that sends nothing until it is ended.
class IdleStream final : public ::grpc::ClientWriteReactor<orvk::mevo::LogRequest> {
 public:
  IdleStream(orvk::mevo::LogIngestService::Stub& stub, const Metadata& md) {
    for (const auto& [k, v] : md) ctx_.AddMetadata(k, v);
    stub.async()->PublishStream(&ctx_, &resp_, this);
    StartCall();
  }
  ~IdleStream() override {
    ctx_.TryCancel();
    wait(60s);
  }
  void OnDone(const ::grpc::Status& s) override {
    std::lock_guard lock(mu_);
    status_ = s;
    done_ = true;
    cv_.notify_all();
  }
  // The call's end status, once it ended within `bound`.
  std::optional<::grpc::Status> wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return done_; });
    if (!done_) return std::nullopt;
    return status_;
  }
  std::optional<::grpc::Status> status() {
    std::lock_guard lock(mu_);
    if (!done_) return std::nullopt;
    return status_;
  }

 private:
  ::grpc::ClientContext ctx_;
  orvk::mevo::LogResponse resp_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  ::grpc::Status status_;
};

// No one client (an address, an API key, a device token) holds more than
// its share of the calls at once; the others are served meanwhile.
TEST_F(IngestServerTest, OneClientHoldsAtMostItsShareOfTheCalls) {
  struct Opener {
    std::string from;
    Metadata md;
    int streams;
  };
  struct Case {
    const char* name;
    std::size_t calls_per_address;  // 0: an eighth of 40
    std::vector<Opener> open;
    std::size_t held;
    std::string refusal;
    // A Publish from elsewhere, and whether it is served.
    std::string other_from;
    Metadata other_md;
    bool other_served;
  };
  const Metadata k1{{"x-api-key", "k1"}}, k2{{"x-api-key", "k2"}}, dev{{"x-device-token", "dev-7"}};
  const std::vector<Case> cases = {
      {"one address",
       0,
       {{"127.0.0.2", k1, 10}},
       5,
       "too many calls at once from this address; try again later",
       "127.0.0.3",
       k1,
       true},
      {"one key from many addresses",
       0,
       {{"127.0.0.2", k1, 5}, {"127.0.0.3", k1, 5}, {"127.0.0.4", k1, 5}, {"127.0.0.5", k1, 5}, {"127.0.0.6", k1, 5}},
       20,
       "too many calls at once with this API key; try again later",
       "127.0.0.8",
       k2,
       true},
      {"the same key elsewhere is held too",
       0,
       {{"127.0.0.2", k1, 5}, {"127.0.0.3", k1, 5}, {"127.0.0.4", k1, 5}, {"127.0.0.5", k1, 5}, {"127.0.0.6", k1, 1}},
       20,
       "too many calls at once with this API key; try again later",
       "127.0.0.8",
       k1,
       false},
      {"one device token",
       40,
       {{"127.0.0.7", dev, 8}},
       5,
       "too many calls at once with this device token; try again later",
       "127.0.0.7",
       k1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install();
    auto cfg = loopback();
    config::GrpcServerAuthConfig a;
    a.api_keys = {"k1", "k2"};
    cfg.auth = a;
    ASSERT_TRUE(start(
                    cfg,
                    [](std::string_view t) {
                      return t == "dev-7" ? std::vector<std::string>{"127.0.0.7"} : std::vector<std::string>{};
                    },
                    1s,
                    [&](GrpcServerServices& s) {
                      s.max_calls = 40;
                      s.calls_per_address = c.calls_per_address;
                      s.summary_interval = std::chrono::hours(1);
                    })
                    .ok());
    auto& n = server_->handler().counters();
    std::vector<std::unique_ptr<orvk::mevo::LogIngestService::Stub>> stubs;
    std::vector<std::unique_ptr<IdleStream>> streams;
    std::size_t opened = 0;
    for (const auto& o : c.open) {
      auto channel = channel_from(o.from, server_->port());
      ASSERT_TRUE(channel);
      stubs.push_back(orvk::mevo::LogIngestService::NewStub(channel));
      for (int i = 0; i < o.streams; ++i) streams.push_back(std::make_unique<IdleStream>(*stubs.back(), o.md));
      opened += o.streams;
      // In order, so that the calls over a share are the last ones.
      ASSERT_TRUE(wait_until([&] { return n.streams.load() + n.refused_share.load() == opened; }));
    }
    EXPECT_EQ(server_->handler().calls_in_flight(), c.held);
    EXPECT_EQ(n.refused_share.load(), opened - c.held);
    std::size_t refused = 0;
    ASSERT_TRUE(wait_until([&] {
      refused = 0;
      for (auto& s : streams)
        if (s->status()) ++refused;
      return refused == opened - c.held;
    }));
    for (auto& s : streams) {
      if (auto st = s->status()) {
        EXPECT_EQ(st->error_code(), ::grpc::RESOURCE_EXHAUSTED);
        EXPECT_EQ(st->error_message(), c.refusal);
      }
    }
    auto channel = channel_from(c.other_from, server_->port());
    ASSERT_TRUE(channel);
    auto other = orvk::mevo::LogIngestService::NewStub(channel);
    ::grpc::ClientContext ctx;
    add(ctx, c.other_md, 10s);
    orvk::mevo::LogResponse resp;
    const auto st = other->Publish(&ctx, request("t", "other"), &resp);
    EXPECT_EQ(st.ok() && resp.accepted(), c.other_served) << st.error_message();
    streams.clear();
    EXPECT_TRUE(wait_until([&] { return server_->handler().calls_in_flight() == 0; }));
    stop();
  }
}

// A stream that leaves the server waiting for its next message past the
// time-out is ended, what it sent staying delivered; one that keeps
// sending, however long it lasts, is not.
TEST_F(IngestServerTest, AStreamThatSendsNothingInTimeIsEnded) {
  install();
  auto cfg = loopback();
  cfg.timeout_secs = 1;
  ASSERT_TRUE(start(cfg, nullptr, 1s, [](GrpcServerServices& s) { s.summary_interval = std::chrono::hours(1); }).ok());
  auto client = stub();

  auto idle_after = [&](int items, std::string& message) {
    ::grpc::ClientContext ctx;
    add(ctx, {}, 60s);
    orvk::mevo::LogResponse resp;
    auto w = client->PublishStream(&ctx, &resp);
    for (int i = 0; i < items; ++i) EXPECT_TRUE(w->Write(request("t", "sent-" + std::to_string(i))));
    const auto last = std::chrono::steady_clock::now();
    const auto st = w->Finish();
    message = st.error_message();
    EXPECT_GE(std::chrono::steady_clock::now() - last, 900ms) << "ended before its time";
    return st.error_code();
  };
  std::string message;
  EXPECT_EQ(idle_after(0, message), ::grpc::DEADLINE_EXCEEDED);
  EXPECT_EQ(message, "no message on the stream within 1 s; it was ended after accepted=0 failed=0");
  EXPECT_EQ(idle_after(2, message), ::grpc::DEADLINE_EXCEEDED);
  EXPECT_EQ(message, "no message on the stream within 1 s; it was ended after accepted=2 failed=0");
  EXPECT_TRUE(wait_events(2));

  // One message every 300 ms for well past the time-out.
  ::grpc::ClientContext ctx;
  add(ctx, {}, 60s);
  orvk::mevo::LogResponse resp;
  auto w = client->PublishStream(&ctx, &resp);
  const auto began = std::chrono::steady_clock::now();
  int sent = 0;
  while (std::chrono::steady_clock::now() - began < 2500ms) {
    ASSERT_TRUE(w->Write(request("t", "steady")));
    ++sent;
    std::this_thread::sleep_for(300ms);
  }
  w->WritesDone();
  const auto st = w->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.message(), fmt::format("ok; accepted={} failed=0", sent));
  EXPECT_EQ(server_->handler().counters().idle.load(), 2u);
}

// Waiting for room in a full channel is the server's wait, not the
// client's: a stream held back longer than the time-out is not ended for
// it, neither while held nor once let go (the wait for its next message
// starts then).
TEST_F(IngestServerTest, AStreamHeldBackByAFullChannelIsNotIdle) {
  const auto timeout = std::chrono::seconds(2 * kSlowdown);
  install(1);
  auto cfg = loopback();
  cfg.timeout_secs = static_cast<uint64_t>(timeout.count());
  ASSERT_TRUE(start(cfg, nullptr, 1s, [](GrpcServerServices& s) { s.summary_interval = std::chrono::hours(1); }).ok());
  auto client = stub();
  ::grpc::ClientContext ctx;
  add(ctx, {}, 60s * kSlowdown);
  orvk::mevo::LogResponse resp;
  auto w = client->PublishStream(&ctx, &resp);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->Write(request("t", "held-" + std::to_string(i))));
  std::this_thread::sleep_for(timeout + 1s);
  ASSERT_TRUE(wait_events(3));
  // Within the time-out of being let go, but past it since the stream
  // last sent.
  std::this_thread::sleep_for(timeout / 2);
  w->WritesDone();
  const auto st = w->Finish();
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  EXPECT_EQ(resp.message(), "ok; accepted=3 failed=0");
  EXPECT_EQ(server_->handler().counters().idle.load(), 0u);
}

}  // namespace
}  // namespace qf::servers::grpc::testing
