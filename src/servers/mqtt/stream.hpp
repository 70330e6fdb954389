#pragma once
// A connection's byte stream, plain TCP or TLS, behind one small interface
// so the session code is written once. Included by the broker's sources
// only (it brings Asio's socket headers).

#include "runtime/task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace qf::servers::mqtt {

class Stream {
 public:
  virtual ~Stream() = default;
  // 0 with `ec` set at the end or on an error.
  virtual runtime::Task<std::size_t> read_some(char* data, std::size_t size, boost::system::error_code& ec) = 0;
  virtual runtime::Task<void> write(std::string_view bytes, boost::system::error_code& ec) = 0;
  // TLS only: the server side of the handshake.
  virtual runtime::Task<void> handshake(boost::system::error_code& ec) = 0;
  // Ends pending reads and writes; callable from the stream's executor only.
  virtual void close() = 0;
  virtual bool encrypted() const = 0;
};

std::unique_ptr<Stream> make_tcp_stream(boost::asio::ip::tcp::socket socket);
std::unique_ptr<Stream> make_tls_stream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx);

}  // namespace qf::servers::mqtt
