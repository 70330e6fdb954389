/*
 * Gathers the address, OS description and name of the running host from the kernel and from small
 * key=value text files. The address comes from a routing query on a datagram socket. The OS
 * description and the host name share one path: a bounded file read, a search for the key, then
 * the unquoting of its value. A missing file, key or value becomes nullopt on that path and is
 * turned into a default at its end, so only the address lookups report errors. Nothing is cached
 * or shared between calls.
 */
#include "types/host_facts.hpp"

#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/utf8.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace qf::types {

namespace {

constexpr const char* kMachineInfo = "/etc/machine-info";
// In order of preference: os_version_string stops at the first one it can read.
constexpr const char* kOsRelease[] = {"/etc/os-release", "/usr/lib/os-release"};
// 1 << 20 is 1048576 bytes; read_small_file treats a larger file as unreadable.
constexpr std::size_t kMaxFactsFile = 1 << 20;

// The result is a view into `s` and lives no longer than its text. `e` is the index of the last
// kept character, hence the + 1: for " ab " b is 1 and e is 2, giving two characters.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Appends the character a backslash escape stands for; false for escapes
// the format does not know.
bool unescape(char c, std::string& out) {
  switch (c) {
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case '"':
    case '\'':
    case '\\': out.push_back(c); return true;
    default: return false;
  }
}

struct KnownOs {
  std::string_view id;
  std::string_view name;
};

// os-release ids with the names users know them by; others use NAME.
constexpr KnownOs kKnownOs[] = {
    {"debian", "Debian"},       {"ubuntu", "Ubuntu"},
    {"fedora", "Fedora"},       {"centos", "CentOS"},
    {"rhel", "Red Hat Enterprise Linux"},
    {"rocky", "Rocky Linux"},   {"almalinux", "AlmaLinux"},
    {"alpine", "Alpine Linux"}, {"arch", "Arch Linux"},
    {"opensuse-leap", "openSUSE"}, {"opensuse-tumbleweed", "openSUSE"},
    {"sles", "SUSE Linux Enterprise Server"},
    {"amzn", "Amazon Linux"},   {"ol", "Oracle Linux"},
    {"linuxmint", "Linux Mint"}, {"raspbian", "Raspbian"},
    {"manjaro", "Manjaro"},     {"gentoo", "Gentoo Linux"},
    {"nixos", "NixOS"},         {"pop", "Pop!_OS"},
    {"kali", "Kali Linux"},
};

std::string machine_bitness() {
  if (sizeof(void*) == 8) return "64-bit";
  // A 32-bit build may still run on a 64-bit kernel.
  struct utsname u {};
  if (::uname(&u) == 0) {
    std::string_view m(u.machine);
    // Names such as "x86_64" and "aarch64" contain the digits; "s390x" is 64-bit without them and
    // needs its own test.
    if (m.find("64") != std::string_view::npos || m == "s390x") return "64-bit";
  }
  return "32-bit";
}

// An assignment like `VARIANT=` parses to an empty text; turning it into nullopt keeps
// format_os_version from writing empty parentheses.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::string> local_ip_string() {
  // Any public address works: the kernel only looks up the route to it.
  return local_ip_string_toward("8.8.8.8");
}

Result<std::string> local_ip_string_toward(std::string_view destination) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(53);
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string dest_text(destination);
  if (::inet_pton(AF_INET, dest_text.c_str(), &dst.sin_addr) != 1) {
    return Error::format("invalid IPv4 address: {}", destination);
  }
  const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return os_error("failed to open a routing query socket", errno);
  // Connecting a datagram socket makes the kernel choose a route and bind a source address, which
  // getsockname then reads; the order of the two calls matters.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0) {
    return os_error("no route to find the local address", errno);
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return os_error("failed to read the local address", errno);
  }
  if (local.sin_addr.s_addr == htonl(INADDR_ANY)) {
    return Error("no local IPv4 address on the route");
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) {
    return os_error("failed to format the local address", errno);
  }
  return std::string(text);
}

std::optional<std::string> read_small_file(const std::string& path) {
  const UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered data; the file is still good, so try
      // again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    // Checked after each chunk, so at most one buffer beyond the limit is ever held. A file of
    // exactly the limit still passes.
    if (out.size() > kMaxFactsFile) return std::nullopt;
  }
  return out;
}

