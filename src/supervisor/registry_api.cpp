/*
 * Puts the gateway client behind the registry interface and supplies the defaults for services a
 * caller left unset. completed() works on a copy and fills its gaps; its default factory creates a
 * client from a registry section and hands it to registry_api(), which wraps it for shared, const
 * use. The wrapper only forwards, moving its by-value arguments on into the client.
 */
#include "supervisor/registry_api.hpp"

#include "config/config.hpp"
#include "types/host_facts.hpp"

#include <utility>

namespace qf::supervisor {

namespace {

class GatewayRegistry final : public RegistryApi {
 public:
  explicit GatewayRegistry(gateway::GatewayClient client) : client_(std::move(client)) {}

  runtime::Task<Result<types::RuntimeContext>> fetch_config(std::string device_token, std::string ip_address,
                                                            gateway::DeviceType device_type,
                                                            std::optional<std::string> name) const override {
    return client_.fetch_config(std::move(device_token), std::move(ip_address), device_type, std::move(name));
  }
  runtime::Task<Result<void>> push_config(std::string device_token, std::string ip_address,
                                          config::Config config) const override {
    return client_.push_config(std::move(device_token), std::move(ip_address), std::move(config));
  }
  runtime::Task<Result<types::RuntimeContext>> join(std::string api_key,
                                                    gateway::JoinRequest request) const override {
    return client_.join(std::move(api_key), std::move(request));
  }

 private:
  gateway::GatewayClient client_;
};

}  // namespace

RegistryApiPtr registry_api(gateway::GatewayClient client) {
  return std::make_shared<const GatewayRegistry>(std::move(client));
}

HostFacts HostFacts::system() {
  // Stores functions, not values: each call of a member does its lookup then.
  return HostFacts{[] { return types::local_ip_string(); }, [] { return types::local_hostname(); },
                   [] { return types::os_version_string(); }};
}

SupervisorServices SupervisorServices::completed() const {
  SupervisorServices s = *this;
  if (!s.clock) s.clock = runtime::real_time();
  const HostFacts sys = HostFacts::system();
  // Each fact is tested by itself, so a caller that sets just `hostname` keeps it and still gets
  // the host's own address and OS version.
  if (!s.host.local_ip) s.host.local_ip = sys.local_ip;
  if (!s.host.hostname) s.host.hostname = sys.hostname;
  if (!s.host.os_version) s.host.os_version = sys.os_version;
  if (!s.make_registry) {
    // Captures nothing, so it can outlive this object. A client that cannot be created shows up as
    // an error when the factory is called, not in completed().
    s.make_registry = [](const config::RegistryConfig& registry) -> Result<RegistryApiPtr> {
      auto client = gateway::GatewayClient::create(registry);
      if (!client.ok()) return std::move(client).error();
      return registry_api(std::move(client).value());
    };
  }
  return s;
}

}  // namespace qf::supervisor
