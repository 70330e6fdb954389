#include "runtime/detail/wait.hpp"

namespace qf::runtime::detail {

void WaitList::push_back(WaitNode* n) {
  n->prev = tail_;
  n->next = nullptr;
  if (tail_) tail_->next = n;
  else head_ = n;
  tail_ = n;
  n->in.store(this, std::memory_order_relaxed);
}

bool WaitList::remove(WaitNode* n) {
  if (n->in.load(std::memory_order_relaxed) != this) return false;
  if (n->prev) n->prev->next = n->next;
  else head_ = n->next;
  if (n->next) n->next->prev = n->prev;
  else tail_ = n->prev;
  n->prev = n->next = nullptr;
  n->in.store(nullptr, std::memory_order_relaxed);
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

bool ContextLife::attach(ContextBound* b) {
  std::lock_guard lock(mu);
  if (!alive.load(std::memory_order_relaxed)) return false;
  b->bound_prev = nullptr;
  b->bound_next = head;
  if (head) head->bound_prev = b;
  head = b;
  return true;
}

void ContextLife::detach(ContextBound* b) {
  std::lock_guard lock(mu);
  if (b->bound_prev) b->bound_prev->bound_next = b->bound_next;
  else if (head == b) head = b->bound_next;
  else return;  // never attached, or already let go
  if (b->bound_next) b->bound_next->bound_prev = b->bound_prev;
  b->bound_prev = b->bound_next = nullptr;
}

void ContextLife::close() { alive.store(false, std::memory_order_release); }

void ContextLife::release_all() {
  std::lock_guard lock(mu);
  alive.store(false, std::memory_order_release);
  while (ContextBound* b = head) {
    head = b->bound_next;
    if (head) head->bound_prev = nullptr;
    b->bound_prev = b->bound_next = nullptr;
    b->release_context();
  }
}

void WaitService::shutdown() {
  // From here on, handles of this context's tasks must not post to it.
  life_->close();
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

WaitService::~WaitService() {
  // Every service is shut down, so every handler and coroutine frame of the
  // context is gone, and this service is destroyed before the others: what
  // outlives the context must drop its strands now, while their service
  // still exists.
  life_->release_all();
}

WaitService& wait_service_for(boost::asio::execution_context& ctx) {
  return boost::asio::use_service<WaitService>(ctx);
}

}  // namespace qf::runtime::detail
