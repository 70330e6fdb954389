// The gRPC shipper against the agent's own ingest server and collector.

#include "shippers/grpc/grpc_shipper.hpp"

#include "proto/ingest.hpp"
#include "runtime/runtime_support.hpp"
#include "shippers/grpc/grpc_peer.hpp"
#include "shippers/back_off.hpp"
#include "shippers/grpc/sink_setup.hpp"
#include "shippers/shippers_support.hpp"
#include "support/co_assert.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/grpc/grpc_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace qf::shippers::grpc {
namespace {

namespace rt = qf::runtime;
using namespace std::chrono_literals;
using shippers::testing::RecordingQueue;
using testing::GrpcPeer;

using Away = std::vector<std::pair<std::string, bool>>;

// What the sinks told the queue of their peer since their start, where each
// starts as reachable (false, told by the start itself).
Away told(const RecordingQueue& queue) {
  Away out;
  std::set<std::string> seen;
  for (const auto& c : queue.away_calls()) {
    const bool first = seen.insert(c.first).second;
    if (first && !c.second) continue;  // the start's own
    out.push_back(c);
  }
  return out;
}

types::LogEventPtr indexed(const std::string& raw, const std::string& index = "logs",
                           std::optional<std::string> prefix = std::nullopt) {
  auto b = types::LogEventBuilder().raw(types::SharedBytes(raw)).index(index).insert_extra("k", "v");
  if (prefix) b = std::move(b).tenant_prefix(types::SharedText(*prefix));
  return std::move(b).build_shared().value();
}

config::GrpcSinkConfig sink(const std::string& id, const std::string& url, std::vector<std::string> inputs) {
  config::GrpcSinkConfig c;
  c.identifier = id;
  c.url = url;
  c.inputs = std::move(inputs);
  c.rate_limit.batch_interval = 20;
  return c;
}

class GrpcShipperTest : public ::testing::Test {
 public:
  ~GrpcShipperTest() override {
    if (shipper_) (void)shipper_->fast_stop();
  }

  void start(std::vector<config::GrpcSinkConfig> sinks, ShipperServices services = {}) {
    shipper_ = std::make_unique<GrpcShipper>(std::move(sinks), config::ChannelBufferConfig{}, std::move(services));
    shipper_->set_inventory(inventory::InventoryHandle::for_test(queue_));
    shipper_->set_stop_deadline(5s);
    auto tx = rt_.block_on(shipper_->start(registry_));
    ASSERT_TRUE(tx.ok()) << tx.error().full();
    own_ = std::move(*tx);
  }

  void send(const std::string& input, std::vector<types::LogEventPtr> events) {
    rt_.block_on([](GrpcShipperTest* t, std::string input, std::vector<types::LogEventPtr> evs) -> rt::Task<void> {
      auto tx = co_await t->registry_->get_or_create_sender(input, 100000);
      for (auto& e : evs) co_await tx.send(std::move(e));
    }(this, input, std::move(events)));
  }

