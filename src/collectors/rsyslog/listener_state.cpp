#include "collectors/rsyslog/listener_state.hpp"

#include <vector>

namespace qf::collectors::rsyslog {

uint64_t InterruptList::add(std::shared_ptr<Interruptible> item) {
  std::unique_lock lock(mu_);
  const uint64_t id = next_++;
  if (interrupted_) {
    lock.unlock();
    item->cancel();
    return id;
  }
  items_.emplace(id, std::move(item));
  return id;
}

void InterruptList::remove(uint64_t id) {
  std::shared_ptr<Interruptible> gone;  // released outside the lock
  std::lock_guard lock(mu_);
  if (auto it = items_.find(id); it != items_.end()) {
    gone = std::move(it->second);
    items_.erase(it);
  }
}

void InterruptList::interrupt_all() {
  std::vector<std::shared_ptr<Interruptible>> all;
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    for (auto& [id, item] : items_) all.push_back(item);
  }
  for (auto& item : all) item->cancel();
}

SenderRoute ListenerState::route_for(const IpAddress& sender) const {
  // The generation first: a table set in between is noticed at the next look.
  const uint64_t generation = routing.generation();
  auto table = routing.get();
  SourceSettingsPtr settings = table->resolver->resolve(sender);
  const types::EventSender* channel = nullptr;
  if (auto it = table->senders.find(settings->identifier); it != table->senders.end()) channel = &it->second;
  SenderRoute r = make_route(sender, std::move(settings), channel);
  r.table = std::move(table);
  r.generation = generation;
  return r;
}

}  // namespace qf::collectors::rsyslog
