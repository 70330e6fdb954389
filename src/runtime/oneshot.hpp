#pragma once
// One value, sent once, received once.

#include "runtime/channel.hpp"

namespace qf::runtime {

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  // Consumes the sender. False when the receiver is gone.
  bool send(T v) {
    bool ok = tx_.try_send(std::move(v)) == SendStatus::ok;
    tx_.reset();
    return ok;
  }
  bool is_closed() const { return tx_.is_closed(); }
  bool valid() const { return tx_.valid(); }

 private:
  Sender<T> tx_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

  // The value, or none when the sender was dropped without sending.
  Task<std::optional<T>> recv() { return rx_.recv(); }
  RecvStatus try_recv(T& out) { return rx_.try_recv(out); }

 private:
  Receiver<T> rx_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace qf::runtime
