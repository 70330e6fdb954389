/*
 * Carries device requests and joins to the registry and bounds how many run. Each relay or join
 * takes a slot in a shared in-flight counter, and a caller that finds it full gets a 503 instead
 * of waiting. Joins first pass the gate, which lets later callers for the same address share the
 * running join and counts new ones against the two rates. Registry and token store errors come
 * back as results, which the forwarding functions turn into refusals. Token records are read and
 * written on the blocking pool.
 */
#include "supervisor/http_server/forward.hpp"

#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qf::forwarder {

namespace {

constexpr std::string_view kForwardTarget = "supervisor::http_server::forward";
constexpr std::string_view kTimeoutMessage = "upstream request timeout";

// Holds one of the registry requests allowed at once.
class InFlight {
 public:
  // The count is raised before it is compared, so two callers cannot both take the last slot. With
  // a cap of 64, a previous count of 63 is admitted and 64 is refused. A refused holder has raised
  // the count too, which is why the destructor lowers it without looking at `ok_`.
  InFlight(std::atomic<std::size_t>& n, std::size_t cap) : n_(n) {
    ok_ = n_.fetch_add(1, std::memory_order_acq_rel) < cap;
  }
  ~InFlight() { n_.fetch_sub(1, std::memory_order_acq_rel); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  bool ok() const { return ok_; }

 private:
  std::atomic<std::size_t>& n_;
  bool ok_ = false;
};

const Refusal kBusy{503, "too many registry requests in flight; try again later"};

// The first content-type header decides. If its value has a byte outside visible ASCII, space and
// tab, the type is dropped while the status and body are still relayed.
std::optional<std::string> visible_content_type(const http::Response& r) {
  for (const auto& [name, value] : r.headers) {
    if (name.size() != 12) continue;
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower != "content-type") continue;
    for (unsigned char c : value)
      if (!(c == '\t' || (c >= 0x21 && c <= 0x7e) || c == ' ')) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// A refusing registry may quote the join request, key included, in its
// answer, which the error carries on to the device's reply and the log.
Error without_key(const Error& e, std::string_view key) {
  // The search resumes three characters on, past the mask just written, so a key made of asterisks
  // cannot match its own replacement forever. An empty key matches at every position and would
  // grow the line without end, so it is left out.
  auto mask = [key](std::string line) {
    for (auto at = line.find(key); !key.empty() && at != std::string::npos; at = line.find(key, at + 3))
      line.replace(at, key.size(), "***");
    return line;
  };
  // The error is rebuilt from the innermost line outwards, since context is added around what is
  // already there. The kind is kept, and the order of the lines with it.
  const std::vector<std::string> lines = e.chain();  // outermost first
  if (lines.empty()) return e;
  Error out(e.kind(), mask(lines.back()));
  for (auto it = lines.rbegin() + 1; it != lines.rend(); ++it) out.context(mask(*it));
  return out;
}

class GatewayUpstream final : public Upstream {
 public:
  GatewayUpstream(gateway::GatewayClient client, std::string api_key, std::chrono::milliseconds timeout)
      : client_(std::move(client)), api_key_(std::move(api_key)), timeout_(timeout) {}

  runtime::Task<Result<UpstreamResponse>> forward(ForwardRequest request,
                                                  std::optional<std::string> device_token) override {
    gateway::HttpRequest out;
    out.method = request.method;
    out.target = request.path;
    if (device_token) {
      out.headers.emplace_back("x-device-token", std::move(*device_token));
      log::get(kForwardTarget)
          .debug("forwarding x-device-token to upstream ip={} device_token_present=true", request.ip);
    }
    out.headers.emplace_back("x-device-ip-address", request.ip);
    if (request.device_type) out.headers.emplace_back("x-device-type", std::string(gateway::as_str(*request.device_type)));
    if (request.name) out.headers.emplace_back("x-device-name", *request.name);
    if (request.content_type) out.headers.emplace_back("content-type", *request.content_type);
    out.body = std::move(request.body);
    // Time can run out in two ways: this deadline passes and the outer result is empty, or the
    // client reports its own timeout. Both give the same error, so the device sees one message.
    auto answer = co_await runtime::timeout(timeout_, client_.send(std::move(out)));
    if (!answer || (!answer->ok() && answer->error().kind() == ErrorKind::timed_out))
      co_return Error(ErrorKind::timed_out, std::string(kTimeoutMessage));
    if (!answer->ok()) co_return std::move(*answer).error();
    http::Response& r = answer->value();
    co_return UpstreamResponse{r.status, visible_content_type(r), std::move(r.body)};
  }

  runtime::Task<Result<gateway::JoinAnswer>> join(gateway::JoinRequest request) override {
    auto joined = co_await runtime::timeout(timeout_, client_.join_answer(api_key_, std::move(request)));
    if (!joined || (!joined->ok() && joined->error().kind() == ErrorKind::timed_out))
      co_return Error(ErrorKind::timed_out, std::string(kTimeoutMessage));
    if (!joined->ok()) co_return without_key(joined->error(), api_key_);
    co_return std::move(*joined);
  }

 private:
  gateway::GatewayClient client_;
  std::string api_key_;
  std::chrono::milliseconds timeout_;
};

class IndexTokenStore final : public TokenStore {
 public:
  explicit IndexTokenStore(std::shared_ptr<storage::DeviceTokenIndex> index) : index_(std::move(index)) {}

  runtime::Task<Result<std::optional<storage::StoredDeviceToken>>> load(std::string address) override {
    // The job owns the address and a share of the index, so it does not depend on this object or
    // the caller's string while it runs on another thread.
    auto read = [index = index_, address = std::move(address)] { return index->load(address); };
    co_return co_await runtime::spawn_blocking(read);
  }
  runtime::Task<Result<void>> store(std::string address, std::optional<std::string> name,
                                    std::string token) override {
    // Mutable so that the name and token can be moved out of the closure, which works because the
    // job is run once.
    auto write = [index = index_, address = std::move(address), name = std::move(name),
                  token = std::move(token)]() mutable { return index->store(address, std::move(name), std::move(token)); };
    co_return co_await runtime::spawn_blocking(write);
  }

 private:
  std::shared_ptr<storage::DeviceTokenIndex> index_;
};

}  // namespace

std::shared_ptr<Upstream> gateway_upstream(gateway::GatewayClient client, std::string api_key,
                                           std::chrono::milliseconds timeout) {
  return std::make_shared<GatewayUpstream>(std::move(client), std::move(api_key), timeout);
}

std::shared_ptr<TokenStore> index_token_store(std::shared_ptr<storage::DeviceTokenIndex> index) {
  return std::make_shared<IndexTokenStore>(std::move(index));
}

// Sliding windows of start times, one per address and one for all. At 60 per minute, the 61st join
// is refused until the oldest of the 60 is a full minute old. A refused attempt is not recorded,
// so retrying does not lengthen the wait.
std::optional<Refusal> JoinGate::take_rate_locked(const std::string& key) {
  const auto now = clock_->now();
  const auto minute = std::chrono::minutes(1);
  auto expire = [&](Window& w) {
    while (!w.empty() && now - w.front() >= minute) w.pop_front();
  };
  // Windows are otherwise trimmed only when their own address comes back, so this pass removes
  // addresses that have gone quiet.
  if (now - last_sweep_ >= minute) {
    for (auto it = by_address_.begin(); it != by_address_.end();) {
      expire(it->second);
      it = it->second.empty() ? by_address_.erase(it) : std::next(it);
    }
    last_sweep_ = now;
  }
  expire(all_);
  Window& mine = by_address_[key];
  expire(mine);
  if (mine.size() >= per_minute_) {
    return Refusal{429, fmt::format("device join rate limit of {} per minute reached for this device; try again later",
                                    per_minute_)};
  }
  if (all_.size() >= all_per_minute_) {
    // The lookup above may have just created this window. Dropping it keeps refused addresses from
    // filling the map while the shared ceiling is reached.
    if (mine.empty()) by_address_.erase(key);
    return Refusal{429, fmt::format("device join rate limit of {} per minute for all devices reached; try again later",
                                    all_per_minute_)};
  }
  mine.push_back(now);
  all_.push_back(now);
  return std::nullopt;
}

std::size_t JoinGate::tracked_addresses() const {
  std::lock_guard lock(mu_);
  return by_address_.size();
}

std::size_t JoinGate::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

runtime::Task<Outcome<gateway::JoinAnswer>> JoinGate::run(std::string ip, JoinCall join) {
  // "10.0.0.7" and "::ffff:10.0.0.7" are one device to the rate.
  const auto parsed = net::IpAddress::parse(ip);
  // The rate uses the normalized address, but flights are keyed by the text as given. Two
  // spellings of one address can therefore run two joins, both counted in one window. Text that
  // does not parse is its own key.
  const std::string key = parsed ? parsed->to_string() : ip;
  std::shared_ptr<Flight> flight;
  std::optional<runtime::OneshotReceiver<Outcome<gateway::JoinAnswer>>> wait;
  {
    std::lock_guard lock(mu_);
    if (auto it = flights_.find(ip); it != flights_.end()) {
      // The sender is added under the same lock that ends a flight, so a caller either finds the
      // flight and is answered by it or starts a new one. Waiters are not counted against the
      // rate.
      auto [tx, rx] = runtime::oneshot<Outcome<gateway::JoinAnswer>>();
      it->second->waiters.push_back(std::move(tx));
      wait.emplace(std::move(rx));
    } else {
      // The join is counted before it runs, so one that later fails, or finds no free slot, still
      // uses up the rate.
      if (auto refused = take_rate_locked(key)) co_return std::move(*refused);
      flight = std::make_shared<Flight>();
      flights_.emplace(ip, flight);
      ++started_;
    }
  }
  if (wait) {
    auto got = co_await wait->recv();
    if (!got) co_return Refusal{502, "device join ended without an answer"};
    co_return std::move(*got);
  }
  // The flight ends however the join does (an aborted request included), so
  // no waiter is left behind.
  struct Land {
    JoinGate* gate;
    std::string ip;
    std::shared_ptr<Flight> flight;
    std::optional<Outcome<gateway::JoinAnswer>> outcome;
    // Removing the flight and taking its waiters is one step under the lock, so nobody can join a
    // flight that has landed. The answers are sent after the lock is released, so waking waiters
    // does not hold up other joins.
    ~Land() {
      std::vector<runtime::OneshotSender<Outcome<gateway::JoinAnswer>>> waiters;
      {
        std::lock_guard lock(gate->mu_);
        gate->flights_.erase(ip);
        waiters = std::move(flight->waiters);
      }
      for (auto& w : waiters) {
        if (outcome) {
          w.send(*outcome);
        } else {
          w.send(Refusal{502, "device join ended without an answer"});
        }
      }
    }
  } land{this, ip, flight, std::nullopt};
  Outcome<gateway::JoinAnswer> out = co_await join();
  // Set only once the join has returned. If it throws or is aborted, this stays empty and the
  // waiters get the 502 instead.
  land.outcome = out;
  co_return out;
}

runtime::Task<Outcome<gateway::JoinAnswer>> forward_join(std::shared_ptr<ForwarderState> state, std::string name,
                                                           std::string ip, gateway::DeviceType type,
                                                           std::string forwarder_id) {
  // The coroutine reads its captures from this closure, so the closure must outlive each wait. The
  // gate keeps it in its own frame until the join ends.
  JoinGate::JoinCall call = [state, name, ip, type, forwarder_id]() -> runtime::Task<Outcome<gateway::JoinAnswer>> {
    // Taken inside the call, so only the caller that runs the join uses a slot, not those waiting
    // for its outcome. The slot is held across the version read and the registry request.
    InFlight slot(state->upstream_in_flight, state->limits.max_upstream_in_flight);
    if (!slot.ok()) co_return kBusy;
    auto read_version = state->os_version;
    std::string version = co_await runtime::spawn_blocking(read_version);
    gateway::JoinRequest request;
    request.name = name;
    request.ip_address = ip;
    request.version = std::move(version);
    request.forwarder_id = forwarder_id;
    request.platform = types::Platform::Linux;
    request.type = type;
    log::get("supervisor::http_server::server")
        .info("joining device {} (name {}, type {}) on its behalf", ip, name, gateway::as_str(type));
    auto joined = co_await state->upstream->join(std::move(request));
    if (!joined.ok()) co_return Refusal{502, joined.error().message()};
    co_return std::move(joined).value();
  };
  co_return co_await state->joins->run(ip, std::move(call));
}

runtime::Task<Outcome<UpstreamResponse>> forward_to_upstream(std::shared_ptr<ForwarderState> state,
                                                             ForwardRequest request,
                                                             std::optional<std::string> device_token) {
  // Lives in the coroutine frame, so the slot is given back when the relay ends, on success,
  // failure or abort.
  InFlight slot(state->upstream_in_flight, state->limits.max_upstream_in_flight);
  if (!slot.ok()) co_return kBusy;
  auto answer = co_await state->upstream->forward(std::move(request), std::move(device_token));
  if (!answer.ok()) co_return Refusal{502, answer.error().message()};
  co_return std::move(answer).value();
}

}  // namespace qf::forwarder
