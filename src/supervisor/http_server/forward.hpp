#pragma once
// Joins made on a device's behalf: one registry join in flight per address
// (later callers wait for its outcome), a rate per address beyond which that
// address's joins are refused with 429, and a ceiling for all addresses
// together, so that neither one device nor a crowd spends the agent's API
// key without bound.

#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "supervisor/http_server/core.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
  // `per_minute` joins per address and `all_per_minute` for every address
  // together, each over the last minute.
  JoinGate(std::size_t per_minute, std::size_t all_per_minute, runtime::TimeSourcePtr clock)
      : per_minute_(per_minute), all_per_minute_(all_per_minute), clock_(std::move(clock)) {}

  // Runs `join` unless a join of `ip` is under way, whose outcome is then
  // shared; a new join beyond either rate is refused. Addresses are counted
  // as addresses, however the text spells them.
  using JoinCall = std::function<runtime::Task<Outcome<gateway::JoinAnswer>>()>;
  runtime::Task<Outcome<gateway::JoinAnswer>> run(std::string ip, JoinCall join);

  // Joins started so far (for tests and benchmarks).
  std::size_t started() const;
  // Addresses with a join in the last minute or two (the memory the rate
  // holds).
  std::size_t tracked_addresses() const;

 private:
  struct Flight {
    std::vector<runtime::OneshotSender<Outcome<gateway::JoinAnswer>>> waiters;
  };
  using Window = std::deque<runtime::Clock::time_point>;
  // None when a join may start now (and is counted), else the refusal.
  std::optional<Refusal> take_rate_locked(const std::string& key);

  const std::size_t per_minute_;
  const std::size_t all_per_minute_;
  runtime::TimeSourcePtr clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  Window all_;
  // The joins of each address in the last minute; addresses whose window
  // emptied are swept out once a minute, so at most two minutes of the
  // ceiling are held.
  std::unordered_map<std::string, Window> by_address_;
  runtime::Clock::time_point last_sweep_{};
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
