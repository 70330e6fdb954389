#pragma once
// What the supervisor needs of the registry and of the host, behind small
// seams: the agent plugs in the registry client and the host's own facts,
// tests plug in recording doubles or a client of the fake registry.

#include "config/registry.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "supervisor/gateway/gateway_client.hpp"
#include "types/runtime_context.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qf::config {
struct Config;
}

namespace qf::supervisor {

// The three registry calls. Implementations are shared between tasks and
// must allow concurrent calls; each returned task keeps what it needs.
class RegistryApi {
 public:
  virtual ~RegistryApi() = default;

  virtual runtime::Task<Result<types::RuntimeContext>> fetch_config(std::string device_token, std::string ip_address,
                                                                    gateway::DeviceType device_type,
                                                                    std::optional<std::string> name) const = 0;
  virtual runtime::Task<Result<void>> push_config(std::string device_token, std::string ip_address,
                                                  config::Config config) const = 0;
  virtual runtime::Task<Result<types::RuntimeContext>> join(std::string api_key,
                                                            gateway::JoinRequest request) const = 0;
};

using RegistryApiPtr = std::shared_ptr<const RegistryApi>;

// The registry client behind the seam.
RegistryApiPtr registry_api(gateway::GatewayClient client);

// Facts about this host that go into registry requests.
struct HostFacts {
  std::function<Result<std::string>()> local_ip;
  std::function<std::string()> hostname;
  std::function<std::string()> os_version;

  // The host's own (types/host_facts.hpp).
  static HostFacts system();
};

// What the supervisor, its poller and its join manager are made with.
// Default-constructed members fall back to the agent's own.
struct SupervisorServices {
  runtime::TimeSourcePtr clock;
  HostFacts host;
  // Builds the registry client of a `registry` section.
  std::function<Result<RegistryApiPtr>(const config::RegistryConfig&)> make_registry;

  // A copy with every empty member set to the agent's default.
  SupervisorServices completed() const;
};

}  // namespace qf::supervisor
