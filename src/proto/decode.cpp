/*
 * Turns wire bytes into messages, or gives the reason in words. The general path walks the
 * top-level fields to find a faulty one, then lets protobuf parse the same bytes. Log requests
 * first try a hand-written reader and take the general path only when it declines. Both word their
 * errors alike, so a text changed in one must change in the other. Use the output only when no
 * error came back, as a failure can leave some fields filled.
 */
#include "proto/decode.hpp"

#include "log_ingest.pb.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>

namespace qf::proto {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::internal::WireFormatLite;

// Walks the top-level fields the way the parser will and says which one
// fails. Checking first also keeps the protobuf library from logging its
// own complaint about invalid UTF-8 for every bad message a client sends.
std::optional<std::string> explain(std::string_view bytes, const Descriptor& d) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  // Protobuf's parser refuses invalid UTF-8 in proto3 strings but accepts it in proto2 ones, so
  // the check follows the file's syntax.
  const bool check_utf8 = d.file()->syntax() == FileDescriptor::SYNTAX_PROTO3;
  while (in.CurrentPosition() < static_cast<int>(bytes.size())) {
    // 0 for a tag that does not read, or one of field number 0.
    const std::uint32_t tag = in.ReadTag();
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    if (number == 0) return fmt::format("failed to decode {}: invalid tag", d.name());
    const auto wire_type = WireFormatLite::GetTagWireType(tag);
    const FieldDescriptor* f = d.FindFieldByNumber(number);
    if (f != nullptr && f->type() == FieldDescriptor::TYPE_STRING && check_utf8 &&
        wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::uint32_t length = 0;
      std::string text;
      // The length is held to INT_MAX before the cast, which could otherwise turn it negative.
      if (!in.ReadVarint32(&length) || length > INT_MAX || !in.ReadString(&text, static_cast<int>(length))) {
        return fmt::format("failed to decode {}.{}: truncated", d.name(), f->name());
      }
      if (!google::protobuf::internal::IsStructurallyValidUTF8(text.data(), static_cast<int>(text.size()))) {
        return fmt::format("failed to decode {}.{}: invalid UTF-8", d.name(), f->name());
      }
      continue;
    }
    // Unknown fields end up here, and so do known ones that are not strings or arrive with another
    // wire type; they fail only if their bytes cannot be skipped.
    if (!WireFormatLite::SkipField(&in, tag)) {
      if (f != nullptr) return fmt::format("failed to decode {}.{}: truncated or malformed", d.name(), f->name());
      return fmt::format("failed to decode {}: truncated or malformed", d.name());
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decode(std::string_view bytes, google::protobuf::Message& out) {
  out.Clear();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return fmt::format("failed to decode {}: message too large", out.GetDescriptor()->name());
  }
  if (auto why = explain(bytes, *out.GetDescriptor())) return why;
  // The walk does not look inside nested messages, so a fault there is first met here and gets the
  // text without a field name.
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fmt::format("failed to decode {}: malformed", out.GetDescriptor()->name());
  }
  return std::nullopt;
}

namespace {

// The shape every client sends: fields 1 and 2, one-byte tags, lengths
// below 2^28. Anything else (none: not this shape) goes to protobuf's own
// parser, so both agree on every input.
std::optional<std::optional<std::string>> read_plain_log_request(std::string_view bytes, IngestRequest& out) {
  // The outer optional tells whether this reader reached a verdict; the inner one is the verdict,
  // an error text or none for success. Empty input is a success with both fields empty.
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const std::uint8_t tag = *p++;
    // A tag is the field number shifted left by 3 plus the wire type, 2 for length-delimited: 1 *
    // 8 + 2 = 0x0a and 2 * 8 + 2 = 0x12.
    if (tag != 0x0a && tag != 0x12) return std::nullopt;
    std::uint32_t length = 0;
    int shift = 0;
    for (;;) {
      if (p == end) return std::nullopt;
      const std::uint8_t b = *p++;
      // Seven bits per byte, lowest first: 0xac 0x02 gives 44 + (2 << 7) = 300.
      length |= static_cast<std::uint32_t>(b & 0x7f) << shift;
      if (b < 0x80) break;
      shift += 7;
      // Four bytes carry 28 bits; a fifth is left to protobuf, which keeps the shift at 21 or
      // less.
      if (shift == 28) return std::nullopt;
    }
    const bool topic = tag == 0x0a;
    // Compared with the bytes left, because moving `p` first could take it past the end.
    if (length > static_cast<std::size_t>(end - p))
      return std::optional<std::string>(topic ? "failed to decode LogRequest.topic: truncated"
                                              : "failed to decode LogRequest.log: truncated or malformed");
    std::string& field = topic ? out.topic : out.log;
    field.assign(reinterpret_cast<const char*>(p), length);
    p += length;
    if (topic && !google::protobuf::internal::IsStructurallyValidUTF8(field.data(), static_cast<int>(field.size())))
      return std::optional<std::string>("failed to decode LogRequest.topic: invalid UTF-8");
  }
  return std::optional<std::string>();
}

}  // namespace

std::optional<std::string> decode_log_request(std::string_view bytes, IngestRequest& out) {
  out.topic.clear();
  out.log.clear();
  // This tests the outer optional only, so a success also returns here. If the reader declined
  // after filling a field, a successful decode below overwrites both.
  if (auto plain = read_plain_log_request(bytes, out)) return std::move(*plain);
  orvk::mevo::LogRequest msg;
  if (auto why = decode(bytes, msg)) return why;
  out.topic = std::move(*msg.mutable_topic());
  out.log = std::move(*msg.mutable_log());
  return std::nullopt;
}

}  // namespace qf::proto
