#pragma once
// An in-memory transport pair for session tests: what one end writes the
// other reads, in the chunks written. close() on either end ends both.
// Plus a scripted broker end that reads and writes whole packets.

#include "mqtt/codec.hpp"
#include "mqtt/transport.hpp"
#include "runtime/channel.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qf::mqtt::test {

struct Pipe {
  runtime::UnboundedSender<std::string> tx[2];
  runtime::Receiver<std::string> rx[2];
  std::atomic<bool> closed{false};

  void close() {
    closed = true;
    rx[0].close();
    rx[1].close();
  }
};

class PipeEnd final : public Transport {
 public:
  PipeEnd(std::shared_ptr<Pipe> pipe, int side) : pipe_(std::move(pipe)), side_(side) {}
  ~PipeEnd() override { pipe_->close(); }

  runtime::Task<TransportResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // What was written before a close is still read, as TCP would.
    if (pending_.empty()) {
      auto got = co_await pipe_->rx[side_].recv();
      if (!got) co_return closed();
      pending_ = std::move(*got);
    }
    const std::size_t n = std::min(buffer.size(), pending_.size());
    std::memcpy(buffer.data(), pending_.data(), n);
    pending_.erase(0, n);
    co_return n;
  }

  runtime::Task<TransportResult<void>> write_all(std::span<const std::uint8_t> data) override {
    if (pipe_->closed || !pipe_->tx[1 - side_].send(std::string(reinterpret_cast<const char*>(data.data()), data.size())))
      co_return closed();
    co_return TransportResult<void>();
  }

  void close() override { pipe_->close(); }
  const std::string& peer() const override { return peer_; }
  bool is_tls() const override { return false; }

 private:
  TransportError closed() const { return {TransportErrorKind::closed, "the pipe was closed"}; }

  std::shared_ptr<Pipe> pipe_;
  int side_;
  std::string pending_;
  std::string peer_ = "pipe:1883";
};

// The client's end and the broker's end.
inline std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> transport_pair() {
  auto pipe = std::make_shared<Pipe>();
  for (int i = 0; i < 2; ++i) {
    auto [tx, rx] = runtime::unbounded_channel<std::string>();
    pipe->tx[i] = std::move(tx);  // into side i
    pipe->rx[i] = std::move(rx);
  }
  return {std::make_unique<PipeEnd>(pipe, 0), std::make_unique<PipeEnd>(pipe, 1)};
}

// A decoded packet with the bytes it views.
struct Got {
  std::shared_ptr<std::string> bytes;
  Packet packet;
  PacketType type() const { return packet_type(packet); }
  template <typename T>
  const T& as() const {
    return std::get<T>(packet);
  }
};

// The broker's side, scripted by the test.
class ScriptedBroker {
 public:
  explicit ScriptedBroker(std::unique_ptr<Transport> t) : t_(std::move(t)) {}

  // The next packet the client sent; none once the stream ended.
  runtime::Task<std::optional<Got>> next() {
    for (;;) {
      Decoded d = decoder_.next(buf_);
      if (d.status == DecodeStatus::packet) {
        auto bytes = std::make_shared<std::string>(buf_.substr(0, d.consumed));
        buf_.erase(0, d.consumed);
        Decoder again;
        Decoded copy = again.next(*bytes);
        co_return Got{bytes, copy.packet};
      }
      if (d.status != DecodeStatus::need_more) co_return std::nullopt;
      std::uint8_t chunk[4096];
      auto n = co_await t_->read_some(std::span(chunk, sizeof chunk));
      if (!n) co_return std::nullopt;
      buf_.append(reinterpret_cast<const char*>(chunk), *n);
    }
  }

  runtime::Task<bool> send(const Packet& p) {
    std::string out;
    if (!encode(out, p).ok()) co_return false;
    co_return co_await send_raw(out);
  }
  runtime::Task<bool> send_raw(std::string bytes) {
    auto w = co_await t_->write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    co_return w.ok();
  }
  void close() { t_->close(); }

 private:
  std::unique_ptr<Transport> t_;
  Decoder decoder_{DecoderOptions{Side::broker, kMaxRemainingLength}};
  std::string buf_;
};

}  // namespace qf::mqtt::test