  // The raw payloads the peer received so far, waiting (bounded) for `n`.
  std::vector<std::string> received(GrpcPeer& peer, size_t n, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got_.size() < n && std::chrono::steady_clock::now() < end) {
      std::vector<types::LogEventPtr> more;
      if (peer.events().try_recv_many(more) == rt::RecvStatus::ok) {
        for (auto& e : more) {
          got_.push_back(std::string(e->raw_text().view()));
          got_events_.push_back(e);
        }
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    return got_;
  }

  bool queued_at_least(size_t n) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (queue_->enqueued() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  rt::Runtime rt_{rt::testing::workers(4)};
  std::shared_ptr<types::ChannelRegistry> registry_ = types::ChannelRegistry::create();
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  std::unique_ptr<GrpcShipper> shipper_;
  ShipperSender own_;
  std::vector<std::string> got_;
  std::vector<types::LogEventPtr> got_events_;
};

std::vector<types::LogEventPtr> numbered(const std::string& prefix, int n, const std::string& index = "logs") {
  std::vector<types::LogEventPtr> out;
  for (int i = 0; i < n; ++i) out.push_back(indexed(prefix + std::to_string(i), index));
  return out;
}

// Two sinks with their own inputs both reach the peer; each event arrives
// once, in the event form with its extra kept and its topic.
TEST_F(GrpcShipperTest, TwoSinksDeliverTheirOwnInputsAndEventsKeepTheirExtra) {
  GrpcPeer peer(rt_);
  peer.start();
  auto a = sink("a", peer.url(), {"in1"});
  auto b = sink("b", peer.url(), {"in2"});
  b.use_streaming = false;  // one Publish per event
  start({a, b});
  send("in1", {indexed("one", "logs", "acme")});
  send("in2", numbered("two-", 3));
  auto got = received(peer, 4);
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            (std::multiset<std::string>{"one", "two-0", "two-1", "two-2"}));
  for (const auto& e : got_events_) {
    EXPECT_EQ(e->extra().at("k"), "v");
    const bool first = e->raw_text().view() == "one";
    EXPECT_EQ(e->extra().at("grpc_topic"), first ? "acme_logs" : "logs");
  }
  EXPECT_EQ(queue_->enqueued(), 0u);
  EXPECT_TRUE(rt_.block_on(shipper_->stop()).ok());
}

// With the peer down every event goes to the queue at once (nothing piles
// up in the shipper); once it is back, new events reach it after the
// back-off. Nothing is lost either way.
TEST_F(GrpcShipperTest, PeerDownThenUpLosesNothing) {
  qf::testing_support::LogCapture logs;
  GrpcPeer peer(rt_);
  peer.start();
  const uint16_t port = peer.port();
  peer.stop();
  start({sink("s", "http://127.0.0.1:" + std::to_string(port), {"in"})});
  send("in", numbered("down-", 200));
  ASSERT_TRUE(queued_at_least(200));
  EXPECT_TRUE(logs.contains("gRPC PublishStream temporary failure for sink s"));
  EXPECT_TRUE(logs.contains("(retry in 250ms)"));

  peer.start({}, nullptr, port);
  // Probes keep going until one finds the peer; every event ends up in one
  // of the two places, once.
  int sent = 0;
  while (got_.empty() && sent < 200) {
    send("in", {indexed("up-" + std::to_string(sent++))});
    received(peer, 1, 100ms);
  }
  ASSERT_FALSE(got_.empty());
  ASSERT_TRUE(rt_.block_on(registry_->wait_drained(20s)));
  EXPECT_TRUE(rt_.block_on(shipper_->stop()).ok());
  received(peer, static_cast<size_t>(sent) - (queue_->enqueued() - 200));
  EXPECT_EQ(got_.size() + queue_->enqueued(), 200u + static_cast<size_t>(sent));
  std::set<std::string> unique(got_.begin(), got_.end());
  EXPECT_EQ(unique.size(), got_.size());
}

// A peer answering accepted=false (no source takes the topic) is backed off
// from as after a temporary failure: fresh events and hand-backs arriving
// every 10 ms meet a few calls, not one per batch. What is refused is
// queued; a hand-back counts a failed attempt only when it was tried, and
// is let go untried during the back-off; none is confirmed.
TEST_F(GrpcShipperTest, AcceptedFalseIsQueuedAndBackedOff) {
  qf::testing_support::LogCapture logs;
  GrpcPeer peer(rt_, "sources: {peer: {type: grpc, includes: ['^other$']}}\n");
  peer.start();
  auto s = sink("s", peer.url(), {"in"});
  s.rate_limit.batch_size = 5;
  start({s});
  constexpr int kRounds = 120;  // 1.2 s
  for (int i = 0; i < kRounds; ++i) {
    send("in", {indexed("e" + std::to_string(i))});
    auto handed = rt_.block_on(own_.send(
        inventory::ShipperEvent{indexed("back" + std::to_string(i)), inventory::MessageId{uint64_t(i + 1)}, "s"}));
    ASSERT_TRUE(handed);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(queued_at_least(kRounds));
  ASSERT_TRUE(rt_.block_on(shippers::testing::eventually(
      [&] { return queue_->failed().size() + queue_->released().size() == size_t(kRounds); })));
  const size_t calls = logs.count("returned accepted=false");
  EXPECT_GE(calls, 2u);  // tried again after the back-off
  EXPECT_LE(calls, 6u);  // 250 ms, 500 ms, 1 s apart
  EXPECT_TRUE(logs.contains("events queued (retry in 250ms)"));
  EXPECT_LE(queue_->failed().size(), calls * 5);
  EXPECT_TRUE(queue_->confirmed().empty());
  EXPECT_TRUE(received(peer, 1, 50ms).empty());
  // The peer answered: it is not away, and the queue was not told so.
  EXPECT_TRUE(told(*queue_).empty());
}

// An event over the peer's message limit is dropped and counted once,
// never queued or sent again, and takes none of the others with it: a
// stream the peer cuts at it has its earlier events settled and its later
// ones sent again; with the sink's own limit (or once the peer named its
// own) it never leaves; a unary call refused for it loses only it.
TEST_F(GrpcShipperTest, AnEventOverThePeersLimitIsDroppedAloneAndOnce) {
  struct Case {
    const char* name;
    bool streaming;
    std::optional<uint64_t> own_limit;
  };
  const Case cases[] = {
      {"stream cut by the peer", true, std::nullopt},
      {"the sink's own limit", true, 64 * 1024},
      {"unary", false, std::nullopt},
  };
  const std::string large(100 * 1024, 'L');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qf::testing_support::LogCapture logs;
    queue_ = std::make_shared<RecordingQueue>();
    got_.clear();
    got_events_.clear();
    GrpcPeer peer(rt_);
    config::GrpcServerConfig server;
    server.max_decoding_message_size = 64 * 1024;
    peer.start(server);
    auto s = sink("s", peer.url(), {"in"});
    s.rate_limit.batch_size = 10;
    s.rate_limit.batch_interval = 200;
    s.use_streaming = c.streaming;
    if (c.own_limit) {
      config::GrpcMessageLimits limits;
      limits.max_encoding_message_size = *c.own_limit;
      s.message_limits = limits;
    }
    start({s});
    std::vector<types::LogEventPtr> evs;
    std::multiset<std::string> want;
    for (int i = 0; i < 10; ++i) {
      const std::string raw = i == 5 ? large : "e" + std::to_string(i);
      evs.push_back(indexed(raw));
      if (i != 5) want.insert(raw);
    }
    send("in", std::move(evs));
    auto got = received(peer, 9);
    // A handed-back large one is ended too: confirmed, never tried again.
    ASSERT_TRUE(rt_.block_on(own_.send(inventory::ShipperEvent{indexed(large), inventory::MessageId{9}, "s"})));
    ASSERT_TRUE(rt_.block_on(shippers::testing::eventually([&] { return !queue_->confirmed().empty(); })));
    send("in", {indexed("after")});
    want.insert("after");
    got = received(peer, 10);
    EXPECT_TRUE(rt_.block_on(shipper_->stop()).ok());
    got = received(peer, 11, 200ms);
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want);
    EXPECT_EQ(queue_->enqueued(), 0u);
    EXPECT_EQ(queue_->confirmed(), std::vector<inventory::MessageId>{9});
    EXPECT_TRUE(queue_->failed().empty());
    EXPECT_TRUE(logs.contains("1 events over the peer's message limit of 65536 bytes"));
    EXPECT_TRUE(logs.contains("never to be sent (2 since the start)"));
    shipper_.reset();
  }
}

// A peer that never answers: the call ends at request_timeout_secs and its
// chunk is queued as a temporary failure.
class SilentIngest final : public proto::LogIngestImpl {
 public:
  void publish(proto::IngestRequest, proto::CallInfo, proto::IngestReply reply) override { hold(std::move(reply)); }
  void publish_stream(std::shared_ptr<proto::IngestRequestStream> stream, proto::CallInfo,
                      proto::IngestReply reply) override {
    streams_.push_back(stream);
    hold(std::move(reply));
  }
  void release() {
    std::lock_guard lock(mu_);
    replies_.clear();
    streams_.clear();
  }

