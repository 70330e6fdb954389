#include "types/device_join_ticket.hpp"

#include "runtime/time.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qf::types {

using runtime::Task;

namespace {

using AnswerSlot = std::optional<DeviceJoinResponse>;  // none: the wait's time ran out

// A plain mutex: it is held only for map operations and for sends that
// never wait, never across a suspension.
struct PendingTable {
  struct Waiter {
    uint64_t serial;
    runtime::Sender<AnswerSlot> tx;
  };
  std::mutex mu;
  std::unordered_map<std::string, std::vector<Waiter>> map;
  uint64_t next_serial = 1;
};

PendingTable& pending() {
  static PendingTable* table = new PendingTable();  // lives until the process ends
  return *table;
}

DeviceJoinResponse failed(const std::string& ticket_id, std::string error) {
  return DeviceJoinResponse{ticket_id, std::move(error), false};
}

}  // namespace

std::string device_join_ticket_id(std::string_view ip) { return fmt::format("device_join_{}", ip); }

DeviceJoinTicket DeviceJoinTicket::for_address(std::string_view ip) {
  return DeviceJoinTicket{device_join_ticket_id(ip), std::string(ip)};
}

JoinWaiter::JoinWaiter(std::string ticket_id, uint64_t serial, runtime::Receiver<AnswerSlot> rx,
                       runtime::Sender<AnswerSlot> timer_tx)
    : ticket_id_(std::move(ticket_id)), serial_(serial), rx_(std::move(rx)), timer_tx_(std::move(timer_tx)) {}

JoinWaiter::JoinWaiter(JoinWaiter&& other) noexcept
    : ticket_id_(std::move(other.ticket_id_)),
      serial_(std::exchange(other.serial_, 0)),
      rx_(std::move(other.rx_)),
      timer_tx_(std::move(other.timer_tx_)) {}

JoinWaiter& JoinWaiter::operator=(JoinWaiter&& other) noexcept {
  if (this != &other) {
    unregister();
    ticket_id_ = std::move(other.ticket_id_);
    serial_ = std::exchange(other.serial_, 0);
    rx_ = std::move(other.rx_);
    timer_tx_ = std::move(other.timer_tx_);
  }
  return *this;
}

JoinWaiter::~JoinWaiter() { unregister(); }

void JoinWaiter::unregister() {
  if (serial_ == 0) return;
  const uint64_t serial = std::exchange(serial_, 0);
  runtime::Sender<AnswerSlot> dropped;  // released outside the lock
  auto& table = pending();
  std::lock_guard lock(table.mu);
  auto it = table.map.find(ticket_id_);
  if (it == table.map.end()) return;  // answered meanwhile
  auto& waiters = it->second;
  auto w = std::find_if(waiters.begin(), waiters.end(), [&](const auto& x) { return x.serial == serial; });
  if (w == waiters.end()) return;
  dropped = std::move(w->tx);
  waiters.erase(w);
  if (waiters.empty()) table.map.erase(it);
}

Task<DeviceJoinResponse> JoinWaiter::wait(std::chrono::milliseconds limit) {
  if (!timer_tx_.valid()) co_return failed(ticket_id_, "device join answer already awaited");

  // The timer puts a "no answer" mark into the one-slot answer channel: what
  // arrives first fills the slot and the other finds it full, so an answer
  // that comes at the deadline is either delivered or counted as a timeout,
  // never taken and then lost.
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = runtime::spawn(ex, [](runtime::Sender<AnswerSlot> tx, std::chrono::milliseconds d) -> Task<void> {
    co_await runtime::sleep_for(d);
    (void)tx.try_send(AnswerSlot{});
  }(std::move(timer_tx_), limit));
  struct StopTimer {
    runtime::TaskHandle handle;
    ~StopTimer() { handle.abort(); }
  } stop_timer{timer};

  auto got = co_await rx_.recv();
  unregister();
  if (got && *got) co_return std::move(**got);
  if (got) co_return failed(ticket_id_, fmt::format("device join timed out after {} ms", limit.count()));
  co_return failed(ticket_id_, "device join ended without an answer");
}

JoinWaiter register_join_waiter(std::string ticket_id) {
  auto [tx, rx] = runtime::channel<AnswerSlot>(1);
  auto& table = pending();
  uint64_t serial;
  {
    std::lock_guard lock(table.mu);
    serial = table.next_serial++;
    table.map[ticket_id].push_back(PendingTable::Waiter{serial, tx});
  }
  return JoinWaiter(std::move(ticket_id), serial, std::move(rx), std::move(tx));
}

Task<DeviceJoinResponse> await_join_response(std::string ticket_id, std::chrono::milliseconds limit) {
  auto waiter = register_join_waiter(std::move(ticket_id));
  co_return co_await waiter.wait(limit);
}

Task<void> respond_join_ticket(std::string ticket_id, DeviceJoinResponse response) {
  std::vector<PendingTable::Waiter> waiters;
  {
    auto& table = pending();
    std::lock_guard lock(table.mu);
    auto it = table.map.find(ticket_id);
    if (it == table.map.end()) co_return;  // nobody waits: dropped
    waiters = std::move(it->second);
    table.map.erase(it);
    // Each slot takes one value and gets at most this one answer (or a
    // timeout mark, in which case the answer is not wanted any more).
    for (const auto& w : waiters) (void)w.tx.try_send(AnswerSlot{response});
  }
}

size_t pending_join_waiters(std::string_view ticket_id) {
  auto& table = pending();
  std::lock_guard lock(table.mu);
  auto it = table.map.find(std::string(ticket_id));
  return it == table.map.end() ? 0 : it->second.size();
}

}  // namespace qf::types
