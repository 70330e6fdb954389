/*
 * Runs the log ingest service over real gRPC connections against a fake implementation that picks
 * its answer by topic and records what reached it. Well-formed calls go through the generated
 * stub, broken bytes and wrong paths through raw_call, and curl shows the bare HTTP/2 headers. The
 * fake writes its records under a mutex and before it answers, so a test may read them as soon as
 * its call has returned. Where a call is still open, the test waits for a record with wait_for
 * instead.
 */
#include "support/grpc/grpc_fixture.hpp"

#include "log_ingest.grpc.pb.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace qf::proto {
namespace {

using namespace std::string_literals;
using testing::deadline;
using testing::GrpcServer;
using testing::raw_call;

// The fake sends this status and the tests compare against it, so code and message must reach the
// client unchanged.
const IngestStatus kDenied{StatusCode::permission_denied, "device is disabled by supervisor guard"};

// Gives the bytes of a message for raw_call, so that a test can mix good messages with broken ones
// or append extra fields.
std::string encode(const std::string& topic, const std::string& log = "") {
  orvk::mevo::LogRequest r;
  r.set_topic(topic);
  r.set_log(log);
  return r.SerializeAsString();
}

// Answers by topic: "deny" fails, "drop" loses the reply, "hold" keeps it,
// "elsewhere" answers from another thread, anything else is accepted.
// Streams accept every item until "deny" or "hold" and answer at the end.
class FakeImpl final : public LogIngestImpl {
 public:
  // A std::thread destroyed while joinable terminates the program, so the threads started for
  // "elsewhere" are joined first.
  ~FakeImpl() override {
    for (auto& t : threads_) t.join();
  }

  // What the implementation saw.
  struct Seen {
    std::vector<IngestRequest> requests;  // unary
    std::vector<CallInfo> calls;          // unary
    std::vector<std::string> items;       // stream item topics
    std::vector<IngestStatus> errors;     // stream error items
    // A reply copied here stays alive after publish() returns, which keeps its call open until
    // someone answers or the client cancels.
    std::vector<IngestReply> held;
    int ends = 0;                         // stream end items
    std::vector<StreamItem::Kind> after;  // what next() gave once the stream was over
  };

  void publish(IngestRequest request, CallInfo call, IngestReply reply) override {
    // Copied first, because the request is moved into the records below while the topic is still
    // needed to choose the answer.
    const std::string topic = request.topic;
    note([&] {
      seen_.requests.push_back(std::move(request));
      seen_.calls.push_back(std::move(call));
      if (topic == "hold") seen_.held.push_back(reply);
      // Started under the lock, which also guards threads_. The request is recorded by then, so
      // even an answer that overtakes publish() finds it in place.
      if (topic == "elsewhere") threads_.emplace_back([reply] { reply.respond({true, "from another thread"}); });
    });
    // Nothing is done for "drop": the last copy of the reply goes away on return, and the client
    // gets INTERNAL. For "hold" and "elsewhere" another copy lives on.
    if (topic == "deny") {
      reply.fail(kDenied);
    } else if (topic != "drop" && topic != "hold" && topic != "elsewhere") {
      reply.respond({true, "ok:" + topic});
    }
  }

  void publish_stream(std::shared_ptr<IngestRequestStream> stream, CallInfo, IngestReply reply) override {
    // No one keeps the puller after this statement; the callback it hands to next() holds the only
    // lasting reference.
    std::make_shared<Puller>(this, std::move(stream), std::move(reply))->pull();
  }

  // Waits (bounded) until `ready` holds; true when it did.
  bool wait_for(const std::function<bool(const Seen&)>& ready) {
    // ready runs with the mutex held, so it must look only at its argument; calling seen() from it
    // would deadlock.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ready(seen_); });
  }

  // Returns a copy, so a test can read it while calls go on. A reference into an unnamed result
  // ends with the statement, which is why tests copy out what they keep.
  Seen seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  // Handles one stream by asking for an item, handling it and only then asking for the next, so
  // one request is open at a time and accepted needs no lock.
  struct Puller : std::enable_shared_from_this<Puller> {
    Puller(FakeImpl* impl, std::shared_ptr<IngestRequestStream> stream, IngestReply reply)
        : impl(impl), stream(std::move(stream)), reply(std::move(reply)) {}

    void pull() {
      // The captured pointer keeps the puller alive until the item comes. When on() returns
      // without pulling again, the chain ends and the puller is freed.
      stream->next([self = shared_from_this()](StreamItem item) { self->on(std::move(item)); });
    }

    // Asking again once the stream is over must give an end item at once.
    void ask_again() {
      // got is captured by reference, which holds only if the callback runs before next() returns.
      // If it did not run, the kind is recorded as message and the comparison with a single end
      // item fails.
      std::optional<StreamItem::Kind> got;
      stream->next([&got](StreamItem again) { got = again.kind; });
      impl->note([&] { impl->seen_.after.push_back(got.value_or(StreamItem::Kind::message)); });
    }

