#pragma once
// The pure parts of OpenSearch delivery: where an event goes (its target
// index, checked against the cluster's naming rules), how a list of events
// is cut into bulk requests, the request body, and what the answer says
// about each document.

#include "config/sinks/opensearch_sink.hpp"
#include "runtime/error.hpp"
#include "types/log_event.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::shippers::opensearch {

// The tenant prefix, an underscore and the event's index; the index alone
// when the prefix is absent or empty (an absent index counts as empty).
std::string target_index(const types::LogEvent& event);

// The cluster's rules for an index name: not empty, at most 255 bytes,
// lowercase, not "." or "..", not starting with '-', '_' or '+', none of
// \ / * ? " < > | , # : or space.
Result<void> check_index_name(std::string_view name);

// Every byte outside the unreserved set as %XX, so a name never changes the
// request's path.
std::string percent_encoded(std::string_view text);

// The chunks of one index's events as [begin, end) positions: each holds at
// least one and at most the sink's document limit; its estimated size
// (JSON lengths plus the per-document overhead, saturating) exceeds the byte
// limit only when it is a single event.
std::vector<std::pair<size_t, size_t>> bulk_chunks(std::span<const uint64_t> json_lens,
                                                   const config::OpenSearchSinkConfig& sink);

// Appends the bulk body of `events`: per event the action line {"index":{}}
// and the event's document, each ended by '\n'.
void append_bulk_body(std::string& out, std::span<const types::LogEvent* const> events);

// What the cluster did with one document of a bulk request.
enum class ItemOutcome : uint8_t {
  stored,
  retry,          // 429, 5xx: may be taken later
  index_missing,  // 404 index_not_found
  refused,        // any other failure: the same document fails again
};

struct BulkAnswer {
  std::vector<ItemOutcome> items;  // in request order
  // The first refusal's status, type and reason, for the chunk's log line.
  std::string first_refusal;
};

// Reads a 2xx bulk answer for a request of `documents` items. Its items are
// read whenever it has any, whatever its "errors" flag says; only an answer
// with "errors": false and no "items" at all counts as all stored. An
// answer that is not JSON, or whose items do not match the request, is an
// error (nothing can be said about any item).
Result<BulkAnswer> parse_bulk_answer(std::string_view body, size_t documents);

// An answer's text for a log line or error: at most `limit` bytes, cut on a
// character boundary and marked when cut.
std::string shown_answer(std::string_view body, size_t limit = 512);

// The body that creates an index with the fixed mapping and settings.
std::string_view index_creation_body();

}  // namespace qf::shippers::opensearch
