/*
 * Copies what the MQTT URL reader found into a SinkUrl, moving the strings out and passing a read
 * error on as it is; options the url does not give stay unset, so the caller can tell them from
 * explicit values.
 */
#include "shippers/mqtt/sink_url.hpp"

#include "mqtt/url.hpp"

namespace qf::shippers::mqtt {

Result<SinkUrl> read_sink_url(std::string_view url) {
  auto read = qf::mqtt::read_broker_url(url, qf::mqtt::UnknownOptions::refuse);
  if (!read) return std::move(read).error();
  SinkUrl out;
  out.tls = read->transport == qf::mqtt::UrlScheme::tls;
  out.host = std::move(read->host);
  out.port = read->port;
  out.client_id = std::move(read->client_id);
  if (read->credentials) {
    out.username = std::move(read->credentials->username);
    out.password = std::move(read->credentials->password);
  }
  out.clean_session = read->clean_session;
  out.inflight = read->inflight_num;
  if (read->pending_throttle_usecs) out.pending_throttle = std::chrono::microseconds(*read->pending_throttle_usecs);
  return out;
}

}  // namespace qf::shippers::mqtt
