#pragma once
// Hands a message's events to a source channel without waiting: a
// collector never slows its broker, consumer or caller, so an event that
// finds the channel full or closed is dropped, silently.

#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace qf::collectors::common {

// How many of the events the channel took; each is offered in turn.
inline std::size_t offer_events(std::vector<types::LogEventPtr> events, const types::EventSender& sender) {
  std::size_t taken = 0;
  for (auto& e : events) {
    if (sender.try_send(std::move(e)) == runtime::SendStatus::ok) ++taken;
  }
  return taken;
}

}  // namespace qf::collectors::common