 private:
  void hold(proto::IngestReply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }
  std::mutex mu_;
  std::vector<proto::IngestReply> replies_;
  std::vector<std::shared_ptr<proto::IngestRequestStream>> streams_;
};

TEST_F(GrpcShipperTest, APeerThatNeverAnswersHitsTheDeadline) {
  qf::testing_support::LogCapture logs;
  auto impl = std::make_shared<SilentIngest>();
  {
    proto::testing::GrpcServer server(impl);
    auto s = sink("s", "http://127.0.0.1:" + std::to_string(server.port()), {"in"});
    s.request_timeout_secs = 1;
    start({s});
    send("in", numbered("e", 3));
    ASSERT_TRUE(queued_at_least(3));
    EXPECT_TRUE(logs.contains("temporary failure for sink s: status 4"));
    (void)shipper_->fast_stop();
    impl->release();
  }
}

// A peer whose answer the test sets: it takes the calls (accepted), refuses
// them (accepted=false), fails them with a status, or holds them unanswered
// (a hung peer: its connection stays up, nothing is answered).
class ScriptedIngest final : public proto::LogIngestImpl {
 public:
  enum class Mode { take, refuse, fail, hold };

  void set(Mode mode, proto::StatusCode code = proto::StatusCode::ok) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    code_ = code;
  }
  void publish(proto::IngestRequest request, proto::CallInfo, proto::IngestReply reply) override {
    std::vector<proto::IngestRequest> got;
    got.push_back(std::move(request));
    answer(std::move(got), std::move(reply), nullptr);
  }
  void publish_stream(std::shared_ptr<proto::IngestRequestStream> stream, proto::CallInfo,
                      proto::IngestReply reply) override {
    read(std::move(stream), std::make_shared<std::vector<proto::IngestRequest>>(), std::move(reply));
  }
  // The raw payloads of the events it took.
  std::vector<std::string> taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }
  size_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Lets the held calls go.
  void release() {
    std::lock_guard lock(mu_);
    held_.clear();
    streams_.clear();
  }

 private:
  void read(std::shared_ptr<proto::IngestRequestStream> stream, std::shared_ptr<std::vector<proto::IngestRequest>> got,
            proto::IngestReply reply) {
    auto* raw = stream.get();
    raw->next([this, stream, got, reply](proto::StreamItem item) mutable {
      if (item.kind == proto::StreamItem::Kind::message) {
        got->push_back(std::move(item.message));
        read(std::move(stream), std::move(got), std::move(reply));
        return;
      }
      answer(std::move(*got), std::move(reply), std::move(stream));
    });
  }

  void answer(std::vector<proto::IngestRequest> got, proto::IngestReply reply,
              std::shared_ptr<proto::IngestRequestStream> stream) {
    std::lock_guard lock(mu_);
    ++calls_;
    switch (mode_) {
      case Mode::take:
        for (auto& r : got) {
          auto ev = types::LogEvent::from_json(r.log);
          taken_.push_back(ev ? std::string(ev->raw_text().view()) : r.log);
        }
        reply.respond({true, "ok"});
        break;
      case Mode::refuse: reply.respond({false, "not for this peer"}); break;
      case Mode::fail: reply.fail({code_, "scripted failure"}); break;
      case Mode::hold:
        held_.push_back(std::move(reply));
        if (stream) streams_.push_back(std::move(stream));
        break;
    }
  }

  mutable std::mutex mu_;
  Mode mode_ = Mode::take;
  proto::StatusCode code_ = proto::StatusCode::ok;
  size_t calls_ = 0;
  std::vector<std::string> taken_;
  std::vector<proto::IngestReply> held_;
  std::vector<std::shared_ptr<proto::IngestRequestStream>> streams_;
};


