/*
 * Adapts an Asio TCP socket, bare or under TLS, to the Stream interface, with failures handed back
 * through `ec` instead of thrown. Over plain TCP a reader can wait for readability with no buffer
 * in hand and then drain with read_now until would_block. TLS leaves those two at the interface's
 * defaults, so its readers wait inside read_some, and its handshake has to finish before bytes are
 * exchanged. The factories at the end take over the socket, which then lives and closes with the
 * stream.
 */
#include "servers/mqtt/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qf::servers::mqtt {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes an awaited operation yield its error code as the first tuple element, so no co_await below
// throws on a network error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : s_(std::move(s)) {
    boost::system::error_code ec;
    s_.non_blocking(true, ec);  // for read_now; the waits are unchanged
  }
  runtime::Task<std::size_t> read_some(char* data, std::size_t size, boost::system::error_code& ec) override {
    auto [e, n] = co_await s_.async_read_some(asio::buffer(data, size), kTuple);
    ec = e;
    co_return n;
  }
  runtime::Task<void> write(std::string_view bytes, boost::system::error_code& ec) override {
    auto [e, n] = co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    ec = e;
  }
  runtime::Task<std::size_t> write_some(std::string_view bytes, boost::system::error_code& ec) override {
    auto [e, n] = co_await s_.async_write_some(asio::buffer(bytes.data(), bytes.size()), kTuple);
    ec = e;
    co_return n;
  }
  bool reads_without_waiting() const override { return true; }
  std::size_t read_now(char* data, std::size_t size, boost::system::error_code& ec) override {
    const std::size_t n = s_.read_some(asio::buffer(data, size), ec);
    // The two codes can differ by platform; folded into one, a caller has a single value to test
    // for nothing there yet.
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    return n;
  }
  runtime::Task<void> wait_readable(boost::system::error_code& ec) override {
    auto [e] = co_await s_.async_wait(tcp::socket::wait_read, kTuple);
    ec = e;
  }
  runtime::Task<void> handshake(boost::system::error_code& ec) override {
    ec = {};
    co_return;
  }
  void close() override {
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_both, ec);
    s_.close(ec);
  }
  bool encrypted() const override { return false; }

 private:
  tcp::socket s_;
};

// No reads_without_waiting here: readiness of the socket says little under TLS, since it may hold
// only part of a record, or be quiet while decrypted bytes still wait in the TLS layer.
class TlsStream final : public Stream {
 public:
  TlsStream(tcp::socket s, asio::ssl::context& ctx) : s_(std::move(s), ctx) {}
  runtime::Task<std::size_t> read_some(char* data, std::size_t size, boost::system::error_code& ec) override {
    auto [e, n] = co_await s_.async_read_some(asio::buffer(data, size), kTuple);
    ec = e;
    co_return n;
  }
  runtime::Task<void> write(std::string_view bytes, boost::system::error_code& ec) override {
    auto [e, n] = co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    ec = e;
  }
  runtime::Task<std::size_t> write_some(std::string_view bytes, boost::system::error_code& ec) override {
    auto [e, n] = co_await s_.async_write_some(asio::buffer(bytes.data(), bytes.size()), kTuple);
    ec = e;
    co_return n;
  }
  runtime::Task<void> handshake(boost::system::error_code& ec) override {
    auto [e] = co_await s_.async_handshake(asio::ssl::stream_base::server, kTuple);
    ec = e;
  }
  void close() override {
    boost::system::error_code ec;
    // Goes straight to the TCP socket without sending TLS's close_notify, so closing does not wait
    // for the peer.
    s_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    s_.lowest_layer().close(ec);
  }
  bool encrypted() const override { return true; }

 private:
  asio::ssl::stream<tcp::socket> s_;
};

}  // namespace

std::unique_ptr<Stream> make_tcp_stream(tcp::socket socket) { return std::make_unique<TcpStream>(std::move(socket)); }
std::unique_ptr<Stream> make_tls_stream(tcp::socket socket, asio::ssl::context& ctx) {
  return std::make_unique<TlsStream>(std::move(socket), ctx);
}

}  // namespace qf::servers::mqtt
