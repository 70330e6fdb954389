#pragma once
// Facts about the host the agent runs on: its address, OS and name.
//
// Each call reads the system afresh; callers that need speed cache the
// results themselves. All functions are safe to call from any thread.
//
// The lower-level functions take their sources as arguments so that the
// parsing and fallback rules can be exercised on prepared files.

#include "runtime/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qf::types {

// The IPv4 address the kernel would use as source on the default route,
// in dotted decimal. Fails when there is no such route or address.
Result<std::string> local_ip_string();

// Same query for the route towards `destination` (dotted IPv4). No packet is
// sent: a datagram socket is only connected and asked for its local name.
Result<std::string> local_ip_string_toward(std::string_view destination);

// Describes the running OS, e.g. "Debian 12 (bookworm) [64-bit]".
std::string os_version_string();

// The host name: PRETTY_HOSTNAME of /etc/machine-info, else the system host
// name, else "LocalHost".
std::string local_hostname();

// ---- Building blocks ----

// What the OS description is made of; the optional parts may be missing.
struct OsInfo {
  std::string type;  // e.g. "Debian", "Ubuntu", "Linux"
  std::optional<std::string> version;
  std::optional<std::string> edition;
  std::optional<std::string> codename;
  std::string bitness;  // "64-bit" or "32-bit"
};

// "{type}[ {version}][ ({edition})][ ({codename})] [{bitness}]"
std::string format_os_version(const OsInfo& info);

// Reads an os-release style text (nullopt when no such file could be read).
OsInfo os_info_from_release(const std::optional<std::string>& os_release_text);

// os_version_string() reading the os-release file at `path`.
std::string os_version_string_from(const std::string& os_release_path);

// One value of a key=value file such as /etc/machine-info or os-release:
// double quotes are removed, \n \r \t become control characters and a
// backslash before ", ' or \ keeps that character. nullopt when it does not
// parse (unterminated quote, unknown escape, text after the closing quote).
std::optional<std::string> parse_env_value(std::string_view raw);

// The value of `key` in key=value text (the last assignment wins); nullopt
// when absent or when its value does not parse.
std::optional<std::string> find_env_value(std::string_view text, std::string_view key);

// The system host name (at most 255 bytes), nullopt when it cannot be read.
std::optional<std::string> system_hostname();

// local_hostname() with its sources given: the machine-info file at
// `machine_info_path` (which may be missing) and the system host name.
std::string local_hostname_from(const std::string& machine_info_path,
                                const std::optional<std::string>& system_name);

// Reads a whole file; nullopt when it cannot be opened or read.
std::optional<std::string> read_small_file(const std::string& path);

}  // namespace qf::types
