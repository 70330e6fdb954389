#include "support/fake_registry/fake_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qf::testing_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == want) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(lower(h.first));
  return out;
}

Answer Answer::json(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = {{"Content-Type", "application/json"}};
  return a;
}

Answer Answer::text(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = {{"Content-Type", "text/plain"}};
  return a;
}

Answer Answer::redirect(unsigned status, std::string location) {
  Answer a;
  a.status = status;
  a.headers = {{"Location", std::move(location)}};
  return a;
}

Answer Answer::stalled() {
  Answer a;
  a.stall = true;
  return a;
}

Answer Answer::closed() {
  Answer a;
  a.close = true;
  return a;
}

struct FakeRegistry::State {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<asio::ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  uint16_t port = 0;
  bool stopped = false;  // under stop_mu
  std::mutex stop_mu;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> routes;  // under mu
  std::vector<RecordedRequest> records;                                      // under mu
  std::size_t connections = 0;                                               // under mu

  // I/O thread only.
  std::vector<std::weak_ptr<asio::steady_timer>> stalls;

  Answer next_answer(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    auto it = routes.find({method, path});
    if (it == routes.end() || it->second.empty()) return Answer::text(404, "no scripted answer");
    Answer a = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return a;
  }

  void record(RecordedRequest r) {
    {
      std::lock_guard lock(mu);
      records.push_back(std::move(r));
    }
    cv.notify_all();
  }
};

namespace {

using State = FakeRegistry::State;

template <typename Stream>
asio::awaitable<void> serve(State* st, Stream& stream, bool tls) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto& req = parser.get();

    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    rec.path = rec.target.substr(0, rec.target.find('?'));
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    rec.tls = tls;
    Answer answer = st->next_answer(rec.method, rec.path);
    const bool keep_alive = req.keep_alive();
    const unsigned version = req.version();
    st->record(std::move(rec));

    if (answer.delay.count() > 0) {
      asio::steady_timer timer(*st->io, answer.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (answer.stall) {
      auto timer = std::make_shared<asio::steady_timer>(*st->io, asio::steady_timer::time_point::max());
      st->stalls.push_back(timer);
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;  // released: the connection closes without an answer
    }
    if (answer.close) co_return;

    http::response<http::string_body> res;
    res.version(version);
    res.result(answer.status);
    for (const auto& [n, v] : answer.headers) res.insert(n, v);
    res.body() = std::move(answer.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) co_return;
  }
}

asio::awaitable<void> session(State* st, tcp::socket socket) {
  try {
    if (st->tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *st->tls);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await serve(st, stream, true);
    } else {
      co_await serve(st, socket, false);
    }
  } catch (const std::exception&) {
    // A client that went away or failed its handshake ends its session.
  }
}

asio::awaitable<void> accept_loop(State* st) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await st->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !st->acceptor->is_open()) co_return;
      continue;
    }
    {
      std::lock_guard lock(st->mu);
      ++st->connections;
    }
    asio::co_spawn(*st->io, session(st, std::move(socket)), asio::detached);
  }
}

}  // namespace

FakeRegistry::FakeRegistry() : FakeRegistry(Options{}) {}

FakeRegistry::FakeRegistry(Options options) : state_(std::make_shared<State>()) {
  State* st = state_.get();
  if (options.tls) {
    st->tls.emplace(asio::ssl::context::tls_server);
    st->tls->use_certificate_chain_file(options.tls->server_cert.string());
    st->tls->use_private_key_file(options.tls->server_key.string(), asio::ssl::context::pem);
  }
  st->acceptor = std::make_unique<tcp::acceptor>(*st->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  st->port = st->acceptor->local_endpoint().port();
  asio::co_spawn(*st->io, accept_loop(st), asio::detached);
  st->thread = std::thread([st] { st->io->run(); });
}

FakeRegistry::~FakeRegistry() { stop(); }

void FakeRegistry::stop() {
  State* st = state_.get();
  std::lock_guard lock(st->stop_mu);
  if (st->stopped) return;
  st->stopped = true;
  st->io->stop();
  if (st->thread.joinable()) st->thread.join();
  // Destroying the context destroys the sessions' frames and closes their
  // sockets; the acceptor goes first.
  st->acceptor.reset();
  st->io.reset();
}

uint16_t FakeRegistry::port() const { return state_->port; }

std::string FakeRegistry::url(std::string_view path) const {
  return (state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(state_->port) + std::string(path);
}

void FakeRegistry::on(std::string method, std::string path, std::vector<Answer> answers) {
  std::lock_guard lock(state_->mu);
  state_->routes[{std::move(method), std::move(path)}] = std::deque<Answer>(answers.begin(), answers.end());
}

std::vector<RecordedRequest> FakeRegistry::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::size_t FakeRegistry::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& r : state_->records)
    if (r.method == method && r.path == path) ++n;
  return n;
}

bool FakeRegistry::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->records.size() >= n; });
}

std::size_t FakeRegistry::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

void FakeRegistry::release_stalls() {
  State* st = state_.get();
  std::lock_guard lock(st->stop_mu);
  if (st->stopped) return;
  asio::post(*st->io, [st] {
    for (auto& w : st->stalls)
      if (auto t = w.lock()) t->cancel();
    st->stalls.clear();
  });
}

}  // namespace qf::testing_support