// A handed-back event spends an attempt only when the peer answered and
// refused it (accepted=false, INVALID_ARGUMENT); a call that failed
// otherwise (not reached, overloaded, refusing the sink's calls, broken)
// tried nothing: the event is released untried and the queue hears the
// peer is away. Away, the sink asks for a probe at the end of its
// back-off; the probe taken, the queue hears it is back.
TEST_F(GrpcShipperTest, HandBacksSettleByWhatThePeerAnswered) {
  using Mode = ScriptedIngest::Mode;
  using Code = proto::StatusCode;
  struct Case {
    const char* name;
    Mode mode;
    Code code;
    bool rejected;  // else untried, and the peer is away
  };
  const Case cases[] = {
      {"UNAVAILABLE", Mode::fail, Code::unavailable, false},
      {"RESOURCE_EXHAUSTED", Mode::fail, Code::resource_exhausted, false},
      {"UNAUTHENTICATED", Mode::fail, Code::unauthenticated, false},
      {"INTERNAL", Mode::fail, Code::internal, false},
      {"INVALID_ARGUMENT", Mode::fail, Code::invalid_argument, true},
      {"accepted=false", Mode::refuse, Code::ok, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue_ = std::make_shared<RecordingQueue>();
    auto impl = std::make_shared<ScriptedIngest>();
    impl->set(c.mode, c.code);
    proto::testing::GrpcServer server(impl);
    start({sink("s", "http://127.0.0.1:" + std::to_string(server.port()), {"in"})});
    ASSERT_TRUE(rt_.block_on(own_.send(inventory::ShipperEvent{indexed("h1"), inventory::MessageId{1}, "s"})));
    ASSERT_TRUE(rt_.block_on(shippers::testing::eventually(
        [&] { return queue_->failed().size() + queue_->released().size() == 1; })));
    EXPECT_EQ(queue_->failed(), c.rejected ? std::vector<inventory::MessageId>{1} : std::vector<inventory::MessageId>{});
    EXPECT_EQ(queue_->released(), c.rejected ? std::vector<inventory::MessageId>{} : std::vector<inventory::MessageId>{1});
    EXPECT_EQ(told(*queue_), (c.rejected ? Away{} : Away{{"s", true}}));
    send("in", {indexed("f1")});
    ASSERT_TRUE(queued_at_least(1));
    EXPECT_EQ(queue_->owed(), std::vector<std::string>{"s"});
    if (!c.rejected) {
      // The peer takes calls again: the next probe asked for is handed
      // back (as the queue would), taken, and ends the outage.
      impl->set(Mode::take);
      size_t probes = 0;
      ASSERT_TRUE(rt_.block_on(shippers::testing::eventually(
          [&] {
            // Confirmed, and told back (it tells the queue after the confirm).
            if (!queue_->confirmed().empty() && told(*queue_).size() == 2) return true;
            if (queue_->probes().size() > probes) {
              probes = queue_->probes().size();
              auto handed =
                  own_.try_send(inventory::ShipperEvent{indexed("h2"), inventory::MessageId{2}, std::string("s")});
              (void)handed;
            }
            return false;
          },
          20s)))
          << queue_->probes().size() << " probes";
      // (Handed back again on a later probe, it may be confirmed twice.)
      for (auto id : queue_->confirmed()) EXPECT_EQ(id, 2u);
      EXPECT_EQ(told(*queue_), (Away{{"s", true}, {"s", false}}));
      const auto taken = impl->taken();
      EXPECT_NE(std::find(taken.begin(), taken.end(), "h2"), taken.end());
      for (const auto& asked : queue_->probes()) EXPECT_EQ(asked, "s");
    }
    EXPECT_TRUE(queue_->failed().size() <= 1u);
    (void)shipper_->fast_stop();
    rt_.block_on(shipper_->handed_over());
    shipper_.reset();
  }
}

// A peer refused for a while (its port closed): once it listens again the
// sink's next probe reaches it at once, not the error its channel kept
// from the last connection attempt, and not after gRPC's own reconnect
// delay: within its own back-off's ceiling of its return.
TEST_F(GrpcShipperTest, APeerBackFromAnOutageIsFoundWithinSeconds) {
  GrpcPeer peer(rt_);
  peer.start();
  const uint16_t port = peer.port();
  peer.stop();
  start({sink("s", "http://127.0.0.1:" + std::to_string(port), {"in"})});
  send("in", {indexed("e0")});
  ASSERT_TRUE(queued_at_least(1));
  EXPECT_EQ(told(*queue_), (Away{{"s", true}}));
  // Long enough for the channel's reconnect delays, and the sink's, to grow
  // past the ceiling of the sink's own.
  const auto away_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt_.block_on(shippers::testing::eventually(
      [&] { return queue_->probes().size() >= 4 && std::chrono::steady_clock::now() - away_at >= 7s; }, 30s)));
  peer.start({}, nullptr, port);
  const auto back_at = std::chrono::steady_clock::now();
  size_t probes = queue_->probes().size();
  ASSERT_TRUE(rt_.block_on(shippers::testing::eventually(
      [&] {
        if (!queue_->confirmed().empty() && told(*queue_).size() == 2) return true;
        if (queue_->probes().size() > probes) {
          probes = queue_->probes().size();
          (void)own_.try_send(inventory::ShipperEvent{indexed("probe"), inventory::MessageId{7}, std::string("s")});
        }
        return false;
      },
      30s)));
  const auto took = std::chrono::steady_clock::now() - back_at;
  EXPECT_LT(took, (BackOff::kMostDelay + 5s) * qf::testing_support::kSlowdown)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (auto id : queue_->confirmed()) EXPECT_EQ(id, 7u);
  for (const auto& g : received(peer, 1)) EXPECT_EQ(g, "probe");
  EXPECT_EQ(told(*queue_), (Away{{"s", true}, {"s", false}}));
  EXPECT_TRUE(queue_->failed().empty());
}

