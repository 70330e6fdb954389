#include "runtime/detail/wait.hpp"

namespace qf::runtime::detail {

void WaitList::push_back(WaitNode* n) {
  n->prev = tail_;
  n->next = nullptr;
  if (tail_) tail_->next = n;
  else head_ = n;
  tail_ = n;
  n->in = this;
}

bool WaitList::remove(WaitNode* n) {
  if (n->in != this) return false;
  if (n->prev) n->prev->next = n->next;
  else head_ = n->next;
  if (n->next) n->next->prev = n->prev;
  else tail_ = n->prev;
  n->prev = n->next = nullptr;
  n->in = nullptr;
  return true;
}

WaitNode* WaitList::pop_front() {
  WaitNode* n = head_;
  if (n) remove(n);
  return n;
}

void WaitList::take_all(WaitList& out) {
  while (WaitNode* n = pop_front()) out.push_back(n);
}

void complete_all(WaitList& list, error_code ec) {
  while (WaitNode* n = list.pop_front()) n->complete(ec);
}

void WaitService::add(WaitOpBase* op) {
  std::lock_guard lock(mu_);
  op->svc_prev = nullptr;
  op->svc_next = head_;
  if (head_) head_->svc_prev = op;
  head_ = op;
  op->registered = true;
}

void WaitService::remove(WaitOpBase* op) {
  std::lock_guard lock(mu_);
  if (!op->registered) return;
  if (op->svc_prev) op->svc_prev->svc_next = op->svc_next;
  else head_ = op->svc_next;
  if (op->svc_next) op->svc_next->svc_prev = op->svc_prev;
  op->svc_prev = op->svc_next = nullptr;
  op->registered = false;
}

void WaitService::shutdown() {
  // From here on, handles of this context's tasks must not post to it.
  life_->alive.store(false, std::memory_order_release);
  // Every worker thread has stopped. Waiters still queued on their owner will
  // never be completed: destroy them (and the coroutine frames they hold).
  // Waiters already woken have their completion posted; those are destroyed
  // with the queues they sit in. Destroying a frame can queue or complete
  // other waiters, so search again each time.
  for (;;) {
    WaitOpBase* victim = nullptr;
    {
      std::lock_guard lock(mu_);
      for (WaitOpBase* op = head_; op; op = op->svc_next) {
        std::lock_guard owner_lock(op->owner->mu);
        if (op->list->remove(op)) {
          victim = op;
          break;
        }
      }
    }
    if (!victim) return;
    victim->destroy();
  }
}

WaitService& wait_service_for(boost::asio::execution_context& ctx) {
  return boost::asio::use_service<WaitService>(ctx);
}

}  // namespace qf::runtime::detail
