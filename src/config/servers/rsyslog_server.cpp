/*
 * Provides the default strings, the starter section and the key table for the syslog listeners. A
 * missing address means "no such listener", so the starter section has to set both, while a
 * section that is read gets only what it names.
 */
#include "config/servers/rsyslog_server.hpp"

#include "config/serde/record.hpp"

namespace qf::config {

std::string default_rsyslog_identifier() { return "rsyslog"; }
std::string default_rsyslog_addr() { return "0.0.0.0:514"; }

// A plainly constructed struct has both optionals empty and thus describes no listener at all. UDP
// and TCP can share port 514 because the two protocols have separate port spaces. `default_source`
// needs no assignment, as its member initializer already gives "rsyslog".
RsyslogServerConfig RsyslogServerConfig::defaults() {
  RsyslogServerConfig r;
  r.udp_addr = default_rsyslog_addr();
  r.tcp_addr = default_rsyslog_addr();
  return r;
}

const serde::Record<RsyslogServerConfig>& RsyslogServerConfig::record() {
  using R = RsyslogServerConfig;
  // The addresses have no default: absent when the key is missing, but a
  // short sequence must still hold them.
  static const auto r =
      serde::Record<R>("RsyslogServerConfig",
                       "Rsyslog server configuration for receiving syslog messages\n"
                       "Enables the MEVO agent to act as a syslog server for remote systems to send logs to")
          .field("udp_addr", &R::udp_addr,
                 {.no_default = true,
                  .doc = "UDP listening address for syslog messages\n"
                         "Standard syslog protocol typically uses UDP port 514\n"
                         "Example: \"0.0.0.0:514\", \"192.168.1.100:514\""})
          .field("tcp_addr", &R::tcp_addr,
                 {.no_default = true,
                  .doc = "TCP listening address for syslog messages\n"
                         "TCP provides reliable delivery but may have higher overhead\n"
                         "Example: \"0.0.0.0:514\", \"192.168.1.100:601\""})
          .field("default_source", &R::default_source,
                 {.doc = "Default source identifier for received syslog messages\n"
                         "Used for categorizing and organizing incoming syslog data\n"
                         "Example: \"rsyslog\", \"syslog_messages\", \"network_logs\""});
  // The table is a function-local static, so this reference stays valid after the call.
  return r;
}

}  // namespace qf::config
