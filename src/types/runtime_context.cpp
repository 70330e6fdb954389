/*
 * Defines how device and tenant records are read from and written to JSON, and how two device
 * records are merged. Static tables tie JSON keys to struct members; small codecs add rules around
 * them, and the public conversion methods hand those codecs to the serde functions. Merging takes
 * the same road: both contexts are written to JSON values, combined key by key and read back, so
 * every codec rule applies to a merged context too. Two members, can_persist and config_source,
 * have no key in the table and live in memory only.
 */
#include "types/runtime_context.hpp"

#include "config/serde/enumeration.hpp"
#include "config/serde/io.hpp"
#include "config/serde/record.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <exception>

namespace qf::types {

namespace serde = config::serde;

// The argument is unnamed because its type alone selects the overload. The table is built on the
// first call and lives until the program ends, so the returned reference stays valid.
const serde::Enumeration<DeviceStatus>& serde_enumeration(DeviceStatus) {
  static const auto e = serde::Enumeration<DeviceStatus>("DeviceStatus", "The device's status in the registry")
                            .value(DeviceStatus::Maintenance, "maintenance", {}, "Maintenance")
                            .value(DeviceStatus::Active, "active", {}, "Active")
                            .value(DeviceStatus::Inactive, "inactive", {}, "Inactive");
  return e;
}

const serde::Enumeration<Platform>& serde_enumeration(Platform) {
  static const auto e = serde::Enumeration<Platform>("Platform", "Operating-system family of the device")
                            .value(Platform::Windows, "windows", {}, "Windows")
                            .value(Platform::Linux, "linux", {}, "Linux")
                            .value(Platform::Macos, "macos", {}, "Macos")
                            .value(Platform::Unknown, "unknown", {}, "Unknown");
  return e;
}

// Takes the name from the enumeration table, so there is no second list of names to keep in step.
std::string_view text_value(DeviceStatus s) { return serde_enumeration(s).describe(s).name; }
std::string_view text_value(Platform p) { return serde_enumeration(p).describe(p).name; }

namespace {

using OptText = std::optional<std::string>;

// The switch has no default, so a compiler can warn when an enumerator is added; a value outside
// the enumeration falls through to the last line.
std::string_view debug_name(config::ConfigSource s) {
  switch (s) {
    case config::ConfigSource::Remote: return "Remote";
    case config::ConfigSource::Local: return "Local";
    case config::ConfigSource::Persisted: return "Persisted";
  }
  return "Unknown";
}

// The derived reader of a record checks a too-long array only after the
// elements it wants; for JSON text that would read as trailing characters.
// The device record reports the length the same way for every input.
void check_max_length(const serde::Node& n, size_t max) {
  // Acts on the array form alone. An array of five for the four tenant fields is refused before
  // any element is read, while one that is too short passes here and is left to the record's own
  // reading.
  if (n.kind == serde::Node::Kind::sequence && n.items.size() > max)
    serde::invalid_length(n, n.items.size(), "fewer elements in array");
}

// Built once, on first use. TenantCodec takes its length limit from the number of fields, so a
// field added here raises that limit by itself.
const serde::Record<Tenant>& tenant_record() {
  using R = Tenant;
  // No defaults: in the array form all four elements must be there.
  static const auto r = serde::Record<R>("Tenant", "The tenant record of a device")
                            .field("id", &R::id, {.no_default = true})
                            .field("name", &R::name, {.no_default = true})
                            .field("prefix", &R::prefix, {.no_default = true})
                            .field("slug", &R::slug, {.no_default = true});
  return r;
}

// Gives serde the interface of a codec by forwarding to the table, with the length check as its
// one addition.
struct TenantCodec {
  static std::string expecting() { return tenant_record().expecting(); }
  static void read(const serde::Node& n, Tenant& out, serde::Ctx& ctx) {
    check_max_length(n, tenant_record().fields().size());
    // Reads into a local value and assigns it at the end, so a read that leaves by an exception
    // does not leave out half filled.
    Tenant v;
    tenant_record().read(&v, n, ctx);
    out = std::move(v);
  }
  static serde::Node write(const Tenant& v) { return tenant_record().write(&v); }
  static boost::json::value schema(serde::SchemaGen& g) { return tenant_record().schema(g); }
  static void debug(const Tenant& v, std::string& out) { tenant_record().debug(&v, out); }
};

// "config": a configuration equal to the default one is held as none, so
// that the effective configuration falls back to the base one.
struct NonDefaultConfigCodec {
  using Inner = serde::Codec<config::Config>;
  static std::string expecting() { return "option"; }
  static void read(const serde::Node& n, std::optional<config::Config>& out, serde::Ctx& ctx) {
    if (serde::reads_as_none(n)) {
      out.reset();
      return;
    }
    config::Config c;
    Inner::read(n, c, ctx);
    // The comparison is made on the finished configuration, not on the text, so any spelling that
    // amounts to the defaults is held as none.
    if (c == config::Config::defaults()) out.reset();
    else out = std::move(c);
  }
  // Writing goes through the plain optional codec: the rule above acts on reading alone, and a
  // default configuration set in memory is written like any other.
  static serde::Node write(const std::optional<config::Config>& v) { return serde::Codec<std::optional<config::Config>>::write(v); }
  static boost::json::value schema(serde::SchemaGen& g) {
    return serde::schema_value<serde::Codec<std::optional<config::Config>>>(g);
  }
  static void debug(const std::optional<config::Config>& v, std::string& out) {
    serde::Codec<std::optional<config::Config>>::debug(v, out);
  }
};

// Makes the function the table calls for a missing key; each call returns a fresh empty value.
template <typename T>
std::function<T()> none() {
  return [] { return T{}; };
}

// The table behind reading, writing, the schema and the length limit. A member left out of it is
// not written to JSON and does not survive a round trip.
const serde::Record<RuntimeContext>& context_record() {
  using R = RuntimeContext;
  using OptTenant = serde::OptionalCodec<Tenant, TenantCodec>;
  // Field order is the key order of the written object and the element order
  // of the array form; the first three elements are required there.
  static const auto r =
      serde::Record<R>("RuntimeContext", "The registry's record of a device")
          .field("token", &R::device_token, {.no_default = true})
          .field("_id", &R::device_id, {.aliases = {"id"}, .no_default = true})
          .field("status", &R::device_status, {.no_default = true})
          .field("baseConfig", &R::base_config, {.def = config::Config::defaults})
          .field<NonDefaultConfigCodec>("config", &R::config, {.def = none<std::optional<config::Config>>()})
          .field("configVersion", &R::config_version, {.def = none<std::optional<uint64_t>>()})
          .field("platform", &R::platform, {.def = none<std::optional<Platform>>()})
          .field("osVersion", &R::os_version, {.aliases = {"version"}, .def = none<OptText>()})
          .field("ipAddress", &R::ip_address, {.aliases = {"ip_address"}, .def = none<OptText>()})
          .field("name", &R::name, {.def = none<OptText>()})
          .field("forwarderId", &R::forwarder_id, {.aliases = {"forwarder_id"}, .def = none<OptText>()})
          .field("deviceType", &R::device_type, {.aliases = {"type"}, .def = none<OptText>()})
          .field("tenantId", &R::tenant_id, {.aliases = {"tenant_id"}, .def = none<OptText>()})
          .field<OptTenant>("tenantInfo", &R::tenant_info, {.aliases = {"tenant"}, .def = none<std::optional<Tenant>>()})
          .field("createdAt", &R::created_at, {.aliases = {"created_at"}, .def = none<OptText>()})
          .field("lastSeen", &R::last_seen, {.aliases = {"last_seen"}, .def = none<OptText>()})
          .field("lastConfigUpdate", &R::last_config_update, {.aliases = {"last_config_update"}, .def = none<OptText>()})
          .field("description", &R::description, {.def = none<OptText>()})
          .field("updatedAt", &R::updated_at, {.aliases = {"updated_at"}, .def = none<OptText>()});
  return r;
}

struct ContextCodec {
  static std::string expecting() { return context_record().expecting(); }
  static void read(const serde::Node& n, RuntimeContext& out, serde::Ctx& ctx) {
    // Must come before the record's read, which would take the elements it wants before noticing a
    // surplus.
    check_max_length(n, context_record().fields().size());
    RuntimeContext v;
    context_record().read(&v, n, ctx);
    // Neither member has a key, so both are cleared whatever the input says. A context that comes
    // from from_json, from_value or a successful merge has them cleared and needs them set again
    // if they matter.
    v.can_persist = false;
    v.config_source.reset();
    out = std::move(v);
  }
  static serde::Node write(const RuntimeContext& v) { return context_record().write(&v); }
  static boost::json::value schema(serde::SchemaGen& g) { return context_record().schema(g); }
  // Goes through debug_text and not through the table's debug, because debug_text masks the token
  // and shows the two members without a key.
  static void debug(const RuntimeContext& v, std::string& out) { out += v.debug_text(); }
};

// Writes the separator before the name, so fields can simply follow one another after the
// hand-written token. The codec can be given explicitly for types whose default codec is not the
// one wanted.
template <typename T, typename C = serde::Codec<T>>
void debug_field(std::string& out, std::string_view name, const T& v, bool first = false) {
  if (!first) out += ", ";
  out += name;
  out += ": ";
  C::debug(v, out);
}

}  // namespace

// ---- Tenant ----

Result<Tenant> Tenant::from_json(std::string_view text) { return serde::from_json<Tenant, TenantCodec>(text); }
// Naming TenantCodec here and in the neighbouring methods makes the length check apply to parsed
// values as well as to text.
Result<Tenant> Tenant::from_value(const boost::json::value& v) { return serde::from_value<Tenant, TenantCodec>(v); }
std::string Tenant::to_json() const { return serde::to_json<Tenant, TenantCodec>(*this); }
boost::json::value Tenant::to_value() const { return serde::to_value<Tenant, TenantCodec>(*this); }
std::string Tenant::debug_text() const { return serde::debug_text<Tenant, TenantCodec>(*this); }

// ---- RuntimeContext ----

Result<RuntimeContext> RuntimeContext::from_json(std::string_view text) {
  return serde::from_json<RuntimeContext, ContextCodec>(text);
}
Result<RuntimeContext> RuntimeContext::from_value(const boost::json::value& v) {
  return serde::from_value<RuntimeContext, ContextCodec>(v);
}
std::string RuntimeContext::to_json() const { return serde::to_json<RuntimeContext, ContextCodec>(*this); }
boost::json::value RuntimeContext::to_value() const { return serde::to_value<RuntimeContext, ContextCodec>(*this); }

// Lists the members by hand, in the form "RuntimeContext { device_token: None, device_id: ... }".
// A new member has to be added here as well as to the table, or it will not show.
std::string RuntimeContext::debug_text() const {
  std::string out = "RuntimeContext { ";
  out += "device_token: ";
  // Shows whether a token is set but puts the mask in place of its text, so that the result can be
  // logged without giving the token away.
  if (device_token) {
    out += "Some(\"";
    out += serde::kSecretMask;
    out += "\")";
  } else {
    out += "None";
  }
  debug_field(out, "device_id", device_id);
  debug_field(out, "device_status", device_status);
  debug_field(out, "base_config", base_config);
  debug_field(out, "config", config);
  debug_field(out, "can_persist", can_persist);
  // Written by hand because the source is named by debug_name and not by a codec; a set value
  // reads, for example, Some(Remote).
  out += ", config_source: ";
  if (config_source) {
    out += "Some(";
    out += debug_name(*config_source);
    out += ")";
  } else {
    out += "None";
  }
  debug_field(out, "config_version", config_version);
  debug_field(out, "platform", platform);
  debug_field(out, "os_version", os_version);
  debug_field(out, "ip_address", ip_address);
  debug_field(out, "name", name);
  debug_field(out, "forwarder_id", forwarder_id);
  debug_field(out, "device_type", device_type);
  debug_field(out, "tenant_id", tenant_id);
  // Passes the tenant codec explicitly, the same one the table uses for this field.
  debug_field<std::optional<Tenant>, serde::OptionalCodec<Tenant, TenantCodec>>(out, "tenant_info", tenant_info);
  debug_field(out, "created_at", created_at);
  debug_field(out, "last_seen", last_seen);
  debug_field(out, "last_config_update", last_config_update);
  debug_field(out, "description", description);
  debug_field(out, "updated_at", updated_at);
  out += " }";
  return out;
}

// Defaulted out of line, so these member-wise operations are generated in this source file and not
// wherever the class is used.
RuntimeContext::RuntimeContext() = default;
RuntimeContext::RuntimeContext(const RuntimeContext&) = default;
RuntimeContext::RuntimeContext(RuntimeContext&&) noexcept = default;
RuntimeContext& RuntimeContext::operator=(const RuntimeContext&) = default;
RuntimeContext& RuntimeContext::operator=(RuntimeContext&&) noexcept = default;
RuntimeContext::~RuntimeContext() = default;
// Compares every member, including can_persist and config_source, so a context can differ from the
// one read back from its own JSON.
bool RuntimeContext::operator==(const RuntimeContext&) const = default;

// The device's own configuration replaces the base one as a whole; the two are not mixed field by
// field. The result is a copy, so changing it does not affect the context.
config::Config RuntimeContext::effective_config() const { return config ? *config : base_config; }

std::optional<std::string> RuntimeContext::tenant_name() const {
  if (!tenant_info) return std::nullopt;
  return tenant_info->name;
}

// ---- merging ----

boost::json::value merge_json_values(const boost::json::value& incoming, const boost::json::value& stored) {
  // Without two objects there is nothing to combine: the incoming value wins unless it is null.
  // Arrays are therefore replaced whole, not joined.
  if (!incoming.is_object() || !stored.is_object()) return incoming.is_null() ? stored : incoming;
  const auto& in = incoming.get_object();
  const auto& st = stored.get_object();
  boost::json::object out;
  out.reserve(st.size() + in.size());
  // Stored keys come first and keep their order. With stored a = 1 and b = {x: 1, y: 2}, and
  // incoming a = null, b = {y: 3} and c = 4, this loop gives a = 1 and b = {x: 1, y: 3}; the next
  // one adds c = 4.
  for (const auto& kv : st) {
    const boost::json::value* nv = in.if_contains(kv.key());
    // A null counts as "not given", so an incoming document cannot erase a stored value by sending
    // null.
    if (!nv || nv->is_null()) out.emplace(kv.key(), kv.value());
    else if (nv->is_object() && kv.value().is_object()) out.emplace(kv.key(), merge_json_values(*nv, kv.value()));
    else out.emplace(kv.key(), *nv);
  }
  for (const auto& kv : in) {
    // Adds only keys the stored side lacks, since the others were settled above. A null is dropped
    // here, but nulls inside a newly added object are copied along with it.
    if (kv.value().is_null() || out.contains(kv.key())) continue;
    out.emplace(kv.key(), kv.value());
  }
  return out;
}

// Values in target win and stored fills the gaps. The result replaces target; stored is left
// unchanged.
void merge_contexts(RuntimeContext& target, const RuntimeContext& stored) {
  auto value_of = [](const RuntimeContext& c) -> boost::json::value {
    try {
      return c.to_value();
    } catch (const std::exception&) {
      // A context that cannot be written counts as null, and merge_json_values then returns the
      // other side alone.
      return nullptr;
    }
  };
  // The order of the arguments decides who wins: target has to be the incoming side.
  boost::json::value merged = merge_json_values(value_of(target), value_of(stored));
  // target is replaced only if the merged value reads back as a context; otherwise it keeps its
  // old contents and the lines below still fill in what they can.
  if (auto r = RuntimeContext::from_value(merged); r.ok()) target = std::move(r).value();
  if (!target.device_id) target.device_id = stored.device_id;
  if (!target.device_token) target.device_token = stored.device_token;
  // Has an effect even after a successful read: a merged configuration equal to the defaults is
  // read as none, and the stored one, if there is any, is then taken.
  if (!target.config) target.config = stored.config;
}

}  // namespace qf::types
