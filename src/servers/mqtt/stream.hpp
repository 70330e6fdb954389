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
  // Some of `bytes` (at least one), so a caller can tell progress on a
  // long write. By default all of them.
  virtual runtime::Task<std::size_t> write_some(std::string_view bytes, boost::system::error_code& ec) {
    co_await write(bytes, ec);
    co_return ec ? 0 : bytes.size();
  }
  // Streams that can read what has arrived without waiting: then a reader
  // holds no buffer while nothing comes, only waits for readability.
  virtual bool reads_without_waiting() const { return false; }
  // What has arrived, at once; would_block when nothing has.
  virtual std::size_t read_now(char* data, std::size_t size, boost::system::error_code& ec) {
    (void)data;
    (void)size;
    ec = boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
    return 0;
  }
  // Completes once bytes (or the end) can be read.
  virtual runtime::Task<void> wait_readable(boost::system::error_code& ec) {
    ec = {};
    co_return;
  }
  // TLS only: the server side of the handshake.
  virtual runtime::Task<void> handshake(boost::system::error_code& ec) = 0;
  // Ends pending reads and writes; callable from the stream's executor only.
  virtual void close() = 0;
  virtual bool encrypted() const = 0;
};

std::unique_ptr<Stream> make_tcp_stream(boost::asio::ip::tcp::socket socket);
std::unique_ptr<Stream> make_tls_stream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx);

}  // namespace qf::servers::mqtt
