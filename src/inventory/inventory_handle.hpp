#pragma once
// The shippers' handle on the delivery queue: queue events a sink could not
// take, and acknowledge events the queue handed back. Cheap to copy; every
// copy talks to the same queue. A default-constructed handle means "no
// queue": its enqueues fail with kind `closed`, its acknowledgements do
// nothing.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/shipper_type.hpp"
#include "inventory/delivery.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "types/log_event.hpp"

namespace qf::inventory {

// What a handle talks to: the queue's manager, or a test double. Every
// operation may be called from any task or thread at once.
class InventoryBackend {
 public:
  virtual ~InventoryBackend() = default;

  virtual runtime::Task<Result<void>> enqueue(types::LogEventPtr event, std::vector<config::ShipperType> targets) = 0;
  virtual runtime::Task<Result<void>> enqueue_batch(std::vector<types::LogEventPtr> events,
                                                    config::ShipperType target) = 0;
  // Events owed to one sink of the kind only. A backend that keeps no sink
  // queues them for the whole kind.
  virtual runtime::Task<Result<void>> enqueue_batch_for(std::vector<types::LogEventPtr> events,
                                                        config::ShipperType target, std::string sink) {
    (void)sink;
    return enqueue_batch(std::move(events), target);
  }
  // A running sink's offer: refused at once (kind `unavailable`) while the
  // queue is at its limit with back-pressure on. A backend without limits
  // accepts it as enqueue_batch_for.
  virtual runtime::Task<Result<void>> offer_batch(std::vector<types::LogEventPtr> events, config::ShipperType target,
                                                  std::string sink) {
    return enqueue_batch_for(std::move(events), target, std::move(sink));
  }
  virtual void confirm(config::ShipperType kind, MessageId id) = 0;
  virtual void report_failure(config::ShipperType kind, MessageId id) = 0;
  virtual void release(config::ShipperType kind, MessageId id) = 0;
  virtual void request_flush(config::ShipperType kind) = 0;
  // A sink's peer is away (refused, hung, overloaded) or back. Backends
  // without passes ignore it.
  virtual void set_away(config::ShipperType kind, const std::string& sink, bool away) {
    (void)kind;
    (void)sink;
    (void)away;
  }
  virtual void probe(config::ShipperType kind, const std::string& sink) {
    (void)kind;
    (void)sink;
  }
};

class InventoryHandle {
 public:
  InventoryHandle() = default;
  explicit InventoryHandle(std::shared_ptr<InventoryBackend> backend) : backend_(std::move(backend)) {}

  // A handle over a test double (shipper tests record what they are told).
  static InventoryHandle for_test(std::shared_ptr<InventoryBackend> backend) {
    return InventoryHandle(std::move(backend));
  }

  bool valid() const { return backend_ != nullptr; }
  explicit operator bool() const { return valid(); }

  // Queues an undelivered fresh event for `targets`. Waits while the queue's
  // request channel is full (so a shipper whose sink is down slows its
  // inputs), never for room under the limit: what a stop hands over is
  // stored beyond it rather than lost (running sinks use offer_batch).
  // Success means the queue has accepted the event and will store it, also
  // across a graceful stop (within its deadline). Fails with kind `closed`
  // when the queue has ended (or the handle is empty), `invalid_input` when
  // the event cannot be written in the queue's form.
  runtime::Task<Result<void>> enqueue(types::LogEventPtr event, std::vector<config::ShipperType> targets) const {
    if (!backend_) return no_queue();
    return backend_->enqueue(std::move(event), std::move(targets));
  }

  // The same for many events of one kind, accepted in order.
  runtime::Task<Result<void>> enqueue_batch(std::vector<types::LogEventPtr> events,
                                            config::ShipperType target) const {
    if (!backend_) return no_queue();
    return backend_->enqueue_batch(std::move(events), target);
  }

  // The same, owed to the one sink that failed them: handed back, they go
  // to that sink alone (ShipperEvent::sink).
  runtime::Task<Result<void>> enqueue_batch(std::vector<types::LogEventPtr> events, config::ShipperType target,
                                            std::string sink) const {
    if (!backend_) return no_queue();
    return backend_->enqueue_batch_for(std::move(events), target, std::move(sink));
  }

  // What a running sink calls with events it failed to deliver. Never waits
  // for room in the queue: while the queue is at its limit with
  // back-pressure on, it is refused at once with kind `unavailable`
  // ("inventory is full; backpressure enabled"), and the caller keeps the
  // events and tries them again (delivery first) after a while, so its
  // inputs slow down while its delivery slots stay free for what comes back
  // from the queue. Otherwise as enqueue_batch with a sink. enqueue_batch
  // itself (used at stops) is never refused for the limit.
  runtime::Task<Result<void>> offer_batch(std::vector<types::LogEventPtr> events, config::ShipperType target,
                                          std::string sink) const {
    if (!backend_) return no_queue();
    return backend_->offer_batch(std::move(events), target, std::move(sink));
  }

  // A handed-back event was delivered by its sink: only now is it Delivered.
  void confirm(config::ShipperType kind, MessageId id) const {
    if (backend_) backend_->confirm(kind, id);
  }

  // The sink failed a handed-back event again: the same message counts one
  // more attempt (it is never queued again as a new message).
  void report_failure(config::ShipperType kind, MessageId id) const {
    if (backend_) backend_->report_failure(kind, id);
  }

  // A handed-back event the shipper gives up without trying (a fast stop):
  // a later pass may hand it back again; no attempt is counted.
  void release(config::ShipperType kind, MessageId id) const {
    if (backend_) backend_->release(kind, id);
  }

  // Asks for a redelivery pass of `kind`. Requests are coalesced per kind
  // and the queue runs the pass in its own task; returns at once.
  void request_flush(config::ShipperType kind) const {
    if (backend_) backend_->request_flush(kind);
  }

  // A sink tells the queue its peer is away, or back. While a sink is
  // away no pass hands back what is owed to it (nor what is owed to the
  // whole kind): the queue does no work for it but store what arrives.
  // Back (its first delivery after the outage) asks for a pass at once.
  void set_away(config::ShipperType kind, const std::string& sink, bool away) const {
    if (backend_) backend_->set_away(kind, sink, away);
  }

  // A sink that is away and has nothing fresh to try asks, at the end of
  // each back-off, for one queued event owed to it as a probe of its peer.
  // The probe comes as any hand-back; settled untried it costs no attempt.
  // Nothing comes when nothing is owed to the sink.
  void probe(config::ShipperType kind, const std::string& sink) const {
    if (backend_) backend_->probe(kind, sink);
  }

  const std::shared_ptr<InventoryBackend>& backend() const { return backend_; }

 private:
  static runtime::Task<Result<void>> no_queue() {
    co_return Error(ErrorKind::closed, "channel closed");
  }

  std::shared_ptr<InventoryBackend> backend_;
};

}  // namespace qf::inventory
