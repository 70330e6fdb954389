#pragma once
// The registry's record of one device (its JSON uses camelCase keys), as the
// agent keeps it: identity and token, status, the registry's base
// configuration and the device's own one, platform facts and tenant.
//
// A record is a plain value; a copy is deep (it carries two whole
// configurations, so holders copy it once per update, never per event).
// `can_persist` and `config_source` never appear in JSON.

#include "config/config.hpp"
#include "config/config_source.hpp"
#include "runtime/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}  // namespace boost::json

namespace qf::types {

enum class DeviceStatus : uint8_t { Maintenance, Active, Inactive };
enum class Platform : uint8_t { Windows, Linux, Macos, Unknown };

// "maintenance", "active", "inactive".
std::string_view text_value(DeviceStatus s);
// "windows", "linux", "macos", "unknown".
std::string_view text_value(Platform p);

struct Tenant {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> prefix;
  std::optional<std::string> slug;

  // Object form (unknown keys skipped) or an array of exactly four values.
  static Result<Tenant> from_json(std::string_view text);
  static Result<Tenant> from_value(const boost::json::value& v);
  std::string to_json() const;
  boost::json::value to_value() const;
  // Tenant { id: None, name: Some("t"), prefix: None, slug: None }
  std::string debug_text() const;

  bool operator==(const Tenant&) const = default;
};

struct RuntimeContext {
  std::optional<std::string> device_token;  // "token"; a credential, masked in debug text
  std::optional<std::string> device_id;     // "_id" (also "id")
  std::optional<DeviceStatus> device_status;
  config::Config base_config;            // always present
  std::optional<config::Config> config;  // none when equal to the default configuration
  bool can_persist = false;              // set only on this agent's own device's record
  std::optional<config::ConfigSource> config_source;
  std::optional<uint64_t> config_version;
  std::optional<Platform> platform;
  std::optional<std::string> os_version;
  std::optional<std::string> ip_address;
  std::optional<std::string> name;
  std::optional<std::string> forwarder_id;
  std::optional<std::string> device_type;
  std::optional<std::string> tenant_id;
  std::optional<Tenant> tenant_info;
  std::optional<std::string> created_at;
  std::optional<std::string> last_seen;
  std::optional<std::string> last_config_update;
  std::optional<std::string> description;
  std::optional<std::string> updated_at;

  // Out of line, like Config's: a record carries two whole configurations.
  RuntimeContext();
  RuntimeContext(const RuntimeContext&);
  RuntimeContext(RuntimeContext&&) noexcept;
  RuntimeContext& operator=(const RuntimeContext&);
  RuntimeContext& operator=(RuntimeContext&&) noexcept;
  ~RuntimeContext();

  static RuntimeContext defaults() { return RuntimeContext{}; }

  // Readers: one JSON object (unknown keys skipped, aliases accepted) or an
  // array of the 19 values in key order, at least the first three. Every
  // record read has `can_persist` false and no `config_source`.
  static Result<RuntimeContext> from_json(std::string_view text);
  static Result<RuntimeContext> from_value(const boost::json::value& v);

  // Writers: all 19 keys in order, unset values as null; compact text.
  std::string to_json() const;
  boost::json::value to_value() const;

  // All 21 fields by name; the token shows as the mask, and the
  // configurations in their own (masked) debug form.
  std::string debug_text() const;

  // The pipeline's configuration: `config` when present, else `base_config`.
  config::Config effective_config() const;
  // The tenant's name, when there is a tenant record with one.
  std::optional<std::string> tenant_name() const;

  bool operator==(const RuntimeContext&) const;
};

// Merges two JSON values: non-null values of `incoming` win at every level,
// null or missing ones keep `stored`'s, and objects merge key by key (the
// stored keys first, in their order, then the new ones). Arrays are replaced
// whole.
boost::json::value merge_json_values(const boost::json::value& incoming, const boost::json::value& stored);

// Merges the stored record into `target` through their JSON values, then
// fills `target`'s missing identifier, token and configuration from
// `stored`. Never fails: when the merged value cannot be read back, `target`
// keeps its own fields (and still gets the three fallbacks).
void merge_contexts(RuntimeContext& target, const RuntimeContext& stored);

}  // namespace qf::types
