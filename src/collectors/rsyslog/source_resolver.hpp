#pragma once
// Which syslog source a sender belongs to: an exact address include beats
// the first network include (in source order) that contains the sender,
// which beats the default source.
//
// A resolver is built once per start and never changed afterwards, so it is
// shared without a lock; senders are resolved once per TCP connection or
// UDP sender, not per line.

#include "net/ip_address.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qf::config {
struct RsyslogSourceConfig;
}

namespace qf::types {
struct RuntimeContext;
}

namespace qf::collectors::rsyslog {

// Sender addresses are the shared listener types.
using net::IpAddress;
using net::IpAddressHash;
using net::IpNetwork;
using net::kInvalidIpSyntax;

struct RsyslogSourceSettings {
  std::string identifier;
  std::optional<std::string> index;
  std::optional<std::string> sourcetype;

  bool operator==(const RsyslogSourceSettings&) const = default;
};

using SourceSettingsPtr = std::shared_ptr<const RsyslogSourceSettings>;

class RsyslogSourceResolver {
 public:
  // Over the syslog sources of the context's effective configuration.
  static RsyslogSourceResolver build(const types::RuntimeContext& context, std::string_view default_source);
  // Over the given sources, in their order. An include that does not parse
  // is logged and skipped.
  static RsyslogSourceResolver build(const std::vector<config::RsyslogSourceConfig>& sources,
                                     std::string_view default_source);

  // The matching source, or null when no include matches.
  SourceSettingsPtr resolve_ip_source(const IpAddress& sender) const;
  // The same for an address text; none when no include matches or the text
  // is not an address.
  std::optional<RsyslogSourceSettings> resolve_ip_source(std::string_view sender) const;
  // The matching source, else the default one.
  const SourceSettingsPtr& resolve(const IpAddress& sender) const;

  const SourceSettingsPtr& default_settings() const { return default_; }
  std::size_t network_count() const { return networks_.size(); }
  std::size_t exact_count() const { return exact_.size(); }

 private:
  std::vector<std::pair<IpNetwork, SourceSettingsPtr>> networks_;
  std::unordered_map<IpAddress, SourceSettingsPtr, IpAddressHash> exact_;
  SourceSettingsPtr default_;
};

}  // namespace qf::collectors::rsyslog
