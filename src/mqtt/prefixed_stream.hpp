/*
 * Puts a buffer in front of a stream's read side: set_prefix() stores bytes, async_read_some()
 * serves reads from them until they are used up, and after that reads go to the wrapped stream.
 * Writes, the executor and the lowest layer pass straight through, so a layer above can use it in
 * place of the wrapped stream.
 */
#pragma once
// A stream that first hands out bytes already read from it (what a proxy
// sent after its answer belongs to the tunnel), then reads from the stream
// under it. Private to the transport.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace qf::mqtt::detail {

template <typename Next>
class PrefixedStream {
 public:
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::lowest_layer_type;
  using executor_type = typename Next::executor_type;

  explicit PrefixedStream(Next next) : next_(std::move(next)) {}

  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  lowest_layer_type& lowest_layer() { return next_.lowest_layer(); }

  // Replaces what is left of an earlier prefix instead of appending to it.
  void set_prefix(std::string bytes) {
    prefix_ = std::move(bytes);
    taken_ = 0;
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          // One read never mixes both sources: with 10 prefix bytes and a 4-byte buffer, reads
          // yield 4, 4 and 2 bytes, and the fourth goes to the wrapped stream. An empty buffer
          // goes there too and leaves the prefix as it is.
          if (taken_ < prefix_.size() && boost::asio::buffer_size(bufs) > 0) {
            const std::size_t n =
                boost::asio::buffer_copy(bufs, boost::asio::buffer(prefix_.data() + taken_, prefix_.size() - taken_));
            taken_ += n;
            if (taken_ == prefix_.size()) set_prefix({});
            // Never complete inside the initiation.
            auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
            boost::asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code(), n); });
            return;
          }
          next_.async_read_some(bufs, std::move(handler));
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
  std::string prefix_;
  std::size_t taken_ = 0;
};

}  // namespace qf::mqtt::detail
