#pragma once
// The compiled state of a transformer, shared by its tasks and replaced as a
// whole by an update: a task takes one snapshot per batch and keeps it for
// the batch, so every event of the batch sees one consistent state and an
// update reaches the next batch.

#include <atomic>
#include <memory>
#include <utility>

namespace qf::transformers {

template <typename State>
class StateCell {
 public:
  using Snapshot = std::shared_ptr<const State>;

  explicit StateCell(Snapshot initial = std::make_shared<const State>()) : cell_(std::move(initial)) {}

  Snapshot load() const { return cell_.load(std::memory_order_acquire); }
  void store(Snapshot next) { cell_.store(std::move(next), std::memory_order_release); }

 private:
  std::atomic<Snapshot> cell_;
};

}  // namespace qf::transformers