    void on(StreamItem item) {
      switch (item.kind) {
        case StreamItem::Kind::message: {
          const std::string topic = item.message.topic;
          // Recorded before the topic is looked at, so a denied item is among the seen ones too.
          impl->note([&] { impl->seen_.items.push_back(topic); });
          if (topic == "deny") {
            // Returns without another pull, so the stream is answered while the client may still
            // have items to send.
            reply.fail(kDenied);
            return;
          }
          ++accepted;
          pull();
          return;
        }
        case StreamItem::Kind::error:
          // The error and the second request are recorded before the reply is failed, since the
          // client may read the records once it has its status.
          impl->note([&] { impl->seen_.errors.push_back(item.error); });
          ask_again();
          reply.fail(item.error);
          return;
        case StreamItem::Kind::end:
          impl->note([&] { ++impl->seen_.ends; });
          ask_again();
          // An empty stream is answered with accepted false and a bare "ok"; three items give "ok;
          // accepted=3 failed=0".
          if (accepted == 0) {
            reply.respond({false, "ok"});
          } else {
            reply.respond({true, fmt::format("ok; accepted={} failed=0", accepted)});
          }
          return;
      }
    }

    // Not owned: the fake must outlive its pullers.
    FakeImpl* impl;
    std::shared_ptr<IngestRequestStream> stream;
    IngestReply reply;
    int accepted = 0;
  };

  // Runs f under the lock and wakes waiters after releasing it. The mutex is not recursive, so f
  // must not call note() or seen().
  template <typename F>
  void note(F&& f) {
    {
      std::lock_guard lock(m_);
      f();
    }
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  Seen seen_;
  std::vector<std::thread> threads_;
};

// The member order matters: the server needs impl and the stub needs the server's channel.
// Destruction runs backwards, so the server is gone before the fake joins its threads.
struct Fixture {
  std::shared_ptr<FakeImpl> impl = std::make_shared<FakeImpl>();
  GrpcServer server{impl};
  std::unique_ptr<orvk::mevo::LogIngestService::Stub> stub = orvk::mevo::LogIngestService::NewStub(server.channel());
};

TEST(IngestDispatch, PublishHandsRequestsAndAnswersThrough) {
  struct Case {
    const char* name;
    std::string topic;
    std::string log;
    grpc::StatusCode code;
    std::string message;
    IngestResponse response;
  };
  // The s suffix keeps the zero byte at the start of the first log; as a plain literal it would
  // end there and be empty. Failed calls expect an untouched response, hence the empty braces.
  const std::vector<Case> cases = {
      {"accepted", "logs.app", "\x00\xff<13>line"s, grpc::StatusCode::OK, "", {true, "ok:logs.app"}},
      {"empty request (zero bytes) is still a message", "", "", grpc::StatusCode::OK, "", {true, "ok:"}},
      {"a status of the implementation", "deny", "x", grpc::StatusCode::PERMISSION_DENIED, kDenied.message, {}},
      {"a reply dropped unanswered", "drop", "x", grpc::StatusCode::INTERNAL, "the call was dropped without an answer",
       {}},
      {"answered from another thread", "elsewhere", "", grpc::StatusCode::OK, "", {true, "from another thread"}},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A client context serves a single call, so each case makes its own.
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    ctx.AddMetadata("x-device-token", "tok-1");
    orvk::mevo::LogRequest req;
    req.set_topic(c.topic);
    req.set_log(c.log);
    orvk::mevo::LogResponse resp;
    const grpc::Status s = f.stub->Publish(&ctx, req, &resp);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
    EXPECT_EQ(resp.accepted(), c.response.accepted);
    EXPECT_EQ(resp.message(), c.response.message);

    // Stops the test here if nothing arrived, because back() on an empty vector is undefined.
    ASSERT_FALSE(f.impl->seen().requests.empty());
    EXPECT_EQ(f.impl->seen().requests.back(), (IngestRequest{c.topic, c.log}));
    const CallInfo call = f.impl->seen().calls.back();
    EXPECT_EQ(call.find("x-device-token"), "tok-1");
    // rfind with position 0 tests for a prefix; the client's port after it differs from run to
    // run.
    EXPECT_EQ(call.peer.rfind("ipv4:127.0.0.1:", 0), 0u) << call.peer;
  }
  // Failed and dropped calls count too: each case reached the implementation exactly once.
  EXPECT_EQ(f.impl->seen().requests.size(), cases.size());
}

TEST(IngestDispatch, BadUnaryCallsNeverReachTheImplementation) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> messages;
    grpc::StatusCode code;
    std::string message;
  };
  // In the topic case, 0a 02 announces field 1 with two bytes, and c3 must be followed by a
  // continuation byte, which 28 is not. In ff ff each byte says that another follows, so the tag
  // never ends.
  const std::vector<Case> cases = {
      {"unary call closed before any message", std::string(kPublishPath), {}, grpc::StatusCode::INTERNAL,
       "Missing request message."},
      {"topic not UTF-8", std::string(kPublishPath), {"\x0a\x02\xc3\x28"s}, grpc::StatusCode::INTERNAL,
       "failed to decode LogRequest.topic: invalid UTF-8"},
      {"not a message at all", std::string(kPublishPath), {"\xff\xff"s}, grpc::StatusCode::INTERNAL,
       "failed to decode LogRequest: invalid tag"},
      {"another method", "/orvk.mevo.LogIngestService/Other", {encode("t")}, grpc::StatusCode::UNIMPLEMENTED, ""},
      {"paths are case-sensitive", "/orvk.mevo.LogIngestService/publish", {encode("t")},
       grpc::StatusCode::UNIMPLEMENTED, ""},
      {"another service", "/orvk.mevo.Other/Publish", {encode("t")}, grpc::StatusCode::UNIMPLEMENTED, ""},
      {"another method without a message", "/orvk.mevo.LogIngestService/Other", {}, grpc::StatusCode::UNIMPLEMENTED,
       ""},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = raw_call(f.server.channel(), c.path, c.messages);
    EXPECT_EQ(r.status.error_code(), c.code);
    EXPECT_EQ(r.status.error_message(), c.message);
    EXPECT_TRUE(r.responses.empty());
  }
  EXPECT_TRUE(f.impl->seen().requests.empty());

