#pragma once
// The syslog listener tasks. Their sockets are bound by the collector's
// start, so a bind failure is start's error; the tasks run until the stop.

#include "collectors/rsyslog/listener_state.hpp"
#include "net/listen_socket.hpp"
#include "runtime/task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>

namespace qf::collectors::rsyslog {

// Listen addresses are parsed and bound by the shared listener helpers.
using net::bind_tcp_listener;
using net::bind_udp_socket;
using net::ListenTarget;
using net::parse_listen_address;
using net::resolve_listen_host;

// Accepts connections and starts one task per connection (in the state's
// task set), until the stop or until `retire` is requested (its connections
// go on).
runtime::Task<void> run_tcp_listener(std::shared_ptr<ListenerState> state,
                                     std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::string addr_text,
                                     std::shared_ptr<ListenerState::Retire> retire);

// Closes connections silent for longer than the idle timeout, or whose
// unfinished line is older than its limit, until the stop.
runtime::Task<void> run_idle_watch(std::shared_ptr<ListenerState> state);

// Logs the TCP refusals and closures not yet logged, every interval until
// the stop (which logs the rest).
runtime::Task<void> run_tcp_report(std::shared_ptr<ListenerState> state);

// Receives datagrams (several per system call) and hands their lines on.
runtime::Task<void> run_udp_listener(std::shared_ptr<ListenerState> state,
                                     std::shared_ptr<boost::asio::ip::udp::socket> socket, std::string addr_text,
                                     std::shared_ptr<ListenerState::Retire> retire);

// Logs the UDP drops counted since the last report, if any: every interval
// until the stop, and once more by the stop.
runtime::Task<void> run_udp_report(std::shared_ptr<ListenerState> state);
void report_udp_drops(ListenerState& state);

}  // namespace qf::collectors::rsyslog