// A hung peer (its connection up, nothing answered) is away once a call
// waited the stall limit: what the call carried is queued, a hand-back
// released untried, the queue told. A graceful stop while it hangs ends
// within its deadline and queues what the sink held.
TEST_F(GrpcShipperTest, AHungPeerIsAwayAtTheStallLimitAndAStopWhileItHangsIsBounded) {
  qf::testing_support::LogCapture logs;
  auto impl = std::make_shared<ScriptedIngest>();
  impl->set(ScriptedIngest::Mode::hold);
  {
    proto::testing::GrpcServer server(impl);
    auto s = sink("s", "http://127.0.0.1:" + std::to_string(server.port()), {"in"});
    s.rate_limit.batch_size = 10;
    start({s});
    shipper_->set_stop_deadline(2s);
    ASSERT_TRUE(rt_.block_on(own_.send(inventory::ShipperEvent{indexed("h1"), inventory::MessageId{1}, "s"})));
    send("in", numbered("f", 2));
    const auto hung_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(rt_.block_on(shippers::testing::eventually(
        [&] { return queue_->enqueued() == 2 && queue_->released().size() == 1; }, 30s)));
    const auto took = std::chrono::steady_clock::now() - hung_at;
    EXPECT_GE(took, stall_limit(20ms) - 500ms) << "the peer was given the stall limit";
    EXPECT_TRUE(logs.contains("temporary failure for sink s: status 4")) << "DEADLINE_EXCEEDED";
    EXPECT_EQ(queue_->released(), std::vector<inventory::MessageId>{1});
    EXPECT_EQ(told(*queue_), (Away{{"s", true}}));

    // More comes while it hangs; the stop does not wait for the peer.
    send("in", numbered("g", 30));
    // Upstream of the shipper they would not be its to queue.
    ASSERT_TRUE(rt_.block_on(registry_->wait_drained(20s)));
    const auto stop_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(rt_.block_on(shipper_->stop()).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 2s + 3s * qf::testing_support::kSlowdown);
    EXPECT_EQ(queue_->enqueued(), 32u);
    EXPECT_EQ(queue_->owed(), std::vector<std::string>(32, "s"));
    EXPECT_TRUE(queue_->confirmed().empty());
    EXPECT_TRUE(queue_->failed().empty());
    shipper_.reset();
    impl->release();
  }
}

