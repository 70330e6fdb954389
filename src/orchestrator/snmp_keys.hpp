#pragma once
// SNMPv3 key material never leaves the host: a configuration pushed to the
// registry, and so every configuration that comes back from it (fetched,
// polled or persisted after a fetch), has none. The keys live in the local
// configuration, and are carried over from there, by source identifier, into
// whichever configuration the agent runs with.

#include "config/config.hpp"

#include <string>
#include <vector>

namespace qf::orchestrator {

struct SnmpKeyCarryOver {
  std::vector<std::string> carried;  // sources that took a key from the local configuration
  // SNMPv3 sources whose authentication or privacy block still has no key;
  // their polls would run without it.
  std::vector<std::string> keyless;
};

// Sets every empty authentication or privacy key of a v3 source of `target`
// from the source of the same identifier in `local`, when that one has a key
// for the same user. Keys `target` already has are kept.
SnmpKeyCarryOver carry_snmp_keys(const config::Config& local, config::Config& target);

// Logs a warning for each keyless source (`where` names the configuration,
// e.g. "remote").
void warn_keyless_snmp_sources(const SnmpKeyCarryOver& result, std::string_view where);

}  // namespace qf::orchestrator
