#pragma once
// The check every call of the ingest and reflection services passes before
// its handler runs (the health service stays open, for probes).
//
// Without an `auth` section every call passes. With one (whatever its key
// list holds) a call passes when:
// - its "x-device-token" is a token the agent issued for the address the
//   call comes from (the lookup names the addresses; they are compared as
//   IP addresses) and the device guard has not disabled it; a disabled
//   token is refused even with a good key, and any other token (one never
//   issued, or issued for another address) counts for nothing;
// - or its key header holds one of the keys. An empty key list accepts no
//   key, and a "-bin" header has no text value, so neither ever passes.
#include "config/servers/grpc_server.hpp"
#include "net/ip_address.hpp"
#include "proto/ingest.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::servers::grpc {

inline constexpr std::string_view kDeviceTokenHeader = "x-device-token";

// The addresses a device token was issued for, as the devices named them
// when they joined; empty when the agent issued no such token. Null: no
// token is known.
using IssuedTokenLookup = std::function<std::vector<std::string>(std::string_view token)>;

// Who a call that passed the check comes from, for the shares of call
// slots: its peer's address, and what it passed with.
struct CallerId {
  std::optional<net::IpAddress> address;  // none when the peer is not an IP peer
  enum class Credential { none, api_key, device } credential = Credential::none;
  std::string key;  // the API key or device token it passed with; empty for none
};

// The IP address of a peer as gRPC names it ("ipv4:10.0.0.5:4711",
// "ipv6:[::1]:4711", also with the brackets escaped as %5B and %5D).
std::optional<net::IpAddress> peer_address(std::string_view peer);

// Printable ASCII or tab: what a text metadata value may hold.
bool is_text_value(std::string_view value);

class GrpcAuthInterceptor {
 public:
  static GrpcAuthInterceptor from_config(const std::optional<config::GrpcServerAuthConfig>& auth,
                                         IssuedTokenLookup issued = nullptr);

  bool active() const { return auth_.has_value(); }
  const std::string& header_name() const { return header_name_; }

  // None: the call passes (and `who`, when given, tells who it is); else
  // the status that ends it.
  std::optional<proto::IngestStatus> check(const proto::CallInfo& call, CallerId* who = nullptr) const;

  // The start-up warnings of this section: an empty key list, a "-bin"
  // header name.
  void warn_at_start() const;

 private:
  bool issued_for(std::string_view token, const std::optional<net::IpAddress>& peer) const;

  std::optional<config::GrpcServerAuthConfig> auth_;
  std::string header_name_;  // lower case
  IssuedTokenLookup issued_;
};

// The caller's device token, when the call carries one as text.
std::optional<std::string_view> device_token_of(const proto::CallInfo& call);

// A token as a log line may show it: its length and last characters only.
std::string masked_token(std::string_view token);

}  // namespace qf::servers::grpc