// Private CA and mutual TLS: the sink's CA, client certificate and key are
// applied; without the certificate the peer refuses and the events wait in
// the queue.
TEST_F(GrpcShipperTest, PrivateCaAndMutualTls) {
  qf::testing_support::TempDir dir;
  const auto pki = qf::testing_support::TestPki::create(dir.path(), "peer");
  const auto key = dir.path() / "client.key", csr = dir.path() / "client.csr", cert = dir.path() / "client.pem",
             ext = dir.path() / "client.ext";
  {
    std::ofstream out(ext);
    out << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n";
  }
  const std::string cmd = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                          key.string() + "' -out '" + csr.string() +
                          "' -subj '/CN=client' >/dev/null 2>&1 && openssl x509 -req -in '" + csr.string() +
                          "' -CA '" + pki.ca_cert.string() + "' -CAkey '" + pki.ca_key.string() +
                          "' -CAcreateserial -out '" + cert.string() + "' -days 3 -extfile '" + ext.string() +
                          "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  GrpcPeer peer(rt_);
  config::GrpcServerConfig server;
  config::GrpcServerTlsConfig tls;
  tls.cert_path = pki.server_cert.string();
  tls.key_path = pki.server_key.string();
  tls.ca_cert_path = pki.ca_cert.string();
  tls.require_client_cert = true;
  server.tls = tls;
  peer.start(server);

  config::GrpcClientTlsConfig client;
  client.ca_cert_path = pki.ca_cert.string();
  client.domain_name = "localhost";
  auto without = sink("without", peer.url("https"), {"in"});
  without.tls = client;
  client.client_cert_path = cert.string();
  client.client_key_path = key.string();
  auto with = sink("with", peer.url("https"), {"in"});
  with.tls = client;
  start({with, without});
  send("in", {indexed("secret")});
  EXPECT_EQ(received(peer, 1), std::vector<std::string>{"secret"});
  ASSERT_TRUE(queued_at_least(1));
  EXPECT_EQ(queue_->owed(), std::vector<std::string>{"without"});
}

