#pragma once
// Bounds of the syslog collector: what one sender, one connection or a flood
// of senders may cost it. Generous defaults; tests shrink them.

#include <chrono>
#include <cstddef>

namespace qf::collectors::rsyslog {

struct RsyslogLimits {
  // A longer line is cut here and the rest of it, up to its line feed, dropped.
  std::size_t max_line_bytes = 64 * 1024;
  // Open TCP connections; one more is refused.
  std::size_t max_connections = 10000;
  // Descriptors kept for the agent's own files (store, logs, configuration,
  // sinks): connections are refused before they would take these.
  std::size_t fd_reserve = 256;
  // A TCP connection that sends nothing for this long is closed; 0: never.
  std::chrono::seconds idle_timeout{0};
  // A line left unfinished for this long closes its connection: a slow
  // client must not hold a slot by trickling; 0: never.
  std::chrono::milliseconds partial_line_age{60000};
  // Bytes of unfinished lines held across all connections; past it the
  // connection with the oldest one is closed.
  std::size_t max_partial_bytes = 64 * 1024 * 1024;
  // How long a sender's device join may take. The supervisor answers every
  // ticket; this is the backstop, so it outlasts what an answer may take:
  // one registry call with its retries (30 s) after a wait for another
  // process's join (60 s).
  std::chrono::milliseconds join_timeout{120000};
  // After a refused or timed-out join, the sender's lines are dropped for this long.
  std::chrono::milliseconds join_backoff{60000};
  // Joins waiting for an answer at once; a new sender beyond it waits (TCP)
  // or is dropped (UDP).
  std::size_t max_pending_joins = 1024;
  // Bytes of lines (as events weigh in a channel) one UDP sender may have
  // held while its join is under way, and all joining senders together:
  // well above what the socket itself holds (4 MiB asked for), so that a
  // join loses nothing the socket would not have lost while nobody read it;
  // a sender's share is what its source's channel takes by default, so
  // that its held lines fit there when the join is answered.
  std::size_t held_bytes_per_sender = 16 * 1024 * 1024;
  std::size_t held_bytes_total = 64 * 1024 * 1024;
  // Distinct UDP senders remembered at once.
  std::size_t max_udp_senders = 65536;
  // Joined addresses remembered; the table starts afresh beyond it.
  std::size_t max_joined_devices = 100000;
  // Counted drops and repeated failures are logged at most this often.
  std::chrono::milliseconds report_interval{10000};
  // How long stop lets connections hand on the lines they have cut.
  std::chrono::milliseconds stop_deadline{10000};
};

}  // namespace qf::collectors::rsyslog
