#include "collectors/snmp/trap_listener.hpp"

#include "net/listen_socket.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "runtime/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <openssl/crypto.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qf::collectors::snmp {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("snmp");
  return l;
}

// Batches taken in a row before the listener lets the other tasks of its
// thread run.
constexpr int kBatchesPerTurn = 16;
// At the stop, what the socket holds is taken, up to this many batches (a
// flood must not hold the stop up for ever).
constexpr int kDrainBatches = 4096;

uint16_t port_of(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
  return 0;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Decoded<Message> decode_for(std::span<const std::uint8_t> bytes, const SnmpRoute& route, const TrapUsers* users) {
  if (!users) return decode_message(bytes, nullptr);
  if (auto check = users->checks.find(route.identifier); check != users->checks.end()) {
    // The source names credentials: its own, and nothing else, let a trap in.
    Usm* own = users->nobody.get();
    if (auto it = users->by_source.find(route.identifier); it != users->by_source.end()) own = it->second.get();
    auto d = decode_message(bytes, own);
    if (d && d->version != MessageVersion::V3) {
      if (check->second.v3_only) return DecodeError{DecodeFailure::not_v3, "the sender's source is SNMPv3"};
      const auto& community = check->second.community;
      if (!(community && same_secret(d->community, community->view())))
        return DecodeError{DecodeFailure::wrong_community, "not the community of the sender's source"};
    }
    return d;
  }
  // A source naming none takes any community, the v3 users of every source,
  // and noAuthNoPriv under any user name.
  auto d = decode_message(bytes, users->all.get());
  if (!d && d.error().reason == DecodeFailure::unknown_user) {
    auto plain = decode_message(bytes, nullptr);
    if (plain) return plain;
  }
  return d;
}

}  // namespace

TrapOutcome process_trap_datagram(std::span<const std::uint8_t> bytes, const net::IpAddress& peer, uint16_t port,
                                  const SnmpRoutingTable& routing, const TrapUsers* users) {
  TrapOutcome out;
  SnmpRoute route = route_for_ip(routing, peer);
  auto decoded = decode_for(bytes, route, users);
  if (!decoded) {
    out.count = count_of(decoded.error().reason);
    return out;
  }
  Message& msg = decoded.value();
  const std::string endpoint = endpoint_text(peer, port);
  SnmpEvent ev;
  ev.payload = std::make_shared<boost::json::object>(
      snmp_event_json(SnmpEventKind::Trap, endpoint, &msg, msg.pdu.varbinds, nullptr));
  ev.source_identifier = route.identifier;
  ev.route = std::move(route);
  ev.address = peer.to_string();
  if (msg.pdu.type == PduType::InformRequest) {
    if (msg.version == MessageVersion::V3) out.count = SnmpCount::v3_informs;
    else out.response = encode_v2c_response(msg.community, msg.pdu.request_id, msg.pdu.varbinds);
  }
  out.event = std::move(ev);
  return out;
}

namespace {

class TrapReceiver {
 public:
  TrapReceiver(std::shared_ptr<SnmpRun> run, std::shared_ptr<WatchedSocket> socket, std::size_t slot_bytes,
               std::size_t slots)
      : run_(std::move(run)),
        socket_(std::move(socket)),
        slot_bytes_(slot_bytes),
        slots_(std::max<std::size_t>(slots, 1)),
        buf_(slots_ * slot_bytes_),
        iov_(slots_),
        msgs_(slots_),
        addrs_(slots_),
        control_(slots_) {}

  // Takes one batch from the socket into `events`; false on a receive error
  // (errno in `err`), `more` when the batch was full.
  std::size_t slot_bytes() const { return slot_bytes_; }