// Handles three forms: single-quoted, double-quoted and bare. Escapes work in the last two, so
// both `"a\tb"` and `a\tb` give a tab between the letters. An empty `raw` gives an empty text, not
// nullopt.
std::optional<std::string> parse_env_value(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  if (!raw.empty() && raw.front() == '\'') {
    // Single quotes keep everything literally.
    auto close = raw.find('\'', 1);
    // For `'a b'` the closing quote is at index 4, so the three characters from index 1 are
    // returned. Only whitespace may follow it.
    if (close == std::string_view::npos || !trim(raw.substr(close + 1)).empty()) return std::nullopt;
    return std::string(raw.substr(1, close - 1));
  }
  const bool quoted = !raw.empty() && raw.front() == '"';
  if (quoted) i = 1;
  for (; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\') {
      if (i + 1 >= raw.size() || !unescape(raw[i + 1], out)) return std::nullopt;
      // Steps over the escaped character, so that an escaped quote does not end the value.
      ++i;
      continue;
    }
    if (quoted && c == '"') {
      if (!trim(raw.substr(i + 1)).empty()) return std::nullopt;
      return out;
    }
    out.push_back(c);
  }
  if (quoted) return std::nullopt;  // no closing quote
  return out;
}

// Only the last assignment is parsed: a malformed earlier one does no harm, but a malformed last
// one gives nullopt even when an earlier one was good.
std::optional<std::string> find_env_value(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a newline this was the last line, and the empty rest ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) != key) continue;
    // The split is at the first '=', so `A=b=c` gives `b=c`.
    found = trim(line.substr(eq + 1));
  }
  if (!found) return std::nullopt;
  return parse_env_value(*found);
}

std::string format_os_version(const OsInfo& info) {
  std::string out = info.type;
  // Type "Fedora", version "40" and edition "Workstation Edition" give "Fedora 40 (Workstation
  // Edition) [64-bit]".
  if (info.version) out += " " + *info.version;
  if (info.edition) out += " (" + *info.edition + ")";
  if (info.codename) out += " (" + *info.codename + ")";
  out += " [" + info.bitness + "]";
  return out;
}

OsInfo os_info_from_release(const std::optional<std::string>& os_release_text) {
  OsInfo info;
  info.type = "Linux";
  info.bitness = machine_bitness();
  // Without a file the description is just the type and bitness, such as "Linux [64-bit]".
  if (!os_release_text) return info;
  const std::string& text = *os_release_text;
  auto id = non_empty(find_env_value(text, "ID"));
  bool named = false;
  if (id) {
    for (const auto& os : kKnownOs) {
      if (os.id == *id) {
        info.type = std::string(os.name);
        named = true;
        break;
      }
    }
  }
  // NAME counts only when ID is absent or not in the table; if it is missing too, the type stays
  // "Linux".
  if (!named) {
    if (auto name = non_empty(find_env_value(text, "NAME"))) info.type = std::move(*name);
  }
  info.version = non_empty(find_env_value(text, "VERSION_ID"));
  info.edition = non_empty(find_env_value(text, "VARIANT"));
  info.codename = non_empty(find_env_value(text, "VERSION_CODENAME"));
  return info;
}

std::string os_version_string_from(const std::string& os_release_path) {
  return format_os_version(os_info_from_release(read_small_file(os_release_path)));
}

std::string os_version_string() {
  for (const char* path : kOsRelease) {
    // A file that can be read is final, even if it lacks the wanted keys; the next path is tried
    // only after a failed read.
    if (auto text = read_small_file(path)) return format_os_version(os_info_from_release(text));
  }
  return format_os_version(os_info_from_release(std::nullopt));
}

std::optional<std::string> system_hostname() {
  // 255 bytes plus the terminator; some systems do not terminate a
  // truncated name, so the last byte is forced to zero.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  buf[sizeof buf - 1] = '\0';
  return std::string(buf, ::strnlen(buf, sizeof buf - 1));
}

std::string local_hostname_from(const std::string& machine_info_path,
                                const std::optional<std::string>& system_name) {
  // An empty name is as useless as none: it moves on to the next source.
  if (auto text = read_small_file(machine_info_path)) {
    if (auto pretty = find_env_value(*text, "PRETTY_HOSTNAME")) {
      // An invalid UTF-8 name is passed over like an empty one, so the result is valid UTF-8 from
      // whichever source it comes.
      if (!pretty->empty() && utf8::is_valid(*pretty)) return std::move(*pretty);
    }
  }
  if (system_name && !system_name->empty() && utf8::is_valid(*system_name)) return *system_name;
  return "LocalHost";
}

std::string local_hostname() { return local_hostname_from(kMachineInfo, system_hostname()); }

}  // namespace qf::types
