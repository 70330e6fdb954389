#pragma once
// The syslog listener tasks. Their sockets are bound by the collector's
// start, so a bind failure is start's error; the tasks run until the stop.

#include "collectors/rsyslog/listener_state.hpp"
#include "runtime/task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>

namespace qf::collectors::rsyslog {

// Accepts connections and starts one task per connection (in the state's
// task set); with an idle timeout, also watches for silent connections.
runtime::Task<void> run_tcp_listener(std::shared_ptr<ListenerState> state,
                                     std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::string addr_text);

// Receives datagrams (several per system call) and hands their lines on.
runtime::Task<void> run_udp_listener(std::shared_ptr<ListenerState> state,
                                     std::shared_ptr<boost::asio::ip::udp::socket> socket, std::string addr_text);

}  // namespace qf::collectors::rsyslog
