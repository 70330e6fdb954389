#pragma once
// The one suspension primitive behind every runtime synchronisation type.
//
// A waiter is an intrusive node queued on its owner (a channel, a lock, a task
// state) under the owner's mutex. Whoever unlinks the node completes it; the
// completion is always posted to the waiter's own executor. A waiter supports
// per-operation cancellation (TaskHandle::abort), and the runtime's shutdown
// destroys waiters still queued so that their coroutine frames are freed.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace qf::runtime::detail {

using boost::system::error_code;

class WaitList;
class WaitOwner;
class WaitService;

struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  // The list holding the node: the owner's queue, or a wake list that a
  // completer took it into. Only the list named here may unlink the node.
  // Atomic because a cancellation checks it under the owner's mutex while a
  // completer may be unlinking the node from its own wake list outside it;
  // the owner's queue itself is only changed under the mutex.
  std::atomic<WaitList*> in{nullptr};
  int tag = 0;  // owner-defined (a lock uses it for the requested mode)

  // Posts the completion. The node must already be unlinked; no lock is held.
  virtual void complete(error_code ec) = 0;

 protected:
  ~WaitNode() = default;
};

// Intrusive FIFO of waiters; every call is made under the owner's mutex.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  WaitNode* front() const { return head_; }
  void push_back(WaitNode* n);
  bool remove(WaitNode* n);  // false when the node is not in this list
  WaitNode* pop_front();
  // Moves every waiter into `out` (appended), leaving this list empty.
  void take_all(WaitList& out);

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Completes every waiter of a list that was taken out from under the lock.
void complete_all(WaitList& list, error_code ec = {});

// Base of every state that waiters queue on. Shared ownership keeps the owner
// alive while one of its waiters is pending.
class WaitOwner : public std::enable_shared_from_this<WaitOwner> {
 public:
  virtual ~WaitOwner() = default;
  std::mutex mu;

  // Called under `mu` after a waiter was unlinked because it was cancelled;
  // the owner may grant its state to the waiters behind it (into `wake`).
  virtual void after_cancel(WaitList& wake) { (void)wake; }

  // Called under `mu` when a waiter that had already been woken (and granted
  // whatever its wake meant) was cancelled before it could resume. It resumes
  // with operation_aborted instead, so the owner takes back the grant and may
  // pass it on to other waiters (into `wake`).
  virtual void after_abandon(int tag, WaitList& wake) {
    (void)tag;
    (void)wake;
  }
};

// Something that holds parts of an execution context (an executor, a strand)
// and must let go of them when the context is destroyed, because it may
// outlive the context (a task's state, kept by its handles).
struct ContextBound {
  ContextBound* bound_prev = nullptr;
  ContextBound* bound_next = nullptr;
  // Called under ContextLife::mu once the context's handlers and frames are
  // all destroyed, just before its services are.
  virtual void release_context() = 0;

 protected:
  ~ContextBound() = default;
};

// Outlives its context and tells those bound to it that the context is gone.
struct ContextLife {
  std::atomic<bool> alive{true};
  std::mutex mu;
  ContextBound* head = nullptr;  // under mu

  // False (and nothing attached) when the context is already going.
  bool attach(ContextBound* b);
  void detach(ContextBound* b);
  void close();        // the context shuts down: stop using it
  void release_all();  // its services are about to go: let go of them
};

// Keeps track of every live waiter of one execution context, so that the
// context's shutdown can destroy those that are still queued.
struct WaitOpBase : WaitNode {
  WaitOpBase* svc_prev = nullptr;
  WaitOpBase* svc_next = nullptr;
  bool registered = false;
  WaitService* svc = nullptr;
  std::shared_ptr<WaitOwner> owner;
  WaitList* list = nullptr;

  virtual void destroy() = 0;  // frees the node and its handler without running it

 protected:
  ~WaitOpBase() = default;
};

class WaitService : public boost::asio::execution_context::service {
 public:
  using key_type = WaitService;
  static inline boost::asio::execution_context::id id;

  explicit WaitService(boost::asio::execution_context& ctx) : service(ctx) {}
  ~WaitService() override;
  void add(WaitOpBase* op);
  void remove(WaitOpBase* op);
  const std::shared_ptr<ContextLife>& life() const { return life_; }

