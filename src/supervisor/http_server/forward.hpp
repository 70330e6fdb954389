#pragma once
// Joins made on a device's behalf: one registry join in flight per address
// (later callers wait for its outcome), and a global rate beyond which a
// join is refused with 429 rather than spending the agent's API key.

#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "supervisor/http_server/core.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qf::forwarder {

// A handler's failure as the client sees it.
struct Refusal {
  unsigned status = 502;
  std::string message;
};

template <typename T>
using Outcome = std::variant<T, Refusal>;

class JoinGate {
 public:
  JoinGate(std::size_t per_minute, runtime::TimeSourcePtr clock) : per_minute_(per_minute), clock_(std::move(clock)) {}

  // Runs `join` unless a join of `ip` is under way, whose outcome is then
  // shared; a new join beyond the rate is refused.
  using JoinCall = std::function<runtime::Task<Outcome<gateway::JoinAnswer>>()>;
  runtime::Task<Outcome<gateway::JoinAnswer>> run(std::string ip, JoinCall join);

  // Joins started so far (for tests and benchmarks).
  std::size_t started() const;

 private:
  struct Flight {
    std::vector<runtime::OneshotSender<Outcome<gateway::JoinAnswer>>> waiters;
  };
  bool take_rate_locked();

  const std::size_t per_minute_;
  runtime::TimeSourcePtr clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  std::deque<runtime::Clock::time_point> recent_;
  std::size_t started_ = 0;
};

// The registry join of another device through the gate: the request of
// the registry client with this host's OS version, `forwarder_id` always
// set. Logs the join (address, name, type; never the key or the token).
runtime::Task<Outcome<gateway::JoinAnswer>> forward_join(std::shared_ptr<ForwarderState> state, std::string name,
                                                           std::string ip, gateway::DeviceType type,
                                                           std::string forwarder_id);

// A registry request under the in-flight cap (503 beyond it); a failure
// is a 502 with its message.
runtime::Task<Outcome<UpstreamResponse>> forward_to_upstream(std::shared_ptr<ForwarderState> state,
                                                             ForwardRequest request,
                                                             std::optional<std::string> device_token);

}  // namespace qf::forwarder