  bool receive(int fd, const TrapView& view, int& err, bool& more) {
    for (std::size_t i = 0; i < slots_; ++i) {
      iov_[i].iov_base = buf_.data() + i * slot_bytes_;
      iov_[i].iov_len = slot_bytes_;
      std::memset(&msgs_[i], 0, sizeof msgs_[i]);
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_name = &addrs_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
      msgs_[i].msg_hdr.msg_control = control_[i].bytes;
      msgs_[i].msg_hdr.msg_controllen = sizeof control_[i].bytes;
    }
    more = false;
    const int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(slots_), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      err = errno;
      return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
    }
    for (int i = 0; i < n; ++i) {
      if (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) {
        run_->counters.add(SnmpCount::dropped_oversized);
        continue;
      }
      auto peer = net::IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&addrs_[i]));
      if (!peer) continue;
      const std::span<const std::uint8_t> bytes(buf_.data() + i * slot_bytes_, msgs_[i].msg_len);
      auto out = process_trap_datagram(bytes, *peer, port_of(addrs_[i]), *view.routing, view.users.get());
      if (!out.event) {
        run_->counters.add(out.count);
        continue;
      }
      if (out.count == SnmpCount::v3_informs) run_->counters.add(SnmpCount::v3_informs);
      if (!out.response.empty()) {
        Answer a;
        a.index = events.size();
        a.bytes = std::move(out.response);
        std::memcpy(&a.to, &addrs_[i], sizeof a.to);
        a.to_len = msgs_[i].msg_hdr.msg_namelen;
        answers.push_back(std::move(a));
      }
      events.push_back(std::move(*out.event));
    }
    count_kernel_drops(n);
    more = static_cast<std::size_t>(n) == slots_;
    return true;
  }

  // Answers the informs among the first `accepted` events.
  void answer(int fd, std::size_t accepted) {
    for (const auto& a : answers) {
      if (a.index >= accepted) break;
      const auto sent = ::sendto(fd, a.bytes.data(), a.bytes.size(), MSG_DONTWAIT,
                                 reinterpret_cast<const sockaddr*>(&a.to), a.to_len);
      run_->counters.add(sent == static_cast<ssize_t>(a.bytes.size()) ? SnmpCount::informs_answered
                                                                      : SnmpCount::response_failed);
    }
    answers.clear();
  }

  std::vector<SnmpEvent> events;

 private:
  struct Answer {
    std::size_t index = 0;
    std::string bytes;
    sockaddr_storage to{};
    socklen_t to_len = 0;
  };
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint32_t))];
  };

  // The socket's count of datagrams it had no room for (SO_RXQ_OVFL), carried
  // by every datagram queued after a drop; the reports read the rest.
  void count_kernel_drops(int n) {
    for (int i = n - 1; i >= 0; --i) {
      msghdr& h = msgs_[i].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
        uint32_t total = 0;
        std::memcpy(&total, CMSG_DATA(c), sizeof total);
        if (total != last_total_) {
          last_total_ = total;
          run_->note_socket_drops(*socket_, total);
        }
        return;
      }
    }
  }

  std::shared_ptr<SnmpRun> run_;
  std::shared_ptr<WatchedSocket> socket_;
  std::size_t slot_bytes_, slots_;
  std::vector<std::uint8_t> buf_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  std::vector<sockaddr_storage> addrs_;
  std::vector<Control> control_;
  std::vector<Answer> answers;
  uint32_t last_total_ = 0;
};

}  // namespace

struct BoundTrapSocket {
  std::shared_ptr<udp::socket> socket;
};

runtime::Task<Result<std::shared_ptr<BoundTrapSocket>>> bind_trap_socket(const std::string& addr,
                                                                         asio::thread_pool& blocking) {
  auto target = net::parse_listen_address(addr);
  if (!target) co_return std::move(target).error();
  boost::system::error_code ec;
  std::vector<asio::ip::address> addrs;
  auto literal = asio::ip::make_address(target->host, ec);
  if (!ec) {
    addrs.push_back(literal);
  } else {
    const std::string host = target->host;
    auto lookup = [host] { return net::resolve_listen_host(host); };
    auto resolved = co_await runtime::spawn_blocking(blocking, lookup);
    if (!resolved) co_return std::move(resolved).error();
    addrs = std::move(*resolved);
  }
  const auto ex = co_await asio::this_coro::executor;
  auto bound = net::bind_udp_socket(ex, addrs, target->port);
  if (!bound) co_return std::move(bound).error();
  auto out = std::make_shared<BoundTrapSocket>();
  out->socket = std::move(*bound);
  co_return out;
}

namespace {

// Room for bursts while the listener waits on the dispatcher; unprivileged,
// the kernel caps it at net.core.rmem_max, so the size it took is logged.
void size_receive_buffer(int fd, int want) {
  if (want > 0) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  }
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0)
    logger().info("SNMP trap socket receive buffer is {} bytes (asked for {})", got, want);
}

}  // namespace

