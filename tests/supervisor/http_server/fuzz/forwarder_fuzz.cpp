// libFuzzer target: arbitrary bytes as what a client sends the REST
// forwarder, read as the server reads them (Beast's request parser with the
// server's header limit, then each route's body limit; pipelined requests
// in turn) and handed to the router and handlers, against a registry fake
// whose answers the input picks and an in-memory token store keeping
// records as JSON text. The same bytes are also a join body, a stored
// device-token record and a Retry-After value.
//
// Nothing may crash, hang or throw; every reply has a status Beast can
// write; the registry only ever hears of the connection's own address, and
// no reply carries another device's token.

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "shippers/alert/retry_after.hpp"
#include "storage/device_tokens.hpp"
#include "supervisor/http_server/core.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using namespace qf;
using namespace qf::forwarder;
namespace bhttp = boost::beast::http;

constexpr std::string_view kOwnToken = "dev-token-1";
constexpr std::string_view kOtherToken = "other-device-token";
const net::IpAddress kPeer = net::IpAddress::v4({127, 0, 0, 1});

void check(bool ok) {
  if (!ok) std::abort();
}

// An input may carry the other device's token itself, and error replies
// may quote what the client sent; the leak check holds for other inputs.
bool g_input_has_other_token = false;

// What the registry answers, picked by the input.
struct Script {
  unsigned pick = 0;
};

const char* const kRecords[] = {
    R"({"token":"dev-token-1","_id":"d1","status":"active"})",
    R"({"_id":"d2","status":"disabled"})",
    R"({"token":"dev-token-1","status":"nonsense"})",
    "not a record",
};

class FakeUpstream final : public Upstream {
 public:
  explicit FakeUpstream(Script s) : s_(s) {}

  runtime::Task<Result<UpstreamResponse>> forward(ForwardRequest request,
                                                  std::optional<std::string> device_token) override {
    // The sender check ran: the registry hears of the peer only.
    auto named = net::IpAddress::parse(request.ip);
    check(named && *named == kPeer);
    check(!device_token || *device_token != kOtherToken);
    static const unsigned kStatuses[] = {200, 200, 404, 204, 304, 307, 100, 999, 0, 500, 201, 429};
    const unsigned status = kStatuses[s_.pick % std::size(kStatuses)];
    if (s_.pick % 13 == 12) co_return Error(ErrorKind::timed_out, "upstream request timeout");
    std::optional<std::string> type;
    if (s_.pick % 3 == 0) type = "application/json";
    co_return UpstreamResponse{status, type, kRecords[(s_.pick / 3) % std::size(kRecords)]};
  }

  runtime::Task<Result<gateway::JoinAnswer>> join(gateway::JoinRequest request) override {
    auto named = net::IpAddress::parse(request.ip_address);
    check(named && *named == kPeer);
    if (s_.pick % 7 == 6) co_return Error(ErrorKind::unavailable, "join device failed: 500 boom");
    std::string body = kRecords[(s_.pick / 7) % std::size(kRecords)];
    auto record = types::RuntimeContext::from_json(body);
    if (!record.ok()) co_return std::move(record).error();
    co_return gateway::JoinAnswer{std::move(record).value(), std::move(body)};
  }

 private:
  Script s_;
};

// Records kept as the store keeps them (JSON text), read back through the
// record reader.
class MemoryStore final : public TokenStore {
 public:
  MemoryStore() {
    put("127.0.0.1", storage::StoredDeviceToken{"127.0.0.1", std::string(kOwnToken), "edge", "2024-05-01T10:00:00Z"}
                         .to_json());
    put("127.0.0.2", storage::StoredDeviceToken{"127.0.0.2", std::string(kOtherToken), std::nullopt,
                                                "2024-05-01T10:00:00.5+02:00"}
                         .to_json());
    // The peer's mapped form: a record without updated_at cannot be read.
    put("::ffff:127.0.0.1", R"({"ip_address":"::ffff:127.0.0.1","token":"t","name":null})");
  }

  runtime::Task<Result<std::optional<storage::StoredDeviceToken>>> load(std::string address) override {
    std::optional<std::string> text;
    {
      std::lock_guard lock(mu_);
      if (auto it = records_.find(address); it != records_.end()) text = it->second;
    }
    if (!text) co_return std::optional<storage::StoredDeviceToken>();
    auto record = storage::StoredDeviceToken::from_json(*text);
    if (!record.ok()) co_return std::move(record).error();
    co_return std::optional<storage::StoredDeviceToken>(std::move(record).value());
  }

  runtime::Task<Result<void>> store(std::string address, std::optional<std::string> name,
                                    std::string token) override {
    put(address, storage::StoredDeviceToken{address, std::move(token), std::move(name), "2024-05-01T10:00:00Z"}
                     .to_json());
    co_return ok();
  }

 private:
  void put(const std::string& address, std::string text) {
    std::lock_guard lock(mu_);
    records_[address] = std::move(text);
  }
  std::mutex mu_;
  std::map<std::string, std::string> records_;
};

