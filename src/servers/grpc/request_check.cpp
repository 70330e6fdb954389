/*
 * Decides whether a gRPC call may go on and which address and credential it counts under. The
 * check parses the peer string, then tries a device token, then the API key, and the first
 * credential that holds settles the caller. A refusal is returned as a status, an acceptance as an
 * empty optional. The helpers turn malformed input into an empty result instead of throwing, so a
 * bad token or peer string just leaves the API key to decide.
 */
#include "servers/grpc/request_check.hpp"

#include "device_guard/device_guard.hpp"
#include "runtime/log.hpp"

#include <fmt/format.h>

#include <cctype>

namespace qf::servers::grpc {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("servers::grpc::server");
  return l;
}

const proto::IngestStatus kDisabled{proto::StatusCode::permission_denied, "device is disabled by supervisor guard"};
const proto::IngestStatus kMissing{proto::StatusCode::unauthenticated, "missing api key"};
const proto::IngestStatus kBadEncoding{proto::StatusCode::unauthenticated, "invalid api key encoding"};
const proto::IngestStatus kInvalid{proto::StatusCode::unauthenticated, "invalid api key"};

bool ends_with_bin(std::string_view name) { return name.size() >= 4 && name.substr(name.size() - 4) == "-bin"; }

// Full lower-casing is not needed: gRPC refuses header names that are not
// lower-case ASCII, so any other name could never be matched anyway.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Accepts tab and printable ASCII, 0x20 to 0x7E; an empty value passes too.
bool is_text_value(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

// A token with other bytes counts as absent, so the call is judged by its API key and not refused
// here.
std::optional<std::string_view> device_token_of(const proto::CallInfo& call) {
  auto token = call.find(kDeviceTokenHeader);
  if (!token || !is_text_value(*token)) return std::nullopt;
  return token;
}

std::optional<net::IpAddress> peer_address(std::string_view peer) {
  if (peer.starts_with("ipv4:")) {
    std::string_view rest = peer.substr(5);
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = net::IpAddress::parse(rest.substr(0, colon));
    if (!ip || ip->is_v6()) return std::nullopt;
    return ip;
  }
  if (!peer.starts_with("ipv6:")) return std::nullopt;
  // Newer gRPC versions escape the URI's brackets and zone sign.
  std::string text;
  // Starts after "ipv6:". Each known escape is three characters, so i moves by 2 here and by 1 in
  // the loop header: "%5B::1%5D:80" becomes "[::1]:80", and the host is then "::1". Any other
  // percent sign is copied as it is.
  for (std::size_t i = 5; i < peer.size(); ++i) {
    if (peer[i] == '%' && i + 2 < peer.size()) {
      const std::string_view esc = peer.substr(i, 3);
      if (esc == "%5B" || esc == "%5b") { text += '['; i += 2; continue; }
      if (esc == "%5D" || esc == "%5d") { text += ']'; i += 2; continue; }
      if (esc == "%25") { text += '%'; i += 2; continue; }
    }
    text += peer[i];
  }
  if (text.empty() || text.front() != '[') return std::nullopt;
  const auto close = text.find(']');
  if (close == std::string::npos) return std::nullopt;
  std::string_view host = std::string_view(text).substr(1, close - 1);
  // A zone names the interface, not the address.
  if (const auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  return net::IpAddress::parse(host);
}

// Up to 8 characters only the length is shown; a longer token also shows its last 4, so at least 5
// stay hidden.
std::string masked_token(std::string_view token) {
  if (token.size() <= 8) return fmt::format("***({} chars)", token.size());
  return fmt::format("***{}({} chars)", token.substr(token.size() - 4), token.size());
}

GrpcAuthInterceptor GrpcAuthInterceptor::from_config(const std::optional<config::GrpcServerAuthConfig>& auth,
                                                     IssuedTokenLookup issued) {
  GrpcAuthInterceptor c;
  c.auth_ = auth;
  if (auth) c.header_name_ = lower_ascii(auth->header_name);
  c.issued_ = std::move(issued);
  return c;
}

void GrpcAuthInterceptor::warn_at_start() const {
  if (!auth_) return;
  if (auth_->api_keys.empty())
    logger().warn("gRPC server auth section has no api_keys: no API key is accepted, only device tokens the agent "
                  "issued");
  if (ends_with_bin(header_name_))
    logger().warn("gRPC server auth header_name {} ends in \"-bin\" (binary metadata, no text value): no API key "
                  "can be presented in it",
                  header_name_);
}

// Compares parsed addresses, not text, so two spellings of one IPv6 address match. Entries that
// don't parse are skipped; without a lookup or a known peer no token passes.
bool GrpcAuthInterceptor::issued_for(std::string_view token, const std::optional<net::IpAddress>& peer) const {
  if (!issued_ || !peer) return false;
  for (const std::string& address : issued_(token)) {
    if (auto ip = net::IpAddress::parse(address); ip && *ip == *peer) return true;
  }
  return false;
}

std::optional<proto::IngestStatus> GrpcAuthInterceptor::check(const proto::CallInfo& call, CallerId* who) const {
  CallerId caller;
  caller.address = peer_address(call.peer);
  // Fills `who` only on acceptance, so after a refusal the caller's object is unchanged; `who` may
  // be null.
  auto pass = [&](CallerId::Credential credential, std::string_view key) -> std::optional<proto::IngestStatus> {
    if (who) {
      caller.credential = credential;
      caller.key = std::string(key);
      *who = std::move(caller);
    }
    return std::nullopt;
  };
  if (!auth_) return pass(CallerId::Credential::none, {});
  if (auto token = device_token_of(call)) {
    // Must come before the key is looked at: a disabled device is refused even if it also sends a
    // valid API key.
    if (!device_guard::is_enabled(*token)) return kDisabled;
    // A token passes only from the address it was issued for: it is handed
    // out to whoever joins, so elsewhere it proves nothing.
    if (issued_for(*token, caller.address)) return pass(CallerId::Credential::device, *token);
    // Any other token: the key decides.
  }
  // A "-bin" header is reported as a missing key even when the client sent it.
  if (header_name_.empty() || ends_with_bin(header_name_)) return kMissing;
  auto key = call.find(header_name_);
  if (!key) return kMissing;
  if (!is_text_value(*key)) return kBadEncoding;
  if (auth_->accepts(*key)) return pass(CallerId::Credential::api_key, *key);
  return kInvalid;
}

}  // namespace qf::servers::grpc
