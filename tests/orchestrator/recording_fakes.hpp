#pragma once
// Components the orchestrator drives, as fakes that write what was done to
// them into one journal, in order; and a resource guard over a fake sampler.

#include "collectors/collector.hpp"
#include "orchestrator/fake_sampler.hpp"
#include "orchestrator/orchestrator.hpp"
#include "shippers/shipper.hpp"
#include "transformers/transformer.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qf::orchestrator::testing {

// The position of the first line equal to `line` (-1 when absent).
inline int position(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
}

// What the fakes did, in order.
struct Journal {
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu);
    return lines;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  void clear() { take(); }
  int at(const std::string& line) const { return position(all(), line); }

  mutable std::mutex mu;
  std::vector<std::string> lines;
};

// Journals as "<verb> collector" followed by its label, when it has one.
// With a burst it sends that many events into "s1" as soon as it starts, the
// way lines that wait at a listener arrive the moment it opens.
class RecordingCollector final : public collectors::Collector {
 public:
  RecordingCollector(collectors::CollectorType kind, std::string label, std::shared_ptr<Journal> j,
                     bool fail = false, std::size_t burst = 0)
      : kind_(kind),
        name_(label.empty() ? "collector" : "collector " + label),
        task_(label.empty() ? std::string(collectors::display_name(kind)) : std::move(label)),
        j_(std::move(j)),
        fail_(fail),
        burst_(burst) {}
  collectors::ContextGuard context() override { return collectors::ContextGuard(mu_, context_); }
  runtime::Task<Result<void>> start(std::shared_ptr<types::ChannelRegistry> channels, std::size_t capacity,
                                    collectors::TicketSender) override {
    j_->add("start " + name_);
    if (fail_) co_return Error(ErrorKind::conflict, "address in use");
    if (fail_starts > 0) {
      --fail_starts;
      co_return Error(ErrorKind::invalid_input, "client refused its settings");
    }
    if (burst_ > 0) {
      std::string id = "s1";
      auto tx = co_await channels->get_or_create_sender(std::move(id), capacity);
      for (std::size_t i = 0; i < burst_; ++i) {
        auto ev = types::LogEventBuilder().raw("line " + std::to_string(i)).build_shared().value();
        co_await tx.send(std::move(ev));
      }
    }
    running_ = true;
    co_return ok();
  }
  runtime::Task<Result<runtime::UpdateOutcome>> update_context(types::RuntimeContext context) override {
    j_->add("update " + name_);
    sources_given.clear();
    for (const auto& [id, entry] : context.effective_config().sources) sources_given.push_back(id);
    co_return restart_on_update && running_ ? runtime::UpdateOutcome::restart_needed
                                            : runtime::UpdateOutcome::applied;
  }
  // A running collector that cannot take new settings in place.
  bool restart_on_update = false;
  // Starts still to fail (settings a client refuses only when made).
  int fail_starts = 0;
  // The source identifiers of the last context given.
  std::vector<std::string> sources_given;
  runtime::Task<void> stop() override {
    j_->add("stop " + name_);
    running_ = false;
    co_return;
  }
  collectors::CollectorStatus status() const override { return {}; }
  std::vector<std::string> active_tasks() const override {
    if (!running_) return {};
    return {task_};
  }
  bool is_running() const override { return running_; }
  collectors::CollectorType collector_type() const override { return kind_; }

 private:
  collectors::CollectorType kind_;
  std::string name_;
  std::string task_;
  std::shared_ptr<Journal> j_;
  bool fail_;
  std::size_t burst_;
  std::mutex mu_;
  types::RuntimeContext context_;
  std::atomic<bool> running_{false};
};

// Journals as "<verb> shipper <kind>". With `source` set it also takes every
// event of that channel (its own subscription); take() moves what arrived
// there and what was handed back on its own channel into `received` and
// `handed_back`.
class RecordingShipper final : public shippers::Shipper {
 public:
  RecordingShipper(config::ShipperType kind, std::shared_ptr<Journal> j) : kind_(kind), j_(std::move(j)) {}

