#pragma once
// A runtime and short-timed clients for the HTTP client's tests.

#include "http/client.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace qf::testing_support {

class ClientFixture : public ::testing::Test {
 protected:
  // The settings as given, with short timeouts unless they set their own.
  static std::shared_ptr<http::Client> make(http::ClientSettings s = {}) {
    using namespace std::chrono_literals;
    s.connect_timeout = 2s;
    if (s.request_timeout == http::ClientSettings{}.request_timeout) s.request_timeout = 5s;
    auto c = http::Client::create(std::move(s));
    if (!c.ok()) throw std::runtime_error(c.error().full());
    return std::move(c).value();
  }
  Result<http::Response> send(const std::shared_ptr<http::Client>& c, http::Request r) {
    return rt.block_on(http::Client::perform(c, std::move(r)));
  }
  // A body goes as NDJSON.
  Result<http::Response> send(const std::shared_ptr<http::Client>& c, std::string method, std::string url,
                              std::optional<std::string> body = std::nullopt) {
    http::Headers headers;
    if (body) headers.emplace_back("Content-Type", "application/x-ndjson");
    return send(c, http::Request{std::move(method), std::move(url), std::move(headers), std::move(body), std::nullopt});
  }

  runtime::Runtime rt{runtime::Runtime::Options{2, 2}};
};

}  // namespace qf::testing_support
