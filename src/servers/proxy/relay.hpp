#pragma once
// The byte relay of one tunnel. Internal to the proxy.

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "servers/proxy/head.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qf::servers::proxy {

struct RelayOptions {
  const runtime::TimeSource* clock = nullptr;
  runtime::Clock::duration idle{0};  // 0: no limit
  std::size_t buffer = 16 * 1024;
  // An absolute-URI request: once the target has answered and closed, the
  // client is closed too (its next request may be for another host).
  bool end_with_target = false;
  // An absolute-URI request: only its body goes on to the target; later
  // client bytes are read and dropped.
  RequestBody* body = nullptr;
};

struct RelayOutcome {
  uint64_t c2s = 0;
  uint64_t s2c = 0;
  boost::system::error_code error;  // the first I/O error, if any
  bool idle_timeout = false;
  std::string body_error;  // the client's body could not be framed
};

// Copies both ways. EOF from one side shuts down the writing side of the
// other and the other direction goes on; an error on either side ends both.
runtime::Task<RelayOutcome> relay_data(boost::asio::ip::tcp::socket& client, boost::asio::ip::tcp::socket& target,
                                       RelayOptions options);

}  // namespace qf::servers::proxy
