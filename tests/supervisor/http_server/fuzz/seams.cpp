// What the fuzz target links but never reaches: the registry client and the
// store behind the real Upstream and TokenStore (the target uses fakes of
// both), and the configuration files on disk. Each traps if reached.

#include "config/load.hpp"
#include "storage/get_db.hpp"
#include "storage/store.hpp"
#include "supervisor/gateway/gateway_client.hpp"

#include <cstdlib>

namespace qf {

namespace gateway {

runtime::Task<Result<http::Response>> GatewayClient::send(HttpRequest) const { std::abort(); }
runtime::Task<Result<JoinAnswer>> GatewayClient::join_answer(std::string, JoinRequest) const { std::abort(); }

// The one piece of the client the handlers do use (for log lines).
std::string_view as_str(DeviceType t) {
  switch (t) {
    case DeviceType::Agent: return "agent";
    case DeviceType::Forwarder: return "forwarder";
    case DeviceType::Security: return "security";
    case DeviceType::Unknown: break;
  }
  return "unknown";
}

}  // namespace gateway

namespace storage {

Result<void> Store::flush() const { std::abort(); }
Result<std::optional<std::string>> Tree::get(std::string_view) const { std::abort(); }
Result<void> Tree::insert(std::string_view, std::string_view) const { std::abort(); }
Result<std::vector<Entry>> Tree::scan_prefix(std::string_view, std::size_t) const { std::abort(); }
runtime::Task<Result<Store>> get_db() { std::abort(); }

}  // namespace storage

namespace config {

Result<std::vector<std::filesystem::path>> fragment_files_of(const std::filesystem::path&) { std::abort(); }

}  // namespace config

}  // namespace qf
