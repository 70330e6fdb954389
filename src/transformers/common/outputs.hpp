#pragma once
// The output channels of a transformer, and what one batch hands to them.
//
// A kind never sends itself: it emits into an Emitter while it works a batch
// off, and the input loop then hands each output's events on with one
// waiting send (back-pressure reaches the inputs; nothing is dropped for
// lack of room). Only an output whose channel is closed loses events, which
// the loop counts and logs.

#include "types/channel_registry.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::transformers {

// Named senders, in the order the kind listed the names. Replaced as a whole
// when an update opens more channels; indices of the names already there stay.
struct OutputSet {
  std::vector<std::string> names;
  std::vector<types::EventSender> senders;

  std::optional<std::size_t> index_of(std::string_view name) const {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::nullopt;
  }
};

class Emitter {
 public:
  explicit Emitter(std::shared_ptr<const OutputSet> outputs)
      : outputs_(std::move(outputs)), pending_(outputs_->names.size()), sending_(pending_.size()) {}

  const OutputSet& outputs() const { return *outputs_; }
  std::optional<std::size_t> index_of(std::string_view name) const { return outputs_->index_of(name); }

  // Queues the event for output `index` (the kind's first name is 0).
  void emit(std::size_t index, types::LogEventPtr event) {
    if (index < pending_.size() && event) pending_[index].push_back(std::move(event));
  }
  void emit_everywhere(const types::LogEventPtr& event) {
    for (std::size_t i = 0; i < pending_.size(); ++i) emit(i, event);
  }

  std::size_t pending() const {
    std::size_t n = 0;
    for (const auto& p : pending_) n += p.size();
    return n;
  }
  // Per output, what was emitted since the last take.
  std::vector<std::vector<types::LogEventPtr>>& queued() { return pending_; }
  const std::shared_ptr<const OutputSet>& output_set() const { return outputs_; }

  // A send of output i's events under way: how many there were and how far
  // the channel has taken them. Kept here, so that a send cut short (a stop's
  // deadline) leaves exactly what it did not hand on countable.
  struct Sending {
    std::size_t total = 0;
    std::size_t next = 0;
  };
  Sending& sending(std::size_t i) { return sending_[i]; }

  // Events emitted and not handed on: queued, or left by a send cut short.
  std::size_t unsent() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      const Sending& s = sending_[i];
      n += s.total > 0 ? s.total - std::min(s.next, s.total) : pending_[i].size();
    }
    return n;
  }

 private:
  std::shared_ptr<const OutputSet> outputs_;
  std::vector<std::vector<types::LogEventPtr>> pending_;
  std::vector<Sending> sending_;
};

}  // namespace qf::transformers
