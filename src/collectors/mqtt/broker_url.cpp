/*
 * Completes a source's URL with a client id first and reads that completed text afterwards, so the
 * url and client_id handed back belong together; a reader's error is passed on unchanged.
 */
#include "collectors/mqtt/broker_url.hpp"

#include "mqtt/url.hpp"

#include <utility>

namespace qf::collectors::mqtt {

namespace mq = ::qf::mqtt;

Result<SourceBrokerUrl> read_source_url(std::string_view url, std::string_view client_id) {
  SourceBrokerUrl out;
  out.url = mq::ensure_client_id(url, client_id);
  auto read = mq::read_broker_url(out.url, mq::UnknownOptions::ignore);
  if (!read) return std::move(read).error();
  mq::BrokerUrl& b = *read;
  out.tls = b.transport == mq::UrlScheme::tls;
  out.host = std::move(b.host);
  out.port = b.port;
  out.client_id = std::move(b.client_id);
  // Without credentials in the URL, username stays unset and password stays empty.
  if (b.credentials) {
    out.username = std::move(b.credentials->username);
    out.password = std::move(b.credentials->password);
  }
  out.clean_session = b.clean_session;
  out.inflight = b.inflight_num;
  out.pending_throttle_usecs = b.pending_throttle_usecs;
  return out;
}

}  // namespace qf::collectors::mqtt
