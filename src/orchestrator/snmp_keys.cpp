/*
 * Goes through the target's sources, fills blank SNMPv3 keys in place and records which sources
 * gained a key and which still lack one. The warning function logs the second list, so it needs
 * the result of the last fill, or it names sources that have their keys by then.
 */
#include "orchestrator/snmp_keys.hpp"

#include "runtime/log.hpp"

#include <variant>

namespace qf::orchestrator {

namespace {

// Fills `key` from `from` when empty; whether it did.
template <typename Block>
bool fill(std::optional<Block>& into, const std::optional<Block>& from) {
  // Only a key is copied, never a whole block: an authentication or privacy block absent from the
  // target stays absent.
  if (!into || !into->key.empty() || !from || from->key.empty()) return false;
  into->key = from->key;
  return true;
}

template <typename Block>
bool missing(const std::optional<Block>& block) {
  return block && block->key.empty();
}

}  // namespace

SnmpKeyCarryOver carry_snmp_keys(const config::Config& local, config::Config& target) {
  SnmpKeyCarryOver out;
  for (auto& [id, entry] : target.sources.entries) {
    auto* snmp = std::get_if<config::SnmpSourceConfig>(&entry);
    if (!snmp || snmp->version != config::SnmpVersion::V3 || !snmp->credentials.v3) continue;
    config::SnmpV3Security& v3 = *snmp->credentials.v3;
    const config::SourceType* mine = local.sources.find(id);
    const auto* local_snmp = mine ? std::get_if<config::SnmpSourceConfig>(mine) : nullptr;
    if (local_snmp && local_snmp->credentials.v3 && local_snmp->credentials.v3->username == v3.username) {
      const auto& from = *local_snmp->credentials.v3;
      // Two separate statements, since joining the calls with || would skip the privacy key once
      // the authentication key was filled.
      const bool auth = fill(v3.auth, from.auth);
      const bool privacy = fill(v3.privacy, from.privacy);
      if (auth || privacy) out.carried.push_back(id);
    }
    // Outside the user match, so a source unknown locally is reported too; one with a single key
    // filled can be in both lists.
    if (missing(v3.auth) || missing(v3.privacy)) out.keyless.push_back(id);
  }
  return out;
}

void warn_keyless_snmp_sources(const SnmpKeyCarryOver& result, std::string_view where) {
  static log::Logger& l = log::get("orchestrator::orchestrator");
  for (const auto& id : result.keyless)
    l.warn("SNMPv3 source '{}' of the {} config has no key material (keys are never sent to the registry; the "
           "local config holds none for this source and user): its polls will fail authentication",
           id, where);
}

}  // namespace qf::orchestrator
