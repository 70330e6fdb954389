/*
 * Plays a registry whose answers are scripted by method and path, on top of a LoopbackServer. For
 * each request the handler picks the next answer, notes the status on the request, records it and
 * returns the answer to the server. Scripts and records sit behind one mutex, and recording wakes
 * tests that wait for a number of requests.
 */
#include "support/fake_registry/fake_registry.hpp"

#include "support/fake_registry/loopback_server.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace qf::testing_support {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Ignores case in the name and returns the first match when a header is repeated.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == want) return v;
  return std::nullopt;
}

// Keeps the order and the duplicates of the received headers; only the case is changed.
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

// Owns the server, whose handler points back to this object.
struct FakeRegistry::State {
  std::unique_ptr<LoopbackServer> server;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> routes;  // under mu
  std::vector<RecordedRequest> records;                                      // under mu

  // Answers are used up in order, but the last one stays and repeats: a script of 500 then 200
  // gives 500, 200, 200 and so on. A route that is unknown or has an empty script gets a 404.
  Answer next_answer(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    auto it = routes.find({method, path});
    if (it == routes.end() || it->second.empty()) return Answer::text(404, "no scripted answer");
    // Copied before pop_front destroys the queue's element.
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

FakeRegistry::FakeRegistry() : FakeRegistry(Options{}) {}

FakeRegistry::FakeRegistry(Options options) : state_(std::make_shared<State>()) {
  State* st = state_.get();
  st->server = std::make_unique<LoopbackServer>(LoopbackServer::Options{std::move(options.tls), false, 0},
                                                [st](IncomingRequest& req) {
                                                  Answer a = st->next_answer(req.method, req.path);
                                                  // A stalled or closed request has no status to
                                                  // report and is noted as 0.
                                                  req.answered = a.stall || a.close ? 0 : a.status;
                                                  // Comes after the last use of req, which is moved
                                                  // from here, and before the answer is returned, so a
                                                  // client that has its response finds the request
                                                  // already recorded.
                                                  st->record(std::move(req));
                                                  return a;
                                                });
}

FakeRegistry::~FakeRegistry() { stop(); }

void FakeRegistry::stop() { state_->server->stop(); }

uint16_t FakeRegistry::port() const { return state_->server->port(); }

std::string FakeRegistry::url(std::string_view path) const { return state_->server->url(path); }

// Replaces any earlier script for the same method and path, including answers not yet used.
void FakeRegistry::on(std::string method, std::string path, std::vector<Answer> answers) {
  std::lock_guard lock(state_->mu);
  state_->routes[{std::move(method), std::move(path)}] = std::deque<Answer>(answers.begin(), answers.end());
}

std::vector<RecordedRequest> FakeRegistry::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

// Method and path must match exactly, case included.
std::size_t FakeRegistry::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& r : state_->records)
    if (r.method == method && r.path == path) ++n;
  return n;
}

// Returns false if fewer than n requests were recorded by the limit. Requests from before the call
// count too.
bool FakeRegistry::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->records.size() >= n; });
}

std::size_t FakeRegistry::connections() const { return state_->server->connections(); }

void FakeRegistry::release_stalls() { state_->server->release_stalls(); }

}  // namespace qf::testing_support
