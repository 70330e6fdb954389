/*
 * Runs a real gRPC server and queries its health and reflection services through generated client
 * stubs. NoCalls fills the ingest slot the server needs, while ReflectionClient keeps one
 * bidirectional stream open and pairs each request with one response. The reflection tests look
 * files up by name and symbol, compare the served bytes with the embedded descriptor set, and
 * rebuild them in a pool as a client would. The last test needs no server: it calls
 * make_reflection_service directly with good and bad descriptor sets.
 */
#include "support/grpc/grpc_fixture.hpp"

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qf::proto {
namespace {

using testing::deadline;
using testing::GrpcServer;
namespace v1 = grpc::reflection::v1;
namespace pb = google::protobuf;

// Answers nothing; reflection and health need no ingest calls.
class NoCalls final : public LogIngestImpl {
 public:
  // Both overrides fail the reply straight away and leave the request or stream unread.
  void publish(IngestRequest, CallInfo, IngestReply reply) override { reply.fail({StatusCode::unavailable, "no"}); }
  void publish_stream(std::shared_ptr<IngestRequestStream>, CallInfo, IngestReply reply) override {
    reply.fail({StatusCode::unavailable, "no"});
  }
};

TEST(HealthService, ReportsTheIngestServiceAsServing) {
  GrpcServer server(std::make_shared<NoCalls>());
  auto stub = grpc::health::v1::Health::NewStub(server.channel());
  // Makes one health call and checks its status code. The wanted serving status is compared only
  // when the call succeeds, so for an expected error that argument has no effect.
  auto check = [&](const std::string& service, grpc::StatusCode code,
                   grpc::health::v1::HealthCheckResponse::ServingStatus want) {
    SCOPED_TRACE(service);
    // A ClientContext serves a single call, so each check makes its own. The deadline turns a
    // server that never answers into a failed check instead of a hang.
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    grpc::health::v1::HealthCheckResponse resp;
    const grpc::Status s = stub->Check(&ctx, req, &resp);
    EXPECT_EQ(s.error_code(), code);
    if (s.ok()) {
      EXPECT_EQ(resp.status(), want);
    }
  };
  using R = grpc::health::v1::HealthCheckResponse;
  check("orvk.mevo.LogIngestService", grpc::StatusCode::OK, R::SERVING);
  // In the health protocol the empty service name asks about the server as a whole.
  check("", grpc::StatusCode::OK, R::SERVING);
  check("orvk.mevo.Other", grpc::StatusCode::NOT_FOUND, R::UNKNOWN);
  // Comes last because it changes server state: the earlier check of the same service expects
  // SERVING.
  server.server().GetHealthCheckService()->SetServingStatus(std::string(kLogIngestServiceName), false);
  check("orvk.mevo.LogIngestService", grpc::StatusCode::OK, R::NOT_SERVING);
}

// One reflection stream; each request is answered in turn.
class ReflectionClient {
 public:
  explicit ReflectionClient(const std::shared_ptr<grpc::Channel>& channel)
      : stub_(v1::ServerReflection::NewStub(channel)) {
    // The deadline has to be set before the stream opens, and it covers the stream's whole life,
    // so all questions of one test share it.
    ctx_.set_deadline(deadline());
    stream_ = stub_->ServerReflectionInfo(&ctx_);
  }
  // Closes the writing side first, since Finish waits for the server to end the stream. Every test
  // that uses the client therefore also checks that the stream ends with OK, even after requests
  // that were answered with an error response.
  ~ReflectionClient() {
    stream_->WritesDone();
    EXPECT_TRUE(stream_->Finish().ok());
  }

  // Reads exactly one response per request; a server that sent none or two would put later answers
  // out of step. After a failed read the caller gets the response as it stands, and its own checks
  // then fail.
  v1::ServerReflectionResponse ask(const v1::ServerReflectionRequest& req) {
    v1::ServerReflectionResponse resp;
    EXPECT_TRUE(stream_->Write(req));
    EXPECT_TRUE(stream_->Read(&resp));
    return resp;
  }

 private:
  std::unique_ptr<v1::ServerReflection::Stub> stub_;
  // Declared before stream_ so that it is destroyed after it: the context must outlive the call it
  // belongs to.
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<v1::ServerReflectionRequest, v1::ServerReflectionResponse>> stream_;
};

// Each entry of the response is a separately serialized FileDescriptorProto, so each is parsed on
// its own. The names keep the order of the response.
std::vector<std::string> file_names(const v1::ServerReflectionResponse& resp) {
  std::vector<std::string> names;
  for (const auto& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
    pb::FileDescriptorProto f;
    EXPECT_TRUE(f.ParseFromString(bytes));
    names.push_back(f.name());
  }
  return names;
}

TEST(ReflectionService, ListsTheServicesAndFindsTheirFiles) {
  // The server is declared before the client, so the client is destroyed first and finishes its
  // stream while the server still runs.
  GrpcServer server(std::make_shared<NoCalls>());
  ReflectionClient client(server.channel());

  v1::ServerReflectionRequest list;
  list.set_host("localhost");
  list.set_list_services("*");
  const auto listed = client.ask(list);
  EXPECT_EQ(listed.valid_host(), "localhost");
  EXPECT_EQ(listed.original_request().list_services(), "*");
  std::vector<std::string> services;
  for (const auto& s : listed.list_services_response().service()) services.push_back(s.name());
  // Sorted so that the test does not depend on the order in which the server lists its services.
  std::sort(services.begin(), services.end());
  EXPECT_EQ(services, (std::vector<std::string>{"grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection",
                                                "orvk.mevo.LogIngestService"}));

  struct Case {
    const char* name;
    v1::ServerReflectionRequest request;
    std::vector<std::string> files;  // empty: an error is expected
    // A gRPC status code as a number: 5 is NOT_FOUND and 3 is INVALID_ARGUMENT. Read only when
    // files is empty; the other cases put 0 there.
    int error_code;
  };
  auto by_file = [](const std::string& f) {
    v1::ServerReflectionRequest r;
    r.set_file_by_filename(f);
    return r;
  };
  auto by_symbol = [](const std::string& s) {
    v1::ServerReflectionRequest r;
    r.set_file_containing_symbol(s);
    return r;
  };
  // LogRequest itself is a known type, so the error expected for this request comes from the
  // extension, not from the containing type.
  v1::ServerReflectionRequest by_extension;
  by_extension.mutable_file_containing_extension()->set_containing_type("orvk.mevo.LogRequest");
  by_extension.mutable_file_containing_extension()->set_extension_number(100);
  const std::vector<Case> cases = {
      {"file by name", by_file("log_ingest.proto"), {"log_ingest.proto"}, 0},
      {"health file by name", by_file("grpc/health/v1/health.proto"), {"grpc/health/v1/health.proto"}, 0},
      {"service", by_symbol("orvk.mevo.LogIngestService"), {"log_ingest.proto"}, 0},
      {"method", by_symbol("orvk.mevo.LogIngestService.PublishStream"), {"log_ingest.proto"}, 0},
      {"message", by_symbol("orvk.mevo.LogResponse"), {"log_ingest.proto"}, 0},
      {"field", by_symbol("orvk.mevo.LogRequest.topic"), {"log_ingest.proto"}, 0},
      {"the reflection service itself", by_symbol("grpc.reflection.v1.ServerReflection"),
       {"grpc/reflection/v1/reflection.proto"}, 0},
      {"unknown file", by_file("nope.proto"), {}, 5},
      {"unknown symbol", by_symbol("orvk.mevo.Nope"), {}, 5},
      {"no extensions in proto3", by_extension, {}, 5},
      {"no request", v1::ServerReflectionRequest(), {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resp = client.ask(c.request);
    // Protobuf messages have no equality operator, so the echoed request is compared in serialized
    // form. For the case without a request both sides are empty strings.
    EXPECT_EQ(resp.original_request().SerializeAsString(), c.request.SerializeAsString());
    if (c.files.empty()) {
      // Checked before the code is read, because the accessor of an unset response returns a
      // default message instead of failing.
      ASSERT_TRUE(resp.has_error_response());
      EXPECT_EQ(resp.error_response().error_code(), c.error_code);
    } else {
      ASSERT_TRUE(resp.has_file_descriptor_response()) << resp.DebugString();
      EXPECT_EQ(file_names(resp), c.files);
    }
  }

  v1::ServerReflectionRequest extensions;
  extensions.set_all_extension_numbers_of_type("orvk.mevo.LogRequest");
  const auto numbers = client.ask(extensions);
  EXPECT_EQ(numbers.all_extension_numbers_response().base_type_name(), "orvk.mevo.LogRequest");
  // A known type without extensions is a normal answer with an empty list; only an unknown type,
  // asked for next, is an error.
  EXPECT_EQ(numbers.all_extension_numbers_response().extension_number_size(), 0);
  extensions.set_all_extension_numbers_of_type("orvk.mevo.Nope");
  EXPECT_EQ(client.ask(extensions).error_response().error_code(), 5);
}

TEST(ReflectionService, ServesTheFileWithItsComments) {
  GrpcServer server(std::make_shared<NoCalls>());
  ReflectionClient client(server.channel());
  v1::ServerReflectionRequest req;
  req.set_file_containing_symbol("orvk.mevo.LogIngestService.Publish");
  const auto resp = client.ask(req);
  ASSERT_EQ(resp.file_descriptor_response().file_descriptor_proto_size(), 1);

  // Exactly the compiled file, source information included.
  pb::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(std::string(log_ingest_descriptor_set())));
  // Compares bytes, not fields, so the server must send the file just as protobuf serializes it
  // here. Dropping the source information or reordering fields would fail.
  EXPECT_EQ(resp.file_descriptor_response().file_descriptor_proto(0), set.file(0).SerializeAsString());

  // What a reflection client makes of it.
  pb::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(resp.file_descriptor_response().file_descriptor_proto(0)));
  pb::DescriptorPool pool;
  // The pool starts empty, so the single served file must be enough for a client to build all the
  // symbols.
  ASSERT_NE(pool.BuildFile(file), nullptr);
  pb::SourceLocation loc;
  ASSERT_TRUE(pool.FindMethodByName("orvk.mevo.LogIngestService.PublishStream")->GetSourceLocation(&loc));
  EXPECT_EQ(loc.leading_comments,
            " Publish a stream of log events (client streaming).\n"
            " Client sends multiple LogRequest messages; server returns a single LogResponse.\n");
  ASSERT_TRUE(pool.FindFieldByName("orvk.mevo.LogRequest.topic")->GetSourceLocation(&loc));
  EXPECT_EQ(loc.leading_comments, " Logical topic for this log message (e.g. \"logs.app\", \"metrics.cpu\").\n");
}

TEST(ReflectionService, RejectsSetsItCannotBuild) {
  // Two sets that parse but cannot be used: a.proto imports a file found nowhere, and b.proto
  // defines message M twice.
  pb::FileDescriptorSet importing;
  auto* f = importing.add_file();
  f->set_name("a.proto");
  f->set_syntax("proto3");
  f->add_dependency("missing.proto");
  pb::FileDescriptorSet broken;
  auto* g = broken.add_file();
  g->set_name("b.proto");
  g->add_message_type()->set_name("M");
  g->add_message_type()->set_name("M");
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    std::string error;  // empty: accepted
  };
  // The two 0xff bytes fail to parse because each announces a further tag byte and the input then
  // ends. The repeated file is accepted; both copies are identical, so the case says nothing about
  // two different files under one name.
  const std::vector<Case> cases = {
      {"not a descriptor set", {"\xff\xff"}, "reflection service: a descriptor set does not parse"},
      {"an import no set holds", {importing.SerializeAsString()},
       "reflection service: descriptor of a.proto imports a file that no descriptor set holds"},
      {"a file that does not build", {broken.SerializeAsString()}, "descriptor of b.proto does not build"},
      {"the same file twice", {std::string(log_ingest_descriptor_set()), std::string(log_ingest_descriptor_set())},
       ""},
      {"no sets", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The views point into the strings of c.sets, which live in cases and so outlast the call.
    const std::vector<std::string_view> views(c.sets.begin(), c.sets.end());
    auto r = make_reflection_service(views);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().full();
    } else {
      ASSERT_FALSE(r.ok());
      // Looks for the expected text anywhere in the full error, so context added around it does
      // not break the test.
      EXPECT_NE(r.error().full().find(c.error), std::string::npos) << r.error().full();
    }
  }
}

}  // namespace
}  // namespace qf::proto
