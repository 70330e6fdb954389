/*
 * Describes how one group of syslog senders is read and written, through a single field table
 * built on first use and shared afterwards.
 */
#include "config/sources/rsyslog_source.hpp"

#include "config/serde/record.hpp"

namespace qf::config {

// No field is marked no_default, so an entry without keys is accepted and equals
// RsyslogSourceConfig::defaults(). The identifier is read but not written back, so a value set
// there is lost on a round trip, and the map key supplies it instead. The addresses in includes
// are plain strings at this level; nothing in this table checks that they parse.
const serde::Record<RsyslogSourceConfig>& RsyslogSourceConfig::record() {
  using R = RsyslogSourceConfig;
  static const auto r =
      serde::Record<R>("RsyslogSourceConfig",
                       "Rsyslog source configuration for collecting syslog messages\n"
                       "Receives syslog messages from remote systems via UDP/TCP protocols")
          .field("includes", &R::includes,
                 {.doc = "Source includes for filtering incoming syslog messages by IP address\n"
                         "Supports IP addresses and CIDRs\n"
                         "Example: [\"192.168.1.10\", \"192.168.1.11\"], [\"10.0.0.0/24\"]"})
          .field("index", &R::index,
                 {.doc = "Optional index name for categorizing collected syslog data\n"
                         "Used by downstream systems for data organization and routing\n"
                         "Example: \"syslog\", \"network_logs\""})
          .field("sourcetype", &R::sourcetype,
                 {.doc = "Optional sourcetype for syslog data parsing and processing\n"
                         "Helps downstream systems understand the syslog format and structure\n"
                         "Example: \"syslog_rfc3164\", \"syslog_rfc5424\""})
          .field("identifier", &R::identifier,
                 {.doc = "Unique identifier for this Rsyslog source instance\n"
                         "Used for internal routing and management",
                  .skip_write = true});
  return r;
}

}  // namespace qf::config
