// The load of the broker benchmark (bench/e2e/broker.sh): publishers and
// one subscriber on loopback, run against every broker given, one row at a
// time, the brokers' runs of a row alternating, so that each row of each
// broker is taken at the same load of the machine. Only what the subscriber
// receives counts.
//
//   qf-mqtt-load --broker NAME:PORT:PID [--broker ...] [options]
//     --rows Q:P,...       rows without idle clients: QoS Q, P publishers
//                          (default 0:1,0:10,0:100,1:1,1:10,1:100)
//     --idle N             then N idle clients (CONNECT and one SUBSCRIBE to
//                          a topic of their own each, never a message) on
//                          every broker, spread over source addresses
//                          127.0.1.x, PER_ADDRESS each (default 6000, 500)
//     --idle-rows Q:P,...  rows run while they are connected (default 0:1,1:1)
//     --messages M         messages per row, shared by its publishers
//                          (default 300000; QoS 1 rows take a third)
//     --payload B          payload bytes (default 200)
//     --window W           unacknowledged QoS 1 messages per publisher (100)
//     --repeat R           runs per row and broker; the median is shown (3)
//
// Per row and broker: messages/s from the first message sent to the last one
// the subscriber received, the broker process's CPU (utime + stime from
// /proc) per received message, and how many never arrived (a row ends when
// everything arrived, or 5 s after the subscriber last received something).
// With idle clients: the broker's resident memory added per idle client.
// Each line carries the load average at the moment it was taken.

#include "mqtt/codec.hpp"

#include "../mqtt/raw_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace mq = qf::mqtt;
using Clock = std::chrono::steady_clock;
using qf::bench_mqtt::dial;
using qf::bench_mqtt::process_cpu_seconds;
using qf::bench_mqtt::send_all;

struct Broker {
  std::string name;
  uint16_t port = 0;
  int pid = 0;
  std::vector<int> idle;  // idle clients' sockets
};

struct Row {
  int qos = 0;
  int publishers = 1;
};

struct Result {
  double msg_s = 0;
  double cpu_us = 0;
  uint64_t lost = 0;
};

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + "/" + b + "/" + c;
}

long rss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

// A socket's received bytes cut into packets.
struct Reader {
  int fd = -1;
  std::string in;
  mq::Decoder decoder{mq::DecoderOptions{mq::Side::client, 1 << 24}};
  std::vector<char> buf = std::vector<char>(256 * 1024);

  // Waits up to `ms` for bytes, reads once. False on end or error.
  bool read(int ms) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0) return errno == EINTR;
    if (r == 0) return true;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    in.append(buf.data(), static_cast<std::size_t>(n));
    return true;
  }
  template <typename F>
  bool each(F&& f) {
    std::string_view rest = in;
    for (;;) {
      const mq::Decoded d = decoder.next(rest);
      if (d.status == mq::DecodeStatus::error) return false;
      if (d.status != mq::DecodeStatus::packet) break;
      f(d.packet);
      rest.remove_prefix(d.consumed);
    }
    in.erase(0, in.size() - rest.size());
    return true;
  }
  // Reads until `n` packets came (at most 10 s).
  bool expect(int n) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (n > 0 && Clock::now() < end)
      if (!read(100) || !each([&](const mq::Packet&) { --n; })) return false;
    return n <= 0;
  }
};

bool mqtt_connect(int fd, const std::string& id, Reader* reader) {
  std::string out;
  mq::Connect c;
  c.client_id = id;
  c.keep_alive = 0;
  (void)mq::encode(out, c);
  if (!send_all(fd, out)) return false;
  return !reader || reader->expect(1);
}

std::string publish_frame(const std::string& topic, const std::string& payload, mq::Qos qos) {
  std::string out;
  (void)mq::encode(out, mq::Publish{false, qos, false, topic, static_cast<uint16_t>(qos == mq::Qos::at_most_once ? 0 : 1),
                                    payload});
  return out;
}

