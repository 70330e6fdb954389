#pragma once
// Decoding protobuf messages with an error that says what failed.

#include "proto/ingest.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace qf::proto {

// Decodes `bytes` into `out` (cleared first). Fields of other numbers are
// skipped; a repeated field overwrites the earlier one. On failure returns
// why, naming the message and, where one is to blame, the field:
// "failed to decode LogRequest.topic: invalid UTF-8".
std::optional<std::string> decode(std::string_view bytes, google::protobuf::Message& out);

// The same for a LogRequest, straight into `out`: the usual message is read
// in one pass with no copy beyond the two fields (this runs for every item
// of every stream); any other goes through decode().
std::optional<std::string> decode_log_request(std::string_view bytes, IngestRequest& out);

}  // namespace qf::proto
