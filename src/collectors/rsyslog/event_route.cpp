/*
 * Works out what a sender's events have in common and builds the events themselves. A route is
 * filled once from the sender's address and its source's settings, and the host record is then
 * made from that route and the current device identity. A line becomes an event either singly,
 * with the sender's own records, or through a batch that gives the lines of one read their own
 * copies.
 */
#include "collectors/rsyslog/event_route.hpp"

#include "types/local_host.hpp"

#include <fmt/format.h>

namespace qf::collectors::rsyslog {

// The table and its generation stay unset here. The channel pointer is stored as given, so the
// caller has to put the table that owns it into the route.
SenderRoute make_route(const IpAddress& sender, SourceSettingsPtr settings, const types::EventSender* channel) {
  SenderRoute r;
  r.address = sender;
  r.ip_text = sender.to_string();
  r.index = types::SharedText(settings->index ? std::string_view(*settings->index) : std::string_view("rsyslog"));
  r.source_identifier = types::SharedText(settings->identifier);
  r.log_source = types::SharedText(fmt::format("Rsyslog:{}", r.ip_text));
  if (settings->sourcetype) r.sourcetype = types::SharedText(*settings->sourcetype);
  r.sender = channel;
  // Moved last, because the index, identifier and source type above are read through this pointer.
  r.settings = std::move(settings);
  return r;
}

// The generation g was read before the identity is fetched, so a change in between is stored under
// the older number and get() refreshes again at the next call.
void HostRecord::refresh(const SenderRoute& route, const IdentityCell& identity, uint64_t g) {
  const auto id = identity.get();
  auto h = std::make_shared<types::LogEventHost>();
  h->ip = types::SharedText(route.ip_text);
  h->hostname = types::current_local_host()->hostname;
  h->device_id = types::SharedText(id->device_id);
  if (id->tenant) h->tenant = types::SharedText(*id->tenant);
  if (id->tenant_prefix) h->tenant_prefix = types::SharedText(*id->tenant_prefix);
  // The record is replaced, not altered: events built earlier may still share the old one.
  host_ = std::move(h);
  gen_ = g;
}

types::LogEventPtr make_line_event(const SenderRoute& route, const std::shared_ptr<const types::LogEventHost>& host,
                                   std::string_view text) {
  auto built = types::LogEventBuilder(host)
                   .raw(types::SharedBytes(text))
                   .index(route.index)
                   .source_identifier(route.source_identifier)
                   .sourcetype(route.sourcetype)
                   .log_source(route.log_source)
                   .build_shared();
  // The payload is set, so building cannot fail.
  return built ? std::move(built).value() : nullptr;
}

LineBatch::LineBatch(const SenderRoute& route, const types::LogEventHost& host, std::int64_t published_at)
    : host_(std::make_shared<const types::LogEventHost>(host)),
      source_(std::make_shared<const types::LogEventSource>(
          types::LogEventSource{route.sourcetype, route.index, route.source_identifier, route.log_source})),
      published_at_(published_at) {}

types::LogEventPtr LineBatch::event(std::string_view text, runtime::AdmissionBatch& admission) const {
  auto built = types::LogEventBuilder(host_, source_)
                   .raw(types::SharedBytes(text))
                   .published_at(published_at_)
                   .admission(admission.add(text.size()))
                   .build_shared();
  return built ? std::move(built).value() : nullptr;
}

}  // namespace qf::collectors::rsyslog
