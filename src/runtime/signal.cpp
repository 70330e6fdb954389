#include "runtime/signal.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace qf::runtime {

Task<int> wait_for_signal(std::vector<int> signals) {
  boost::asio::signal_set set(co_await boost::asio::this_coro::executor);
  for (int s : signals) set.add(s);
  int n = co_await set.async_wait(boost::asio::use_awaitable);
  co_return n;
}

Task<int> wait_for_shutdown_signal() {
  std::vector<int> signals{SIGINT, SIGTERM};  // g++ 12 rejects a braced list inside co_await
  co_return co_await wait_for_signal(std::move(signals));
}

}  // namespace qf::runtime
