#pragma once
// The shipper of the "alert" sinks: each alert an ingestion rule raises is
// posted to the registry's alert endpoint with this device's current token,
// once per sink, a few posts in flight per sink.
//
// A registry that cannot take alerts never holds the pipeline: once an
// alert has used its retries, or a post got no answer within its time-out
// (a hung registry), or the registry refuses the token or redirects, the
// sink is marked down (the delivery queue is told: it hands the sink
// nothing meanwhile), and later alerts go to the queue unsent until a probe
// after a growing back-off succeeds; then the queue is told the sink is
// back. A down sink with no alert of its own asks the queue for one queued
// alert as its probe. Only an alert the registry refuses for good spends
// one of its queued attempts. Without a registry every alert is queued, and
// the sink counts as away for good.

#include "config/channel_buffers.hpp"
#include "config/inventory.hpp"
#include "config/registry.hpp"
#include "config/sinks/alert_sink.hpp"
#include "shippers/back_off.hpp"
#include "shippers/shipper.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::runtime {
class TaskSet;
}
namespace qf::config {
struct SinkConfig;
}

namespace qf::shippers::alert {

// An alert sink's record and its identifier (its key in the sinks map).
struct AlertSinkEntry {
  std::string identifier;
  config::SinkAlertConfig config;

  bool operator==(const AlertSinkEntry&) const = default;
};

class AlertShipper final : public Shipper {
 public:
  static constexpr uint32_t kDefaultMaxRetry = 3;
  static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};
  // Back-off between attempts of one post, and between probes of a sink
  // that is down: 250 ms, doubling, at most 5 s.
  static constexpr std::chrono::milliseconds kFirstRetryDelay = BackOff::kFirstDelay;
  static constexpr std::chrono::milliseconds kMaxRetryDelay = BackOff::kMostDelay;
  // How long one alert's post (its retries included) may wait on the
  // registry before the registry counts as away: alerts are posted as they
  // come, so the least stall limit of every sink.
  static constexpr std::chrono::milliseconds kStallLimit = kLeastStallLimit;
  // The longest wait a Retry-After answer may ask for.
  static constexpr std::chrono::minutes kMaxRetryAfter{5};
  static constexpr size_t kPostsInFlight = 8;
  // Repeated failures of one sort are logged once per interval, with a count.
  static constexpr std::chrono::seconds kLogInterval{10};
  // One deadline for a graceful stop, posts in flight included.
  static constexpr std::chrono::seconds kStopDeadline{10};

  // `registry`: the section the alerts go to; none: every alert is queued.
  // `policy`: the delivery queue's policy for alerts (logged at start).
  AlertShipper(std::vector<AlertSinkEntry> sinks, config::ChannelBufferConfig buffers,
               std::optional<config::RegistryConfig> registry, config::DeliveryPolicy policy,
               ShipperServices services = {});
  ~AlertShipper() override;

  runtime::Task<Result<ShipperSender>> start(std::shared_ptr<types::ChannelRegistry> registry) override;
  Result<void> fast_stop() override;
  runtime::Task<void> handed_over() override;
  runtime::Task<Result<void>> stop() override;
  runtime::Task<Result<runtime::UpdateOutcome>> update_config(
      std::shared_ptr<const types::RuntimeContext> context) override;
  ComponentStatus status() const override;
  bool is_running() const override;
  config::ShipperType shipper_type() const override { return config::ShipperType::Alert; }
  void set_inventory(inventory::InventoryHandle handle) override;

  const std::vector<AlertSinkEntry>& sinks() const { return sinks_; }
  const std::optional<config::RegistryConfig>& registry() const { return registry_; }

  // The alert sinks of the map with their identifiers, in map order.
  static std::vector<AlertSinkEntry> entries_of(const config::SinkConfig& sinks);
  // The name alerts of the sink at `position` were once queued under,
  // "alert-sink-{position}": such records still go to that sink.
  static std::string former_sink_name(size_t position);
  // `api_url` without its trailing "/", then "/client/alerts".
  static std::string endpoint_for(std::string_view api_url);

  struct Sink;
  struct Status;

 private:
  struct Running;

  std::unique_ptr<Running> take_running();

  std::vector<AlertSinkEntry> sinks_;
  config::ChannelBufferConfig buffers_;
  std::optional<config::RegistryConfig> registry_;
  config::DeliveryPolicy policy_;
  ShipperServices services_;
  inventory::InventoryHandle inventory_;
  std::shared_ptr<Status> status_;
  std::unique_ptr<runtime::TaskSet> handing_over_;

  mutable std::mutex mu_;  // the running state; never held across a wait
  std::unique_ptr<Running> running_;
};

}  // namespace qf::shippers::alert
