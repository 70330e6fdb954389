#include "supervisor/gateway/gateway_client.hpp"

namespace qf::gateway {

namespace detail {
struct ClientState {
  std::string base_url;
};
}  // namespace detail

std::string_view as_str(DeviceType t) {
  switch (t) {
    case DeviceType::Agent: return "agent";
    case DeviceType::Forwarder: return "forwarder";
    case DeviceType::Security: return "security";
    case DeviceType::Unknown: break;
  }
  return "unknown";
}

std::string status_text(unsigned status) { return fmt::format("{} <unknown status code>", status); }
std::string body_excerpt(std::string_view body) { return std::string(body.substr(0, 512)); }

Result<GatewayClient> GatewayClient::create(std::string_view, const std::optional<config::ProxyConnectionConfig>&,
                                            const config::RegistryTlsConfig&, GatewayOptions) {
  return Error(ErrorKind::internal, "registry client not available yet");
}
Result<GatewayClient> GatewayClient::create(const config::RegistryConfig& r, GatewayOptions o) {
  return create(r.api_url, r.proxy, r.tls, std::move(o));
}

runtime::Task<Result<types::RuntimeContext>> GatewayClient::fetch_config(std::string, std::string, DeviceType,
                                                                         std::optional<std::string>) const {
  co_return Error(ErrorKind::internal, "registry client not available yet");
}
runtime::Task<Result<void>> GatewayClient::push_config(std::string, std::string, config::Config) const {
  co_return Error(ErrorKind::internal, "registry client not available yet");
}
runtime::Task<Result<types::RuntimeContext>> GatewayClient::join(std::string, JoinRequest) const {
  co_return Error(ErrorKind::internal, "registry client not available yet");
}
runtime::Task<Result<HttpResponse>> GatewayClient::send(HttpRequest) const {
  co_return Error(ErrorKind::internal, "registry client not available yet");
}
const std::string& GatewayClient::base_url() const { return state_->base_url; }
Result<std::string> GatewayClient::url_for(std::string_view t) const { return state_->base_url + std::string(t); }

}  // namespace qf::gateway
