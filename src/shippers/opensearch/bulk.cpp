/*
 * Prepares documents for OpenSearch's bulk API and reads its answer. An event's target index is
 * derived and checked, the events are cut into requests by size and count, and each request body
 * is written as newline-delimited JSON. Position ties the steps together: chunks are index ranges
 * over the caller's lengths, the body keeps the events' order, and the answer is turned into one
 * outcome per document at the same place. An answer whose item count differs is therefore refused,
 * not matched in part.
 */
#include "shippers/opensearch/bulk.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qf::shippers::opensearch {

// Prefix "acme" and index "logs" give "acme_logs"; with the prefix but no index the result is
// "acme_". With neither it is empty, which check_index_name refuses.
std::string target_index(const types::LogEvent& event) {
  std::string_view index;
  if (const auto& i = event.index()) index = i->view();
  const auto prefix = event.tenant_prefix();
  if (!prefix || prefix->empty()) return std::string(index);
  std::string out;
  out.reserve(prefix->size() + 1 + index.size());
  out.append(*prefix).push_back('_');
  out.append(index);
  return out;
}

// Reports the first rule broken. Lengths count bytes, not characters, and the name is cut to 300
// bytes in the error so that a huge one cannot flood it.
Result<void> check_index_name(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return Error::format(ErrorKind::invalid_input, "invalid index name '{}': {}", name.substr(0, 300), why);
  };
  if (name.empty()) return refuse("it is empty");
  if (name.size() > 255) return refuse("longer than 255 bytes");
  if (name == "." || name == "..") return refuse("'.' and '..' are not index names");
  if (name.front() == '-' || name.front() == '_' || name.front() == '+')
    return refuse("it must not start with '-', '_' or '+'");
  // Unsigned, so that bytes of a UTF-8 sequence are above 0x7f and not negative, where they would
  // pass for control characters.
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') return refuse("it must be lowercase");
    if (c < 0x20 || c == 0x7f) return refuse("it holds a control character");
    if (std::string_view("\\/*?\"<>|,#: ").find(static_cast<char>(c)) != std::string_view::npos)
      return refuse("it must not hold \\ / * ? \" < > | , # : or a space");
  }
  return ok();
}

// Encodes '/' too, so the result stays within one path segment: "a/b" becomes "a%2Fb". Unsigned
// bytes keep both indexes into kHex within 0 to 15.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

namespace {
// Compares before adding, so the sum cannot wrap: an overflowing size stays at the maximum instead
// of turning small and slipping under the limit.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
}  // namespace

// Returns half-open ranges that cover the documents in order without gaps. With an overhead of 50,
// a limit of 300 bytes and three documents of 100, each counts 150: the first two reach 300 and
// close as [0, 2), the third is left as [2, 3).
std::vector<std::pair<size_t, size_t>> bulk_chunks(std::span<const uint64_t> json_lens,
                                                   const config::OpenSearchSinkConfig& sink) {
  const uint64_t max_docs = sink.effective_bulk_max_docs();
  const uint64_t max_bytes = sink.effective_bulk_max_bytes();
  const uint64_t overhead = std::max<uint64_t>(sink.bulk_doc_metadata_overhead_bytes, 1);
  std::vector<std::pair<size_t, size_t>> chunks;
  size_t begin = 0;
  uint64_t size = 0;
  for (size_t i = 0; i < json_lens.size(); ++i) {
    const uint64_t s = saturating_add(json_lens[i], overhead);
    // `i > begin` keeps an empty range from being emitted. A document over the limit by itself is
    // not dropped: it gets a chunk of its own, closed by the test below.
    if (i > begin && saturating_add(size, s) > max_bytes) {
      chunks.emplace_back(begin, i);
      begin = i;
      size = 0;
    }
    size = saturating_add(size, s);
    if (size >= max_bytes || i + 1 - begin >= max_docs) {
      chunks.emplace_back(begin, i + 1);
      begin = i + 1;
      size = 0;
    }
  }
  // The documents after the last full chunk; nothing is added when that chunk ended the list, or
  // when the list is empty.
  if (begin < json_lens.size()) chunks.emplace_back(begin, json_lens.size());
  return chunks;
}

// The action line names no index, so the request's URL has to. Each document ends with a newline,
// the last one too, as the bulk format demands.
void append_bulk_body(std::string& out, std::span<const types::LogEvent* const> events) {
  static constexpr std::string_view kAction = "{\"index\":{}}\n";
  // Starts from what `out` already holds, because the body is appended to it.
  size_t size = out.size();
  for (const auto* e : events) size += kAction.size() + e->json_len() + 1;
  out.reserve(size);
  for (const auto* e : events) {
    out.append(kAction);
    e->serialize(out);
    out.push_back('\n');
  }
}