// A header gRPC cannot carry is a setup error naming the header, never its
// value; the sink's events wait in the queue.
TEST_F(GrpcShipperTest, InvalidHeadersFailNamingTheHeaderOnly) {
  struct Case {
    std::string name, value;
  };
  const Case cases[] = {{"x-ok", "line\r\nInjected: 1"}, {"bad header", "v1"}, {"grpc-timeout", "v2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qf::testing_support::LogCapture logs;
    queue_ = std::make_shared<RecordingQueue>();
    GrpcPeer peer(rt_);
    peer.start();
    auto s = sink("s", peer.url(), {"in"});
    s.headers[c.name] = c.value;
    start({s});
    send("in", {indexed("x")});
    ASSERT_TRUE(queued_at_least(1));
    EXPECT_TRUE(logs.contains("invalid header '" + c.name + "'"));
    EXPECT_FALSE(logs.contains(c.value));
    (void)shipper_->fast_stop();
  }
}

// An event without index and tenant prefix has no topic: kept in the
// queue, logged once per interval, never sent.
TEST_F(GrpcShipperTest, AnEventWithoutTopicIsKeptNotSent) {
  qf::testing_support::LogCapture logs;
  GrpcPeer peer(rt_);
  peer.start();
  start({sink("s", peer.url(), {"in"})});
  send("in", {shippers::testing::event("no-topic-1")});
  send("in", {shippers::testing::event("no-topic-2"), indexed("with-topic")});
  EXPECT_EQ(received(peer, 1), std::vector<std::string>{"with-topic"});
  ASSERT_TRUE(queued_at_least(2));
  EXPECT_EQ(logs.count("without index or tenant prefix"), 1u);
  EXPECT_TRUE(rt_.block_on(shipper_->stop()).ok());
  EXPECT_EQ(received(peer, 1).size(), 1u);
}

// Neither stop loses what the shipper holds: the graceful one delivers it,
// the fast one hands it to the queue.
TEST_F(GrpcShipperTest, StopAndFastStopLoseNothing) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast_stop" : "stop");
    queue_ = std::make_shared<RecordingQueue>();
    got_.clear();
    GrpcPeer peer(rt_);
    peer.start();
    auto s = sink("s", peer.url(), {"in"});
    s.rate_limit.batch_interval = 60'000;  // nothing leaves by the timer
    s.rate_limit.batch_size = 100'000;
    start({s});
    send("in", numbered("e", 2000));
    // What the registry still holds upstream is not the shipper's to queue.
    ASSERT_TRUE(rt_.block_on(registry_->wait_drained(20s)));
    if (fast) {
      EXPECT_TRUE(shipper_->fast_stop().ok());
      rt_.block_on(shipper_->handed_over());
    } else {
      EXPECT_TRUE(rt_.block_on(shipper_->stop()).ok());
    }
    const size_t queued = queue_->enqueued();
    auto got = received(peer, 2000 - queued);
    EXPECT_EQ(got.size() + queued, 2000u) << "received " << got.size() << ", queued " << queued;
    if (!fast) {
      EXPECT_EQ(queued, 0u);
    }
    shipper_.reset();
  }
}

