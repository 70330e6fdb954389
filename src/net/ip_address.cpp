/*
 * Turns texts, raw bytes and socket addresses into comparable IP addresses and matches them
 * against prefix networks. parse and from_sockaddr both end in v4 or v6, and v6 folds a mapped
 * address into IPv4, so one peer has one form however it was read. Equality and the hash rely on
 * that form, and on the 12 unused bytes of an IPv4 address staying zero.
 */
#include "net/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace qf::net {

namespace {

bool is_mapped_v4(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

IpAddress IpAddress::v4(const std::array<uint8_t, 4>& bytes) {
  IpAddress a;
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

IpAddress IpAddress::v6(const std::array<uint8_t, 16>& bytes) {
  if (is_mapped_v4(bytes)) return v4({bytes[12], bytes[13], bytes[14], bytes[15]});
  IpAddress a;
  a.v6_ = true;
  a.bytes_ = bytes;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated text; addresses are short.
  char buf[INET6_ADDRSTRLEN + 1];
  // The buffer must also hold the terminator, so a text of its full size is refused, not cut.
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<uint8_t, 4> v4b{};
  if (::inet_pton(AF_INET, buf, v4b.data()) == 1) return v4(v4b);
  std::array<uint8_t, 16> v6b{};
  if (::inet_pton(AF_INET6, buf, v6b.data()) == 1) return v6(v6b);
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    // Copied into a local because sa may not be aligned for the larger type. The caller must
    // supply as many bytes as the family's structure has.
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return v6(b);
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  const char* r = ::inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf);
  return r ? std::string(r) : std::string();
}

std::size_t IpAddressHash::operator()(const IpAddress& a) const noexcept {
  uint64_t h0, h1;
  std::memcpy(&h0, a.bytes().data(), 8);
  std::memcpy(&h1, a.bytes().data() + 8, 8);
  // An IPv4 address and an IPv6 one with the same 16 stored bytes are unequal; the added constant
  // keeps their hashes apart too.
  uint64_t h = h0 * 0x9E3779B97F4A7C15ull ^ (h1 + (a.is_v6() ? 0x632BE59BD9B4E019ull : 0));
  h ^= h >> 29;
  return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ull);
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddress::parse(text.substr(0, slash));
  const std::string_view len = text.substr(slash + 1);
  // At most three digits keep the value within 999, so the sum below cannot overflow before its
  // range check.
  if (!addr || len.empty() || len.size() > 3) return std::nullopt;
  unsigned prefix = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  // A network written as mapped IPv6 keeps the IPv6 prefix length, less the
  // 96 bits the mapping adds.
  const bool written_v6 = text.substr(0, slash).find(':') != std::string_view::npos;
  // A written prefix of 120 becomes 24 and 128 becomes 32; below 96 the subtraction would wrap
  // around.
  if (written_v6 && !addr->is_v6()) {
    if (prefix > 128 || prefix < 96) return std::nullopt;
    prefix -= 96;
  }
  if (prefix > (addr->is_v6() ? 128u : 32u)) return std::nullopt;
  IpNetwork n;
  n.address_ = *addr;
  n.prefix_ = prefix;
  return n;
}

bool IpNetwork::contains(const IpAddress& a) const {
  if (a.is_v6() != address_.is_v6()) return false;
  const auto& x = a.bytes();
  const auto& y = address_.bytes();
  unsigned bits = prefix_;
  for (std::size_t i = 0; bits > 0; ++i) {
    if (bits >= 8) {
      if (x[i] != y[i]) return false;
      bits -= 8;
    } else {
      // With prefix 20, two whole bytes are compared and 4 bits remain: the mask is 0xF0. Prefix 0
      // skips the loop and matches the whole family.
      const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits));
      return (x[i] & mask) == (y[i] & mask);
    }
  }
  return true;
}

}  // namespace qf::net