namespace {

// The order matters only for 404: a missing index is told apart by its error type, and any other
// 404 is refused. 429 and 5xx may succeed later; what remains, including the 0 of a missing
// status, is refused.
ItemOutcome outcome_of(int64_t status, std::string_view type) {
  if (status >= 200 && status < 300) return ItemOutcome::stored;
  if (status == 404 && type.find("index_not_found") != std::string_view::npos) return ItemOutcome::index_missing;
  if (status == 429 || (status >= 500 && status < 600)) return ItemOutcome::retry;
  return ItemOutcome::refused;
}

std::string_view text_at(const boost::json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v && v->is_string()) return v->get_string();
  return {};
}

}  // namespace

// An error here means the answer as a whole could not be read; failures of single documents are
// outcomes in the result, not errors.
Result<BulkAnswer> parse_bulk_answer(std::string_view body, size_t documents) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  if (ec || !doc.is_object()) return Error(ErrorKind::invalid_input, "the bulk answer is not a JSON object");
  const auto& top = doc.get_object();
  const auto* errors = top.if_contains("errors");
  const auto* items = top.if_contains("items");
  const bool no_errors = errors && errors->is_bool() && !errors->get_bool();
  // The flag alone is trusted only when there are no items to read: a
  // cluster (or a proxy before it) may clear it while items failed.
  if (no_errors && !items) return BulkAnswer{std::vector<ItemOutcome>(documents, ItemOutcome::stored), {}};
  if (!items || !items->is_array() || items->get_array().size() != documents)
    return Error::format(ErrorKind::invalid_input, "the bulk answer does not list the {} documents sent", documents);
  BulkAnswer answer;
  answer.items.reserve(documents);
  for (const auto& item : items->get_array()) {
    // {"index":{"status":201,...}} or {"create":{...}}: one action key.
    const boost::json::object* result = nullptr;
    if (item.is_object() && item.get_object().size() == 1 && item.get_object().begin()->value().is_object())
      result = &item.get_object().begin()->value().get_object();
    if (!result) return Error(ErrorKind::invalid_input, "a bulk answer item is not an action result");
    // Stays 0 when the status is absent or not an integer.
    int64_t status = 0;
    if (const auto* s = result->if_contains("status"); s && s->is_int64()) status = s->get_int64();
    std::string_view type, reason;
    const auto* e = result->if_contains("error");
    if (e && e->is_object()) {
      type = text_at(e->get_object(), "type");
      reason = text_at(e->get_object(), "reason");
    }
    // An item without status or error says nothing against the top-level
    // flag; anything else is read by its own status.
    const auto outcome = status == 0 && !e && no_errors ? ItemOutcome::stored : outcome_of(status, type);
    // Only the first refusal is kept as a sample for the caller, however many documents were
    // refused.
    if (outcome == ItemOutcome::refused && answer.first_refusal.empty())
      answer.first_refusal = shown_answer(fmt::format("{} {}: {}", status, type, reason), 300);
    answer.items.push_back(outcome);
  }
  return answer;
}

// The limit applies to the text kept, not to the added suffix. For "abcéd", 6 bytes, and a limit
// of 4, the cut lands inside the two-byte "é" and moves back to 3, giving "abc... (6 bytes)".
std::string shown_answer(std::string_view body, size_t limit) {
  if (body.size() <= limit) return std::string(body);
  size_t cut = limit;
  // Back to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", body.substr(0, cut), body.size());
}

// The adjacent literals join into one static string, so the view stays valid. Fields not listed
// here are left to the cluster's dynamic mapping.
std::string_view index_creation_body() {
  return R"({"mappings":{"properties":{"published_at":{"type":"date","format":"epoch_millis"},)"
         R"("id":{"type":"keyword"},"raw":{"type":"text"},"trace_path":{"type":"keyword"},"ip":{"type":"ip"},)"
         R"("hostname":{"type":"keyword"},"agent_id":{"type":"keyword"},"tenant":{"type":"keyword"},)"
         R"("sourcetype":{"type":"keyword"},"index":{"type":"keyword"},"source_identifier":{"type":"keyword"},)"
         R"("log_source":{"type":"keyword"},)"
         // An SNMP varbind's value is a number, a text or a boolean by its
         // type: mapped from the first one seen, the others would be refused.
         R"("snmp":{"properties":{"varbinds":{"properties":{"value":{"type":"keyword","ignore_above":8191}}}}}}},)"
         R"("settings":{"number_of_shards":1,"number_of_replicas":1}})";
}

}  // namespace qf::shippers::opensearch