// The reply as the server writes it.
void write(const Reply& reply, unsigned version) {
  check(reply.status >= 100 && reply.status <= 599);
  check(g_input_has_other_token || reply.body.find(kOtherToken) == std::string::npos);
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(reply.status);
  if (reply.content_type) res.set(bhttp::field::content_type, *reply.content_type);
  res.body() = reply.body;
  res.prepare_payload();
  std::ostringstream out;
  out << res;
}

struct Fixture {
  runtime::Runtime rt{runtime::Runtime::Options{1, 1}};
  Fixture() { log::set_filter("off"); }

  std::shared_ptr<ForwarderState> state(Script s) {
    config::HttpServer settings;
    // Fresh each input: the cache and join gate start empty.
    return ForwarderState::create(settings, "agent-42", std::make_shared<FakeUpstream>(s),
                                  std::make_shared<MemoryStore>(), ForwarderLimits{}, nullptr,
                                  [] { return std::string("Debian 12"); });
  }
};

// One request off the front of `in`, as serve() reads it; false once the
// connection would end.
runtime::Task<bool> serve_one(std::shared_ptr<ForwarderState> state, std::string_view& in) {
  const ForwarderLimits& lim = state->limits;
  boost::system::error_code ec;
  bhttp::request_parser<bhttp::empty_body> head_parser;
  head_parser.header_limit(static_cast<std::uint32_t>(lim.max_header_bytes));
  head_parser.body_limit(boost::none);
  // The whole head must be at hand; as the server's buffer, at most the
  // header limit and its slack.
  const std::string_view window = in.substr(0, lim.max_header_bytes + 4096);
  const std::size_t used = head_parser.put(boost::asio::buffer(window.data(), window.size()), ec);
  if (ec == bhttp::error::need_more && window.size() == lim.max_header_bytes + 4096) {
    write(Reply::error(431, "request header fields too large"), 11);
    co_return false;
  }
  if (ec || !head_parser.is_header_done()) {
    if (ec == bhttp::error::header_limit) write(Reply::error(431, "request header fields too large"), 11);
    co_return false;
  }
  in.remove_prefix(used);

  const auto& req = head_parser.get();
  const unsigned version = req.version();
  RequestHead head;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  for (const auto& f : req) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  head.peer = kPeer;
  if (auto len = head_parser.content_length()) head.content_length = *len;
  const bool has_body = head_parser.chunked() || head.content_length.value_or(0) > 0;
  const bool keep = req.keep_alive();

  Admission admission = co_await admit(state, head);
  if (auto* early = std::get_if<Reply>(&admission)) {
    write(*early, version);
    co_return keep && !has_body;
  }
  BodyPlan plan = std::move(std::get<BodyPlan>(admission));
  bhttp::request_parser<bhttp::string_body> body_parser(std::move(head_parser));
  body_parser.body_limit(plan.body_limit);
  body_parser.eager(true);
  while (!body_parser.is_done()) {
    if (in.empty()) co_return false;  // the client went away mid-body
    const std::size_t n = body_parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec == bhttp::error::body_limit) {
      write(body_too_large(plan), version);
      co_return false;
    }
    if (ec) co_return false;
    in.remove_prefix(n);
    if (n == 0 && !body_parser.is_done()) co_return false;
  }
  Reply reply = co_await handle(state, std::move(head), std::move(body_parser.get().body()), std::move(plan));
  write(reply, version);
  co_return keep;
}

runtime::Task<void> connection(std::shared_ptr<ForwarderState> state, std::string_view in) {
  // Pipelined requests, a bounded number of them.
  for (int i = 0; i < 16 && !in.empty(); ++i)
    if (!co_await serve_one(state, in)) break;
}

// The same bytes as the body of a join from the peer.
runtime::Task<void> join_with_body(std::shared_ptr<ForwarderState> state, std::string body) {
  RequestHead head;
  head.method = "POST";
  head.target = "/devices/join";
  head.peer = kPeer;
  head.content_length = body.size();
  Admission admission = co_await admit(state, head);
  BodyPlan* plan = std::get_if<BodyPlan>(&admission);
  check(plan != nullptr);
  if (body.size() > plan->body_limit) co_return;
  Reply reply = co_await handle(state, std::move(head), std::move(body), std::move(*plan));
  write(reply, 11);
}

void stored_record(std::string_view text) {
  auto record = storage::StoredDeviceToken::from_json(text);
  if (!record.ok()) return;
  check(storage::is_rfc3339(record->updated_at));
  // What is read is written back the same.
  auto again = storage::StoredDeviceToken::from_json(record->to_json());
  check(again.ok() && *again == *record);
}

void retry_after(std::string_view text) {
  // 2024-05-01T10:00:00Z
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1714557600));
  for (auto at : {now, std::chrono::system_clock::time_point{}}) {
    auto wait = qf::shippers::alert::parse_retry_after(text, at);
    if (wait) check(wait->count() >= 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  g_input_has_other_token = input.find(kOtherToken) != std::string_view::npos;
  unsigned pick = 0;
  for (unsigned char c : input.substr(input.size() > 4 ? input.size() - 4 : 0)) pick = pick * 31 + c;
  fixture.rt.block_on(connection(fixture.state(Script{pick}), input));
  fixture.rt.block_on(join_with_body(fixture.state(Script{pick}), std::string(input)));
  stored_record(input);
  retry_after(input);
  return 0;
}