  // An unknown field is skipped and the call goes through.
  const auto r = raw_call(f.server.channel(), std::string(kPublishPath), {encode("t", "l") + "\x18\x07"});
  EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  // The appended bytes 18 07 are field 3 with the value 7. A count of exactly one also shows that
  // none of the cases above got through.
  ASSERT_EQ(f.impl->seen().requests.size(), 1u);
  EXPECT_EQ(f.impl->seen().requests[0], (IngestRequest{"t", "l"}));
}

// The HTTP/2 exchange as a plain client sees it, through curl.
std::string curl(int port, std::string_view path) {
  // Doubled braces come out single, so curl sees %{size_download}. The headers go to standard
  // output, the body is thrown away and only its size printed. The empty data means a call without
  // any message, and 2>&1 puts curl's own errors into the text a failed check prints.
  const std::string cmd = fmt::format(
      "curl -sS --http2-prior-knowledge --max-time 15 -X POST -H 'content-type: application/grpc' "
      "-H 'te: trailers' --data-binary '' -D - -o /dev/null -w 'body=%{{size_download}}\\n' "
      "'http://127.0.0.1:{}{}' 2>&1",
      port, path);
  std::string out;
  // If the command cannot be started the result is empty, and the searches in the test then fail.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(IngestDispatch, OverHttp2UnknownPathsGetStatus12AtOnce) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  Fixture f;
  const std::string unknown = curl(f.server.port(), "/orvk.mevo.LogIngestService/Other");
  // The HTTP status is 200 even for a refused call, as gRPC reports the outcome in grpc-status: 12
  // is UNIMPLEMENTED and 13 is INTERNAL.
  EXPECT_NE(unknown.find("HTTP/2 200"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("content-type: application/grpc"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("grpc-status: 12"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("body=0"), std::string::npos) << unknown;

  // The path is right this time but no message is sent, so the error is the missing message and
  // not an unknown method.
  const std::string missing = curl(f.server.port(), kPublishPath);
  EXPECT_NE(missing.find("grpc-status: 13"), std::string::npos) << missing;
  EXPECT_NE(missing.find("grpc-message: Missing request message."), std::string::npos) << missing;
  EXPECT_TRUE(f.impl->seen().requests.empty());
}

TEST(IngestDispatch, PublishStreamHandsTheStreamThrough) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    grpc::StatusCode code;
    std::string message;
    std::vector<std::string> seen;  // topics the implementation saw
    IngestResponse response;
  };
  // The "c" after a broken or denied item must not show up among the seen topics. The log of "b"
  // is not UTF-8 and is still accepted; only the topic is checked for that.
  const std::vector<Case> cases = {
      {"empty stream", {}, grpc::StatusCode::OK, "", {}, {false, "ok"}},
      {"three items in order", {encode("a"), encode("b", "\xff"), encode("c")}, grpc::StatusCode::OK, "",
       {"a", "b", "c"}, {true, "ok; accepted=3 failed=0"}},
      {"an undecodable item ends the stream", {encode("a"), "\x0a\x01\xff"s, encode("c")}, grpc::StatusCode::INTERNAL,
       "failed to decode LogRequest.topic: invalid UTF-8", {"a"}, {}},
      {"the implementation ends it early", {encode("a"), encode("deny"), encode("c")},
       grpc::StatusCode::PERMISSION_DENIED, kDenied.message, {"a", "deny"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, because the recorded items and end counts add up over the life
    // of a fake.
    Fixture f;
    const auto r = raw_call(f.server.channel(), std::string(kPublishStreamPath), c.messages);
    EXPECT_EQ(r.status.error_code(), c.code);
    EXPECT_EQ(r.status.error_message(), c.message);
    EXPECT_EQ(f.impl->seen().items, c.seen);
    // The denied case is left out because the fake stops there without asking again, so it records
    // nothing.
    if (c.code != grpc::StatusCode::PERMISSION_DENIED) {
      // After its end or error item the stream only ever gives an end item.
      EXPECT_EQ(f.impl->seen().after, std::vector<StreamItem::Kind>{StreamItem::Kind::end});
    }
    if (c.code == grpc::StatusCode::OK) {
      ASSERT_EQ(r.responses.size(), 1u);
      orvk::mevo::LogResponse resp;
      ASSERT_TRUE(resp.ParseFromString(r.responses[0]));
      EXPECT_EQ(resp.accepted(), c.response.accepted);
      EXPECT_EQ(resp.message(), c.response.message);
      EXPECT_EQ(f.impl->seen().ends, 1);
    } else {
      // A failed stream carries its status only, with no response message.
      EXPECT_TRUE(r.responses.empty());
    }
  }
}

TEST(IngestDispatch, PublishStreamIsAnsweredBeforeTheClientEndsIt) {
  Fixture f;
  grpc::ClientContext ctx;
  ctx.set_deadline(deadline());
  orvk::mevo::LogResponse resp;
  auto writer = f.stub->PublishStream(&ctx, &resp);
  orvk::mevo::LogRequest req;
  req.set_topic("a");
  ASSERT_TRUE(writer->Write(req));
  req.set_topic("deny");
  // One item was accepted before this one, so the denial has to replace the answer of a stream
  // already under way.
  ASSERT_TRUE(writer->Write(req));
  // No WritesDone: the status comes while the stream is still open.
  const grpc::Status s = writer->Finish();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(s.error_message(), kDenied.message);
  // Needs no waiting, as the fake notes the topic before it fails the reply.
  EXPECT_EQ(f.impl->seen().items, (std::vector<std::string>{"a", "deny"}));
}

TEST(IngestDispatch, CancelledCallsEndWhileTheImplementationHoldsThem) {
  Fixture f;
  {
    // Unary: the held reply answers after the call is gone, harmlessly.
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    orvk::mevo::LogRequest req;
    req.set_topic("hold");
    orvk::mevo::LogResponse resp;
    // The callback below refers to these by reference, and gRPC uses the context, request and
    // response until it runs, so the block waits for it before it ends.
    std::mutex m;
    std::condition_variable cv;
    std::optional<grpc::Status> status;
    f.stub->async()->Publish(&ctx, &req, &resp, [&](grpc::Status s) {
      std::lock_guard lock(m);
      status = s;
      cv.notify_all();
    });
    // Makes sure the fake already holds the reply, so the cancel hits a call in progress and not
    // one that has yet to arrive.
    ASSERT_TRUE(f.impl->wait_for([](const FakeImpl::Seen& s) { return !s.held.empty(); }));
    ctx.TryCancel();
    std::unique_lock lock(m);
    // The predicate also covers a callback that ran before the wait began, whose notification
    // would otherwise be missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return status.has_value(); }));
    EXPECT_EQ(status->error_code(), grpc::StatusCode::CANCELLED);
    f.impl->seen().held.front().respond({true, "too late"});
  }
  {
    // Stream: the implementation waiting for an item learns of the cancel.
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    orvk::mevo::LogResponse resp;
    auto writer = f.stub->PublishStream(&ctx, &resp);
    orvk::mevo::LogRequest req;
    req.set_topic("first");
    ASSERT_TRUE(writer->Write(req));
    // With the first item recorded, the fake goes on to ask for a second that never comes, and the
    // cancel has to end that request.
    ASSERT_TRUE(f.impl->wait_for([](const FakeImpl::Seen& s) { return !s.items.empty(); }));
    ctx.TryCancel();
    EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
    // Mostly a CANCELLED item; an end item when gRPC tells of the cancel
    // only after the read that saw the stream stop.
    ASSERT_TRUE(f.impl->wait_for([](const FakeImpl::Seen& s) { return s.errors.size() + s.ends == 1; }));
    // Has nothing to check when the stream finished with an end item instead.
    for (const auto& e : f.impl->seen().errors) EXPECT_EQ(e.code, StatusCode::cancelled);
  }
  // Leaving the scope shuts the server down, which waits for every call.
}

}  // namespace
}  // namespace qf::proto
