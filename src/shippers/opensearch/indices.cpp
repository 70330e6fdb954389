#include "shippers/opensearch/indices.hpp"

#include "runtime/log.hpp"
#include "shippers/opensearch/bulk.hpp"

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
  auto k = key(cluster, index);
  std::lock_guard lock(mu_);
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

namespace {

// Refused credentials read as a cluster this sink cannot use for now, so its
// sender backs off as it does for a cluster that is down.
ErrorKind creation_error_kind(unsigned status) {
  if (status == 401 || status == 403) return ErrorKind::unavailable;
  return http::status_kind(status);
}

}  // namespace

runtime::Task<Result<void>> ensure_index_exists(const SinkClient& sink, std::string index, IndexCache& cache) {
  if (cache.contains(sink.base_url, index)) co_return ok();
  http::Request head;
  head.method = "HEAD";
  head.url = sink.base_url + "/" + percent_encoded(index);
  head.headers = sink.headers;
  http::Request put = head;
  auto exists = co_await http::Client::perform(sink.client, std::move(head));
  if (!exists) co_return std::move(exists).error();
  if (exists->status >= 200 && exists->status < 300) {
    cache.insert(sink.base_url, index);
    co_return ok();
  }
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
  cache.insert(sink.base_url, index);
  co_return ok();
}

}  // namespace qf::shippers::opensearch
