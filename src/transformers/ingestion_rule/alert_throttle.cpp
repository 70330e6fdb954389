/*
 * Limits alerts per bucket: a match is turned away while the bucket's last alert is less than a
 * window old. The bucket text is read from the event along a dotted path, then hashed, and the
 * hash finds the time of the last alert in a capped map. One lock guards that map, so tasks
 * deciding the same bucket take turns.
 */
#include "transformers/ingestion_rule/alert_throttle.hpp"

#include "vrl/render.hpp"

namespace qf::transformers::ingestion_rule {

std::string alert_bucket(const vrl::Value& event, std::string_view group_by) {
  const vrl::Value* current = &event;
  std::size_t from = 0;
  while (true) {
    const std::size_t dot = group_by.find('.', from);
    // For "host.name" the first round takes "host" (dot at 4, next start 5) and the second takes
    // "name", with no dot left. Two dots in a row look up an empty key.
    const std::string_view key = group_by.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (!current->is_object()) return "null";
    current = current->as_object().find(key);
    if (current == nullptr) return "null";
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return vrl::render_bucket(*current);
}

std::string alert_bucket(const vrl::Value& event, const std::optional<std::string>& group_by) {
  if (!group_by) return "null";
  return alert_bucket(event, std::string_view(*group_by));
}

AlertThrottle::AlertThrottle(std::size_t max_buckets) : last_alert_(max_buckets) {}

bool AlertThrottle::admit(const std::string& bucket, Clock::time_point now, Clock::duration window) {
  // Serves both as the map's test for entries that no longer matter and as the test for sending.
  // With a 60 s window and an alert at 100 s, a match at 159 s is held back and one at 160 s is
  // sent.
  const auto decided = [now, window](Clock::time_point last) { return now - last >= window; };
  // Keyed by the bucket's keyed hash: the bucket text (sender-chosen, of any
  // length) is never stored.
  const std::uint64_t key = keyed_hash(bucket);
  std::lock_guard lock(mu_);
  const std::uint64_t live_before = last_alert_.evicted_live();
  auto slot = last_alert_.find_or_insert(key, [now] { return now; }, decided);
  // The map's counter is read before and after under the same lock, so the difference is this
  // call's own evictions.
  evicted_.add(last_alert_.evicted_live() - live_before);
  if (slot.inserted) return true;
  if (!decided(*slot.value)) return false;  // suppressed: the last alert's time stands
  *slot.value = now;
  last_alert_.renew(slot);
  return true;
}

void AlertThrottle::clear() {
  std::lock_guard lock(mu_);
  last_alert_.clear();
}

std::size_t AlertThrottle::size() const {
  std::lock_guard lock(mu_);
  return last_alert_.size();
}

}  // namespace qf::transformers::ingestion_rule
