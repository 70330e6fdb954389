/*
 * Asks one SNMPv3 device for its engine id, boots and time over a UDP socket of its own. The
 * request is encoded once and sent up to retries + 1 times; after each send, datagrams are read
 * until one decodes as the Report for this message id or the attempt's deadline passes. The
 * caller's coroutine is suspended during the waits, so its thread stays free.
 */
#include "collectors/snmp/discovery.hpp"

#include "collectors/snmp/message.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <random>
#include <span>

namespace qf::collectors::snmp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

std::int32_t random_id() {
  thread_local std::mt19937 gen{std::random_device{}()};
  // Both bounds are inclusive. The range stays above zero and within the non-negative 31-bit
  // values SNMP allows for message ids.
  return std::uniform_int_distribution<std::int32_t>(1, 2147483646)(gen);
}

}  // namespace

runtime::Task<Result<EngineDiscovery>> discover_engine(DiscoveryTarget target, runtime::TimeSourcePtr clock) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(target.address, ec);
  if (ec) co_return Error(ErrorKind::invalid_input, fmt::format("not an IP address: '{}'", target.address));
  const udp::endpoint peer(address, target.port);
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  socket.open(peer.protocol(), ec);
  // Connected: the kernel passes only the device's datagrams, and a closed
  // port shows as a refused receive instead of a silent wait.
  if (!ec) socket.connect(peer, ec);
  if (ec) co_return Error(kind_of(ec), fmt::format("cannot reach {}: {}", peer.address().to_string(), ec.message()));

  // One message id serves all attempts, so a late answer to the first send is still accepted
  // during a later one.
  const std::int32_t msg_id = random_id();
  const std::string request = encode_discovery_request(msg_id, random_id());
  std::array<std::uint8_t, 2048> buf{};
  // A zero or negative timeout is raised to 1 ms, so that each attempt gets at least a brief
  // chance to receive.
  const auto per_try = std::max<std::chrono::milliseconds>(target.timeout, std::chrono::milliseconds(1));
  // The first send is not a retry: with retries 2 and a timeout of 1000 ms there are three sends
  // and about 3 seconds of waiting before timed_out.
  for (unsigned attempt = 0; attempt <= target.retries; ++attempt) {
    auto [send_ec, sent] = co_await socket.async_send(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    (void)sent;
    // On a connected UDP socket a refusal of an earlier datagram can also surface at the next
    // send, so this ends the discovery as unavailable too.
    if (send_ec)
      co_return Error(ErrorKind::unavailable,
                      fmt::format("engine discovery at {}: {}", peer.address().to_string(), send_ec.message()));
    // Fixed once per attempt, outside the receive loop: stray datagrams use up the remaining time
    // and cannot extend it.
    const auto deadline = clock->deadline_after(per_try);
    for (;;) {
      const auto left = deadline - clock->now();
      if (left <= runtime::Clock::duration::zero()) break;
      // The socket and buffer are taken by reference; both live in this coroutine's frame, which
      // awaits the receive before it goes on.
      auto receive = [](udp::socket& s, std::array<std::uint8_t, 2048>& b) -> runtime::Task<std::pair<boost::system::error_code, std::size_t>> {
        auto [e, n] = co_await s.async_receive(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        co_return std::pair(e, n);
      };
      auto got = co_await runtime::timeout(*clock, left, receive(socket, buf));
      if (!got) break;
      auto [recv_ec, n] = *got;
      if (recv_ec == asio::error::connection_refused)
        co_return Error(ErrorKind::unavailable,
                        fmt::format("engine discovery at {}: the port refuses datagrams", peer.address().to_string()));
      // Other receive errors do not end the attempt; the loop goes on until the deadline.
      if (recv_ec) continue;
      auto report = decode_discovery_report(std::span<const std::uint8_t>(buf.data(), n), msg_id);
      if (!report) continue;  // not the awaited Report
      co_return EngineDiscovery{std::move(report->engine_id), report->engine_boots, report->engine_time};
    }
  }
  co_return Error(ErrorKind::timed_out,
                  fmt::format("engine discovery at {}:{}: no answer", peer.address().to_string(), target.port));
}

}  // namespace qf::collectors::snmp