// One run of a row against one broker.
Result run_row(Broker& b, const Row& row, uint64_t messages, std::size_t payload_bytes, std::size_t window,
               const std::string& tag) {
  Result res;
  const auto qos = row.qos == 0 ? mq::Qos::at_most_once : mq::Qos::at_least_once;
  const uint64_t per_pub = std::max<uint64_t>(1, messages / static_cast<uint64_t>(row.publishers));
  const uint64_t total = per_pub * static_cast<uint64_t>(row.publishers);
  const std::string payload(payload_bytes, 'x');

  Reader sub;
  sub.fd = dial(b.port);
  if (sub.fd < 0 || !mqtt_connect(sub.fd, "bench-sub-" + tag, &sub)) {
    std::fprintf(stderr, "%s: subscriber cannot connect\n", b.name.c_str());
    res.lost = total;
    return res;
  }
  {
    std::string s;
    mq::Subscribe req;
    req.packet_id = 1;
    req.subscriptions = {{"bench/#", qos}};
    (void)mq::encode(s, req);
    if (!send_all(sub.fd, s) || !sub.expect(1)) {
      std::fprintf(stderr, "%s: no SUBACK\n", b.name.c_str());
      ::close(sub.fd);
      res.lost = total;
      return res;
    }
  }
  std::vector<Reader> pubs(static_cast<std::size_t>(row.publishers));
  for (std::size_t i = 0; i < pubs.size(); ++i) {
    pubs[i].fd = dial(b.port);
    if (pubs[i].fd < 0 || !mqtt_connect(pubs[i].fd, "bench-pub-" + tag + "-" + std::to_string(i), &pubs[i])) {
      std::fprintf(stderr, "%s: publisher %zu cannot connect\n", b.name.c_str(), i);
      for (auto& p : pubs)
        if (p.fd >= 0) ::close(p.fd);
      ::close(sub.fd);
      res.lost = total;
      return res;
    }
  }

  std::atomic<bool> go{false};
  std::atomic<int> publishing{row.publishers};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < pubs.size(); ++i) {
    threads.emplace_back([&, i] {
      Reader& p = pubs[i];
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      const std::string topic = "bench/" + std::to_string(i);
      std::string frame = publish_frame(topic, payload, qos);
      if (qos == mq::Qos::at_most_once) {
        std::string batch;
        const uint64_t per_batch = 64;
        for (uint64_t k = 0; k < per_batch; ++k) batch += frame;
        uint64_t sent = 0;
        while (sent < per_pub) {
          const uint64_t n = std::min(per_batch, per_pub - sent);
          if (!send_all(p.fd, batch.data(), frame.size() * n)) break;
          sent += n;
        }
      } else {
        const std::size_t id_at = frame.size() - payload.size() - 2;
        uint64_t sent = 0, acked = 0;
        std::string out;
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (acked < per_pub && Clock::now() < end) {
          out.clear();
          while (sent < per_pub && sent - acked < window) {
            const auto id = static_cast<uint16_t>(sent % 65535 + 1);
            frame[id_at] = static_cast<char>(id >> 8);
            frame[id_at + 1] = static_cast<char>(id & 0xff);
            out += frame;
            ++sent;
          }
          if (!out.empty() && !send_all(p.fd, out)) break;
          if (!p.read(1000) || !p.each([&](const mq::Packet& pk) { acked += std::holds_alternative<mq::Puback>(pk); }))
            break;
        }
      }
      publishing.fetch_sub(1);
    });
  }

  const double cpu0 = process_cpu_seconds(b.pid);
  const auto t0 = Clock::now();
  go.store(true, std::memory_order_release);
  uint64_t received = 0;
  auto last = Clock::now();
  std::string acks;
  const auto hard_end = t0 + std::chrono::seconds(180);
  while (received < total && Clock::now() < hard_end) {
    acks.clear();
    if (!sub.read(100)) break;
    const uint64_t before = received;
    const bool ok = sub.each([&](const mq::Packet& pk) {
      if (const auto* m = std::get_if<mq::Publish>(&pk)) {
        ++received;
        if (m->qos == mq::Qos::at_least_once) (void)mq::encode(acks, mq::Puback{m->packet_id});
      }
    });
    if (!ok || (!acks.empty() && !send_all(sub.fd, acks))) break;
    const auto now = Clock::now();
    if (received != before) last = now;
    else if (now - last > std::chrono::seconds(5)) break;  // the rest is not coming
  }
  const double secs = std::chrono::duration<double>(last - t0).count();
  const double cpu = process_cpu_seconds(b.pid) - cpu0;
  for (auto& t : threads) t.join();
  std::string bye;
  (void)mq::encode(bye, mq::Disconnect{});
  for (auto& p : pubs) {
    send_all(p.fd, bye);
    ::close(p.fd);
  }
  send_all(sub.fd, bye);
  ::close(sub.fd);
  res.msg_s = secs > 0 ? static_cast<double>(received) / secs : 0;
  res.cpu_us = received ? cpu * 1e6 / static_cast<double>(received) : 0;
  res.lost = total - received;
  return res;
}

