#pragma once
// Device-join tickets: a collector asks the supervisor to join a sending
// device and waits for the answer; the answer finds its waiters through a
// process-wide table of pending tickets.
//
// The sender registers its waiter *before* it hands the ticket over, so an
// answer that comes at once is never lost:
//
//   auto ticket = DeviceJoinTicket::for_address(ip);
//   auto waiter = register_join_waiter(ticket.ticket_id);
//   if (!tickets.send(std::move(ticket))) { /* supervisor gone */ }
//   DeviceJoinResponse answer = co_await waiter.wait();
//
// Every waiter registered under one ticket identifier (a burst of lines from
// a new device) receives the one answer. A wait is bounded: when the limit
// passes, `wait` returns a failed answer (`success` false, `error`
// "device join timed out after {} ms"). A waiter that is destroyed, aborted or
// timed out leaves the table.

#include "runtime/channel.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::types {

struct DeviceJoinTicket {
  std::string ticket_id;
  std::string ip;

  // The ticket for a sending address; its identifier is "device_join_{ip}",
  // the same for every ticket of that address.
  static DeviceJoinTicket for_address(std::string_view ip);

  bool operator==(const DeviceJoinTicket&) const = default;
};

// "device_join_{ip}".
std::string device_join_ticket_id(std::string_view ip);

struct DeviceJoinResponse {
  std::string ticket_id;
  std::optional<std::string> error;  // the reason when the join failed
  bool success = false;              // joined (already or now)
  // With `success`: nothing was joined, as no registry takes joins; the
  // device may send all the same.
  bool without_registry = false;

  bool operator==(const DeviceJoinResponse&) const = default;
};

inline constexpr std::chrono::milliseconds kDefaultJoinTimeout{30000};

// A registered wait for the answer to one ticket. Move-only; unregisters
// itself when destroyed unless the answer already removed it.
class JoinWaiter {
 public:
  JoinWaiter(JoinWaiter&& other) noexcept;
  JoinWaiter& operator=(JoinWaiter&& other) noexcept;
  JoinWaiter(const JoinWaiter&) = delete;
  JoinWaiter& operator=(const JoinWaiter&) = delete;
  ~JoinWaiter();

  const std::string& ticket_id() const { return ticket_id_; }

  // The answer, or a failed one when `limit` passes first (the waiter then
  // leaves the table). Call once: a second call reports a failed join.
  runtime::Task<DeviceJoinResponse> wait(std::chrono::milliseconds limit = kDefaultJoinTimeout);

 private:
  friend JoinWaiter register_join_waiter(std::string ticket_id);
  JoinWaiter(std::string ticket_id, uint64_t serial, runtime::Receiver<std::optional<DeviceJoinResponse>> rx,
             runtime::Sender<std::optional<DeviceJoinResponse>> timer_tx);
  void unregister();

  std::string ticket_id_;
  uint64_t serial_ = 0;  // 0: not in the table
  runtime::Receiver<std::optional<DeviceJoinResponse>> rx_;
  // Lets the wait's timer put its "no answer" mark into the same one-slot
  // channel, so that an answer and a timeout cannot both be taken.
  runtime::Sender<std::optional<DeviceJoinResponse>> timer_tx_;
};

// Enters a waiter for the ticket identifier in the table, at once.
JoinWaiter register_join_waiter(std::string ticket_id);

// register_join_waiter followed by wait: only for an answer that cannot come
// before the call (register first when handing a ticket over).
runtime::Task<DeviceJoinResponse> await_join_response(std::string ticket_id,
                                                      std::chrono::milliseconds limit = kDefaultJoinTimeout);

// Gives the answer to every waiter of the identifier and removes the entry.
// An answer nobody waits for is dropped. Never fails, never waits.
runtime::Task<void> respond_join_ticket(std::string ticket_id, DeviceJoinResponse response);

// Diagnostics: how many waiters the identifier has in the table.
size_t pending_join_waiters(std::string_view ticket_id);

}  // namespace qf::types
