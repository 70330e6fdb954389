#include "proto/decode.hpp"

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
      if (!in.ReadVarint32(&length) || length > INT_MAX || !in.ReadString(&text, static_cast<int>(length))) {
        return fmt::format("failed to decode {}.{}: truncated", d.name(), f->name());
      }
      if (!google::protobuf::internal::IsStructurallyValidUTF8(text.data(), static_cast<int>(text.size()))) {
        return fmt::format("failed to decode {}.{}: invalid UTF-8", d.name(), f->name());
      }
      continue;
    }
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
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fmt::format("failed to decode {}: malformed", out.GetDescriptor()->name());
  }
  return std::nullopt;
}

std::optional<std::string> decode_log_request(std::string_view bytes, IngestRequest& out) {
  out.topic.clear();
  out.log.clear();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::string("failed to decode LogRequest: message too large");
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  const int size = static_cast<int>(bytes.size());
  while (in.CurrentPosition() < size) {
    const std::uint32_t tag = in.ReadTag();
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    if (number == 0) return std::string("failed to decode LogRequest: invalid tag");
    const bool ours = number == 1 || number == 2;
    // A field of ours with another wire type is unknown to the parser too.
    if (ours && WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::string& field = number == 1 ? out.topic : out.log;
      std::uint32_t length = 0;
      if (!in.ReadVarint32(&length) || length > static_cast<std::uint32_t>(size - in.CurrentPosition()) ||
          !in.ReadString(&field, static_cast<int>(length))) {
        return std::string(number == 1 ? "failed to decode LogRequest.topic: truncated"
                                       : "failed to decode LogRequest.log: truncated or malformed");
      }
      if (number == 1 &&
          !google::protobuf::internal::IsStructurallyValidUTF8(field.data(), static_cast<int>(field.size()))) {
        return std::string("failed to decode LogRequest.topic: invalid UTF-8");
      }
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) {
      if (number == 1) return std::string("failed to decode LogRequest.topic: truncated or malformed");
      if (number == 2) return std::string("failed to decode LogRequest.log: truncated or malformed");
      return std::string("failed to decode LogRequest: truncated or malformed");
    }
  }
  return std::nullopt;
}

}  // namespace qf::proto
