#pragma once
// What the events of one sender share: its source's texts and channel,
// worked out once per TCP connection or UDP sender, and the host record
// (sender address, this host's name, the agent's device and tenant), made
// again only when the device identity changes.

#include "collectors/collector_context.hpp"
#include "collectors/common/identity.hpp"
#include "net/ip_address.hpp"
#include "runtime/admission_ref.hpp"
#include "collectors/rsyslog/source_resolver.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qf::collectors::rsyslog {

// Where a start's senders' lines go: the source resolver and one channel
// sender per source identifier. Replaced as a whole when the sources change
// while the listeners run; readers notice by its generation.
struct Routing {
  std::shared_ptr<const RsyslogSourceResolver> resolver;
  std::unordered_map<std::string, types::EventSender> senders;
};

class RoutingCell {
 public:
  uint64_t generation() const { return gen_.load(std::memory_order_acquire); }
  std::shared_ptr<const Routing> get() const {
    std::lock_guard lock(mu_);
    return table_;
  }
  void set(std::shared_ptr<const Routing> table) {
    std::lock_guard lock(mu_);
    table_ = std::move(table);
    gen_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Routing> table_;
  std::atomic<uint64_t> gen_{0};
};

struct SenderRoute {
  std::shared_ptr<const Routing> table;  // keeps `sender` alive
  uint64_t generation = 0;               // of the table it came from
  IpAddress address;
  std::string ip_text;
  SourceSettingsPtr settings;
  const types::EventSender* sender = nullptr;  // null: no channel for the identifier
  types::SharedText index;                     // the source's, else "rsyslog"
  types::SharedText source_identifier;
  types::SharedText log_source;  // "Rsyslog:{ip}"
  std::optional<types::SharedText> sourcetype;
};

SenderRoute make_route(const IpAddress& sender, SourceSettingsPtr settings, const types::EventSender* channel);

// One sender's host record, kept by its connection or sender entry.
class HostRecord {
 public:
  const std::shared_ptr<const types::LogEventHost>& get(const SenderRoute& route, const IdentityCell& identity) {
    const uint64_t g = identity.generation();
    if (g != gen_ || !host_) refresh(route, identity, g);
    return host_;
  }

 private:
  void refresh(const SenderRoute& route, const IdentityCell& identity, uint64_t g);
  uint64_t gen_ = 0;
  std::shared_ptr<const types::LogEventHost> host_;
};

// The event of one line (already in its event text form, see line_text).
types::LogEventPtr make_line_event(const SenderRoute& route, const std::shared_ptr<const types::LogEventHost>& host,
                                   std::string_view text);

// What the events cut from one read share: their time, and host and source
// records of their own (copies of the sender's). Every event takes a
// reference on these; were they the connection's, each line would bump a
// count that the consumer freeing the previous read's events bumps down on
// another core, and the cache line would bounce twice per line. Made per
// read, the counts stay on the reading core until the batch is handed on.
class LineBatch {
 public:
  LineBatch(const SenderRoute& route, const types::LogEventHost& host, std::int64_t published_at);

  // `admission` hands the event its share of the read's admission.
  types::LogEventPtr event(std::string_view text, runtime::AdmissionBatch& admission) const;

 private:
  std::shared_ptr<const types::LogEventHost> host_;
  std::shared_ptr<const types::LogEventSource> source_;
  std::int64_t published_at_;
};

}  // namespace qf::collectors::rsyslog
