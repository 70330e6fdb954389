#include "shippers/opensearch/indices.hpp"

#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"
#include "shippers/opensearch/bulk.hpp"

#include <optional>
#include <vector>

namespace qf::shippers::opensearch {

std::string IndexCache::key(std::string_view cluster, std::string_view index) {
  std::string k;
  k.reserve(cluster.size() + 1 + index.size());
  k.append(cluster).push_back('\n');  // no URL holds a newline
  k.append(index);
  return k;
}

bool IndexCache::contains(std::string_view cluster, std::string_view index) const {
  const auto k = key(cluster, index);
  std::lock_guard lock(mu_);
  return known_.count(k) != 0;
}

void IndexCache::insert(std::string_view cluster, std::string_view index) {
  std::lock_guard lock(mu_);
  insert_locked(key(cluster, index));
}

void IndexCache::insert_locked(std::string k) {
  if (!known_.insert(k).second) return;
  order_.push_back(std::move(k));
  while (known_.size() > capacity_ || order_.size() > 2 * capacity_) {
    known_.erase(order_.front());
    order_.pop_front();
  }
}

void IndexCache::invalidate(std::string_view cluster, std::string_view index) {
  const auto k = key(cluster, index);
  std::lock_guard lock(mu_);
  known_.erase(k);
}

size_t IndexCache::size() const {
  std::lock_guard lock(mu_);
  return known_.size();
}

size_t IndexCache::in_flight() const {
  std::lock_guard lock(mu_);
  return flights_.size();
}

// One check in flight. Each caller waiting for it holds the receiving end
// of one of these senders.
struct IndexCache::Flight {
  std::vector<runtime::OneshotSender<Result<void>>> waiting;  // under the cache's lock
};

size_t IndexCache::waiting() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [_, f] : flights_) n += f->waiting.size();
  return n;
}

// The caller making the requests for one key. Finished, it caches a
// success and answers every waiter with the outcome. Destroyed unfinished
// (its caller aborted), it drops the waiters' senders unanswered, so that
// one of them takes over instead of waiting for nothing.
class IndexCache::Lead {
 public:
  Lead(IndexCache& cache, std::string key, std::shared_ptr<Flight> flight)
      : cache_(cache), key_(std::move(key)), flight_(std::move(flight)) {}
  Lead(const Lead&) = delete;
  Lead& operator=(const Lead&) = delete;
  ~Lead() { end(nullptr); }

  void finish(const Result<void>& outcome) { end(&outcome); }

 private:
  void end(const Result<void>* outcome) {
    if (!flight_) return;
    std::vector<runtime::OneshotSender<Result<void>>> waiting;
    {
      std::lock_guard lock(cache_.mu_);
      if (auto it = cache_.flights_.find(key_); it != cache_.flights_.end() && it->second == flight_)
        cache_.flights_.erase(it);
      if (outcome && outcome->ok()) cache_.insert_locked(key_);
      waiting = std::move(flight_->waiting);
    }
    flight_.reset();
    if (outcome)
      for (auto& w : waiting) (void)w.send(*outcome);
  }

  IndexCache& cache_;
  std::string key_;
  std::shared_ptr<Flight> flight_;
};

namespace {

// Refused credentials read as a cluster this sink cannot use for now, so its
// sender backs off as it does for a cluster that is down.
ErrorKind creation_error_kind(unsigned status) {
  if (status == 401 || status == 403) return ErrorKind::unavailable;
  return http::status_kind(status);
}

// The requests themselves.
runtime::Task<Result<void>> check_or_create(const SinkClient& sink, const std::string& index) {
  http::Request head;
  head.method = "HEAD";
  head.url = sink.base_url + "/" + percent_encoded(index);
  head.headers = sink.headers;
  http::Request put = head;
  auto exists = co_await http::Client::perform(sink.client, std::move(head));
  if (!exists) co_return std::move(exists).error();
  if (exists->status >= 200 && exists->status < 300) co_return ok();
  put.method = "PUT";
  put.headers.emplace_back("Content-Type", "application/json");
  put.body = std::string(index_creation_body());
  auto created = co_await http::Client::perform(sink.client, std::move(put));
  if (!created) co_return std::move(created).error();
  const bool already = created->status == 400 &&
                       created->body.find("resource_already_exists") != std::string::npos;
  if ((created->status < 200 || created->status >= 300) && !already)
    co_return Error::format(creation_error_kind(created->status), "Failed to create index {}: {}", index,
                            shown_answer(created->body));
  if (!already) log::get("shippers::opensearch::ensure_index_exists").info("Index {} created", index);
  co_return ok();
}

}  // namespace

runtime::Task<Result<void>> ensure_index_exists(const SinkClient& sink, std::string index, IndexCache& cache) {
  const auto k = IndexCache::key(sink.base_url, index);
  for (;;) {
    bool known = false;
    std::optional<runtime::OneshotReceiver<Result<void>>> waiting;
    std::shared_ptr<IndexCache::Flight> flight;
    {
      std::lock_guard lock(cache.mu_);
      if (cache.known_.count(k) != 0) {
        known = true;
      } else if (auto it = cache.flights_.find(k); it != cache.flights_.end()) {
        auto [tx, rx] = runtime::oneshot<Result<void>>();
        it->second->waiting.push_back(std::move(tx));
        waiting.emplace(std::move(rx));
      } else {
        flight = std::make_shared<IndexCache::Flight>();
        cache.flights_.emplace(k, flight);
      }
    }
    if (known) co_return ok();
    if (waiting) {
      auto outcome = co_await waiting->recv();
      if (outcome) co_return std::move(*outcome);
      continue;  // the check was cut short: this call takes over
    }
    IndexCache::Lead lead(cache, k, std::move(flight));
    auto outcome = co_await check_or_create(sink, index);
    lead.finish(outcome);
    co_return outcome;
  }
}

}  // namespace qf::shippers::opensearch
