#pragma once
// A wake-up signal: ringing never waits, and rings given while nobody waits
// fold into one. It carries no data, so nothing is lost when a ring finds one
// already pending. The waiting side learns when every ringer is gone.

#include "runtime/channel.hpp"

#include <optional>
#include <utility>

namespace qf::runtime {

class BellRinger {
 public:
  BellRinger() = default;
  explicit BellRinger(Sender<char> tx) : tx_(std::move(tx)) {}

  void ring() const {
    if (tx_.valid()) (void)tx_.try_send('\0');
  }
  bool valid() const { return tx_.valid(); }
  // Gives up ringing; the waiter sees the end once every ringer is gone.
  void reset() { tx_.reset(); }

 private:
  Sender<char> tx_;
};

class BellWaiter {
 public:
  BellWaiter() = default;
  explicit BellWaiter(Receiver<char> rx) : rx_(std::move(rx)) {}

  // True after a ring; false once every ringer is gone and no ring is
  // pending. The returned task does not refer to this handle.
  Task<bool> wait() { return rang(rx_.recv()); }

 private:
  static Task<bool> rang(Task<std::optional<char>> recv) {
    auto got = co_await std::move(recv);
    co_return got.has_value();
  }
  Receiver<char> rx_;
};

inline std::pair<BellRinger, BellWaiter> bell() {
  auto [tx, rx] = channel<char>(1);
  return {BellRinger(std::move(tx)), BellWaiter(std::move(rx))};
}

}  // namespace qf::runtime
