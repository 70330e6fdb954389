/*
 * Checks the LogRequest and LogResponse wire format against hand-written bytes, and the descriptor
 * sets built into the library against the generated protobuf code. Valid and broken inputs go
 * through both decode into a generated message and decode_log_request into an IngestRequest, which
 * must agree on values and on error text. The descriptor tests parse the embedded bytes with
 * parse_set, then compare the file's structure or build it in a private pool to read its
 * documentation comments.
 */
#include "proto/decode.hpp"
#include "proto/descriptors.hpp"

#include "log_ingest.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf::proto {
namespace {

using namespace std::string_literals;
namespace pb = google::protobuf;

TEST(LogRequestWire, DecodesWithTheProtobufRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string topic;
    std::string log;
  };
  // A tag byte is the field number shifted left by three, plus the wire type: 0x0a is 1*8+2, the
  // topic, and 0x12 is 2*8+2, the log. Field 3 appears as 0x18 (varint), 0x1a (length-delimited),
  // 0x1d (four bytes) and 0x19 (eight bytes). Literals that contain a zero byte need the s suffix,
  // because conversion from a plain char pointer stops at the first zero. Some literals are split
  // so that a following letter such as "a" is not read as another hex digit.
  const std::vector<Case> cases = {
      {"empty message", "", "", ""},
      {"both fields", "\x0a\x03" "a.b" "\x12\x02" "hi", "a.b", "hi"},
      {"payload of any bytes", "\x12\x03\xff\x00\x80"s, "", "\xff\x00\x80"s},
      {"an unknown field 3 of each kind is skipped",
       "\x0a\x01t" "\x18\x96\x01" "\x1a\x02xy" "\x1d\x01\x02\x03\x04" "\x19\x01\x02\x03\x04\x05\x06\x07\x08" "\x12\x01l"s,
       "t", "l"},
      {"a repeated field keeps the later value", "\x0a\x01" "a" "\x0a\x01" "b", "b", ""},
      {"a known number with another wire type is an unknown field", "\x08\x05\x12\x01l", "", "l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvk::mevo::LogRequest msg;
    // The old value must not survive: the empty message expects an empty topic, so a decoder that
    // merged into its target would fail here.
    msg.set_topic("stale");
    // nullopt means success; an error comes back as text. ASSERT leaves the whole test, so the
    // cases after a failing one do not run.
    ASSERT_EQ(decode(c.bytes, msg), std::nullopt);
    EXPECT_EQ(msg.topic(), c.topic);
    EXPECT_EQ(msg.log(), c.log);
    IngestRequest direct{"stale", "stale"};
    ASSERT_EQ(decode_log_request(c.bytes, direct), std::nullopt);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(direct, (IngestRequest{c.topic, c.log}));
  }
}

TEST(LogRequestWire, EmptyFieldsAreNotWritten) {
  orvk::mevo::LogRequest empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  orvk::mevo::LogRequest msg;
  msg.set_topic("logs.app");
  msg.set_log("\x00\xff"s);
  // The topic is eight bytes long, hence 0x08 after its tag. The log's length of 2 counts the zero
  // byte, so the payload must not be treated as a C string.
  EXPECT_EQ(msg.SerializeAsString(), "\x0a\x08logs.app\x12\x02\x00\xff"s);

  orvk::mevo::LogResponse resp;
  EXPECT_EQ(resp.SerializeAsString(), "");
  resp.set_accepted(true);
  resp.set_message("ok");
  // The bool is field 1 as a varint, so its tag is 1*8+0 = 0x08, followed by the value 1.
  EXPECT_EQ(resp.SerializeAsString(), "\x08\x01\x12\x02ok");
}

TEST(LogRequestWire, ErrorsNameTheMessageAndField) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // Errors are compared as whole strings, so rewording one in either decoder breaks this table. A
  // fault inside a known field names the field; a bad tag or a bad unknown field names only the
  // message. For example, 0x02 is field 0 with wire type 2, 0x1c is field 3 with the end-group
  // type 4, and a final 0x80 promises a further tag byte that never comes.
  const std::vector<Case> cases = {
      {"topic not UTF-8", "\x0a\x01\xff"s, "failed to decode LogRequest.topic: invalid UTF-8"},
      {"topic cut short", "\x0a\x05" "ab", "failed to decode LogRequest.topic: truncated"},
      {"payload cut short", "\x12\x05" "ab", "failed to decode LogRequest.log: truncated or malformed"},
      {"field number 0", "\x02\x00"s, "failed to decode LogRequest: invalid tag"},
      {"tag cut short", "\x0a\x01t\x80", "failed to decode LogRequest: invalid tag"},
      {"unknown field cut short", "\x1a\x05xy", "failed to decode LogRequest: truncated or malformed"},
      {"end group without a start", "\x1c", "failed to decode LogRequest: truncated or malformed"},
      {"tag longer than five bytes", "\x8a\x80\x80\x80\x80\x00\x00"s, "failed to decode LogRequest: malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvk::mevo::LogRequest msg;
    EXPECT_EQ(decode(c.bytes, msg), c.error);
    IngestRequest direct;
    EXPECT_EQ(decode_log_request(c.bytes, direct), c.error);
  }
  orvk::mevo::LogResponse resp;
  // 0xc3 starts a two-byte UTF-8 sequence, and the field ends before its second byte.
  EXPECT_EQ(decode("\x12\x01\xc3"s, resp), "failed to decode LogResponse.message: invalid UTF-8");
}

// ---- The embedded descriptor set ----

pb::FileDescriptorSet parse_set(std::string_view bytes) {
  pb::FileDescriptorSet set;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. After a failed parse the caller still receives the set.
  EXPECT_TRUE(set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return set;
}

TEST(LogIngestDescriptorSet, HoldsTheOneFileTheCodeWasGeneratedFrom) {
  pb::FileDescriptorSet set = parse_set(log_ingest_descriptor_set());
  ASSERT_EQ(set.file_size(), 1);
  pb::FileDescriptorProto embedded = set.file(0);
  EXPECT_EQ(embedded.name(), "log_ingest.proto");
  EXPECT_EQ(embedded.package(), "orvk.mevo");
  EXPECT_EQ(embedded.syntax(), "proto3");
  EXPECT_TRUE(embedded.has_source_code_info());

  pb::FileDescriptorProto generated;
  orvk::mevo::LogRequest::descriptor()->file()->CopyTo(&generated);
  // The generated code's descriptor carries no source information, so it is removed here, after
  // its presence was checked above, to leave only the structure to compare.
  embedded.clear_source_code_info();
  pb::util::MessageDifferencer diff;
  std::string report;
  diff.ReportDifferencesToString(&report);
  // CopyTo does not fill in json_name, while protoc writes it into descriptor sets; without this
  // exception every field would differ.
  diff.IgnoreField(pb::FieldDescriptorProto::descriptor()->FindFieldByName("json_name"));
  EXPECT_TRUE(diff.Compare(generated, embedded)) << report;

  // Methods are indexed in the order the proto file declares them: the first is unary, the second
  // streams from the client only.
  const pb::ServiceDescriptor* service = orvk::mevo::LogRequest::descriptor()->file()->service(0);
  EXPECT_EQ(service->full_name(), "orvk.mevo.LogIngestService");
  ASSERT_EQ(service->method_count(), 2);
  EXPECT_FALSE(service->method(0)->client_streaming());
  EXPECT_FALSE(service->method(0)->server_streaming());
  EXPECT_TRUE(service->method(1)->client_streaming());
  EXPECT_FALSE(service->method(1)->server_streaming());
}

// The documentation comments a reflection client sees, by symbol.
std::vector<std::pair<std::string, std::string>> expected_comments() {
  // The text must match to the character: protoc keeps the space after the comment marker and ends
  // each line with a newline. The hyphens in "UTF-8" and "human-readable" are U+2011 in the
  // expected text, not the ASCII hyphen.
  return {
      {"orvk.mevo.LogRequest",
       " Simple log ingestion API used by the embedded gRPC server and shippers.\n"
       "\n"
       " Each request carries:\n"
       " - a logical \"topic\" used for routing and filtering (matched against\n"
       "   GrpcSourceConfig.includes patterns), and\n"
       " - a raw log payload, either bytes or UTF\u2011""8 text.\n"},
      {"orvk.mevo.LogRequest.topic", " Logical topic for this log message (e.g. \"logs.app\", \"metrics.cpu\").\n"},
      {"orvk.mevo.LogRequest.log",
       " Raw log payload. Callers may send either structured (e.g. JSON)\n"
       " or unstructured text; downstream components decide how to parse it.\n"},
      {"orvk.mevo.LogResponse", " Basic acknowledgement from the server.\n"},
      {"orvk.mevo.LogResponse.accepted", " Whether the message was accepted for processing.\n"},
      {"orvk.mevo.LogResponse.message", " Optional human\u2011readable description, e.g. an error reason.\n"},
      {"orvk.mevo.LogIngestService", " gRPC service exposed by the embedded server for log ingestion.\n"},
      {"orvk.mevo.LogIngestService.Publish", " Publish a single log event.\n"},
      {"orvk.mevo.LogIngestService.PublishStream",
       " Publish a stream of log events (client streaming).\n"
       " Client sends multiple LogRequest messages; server returns a single LogResponse.\n"},
  };
}

// The leading comment of a symbol of `pool`, or "<none>".
std::string comment_of(const pb::DescriptorPool& pool, const std::string& symbol) {
  pb::SourceLocation loc;
  bool found = false;
  if (const auto* m = pool.FindMessageTypeByName(symbol)) found = m->GetSourceLocation(&loc);
  else if (const auto* f = pool.FindFieldByName(symbol)) found = f->GetSourceLocation(&loc);
  else if (const auto* s = pool.FindServiceByName(symbol)) found = s->GetSourceLocation(&loc);
  else if (const auto* r = pool.FindMethodByName(symbol)) found = r->GetSourceLocation(&loc);
  return found ? loc.leading_comments : "<none>";
}

TEST(LogIngestDescriptorSet, CarriesTheDocumentationComments) {
  pb::FileDescriptorSet set = parse_set(log_ingest_descriptor_set());
  // A pool of its own is needed because the generated pool has no source locations. BuildFile
  // requires imports to be in the pool already, so this also shows that the file needs none.
  pb::DescriptorPool pool;
  ASSERT_NE(pool.BuildFile(set.file(0)), nullptr);
  for (const auto& [symbol, comment] : expected_comments()) {
    SCOPED_TRACE(symbol);
    EXPECT_EQ(comment_of(pool, symbol), comment);
  }
}

TEST(GrpcDescriptorSets, HoldTheirOneFileWithComments) {
  const std::vector<std::pair<std::string_view, std::string>> sets = {
      {health_descriptor_set(), "grpc/health/v1/health.proto"},
      {reflection_descriptor_set(), "grpc/reflection/v1/reflection.proto"},
  };
  for (const auto& [bytes, name] : sets) {
    SCOPED_TRACE(name);
    pb::FileDescriptorSet set = parse_set(bytes);
    ASSERT_EQ(set.file_size(), 1);
    EXPECT_EQ(set.file(0).name(), name);
    // Only the presence of source locations is checked for these two files, not the wording of
    // their comments.
    EXPECT_GT(set.file(0).source_code_info().location_size(), 0);
  }
}

}  // namespace
}  // namespace qf::proto
