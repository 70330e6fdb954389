#pragma once
// Inputs read no more than the delivery queue's store can still take. The
// room the queue measures on its disk lowers the admission bound, so that
// what the inputs have read and not yet delivered can always be stored, and
// a stop on a full disk keeps it.

#include "inventory/manager.hpp"
#include "runtime/admission.hpp"

#include <cstddef>
#include <memory>
#include <mutex>

namespace qf::orchestrator {

class StoreRoomGate {
 public:
  explicit StoreRoomGate(std::shared_ptr<runtime::AdmissionGauge> gauge) : gauge_(std::move(gauge)) {}

  // The sinks configured: the queue may store one copy of an event for each.
  void set_sinks(std::size_t sinks);
  // Called by the queue from any thread.
  void tell(const inventory::StoreRoom& room);

  // The admission that `room` leaves for events stored `copies` times: in
  // events, by what one takes; in raw bytes, allowing each raw byte four
  // stored ones (its parsed fields beside it, half-full pages).
  static runtime::AdmissionGauge::Bound bound_for(const inventory::StoreRoom& room, std::size_t copies);

 private:
  std::shared_ptr<runtime::AdmissionGauge> gauge_;
  std::mutex mu_;
  std::size_t copies_ = 1;
  bool short_ = false;  // an episode told in the log
};

}  // namespace qf::orchestrator
