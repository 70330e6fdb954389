#pragma once
// Peer addresses as listeners compare them: IPv4 or IPv6,
// with IPv4-mapped IPv6 addresses turned back into IPv4, so that a
// dual-stack listener's IPv4 senders match IPv4 includes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace qf::net {

class IpAddress {
 public:
  IpAddress() = default;
  static IpAddress v4(const std::array<uint8_t, 4>& bytes);
  static IpAddress v6(const std::array<uint8_t, 16>& bytes);  // a mapped IPv4 address becomes IPv4
  // A dotted quad or an IPv6 text; none for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; none for others.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* sa);

  bool is_v6() const { return v6_; }
  // Network order; an IPv4 address uses the first 4 bytes.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // Dotted quad, or the RFC 5952 form.
  std::string to_string() const;

  bool operator==(const IpAddress&) const = default;

 private:
  bool v6_ = false;
  std::array<uint8_t, 16> bytes_{};
};

struct IpAddressHash {
  std::size_t operator()(const IpAddress& a) const noexcept;
};

// An address with a prefix length; host bits may be set.
class IpNetwork {
 public:
  // "address/prefix"; the error text is "invalid IP address syntax".
  static std::optional<IpNetwork> parse(std::string_view text);
  // IPv4 networks never contain IPv6 addresses, nor the reverse.
  bool contains(const IpAddress& a) const;
  const IpAddress& address() const { return address_; }
  unsigned prefix() const { return prefix_; }

 private:
  IpAddress address_;
  unsigned prefix_ = 0;
};

inline constexpr std::string_view kInvalidIpSyntax = "invalid IP address syntax";

}  // namespace qf::net