  runtime::Task<Result<shippers::ShipperSender>> start(std::shared_ptr<types::ChannelRegistry> registry) override {
    j_->add("start shipper " + name());
    if (source) {
      std::string id = *source;
      auto producer = co_await registry->get_or_create_sender(id, 1000);
      (void)producer;
      auto rx = co_await registry->subscribe(std::move(id));
      input_ = std::move(*rx);
    }
    auto [tx, own] = runtime::channel<inventory::ShipperEvent>(4);
    own_ = std::move(own);
    running_ = true;
    co_return tx;
  }
  Result<void> fast_stop() override {
    j_->add("fast_stop shipper " + name());
    running_ = false;
    return ok();
  }
  runtime::Task<Result<void>> stop() override {
    j_->add("stop shipper " + name());
    if (hang_stop) {
      auto never = gate_.second.recv();  // a sink that never answers
      co_await std::move(never);
    }
    take();
    own_.close();
    running_ = false;
    if (fail_stop) co_return Error(ErrorKind::internal, "shipper stop failed");
    co_return ok();
  }
  runtime::Task<Result<runtime::UpdateOutcome>> update_config(std::shared_ptr<const types::RuntimeContext>) override {
    j_->add("update shipper " + name());
    co_return restart_on_update && running_ ? runtime::UpdateOutcome::restart_needed
                                            : runtime::UpdateOutcome::applied;
  }
  shippers::ComponentStatus status() const override { return {}; }
  bool is_running() const override { return running_; }
  config::ShipperType shipper_type() const override { return kind_; }
  void set_inventory(inventory::InventoryHandle handle) override { has_inventory = handle.valid(); }

  std::size_t take() {
    std::lock_guard lock(mu_);
    types::LogEventPtr ev;
    while (input_.valid() && input_.try_recv(ev) == runtime::RecvStatus::ok) ++received;
    inventory::ShipperEvent back;
    while (own_.valid() && own_.try_recv(back) == runtime::RecvStatus::ok) handed_back.push_back(back);
    return received;
  }

  std::optional<std::string> source;
  // A running shipper whose settings need it rebuilt (as the real kinds answer).
  bool restart_on_update = false;
  std::atomic<bool> has_inventory{false};
  bool fail_stop = false;
  bool hang_stop = false;
  std::size_t received = 0;
  std::vector<inventory::ShipperEvent> handed_back;

 private:
  std::string name() const { return std::string(config::display_name(kind_)); }

  config::ShipperType kind_;
  std::shared_ptr<Journal> j_;
  std::mutex mu_;
  types::EventReceiver input_;
  runtime::Receiver<inventory::ShipperEvent> own_;
  std::pair<runtime::Sender<int>, runtime::Receiver<int>> gate_ = runtime::channel<int>(1);
  std::atomic<bool> running_{false};
};

// Journals as "<verb> transformer <id>"; the one named "broken" fails its stop.
class RecordingTransformer final : public transformers::Transformer {
 public:
  RecordingTransformer(std::string id, config::TransformType entry, std::shared_ptr<Journal> j)
      : id_(std::move(id)), entry_(std::move(entry)), j_(std::move(j)) {}
  runtime::Task<Result<void>> start(std::shared_ptr<types::ChannelRegistry>, std::size_t) override {
    j_->add("start transformer " + id_);
    running_ = true;
    co_return ok();
  }
  runtime::Task<Result<void>> stop() override {
    j_->add("stop transformer " + id_);
    running_ = false;
    if (id_ == "broken") co_return Error(ErrorKind::internal, "transformer stop failed");
    co_return ok();
  }
  runtime::Task<Result<void>> update_config(std::shared_ptr<const types::RuntimeContext>) override {
    j_->add("update transformer " + id_);
    co_return ok();
  }
  transformers::ComponentStatus status() const override { return {}; }
  bool is_running() const override { return running_; }
  bool is_enabled() const override { return entry_.common().enabled; }
  config::TransformType config() const override { return entry_; }
  const std::string& identifier() const override { return id_; }

 private:
  std::string id_;
  config::TransformType entry_;
  std::shared_ptr<Journal> j_;
  std::atomic<bool> running_{false};
};

inline decltype(OrchestratorServices::make_transformer) recording_transformers(std::shared_ptr<Journal> j) {
  return [j](const std::string& id, const config::TransformType& entry) -> Result<TransformerPtr> {
    return TransformerPtr(std::make_unique<RecordingTransformer>(id, entry, j));
  };
}

// A guard over `sampler` that pauses above 50% CPU (memory never), checking
// every few milliseconds from the start.
inline auto guard_over(std::shared_ptr<FakeSampler> sampler) {
  return [sampler](const config::ResourceThresholdConfig&) {
    config::ResourceThresholdConfig limits;
    limits.cpu = {50.0, 0};
    limits.memory = {101.0, 0};
    ResourceGuard::Options options;
    options.sampler = sampler;
    options.startup_window = std::chrono::milliseconds(1);
    options.first_window = std::chrono::milliseconds(1);
    options.interval = std::chrono::milliseconds(5);
    return std::make_unique<ResourceGuard>(limits, options);
  };
}

}  // namespace qf::orchestrator::testing
