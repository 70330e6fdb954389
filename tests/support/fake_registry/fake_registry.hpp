#pragma once
// A scripted stand-in for the registry (or any small REST peer) on loopback,
// for tests of the clients that talk to it.
//
//   FakeRegistry reg;                                   // plain HTTP
//   reg.on("GET", "/client/config", {Answer::json(503, "{}"), Answer::json(200, record)});
//   ... point the client at reg.url("/") and call it ...
//   auto seen = reg.requests();                         // method, target, headers in order, body
//
// Each route (method and path, the query left out) has a script of answers
// used one per request; the last one repeats. A route without a script is
// answered 404. An answer may wait first, stall (never answer until
// release_stalls or the end), close the connection without a word, or
// redirect. With a TestPki the server speaks HTTPS with a certificate for
// 127.0.0.1 and localhost signed by the test CA.
//
// The server runs on a thread of its own, so it never depends on the code
// under test for progress. Every call is thread-safe; the destructor stops
// the server and closes every connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  HeaderList headers;  // in the order sent, names as sent
  std::string body;
  bool tls = false;
  // The status it was answered with; 0: stalled or closed unanswered.
  unsigned answered = 0;

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  // The names in order, lower-cased.
  std::vector<std::string> header_names() const;
};

struct Answer {
  unsigned status = 200;
  std::string body;
  HeaderList headers;
  std::chrono::milliseconds delay{0};  // before answering
  bool stall = false;                  // never answer
  bool close = false;                  // close the connection instead of answering

  static Answer json(unsigned status, std::string body);
  static Answer text(unsigned status, std::string body);
  static Answer redirect(unsigned status, std::string location);
  static Answer stalled();
  static Answer closed();
  Answer&& after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

// A test CA and a server certificate it signed, made by the openssl command
// in `dir`. Throws std::runtime_error (with openssl's output) on failure.
struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path ca_key;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;

  // `name` prefixes the files, so that one directory can hold several.
  static TestPki create(const std::filesystem::path& dir, const std::string& name = "registry");
};

class FakeRegistry {
 public:
  struct Options {
    std::optional<TestPki> tls;  // none: plain HTTP
  };

  FakeRegistry();
  explicit FakeRegistry(Options options);
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:{port}{path}" (https with TLS).
  std::string url(std::string_view path = "/") const;

  // Replaces the script of a route; `path` starts with "/".
  void on(std::string method, std::string path, std::vector<Answer> answers);

  std::vector<RecordedRequest> requests() const;
  // Requests recorded for one route.
  std::size_t count(std::string_view method, std::string_view path) const;
  // Waits until at least `n` requests were recorded; false after `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Connections accepted so far (a TLS handshake that failed counts).
  std::size_t connections() const;

  // Ends every stalled answer by closing its connection.
  void release_stalls();
  // Stops accepting and closes every connection; idempotent.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf::testing_support
