#pragma once
// A local stand-in for an OpenSearch cluster's index and bulk API on
// loopback, shared by every test (and benchmark) that talks to OpenSearch.
//
//   OpenSearchEmulator os;                        // plain HTTP, ephemeral port
//   ... point the sink at os.url() ...
//   os.documents("acme_logs");                    // what the cluster stored
//   os.requests();                                // method, target, headers, body
//
// What it answers, as a cluster does:
//   HEAD /<index>         200 when the index exists, else 404 (no body).
//   PUT  /<index>         creates it: 200 {"acknowledged":true,...}; a second
//                         PUT: 400 resource_already_exists_exception; a name
//                         OpenSearch refuses: 400 invalid_index_name_exception.
//   POST /_bulk, POST /<index>/_bulk
//                         NDJSON of "index" / "create" (action line and
//                         document line) and "delete" (action line only):
//                         200 with "took", "errors" and one item per action,
//                         in order. A missing index is created on the way
//                         unless `auto_create_index` is off, when its items
//                         fail 404 index_not_found_exception. A document that
//                         is not a JSON object: 400 mapper_parsing_exception.
//                         "create" of an existing id: 409. A malformed action
//                         line or a body without a final newline: a top-level
//                         400 illegal_argument_exception.
//   GET /<index>/_count   {"count":N}.
//   anything else         400 "no handler found for uri", like an unknown route.
// A request with a body and a content type other than application/json or
// application/x-ndjson is answered 406, as the cluster does.
// Index names in paths are percent-decoded before use.
//
// Faults, scripted per test:
//   script(method, path, answers)  the next requests of that method and
//       (decoded) path get these answers in order instead (each Answer may
//       wait, stall until release_stalls(), or close the connection); once
//       used up, normal service resumes. "/_bulk" matches every bulk path.
//   item_rule(fn)  decides per bulk item: a failure (status and type) or
//       none (the item is stored). Helpers below build the usual ones.
//   set_delay(d)  every answer waits `d` first (slow cluster).
//   report_errors_as(flag)  every bulk answer's top-level "errors" is `flag`
//       whatever its items say (a cluster or proxy that misreports it);
//       none: true exactly when an item failed.
//   bulk_index_not_found_answer(index)  a top-level 404 answer to script.
//
// SigV4: with `Options::sigv4` every request's signature is recomputed from
// its headers with that key; a request that does not verify is answered 403
// and recorded with `signature_problem` set. verify_sigv4 does the same for
// any recorded request.
//
// `Options::fast`: bulk requests are answered at once without parsing (one
// successful item per two body lines) and not recorded, for benchmarks of
// the client side; only their count is kept (fast_items); set_delay still
// applies (a slow cluster's throughput).
//
// The server runs on one thread of its own; every call is thread-safe; the
// destructor stops it and closes every connection.

#include "support/fake_registry/fake_registry.hpp"
#include "support/fake_registry/loopback_server.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::testing_support {

struct SigV4Key {
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string service = "es";
};

// Why a request's SigV4 signature does not hold; none when it does.
std::optional<std::string> verify_sigv4(const RecordedRequest& request, const SigV4Key& key);

// The signature over a request's canonical form, as hex: exposed so that the
// verifier can be checked against a published example.
std::string sigv4_signature(const RecordedRequest& request, const SigV4Key& key, std::string_view amz_date,
                            const std::vector<std::string>& signed_headers);

struct EmulatorRequest : IncomingRequest {
  std::optional<std::string> signature_problem;  // only with Options::sigv4
};

struct BulkItem {
  std::string action;  // "index", "create", "delete"
  std::string index;
  std::optional<std::string> id;
  std::string source;  // the document line as sent (empty for delete)
  std::size_t request = 0;   // bulk requests seen before this one
  std::size_t position = 0;  // within its request
};

struct ItemFailure {
  unsigned status = 500;
  std::string type;
  std::string reason;

  static ItemFailure too_many_requests();  // 429 es_rejected_execution_exception
  static ItemFailure server_error();       // 503 unavailable_shards_exception
  static ItemFailure mapper_parsing();     // 400 mapper_parsing_exception
  static ItemFailure index_not_found(std::string_view index);  // 404 index_not_found_exception
};

struct StoredDocument {
  std::string id;
  std::string source;
};

// A client certificate signed by the test CA, in a PKCS#12 file with
// `password` (made by the openssl command in `dir`).
std::filesystem::path make_client_p12(const TestPki& pki, const std::filesystem::path& dir,
                                      const std::string& password, const std::string& subject_cn = "shipper");

class OpenSearchEmulator {
 public:
  struct Options {
    std::optional<TestPki> tls;        // none: plain HTTP
    bool require_client_cert = false;  // with tls: a client certificate of the test CA is required
    std::optional<SigV4Key> sigv4;
    bool auto_create_index = true;
    bool fast = false;
    // 0: an ephemeral port. A fixed one brings a cluster back at the address
    // of one that was stopped ("down at start, then up").
    uint16_t port = 0;
  };

  OpenSearchEmulator();
  explicit OpenSearchEmulator(Options options);
  ~OpenSearchEmulator();
  OpenSearchEmulator(const OpenSearchEmulator&) = delete;
  OpenSearchEmulator& operator=(const OpenSearchEmulator&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:{port}{path}" (https with TLS).
  std::string url(std::string_view path = "") const;

  // Cluster state.
  void create_index(const std::string& name);
  void delete_index(const std::string& name);
  bool has_index(const std::string& name) const;
  std::vector<std::string> indices() const;  // sorted
  std::vector<StoredDocument> documents(const std::string& index) const;  // in arrival order
  std::size_t document_count() const;  // over every index
  // Bulk items answered in `Options::fast` mode (kept nowhere else there).
  std::size_t fast_items() const;

  // Faults.
  void script(std::string method, std::string path, std::vector<Answer> answers);
  void item_rule(std::function<std::optional<ItemFailure>(const BulkItem&)> rule);
  void set_delay(std::chrono::milliseconds delay);
  void set_auto_create_index(bool on);
  void report_errors_as(std::optional<bool> flag);
  static Answer bulk_index_not_found_answer(std::string_view index);
  static Answer error_answer(unsigned status, std::string_view type, std::string_view reason);

  // Observation.
  std::vector<EmulatorRequest> requests() const;
  std::size_t count(std::string_view method, std::string_view path) const;  // path decoded; "/_bulk" any bulk
  std::size_t bulk_requests() const;
  // Waits until the condition holds; false after `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_documents(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::size_t connections() const;
  // CPU time of the emulator's thread: a benchmark subtracts it from the
  // process's to get the client side's share.
  std::chrono::nanoseconds cpu_time() const;

  // Ends every stalled answer by closing its connection.
  void release_stalls();
  // Stops accepting and closes every connection; idempotent.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf::testing_support