bool connect_idle(Broker& b, int count, int per_address) {
  long before = rss_kib(b.pid);
  for (int i = 0; i < count; ++i) {
    char source[32];
    std::snprintf(source, sizeof source, "127.0.1.%d", 1 + i / per_address);
    const int fd = dial(b.port, source);
    if (fd < 0) {
      std::fprintf(stderr, "%s: idle client %d cannot connect\n", b.name.c_str(), i);
      return false;
    }
    b.idle.push_back(fd);
    std::string out;
    mq::Connect c;
    const std::string id = "idle-" + std::to_string(i);
    c.client_id = id;
    (void)mq::encode(out, c);
    mq::Subscribe s;
    s.packet_id = 1;
    const std::string topic = "idle/" + std::to_string(i);
    s.subscriptions = {{topic, mq::Qos::at_least_once}};
    (void)mq::encode(out, s);
    if (!send_all(fd, out)) return false;
    Reader r;
    r.fd = fd;
    r.buf.resize(512);
    if (!r.expect(2)) {
      std::fprintf(stderr, "%s: idle client %d got no CONNACK and SUBACK\n", b.name.c_str(), i);
      return false;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after = rss_kib(b.pid);
  std::printf("[load %s] %-10s %d idle clients: resident %+.0f KiB, %.2f KiB per idle client\n", loadavg().c_str(),
              b.name.c_str(), count, static_cast<double>(after - before),
              static_cast<double>(after - before) / count);
  std::fflush(stdout);
  return true;
}

std::vector<Row> parse_rows(const std::string& text) {
  std::vector<Row> rows;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto colon = item.find(':');
    if (colon == std::string::npos) continue;
    rows.push_back(Row{std::atoi(item.substr(0, colon).c_str()), std::max(1, std::atoi(item.substr(colon + 1).c_str()))});
  }
  return rows;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run_rows(std::vector<Broker>& brokers, const std::vector<Row>& rows, int idle, uint64_t messages,
              std::size_t payload, std::size_t window, int repeat) {
  static int serial = 0;
  for (const auto& row : rows) {
    const uint64_t n = row.qos == 0 ? messages : messages / 3;
    // The brokers' runs alternate, and which goes first alternates too, so
    // a change in the machine's load falls on both alike.
    std::vector<std::vector<double>> rates(brokers.size()), cpus(brokers.size());
    std::vector<uint64_t> lost(brokers.size(), 0);
    for (int r = 0; r < repeat; ++r) {
      for (std::size_t k = 0; k < brokers.size(); ++k) {
        const std::size_t i = r % 2 == 0 ? k : brokers.size() - 1 - k;
        const Result res = run_row(brokers[i], row, n, payload, window, std::to_string(++serial));
        rates[i].push_back(res.msg_s);
        cpus[i].push_back(res.cpu_us);
        lost[i] += res.lost;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    }
    for (std::size_t i = 0; i < brokers.size(); ++i) {
      std::printf("[load %s] %-10s qos %d  publishers %3d  idle %5d  %10.0f msg/s  %6.2f us CPU/msg  lost %llu of %llu"
                  "  (runs:",
                  loadavg().c_str(), brokers[i].name.c_str(), row.qos, row.publishers, idle, median(rates[i]),
                  median(cpus[i]), static_cast<unsigned long long>(lost[i]),
                  static_cast<unsigned long long>(n / static_cast<uint64_t>(row.publishers) *
                                                  static_cast<uint64_t>(row.publishers) * static_cast<uint64_t>(repeat)));
      for (double v : rates[i]) std::printf(" %.0f", v);
      std::printf(")\n");
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Broker> brokers;
  std::string rows = "0:1,0:10,0:100,1:1,1:10,1:100";
  std::string idle_rows = "0:1,1:1";
  int idle = 6000, per_address = 500, repeat = 3;
  uint64_t messages = 300000;
  std::size_t payload = 200, window = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--broker") {
      Broker b;
      const auto c1 = v.find(':'), c2 = v.rfind(':');
      if (c1 == std::string::npos || c1 == c2) return 2;
      b.name = v.substr(0, c1);
      b.port = static_cast<uint16_t>(std::atoi(v.substr(c1 + 1, c2 - c1 - 1).c_str()));
      b.pid = std::atoi(v.substr(c2 + 1).c_str());
      brokers.push_back(std::move(b));
    } else if (k == "--rows") rows = v;
    else if (k == "--idle") idle = std::atoi(v.c_str());
    else if (k == "--per-address") per_address = std::max(1, std::atoi(v.c_str()));
    else if (k == "--idle-rows") idle_rows = v;
    else if (k == "--messages") messages = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--payload") payload = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--window") window = std::max<std::size_t>(1, std::strtoull(v.c_str(), nullptr, 10));
    else if (k == "--repeat") repeat = std::max(1, std::atoi(v.c_str()));
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (brokers.empty()) {
    std::fprintf(stderr, "usage: qf-mqtt-load --broker NAME:PORT:PID [...]\n");
    return 2;
  }
  run_rows(brokers, parse_rows(rows), 0, messages, payload, window, repeat);
  if (idle > 0) {
    for (auto& b : brokers)
      if (!connect_idle(b, idle, per_address)) return 1;
    run_rows(brokers, parse_rows(idle_rows), idle, messages, payload, window, repeat);
    for (auto& b : brokers)
      for (int fd : b.idle) ::close(fd);
  }
  return 0;
}
