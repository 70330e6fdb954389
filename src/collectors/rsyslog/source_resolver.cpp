/*
 * Turns the configured sources into a hash map of single addresses and an ordered list of
 * networks, whose entries share one settings object per source. `build` fills both; the resolve
 * methods only read them, and differ in what they return when nothing matches.
 */
#include "collectors/rsyslog/source_resolver.hpp"

#include "config/sources/rsyslog_source.hpp"
#include "runtime/log.hpp"
#include "types/runtime_context.hpp"

namespace qf::collectors::rsyslog {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("collectors::rsyslog::collector");
  return l;
}

}  // namespace

RsyslogSourceResolver RsyslogSourceResolver::build(const types::RuntimeContext& context,
                                                   std::string_view default_source) {
  return build(context.effective_config().sources.rsyslog_sources(), default_source);
}

RsyslogSourceResolver RsyslogSourceResolver::build(const std::vector<config::RsyslogSourceConfig>& sources,
                                                   std::string_view default_source) {
  RsyslogSourceResolver r;
  auto fallback = std::make_shared<RsyslogSourceSettings>();
  fallback->identifier = config::default_rsyslog_identifier();
  r.default_ = std::move(fallback);
  bool first = true;
  for (const auto& src : sources) {
    auto s = std::make_shared<const RsyslogSourceSettings>(
        RsyslogSourceSettings{src.identifier, src.index, src.sourcetype});
    // The first source is the default unless a source named `default_source` replaces it below.
    if (first) r.default_ = s;
    first = false;
    if (src.identifier == default_source) {
      // A copy, so the filled-in index reaches only unmatched senders: for a source "syslog"
      // without an index they get index "syslog", while senders matched by its includes get none.
      auto d = std::make_shared<RsyslogSourceSettings>(*s);
      if (!d->index) d->index = d->identifier;
      r.default_ = std::move(d);
    }
    for (const auto& inc : src.includes) {
      if (inc.find('/') != std::string::npos) {
        if (auto net = IpNetwork::parse(inc)) r.networks_.emplace_back(*net, s);
        else logger().warn("Invalid CIDR '{}' skipped: {}", inc, kInvalidIpSyntax);
      } else if (auto addr = IpAddress::parse(inc)) {
        // For an address listed twice the last source wins, whereas among networks the first match
        // does.
        r.exact_[*addr] = s;
      } else {
        logger().warn("Invalid IP '{}' skipped: {}", inc, kInvalidIpSyntax);
      }
    }
  }
  return r;
}

SourceSettingsPtr RsyslogSourceResolver::resolve_ip_source(const IpAddress& sender) const {
  if (auto it = exact_.find(sender); it != exact_.end()) return it->second;
  for (const auto& [net, s] : networks_)
    if (net.contains(sender)) return s;
  return nullptr;
}

std::optional<RsyslogSourceSettings> RsyslogSourceResolver::resolve_ip_source(std::string_view sender) const {
  auto addr = IpAddress::parse(sender);
  if (!addr) return std::nullopt;
  auto s = resolve_ip_source(*addr);
  if (!s) return std::nullopt;
  return *s;
}

// The reference points into the resolver and is valid only while that lives; `build` leaves the
// default non-null.
const SourceSettingsPtr& RsyslogSourceResolver::resolve(const IpAddress& sender) const {
  if (auto it = exact_.find(sender); it != exact_.end()) return it->second;
  for (const auto& [net, s] : networks_)
    if (net.contains(sender)) return s;
  return default_;
}

}  // namespace qf::collectors::rsyslog