 private:
  void shutdown() override;

  std::mutex mu_;
  WaitOpBase* head_ = nullptr;
  std::shared_ptr<ContextLife> life_ = std::make_shared<ContextLife>();
};

WaitService& wait_service_for(boost::asio::execution_context& ctx);

template <typename Handler>
class WaitOp final : public WaitOpBase {
 public:
  explicit WaitOp(Handler&& h) : handler_(std::move(h)) {}

  void complete(error_code ec) override {
    result_ = ec;
    auto ex = boost::asio::get_associated_executor(handler_);
    boost::asio::post(ex, Completion{this});
  }

  void destroy() override {
    if (svc) svc->remove(this);
    delete this;
  }

  // Hooks up cancellation; called under the owner's mutex, whether the
  // waiter was queued or granted at once.
  void connect_cancellation() {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (!slot.is_connected()) return;
    slot.assign([this](boost::asio::cancellation_type type) {
      if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                   boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none)
        return;
      // Runs on the waiter's executor (a strand), as does its completion, and
      // the completion clears the slot first: the node is alive here.
      std::shared_ptr<WaitOwner> o = owner;
      WaitList wake;
      bool removed = false;
      {
        std::lock_guard lock(o->mu);
        if (list->remove(this)) {
          removed = true;
          o->after_cancel(wake);
        } else {
          // Already woken: its completion is posted, or about to be posted by
          // whoever holds it in a wake list. Turn it into an abort there.
          abandoned_ = true;
        }
      }
      if (removed) complete(boost::asio::error::operation_aborted);
      complete_all(wake);
    });
  }

 private:
  struct Completion {
    WaitOp* op;
    explicit Completion(WaitOp* o) : op(o) {}
    Completion(Completion&& other) noexcept : op(std::exchange(other.op, nullptr)) {}
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
      if (op) op->destroy();  // dropped unrun: the context is shutting down
    }
    void operator()() {
      WaitOp* o = std::exchange(op, nullptr);
      boost::asio::get_associated_cancellation_slot(o->handler_).clear();
      error_code ec = o->result_;
      // `abandoned_` is only written by the cancellation handler, which runs
      // on this same executor.
      if (!ec && o->abandoned_) {
        // Cancelled after being woken: give back what the wake granted, so
        // that nothing is consumed by, or held for, a waiter that is gone.
        WaitList wake;
        {
          std::lock_guard lock(o->owner->mu);
          o->owner->after_abandon(o->tag, wake);
        }
        complete_all(wake);
        ec = boost::asio::error::operation_aborted;
      }
      Handler h = std::move(o->handler_);
      o->destroy();
      std::move(h)(ec);
    }
    using executor_type = boost::asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(op->handler_); }
  };

  Handler handler_;
  error_code result_;
  bool abandoned_ = false;
};

// Suspends until the owner completes the waiter. `try_now` runs under the
// owner's mutex first: when it returns true the operation completes at once
// (still through a post), otherwise the waiter is queued on `list`.
template <typename Token, typename TryNow>
auto async_wait(std::shared_ptr<WaitOwner> owner, WaitList& list, int tag, TryNow try_now, Token&& token) {
  // g++ 12 destroys a closure built in the argument list of a call inside
  // co_await twice; with only references captured that is harmless.
  static_assert(std::is_trivially_destructible_v<TryNow>, "capture by reference only in try_now");
  return boost::asio::async_initiate<Token, void(error_code)>(
      [owner = std::move(owner), &list, tag, try_now = std::move(try_now)](auto handler) mutable {
        using H = std::decay_t<decltype(handler)>;
        auto ex = boost::asio::get_associated_executor(handler);
        auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
        auto* op = new WaitOp<H>(std::move(handler));
        op->tag = tag;
        op->owner = owner;
        op->list = &list;
        op->svc = &wait_service_for(ctx);
        op->svc->add(op);
        bool now;
        {
          std::lock_guard lock(owner->mu);
          now = try_now();
          if (!now) list.push_back(op);
          // Also when granted at once: a cancellation that arrives before the
          // completion runs must hand the grant back.
          op->connect_cancellation();
        }
        if (now) op->complete({});
      },
      token);
}

}  // namespace qf::runtime::detail