runtime::Task<void> run_trap_listener(std::shared_ptr<SnmpRun> run, std::shared_ptr<TrapListenerState> self,
                                      std::shared_ptr<const TrapViewCell> view, runtime::Sender<SnmpEvent> events,
                                      asio::thread_pool& blocking, std::shared_ptr<BoundTrapSocket> bound) {
  auto& log = logger();
  const auto stop = self->stop.token();
  // Bind, and while the address is taken try again, backing off.
  std::shared_ptr<udp::socket> socket = bound ? std::move(bound->socket) : nullptr;
  auto delay = std::chrono::duration_cast<runtime::Clock::duration>(run->limits.bind_retry_initial);
  const auto max_delay = std::chrono::duration_cast<runtime::Clock::duration>(run->limits.bind_retry_max);
  for (uint64_t attempt = 1; !socket; ++attempt) {
    auto got = co_await bind_trap_socket(self->addr, blocking);
    if (got) {
      socket = std::move((*got)->socket);
      break;
    }
    const auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() / 1000.0;
    const std::string why = got.error().message();
    if (attempt == 1 || (attempt & (attempt - 1)) == 0)  // the first, then at powers of two
      log.error("Failed to bind SNMP trap listener at {} error={} (attempt {}, retrying in {} s)", self->addr, why,
                attempt, secs);
    run->set_listener_error(fmt::format("Failed to bind SNMP trap listener at {}: {} (attempt {}, retrying in {} s)",
                                        self->addr, why, attempt, secs));
    auto sleep = run->clock->sleep_until(run->clock->deadline_after(delay));
    if (!co_await runtime::until_stopped(stop, std::move(sleep))) co_return;
    delay = std::min(delay * 2, max_delay);
  }
  run->set_listener_error(std::nullopt);
  const int fd = socket->native_handle();
  size_receive_buffer(fd, run->limits.receive_buffer_bytes);
  // Watched from here on: an abort that cuts this task leaves the socket to
  // the collector, which reads its drops before it goes.
  self->socket = run->watch_socket(fd, socket);
  {
    boost::system::error_code ec;
    self->port.store(socket->local_endpoint(ec).port());
  }
  log.info("SNMP trap listener started addr={}", self->addr);

  auto slot_of = [](const TrapView& v) {
    return std::clamp<std::size_t>(v.datagram_size, config::SnmpServerConfig::kMinDatagramBuffer, kMaxDatagramSize);
  };
  std::shared_ptr<const TrapView> current = view->get();
  auto rx = std::make_unique<TrapReceiver>(run, self->socket, slot_of(*current), run->limits.receive_batch);
  const auto ex = co_await asio::this_coro::executor;
  runtime::Clock::time_point next_error_report{};
  uint64_t errors_since = 0;

  // Takes batches until the socket is empty (or `max` batches), handing each on.
  auto take = [&](int max) -> runtime::Task<bool> {
    bool more = true;
    for (int turn = 0; more && turn < max; ++turn) {
      int err = 0;
      // An update's routing and users count from the next batch on.
      current = view->get();
      if (slot_of(*current) != rx->slot_bytes())
        rx = std::make_unique<TrapReceiver>(run, self->socket, slot_of(*current), run->limits.receive_batch);
      if (!rx->receive(fd, *current, err, more)) {
        run->counters.add(SnmpCount::receive_errors);
        ++errors_since;
        if (run->clock->now() >= next_error_report) {
          log.warn("Trap listener receive error error={} ({} since the last report)", os_error_text(err), errors_since);
          errors_since = 0;
          next_error_report = run->clock->now() + run->limits.report_interval;
        }
        co_return false;
      }
      if (!rx->events.empty()) {
        const std::size_t total = rx->events.size();
        std::size_t next = 0;
        // Waits for room: the dispatcher sets the pace, the socket buffer
        // holds the rest (and counts what it drops).
        co_await events.send_from(rx->events, next);
        const std::size_t accepted = rx->events.empty() ? total : next;
        run->counters.add(SnmpCount::traps, accepted);
        if (accepted < total) run->counters.add(SnmpCount::dropped_closed, total - accepted);
        rx->answer(fd, accepted);
        rx->events.clear();
      }
      if (more && (turn + 1) % kBatchesPerTurn == 0) {
        // A flood must not keep the listener from seeing the stop; the
        // drain after it takes what is left.
        if (max > kDrainBatches && stop.stop_requested()) break;
        co_await asio::post(ex, asio::use_awaitable);
      }
    }
    co_return true;
  };

  for (;;) {
    auto ready = socket->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    auto waited = co_await runtime::until_stopped(stop, std::move(ready));
    if (!waited) break;
    if (auto [ec] = *waited; ec && ec != asio::error::operation_aborted && ec != asio::error::interrupted) {
      run->counters.add(SnmpCount::receive_errors);
      auto sleep = run->clock->sleep_until(run->clock->deadline_after(50ms));
      if (!co_await runtime::until_stopped(stop, std::move(sleep))) break;
      continue;
    }
    if (!co_await take(1 << 30)) {
      auto sleep = run->clock->sleep_until(run->clock->deadline_after(50ms));
      if (!co_await runtime::until_stopped(stop, std::move(sleep))) break;
    }
    if (stop.stop_requested()) break;
  }
  // What the socket already holds was accepted by the kernel on our behalf:
  // hand it on before closing, and count what it dropped to the last.
  co_await take(kDrainBatches);
  self->port.store(0);
  run->unwatch_socket(self->socket);
  boost::system::error_code ec;
  socket->close(ec);
  log.debug("Trap listener stopping");
}

}  // namespace qf::collectors::snmp
