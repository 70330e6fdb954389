#pragma once
// The optional `rsyslog_server` section: the embedded syslog listeners (UDP and TCP).

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct RsyslogServerConfig {
  bool operator==(const RsyslogServerConfig&) const = default;
  static const serde::Record<RsyslogServerConfig>& record();
};

}  // namespace qf::config
