/*
 * Turns each disk reading into an admission bound for the gauge and logs when a shortage starts or
 * clears. One mutex guards the copy count and the shortage flag, so concurrent readings apply one
 * after another. A new sink count takes effect with the next reading.
 */
#include "orchestrator/store_room.hpp"

#include "orchestrator/orchestrator.hpp"
#include "runtime/log.hpp"

#include <algorithm>
#include <cstdint>

namespace qf::orchestrator {

namespace {

log::Logger& logger() { return log::get(kTarget); }

std::size_t clamp(std::uint64_t v) { return static_cast<std::size_t>(std::min<std::uint64_t>(v, SIZE_MAX)); }

}  // namespace

// With 8,000,000 bytes free, 2 copies and 1,000 bytes per message, a copy gets 4,000,000 bytes:
// 4,000 events and 1,000,000 raw bytes. Zero divisors count as 1.
runtime::AdmissionGauge::Bound StoreRoomGate::bound_for(const inventory::StoreRoom& room, std::size_t copies) {
  const std::uint64_t per_copy = room.free_bytes / std::max<std::size_t>(copies, 1);
  return {clamp(per_copy / std::max<std::uint64_t>(room.bytes_per_message, 1)), clamp(per_copy / 4)};
}

void StoreRoomGate::set_sinks(std::size_t sinks) {
  std::lock_guard lock(mu_);
  copies_ = std::max<std::size_t>(sinks, 1);
}

void StoreRoomGate::tell(const inventory::StoreRoom& room) {
  std::lock_guard lock(mu_);
  const auto bound = bound_for(room, copies_);
  gauge_->set_room(bound);
  const auto configured = gauge_->configured();
  // Either limit falling short starts an episode, but both must reach double to end it: with 1,000
  // events configured, 999 starts one and 1,999 does not end it.
  const bool slows = bound.events < configured.events || bound.bytes < configured.bytes;
  // Told again only once there is room for twice the bound, so that a disk
  // at the edge does not log every second.
  const bool ample = bound.events / 2 >= configured.events && bound.bytes / 2 >= configured.bytes;
  if (slows && !short_) {
    short_ = true;
    logger().warn("The delivery queue's disk is nearly full ({} bytes left for it): inputs read only what it can "
                  "still store",
                  room.free_bytes);
  } else if (short_ && ample) {
    short_ = false;
    logger().info("The delivery queue's disk has room again ({} bytes left for it): inputs are no longer slowed for it",
                  room.free_bytes);
  }
}

}  // namespace qf::orchestrator