// The token is read for every call: after a rotation the next call carries
// the new one. The peer takes only the issued token (without an API key).
TEST_F(GrpcShipperTest, ARotatedTokenReachesTheNextCall) {
  GrpcPeer peer(rt_);
  config::GrpcServerConfig server;
  config::GrpcServerAuthConfig auth;
  auth.api_keys = {"k"};
  server.auth = auth;
  peer.start(server, [](std::string_view token) {
    return token == "new-token" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
  });
  auto token = std::make_shared<std::string>("old-token");
  auto mu = std::make_shared<std::mutex>();
  ShipperServices services;
  services.device_token = [token, mu]() -> std::optional<std::string> {
    std::lock_guard lock(*mu);
    return *token;
  };
  auto s = sink("s", peer.url(), {"in"});
  s.headers["x-device-token"] = "configured";  // the device's token wins
  start({s}, services);
  send("in", {indexed("before")});
  ASSERT_TRUE(queued_at_least(1));  // UNAUTHENTICATED: not taken, the peer counts as away
  {
    std::lock_guard lock(*mu);
    *token = "new-token";
  }
  // Events keep coming; the first one tried after the back-off carries the
  // new token.
  int sent = 0;
  while (got_.empty() && sent < 200) {
    send("in", {indexed("after-" + std::to_string(sent++))});
    received(peer, 1, 100ms);
  }
  ASSERT_FALSE(got_.empty());
  for (const auto& g : got_) EXPECT_EQ(g.rfind("after-", 0), 0u) << g;
}

TEST(GrpcSinkSetup, UrlsAndTopics) {
  struct Case {
    const char* url;
    const char* address;  // empty: refused
    bool https, loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:50051", "127.0.0.1:50051", false, true},
      {"https://Peer.example:443/", "peer.example:443", true, false},
      {"http://localhost", "localhost:80", false, true},
      {"http://[::1]:7000", "[::1]:7000", false, true},
      {"127.0.0.1:50051", "", false, false},
      {"ftp://h:1", "", false, false},
      {"http://h:1/path", "", false, false},
      {"http://h:99999", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parse_grpc_url(c.url);
    if (!*c.address) {
      ASSERT_FALSE(t.ok());
      EXPECT_NE(t.error().message().find(c.url), std::string::npos);
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().full();
    EXPECT_EQ(t->address, c.address);
    EXPECT_EQ(t->https, c.https);
    EXPECT_EQ(t->loopback, c.loopback);
  }
  EXPECT_EQ(grpc_topic_name("acme", "logs"), "acme_logs");
  EXPECT_EQ(grpc_topic_name(std::nullopt, "logs"), "logs");
  EXPECT_EQ(grpc_topic_name("", ""), "");
  auto md = build_grpc_metadata({{"X-Api-Key", "k1"}, {"a", "b"}});
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(*md, (Metadata{{"a", "b"}, {"x-api-key", "k1"}}));
}

}  // namespace
}  // namespace qf::shippers::grpc
