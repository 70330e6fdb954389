#pragma once
// A stand-in for the supervisor's ticket processor: answers every device
// join ticket as the test says (join, refuse, answer as a supervisor without
// a registry, or leave it unanswered) and counts the tickets per address.

#include "collectors/collector_context.hpp"
#include "runtime/runtime.hpp"
#include "types/device_join_ticket.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qf::collectors::testing {

class FakeJoins {
 public:
  enum class Mode { accept, refuse, no_registry, ignore };

  explicit FakeJoins(runtime::Runtime& rt) {
    auto [tx, rx] = runtime::unbounded_channel<types::DeviceJoinTicket>();
    tx_ = std::move(tx);
    task_ = rt.spawn(serve(std::move(rx), state_));
  }
  ~FakeJoins() { task_.abort(); }

  TicketSender sender() const { return tx_; }
  void set_mode(Mode m, std::optional<std::string> error = std::nullopt) {
    std::lock_guard lock(state_->mu);
    state_->mode = m;
    state_->error = std::move(error);
  }
  int tickets() const { return state_->total.load(); }
  int tickets_for(const std::string& ip) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->per_ip.find(ip);
    return it == state_->per_ip.end() ? 0 : it->second;
  }
  // Closes the ticket channel, as a supervisor that is gone.
  void close() {
    task_.abort();
    tx_.reset();
  }

 private:
  struct State {
    mutable std::mutex mu;
    Mode mode = Mode::accept;
    std::optional<std::string> error;
    std::map<std::string, int> per_ip;
    std::atomic<int> total{0};
  };

  static runtime::Task<void> serve(runtime::Receiver<types::DeviceJoinTicket> rx, std::shared_ptr<State> st) {
    while (auto t = co_await rx.recv()) {
      Mode mode;
      std::optional<std::string> error;
      {
        std::lock_guard lock(st->mu);
        ++st->per_ip[t->ip];
        mode = st->mode;
        error = st->error;
      }
      st->total.fetch_add(1);
      if (mode == Mode::ignore) continue;
      types::DeviceJoinResponse answer{t->ticket_id, error, mode != Mode::refuse, mode == Mode::no_registry};
      co_await types::respond_join_ticket(t->ticket_id, std::move(answer));
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  TicketSender tx_;
  runtime::TaskHandle task_;
};

}  // namespace qf::collectors::testing
