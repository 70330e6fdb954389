#pragma once
// Making sure an index exists on a sink's cluster before documents go to
// it, creating it with the fixed mapping, and remembering which indices are
// known to exist on which cluster. One check per cluster and index is in
// flight at a time: concurrent callers wait for its outcome.

#include "http/client.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qf::shippers::opensearch {

// The sink's connection as index creation and delivery use it.
struct SinkClient {
  std::shared_ptr<http::Client> client;
  std::string base_url;  // without a trailing '/'
  http::Headers headers;  // the sink's default headers and credentials
};

class IndexCache;

// HEAD /<index>; when that is not 2xx, PUT /<index> with the fixed mapping.
// An answer saying the index already exists counts as created. Errors:
// the transport's, or "Failed to create index {}: {}" with the answer's
// (shortened) text.
//
// Only one call per cluster and index makes requests; calls that come while
// it runs wait for it and take its outcome: success (now cached) or its
// error. A failure is not remembered, so a later call checks again. When
// the call making the requests is aborted, one of those waiting takes over.
runtime::Task<Result<void>> ensure_index_exists(const SinkClient& sink, std::string index, IndexCache& cache);

// Indices known to exist, keyed by cluster (its base URL) and index name.
// Bounded: the oldest entries go first, so names taken from events cannot
// grow it without end (a name forgotten is only checked again).
class IndexCache {
 public:
  explicit IndexCache(size_t capacity = 4096) : capacity_(capacity == 0 ? 1 : capacity) {}

  bool contains(std::string_view cluster, std::string_view index) const;
  void insert(std::string_view cluster, std::string_view index);
  void invalidate(std::string_view cluster, std::string_view index);
  size_t size() const;
  // Checks in flight (none once every caller has its answer), and the
  // callers waiting for them.
  size_t in_flight() const;
  size_t waiting() const;

 private:
  friend runtime::Task<Result<void>> ensure_index_exists(const SinkClient&, std::string, IndexCache&);
  struct Flight;
  class Lead;

  static std::string key(std::string_view cluster, std::string_view index);
  void insert_locked(std::string k);

  size_t capacity_;
  mutable std::mutex mu_;  // held for one look-up or change, never across a request
  std::unordered_set<std::string> known_;
  std::deque<std::string> order_;  // oldest first; may hold names already invalidated
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // by key
};

}  // namespace qf::shippers::opensearch
