#pragma once
// The check every call of the ingest and reflection services passes before
// its handler runs (the health service stays open, for probes).
//
// Without an `auth` section every call passes. With one (whatever its key
// list holds) a call passes when:
// - its "x-device-token" is a token the agent issued (the lookup says so)
//   and the device guard has not disabled it; a disabled token is refused
//   even with a good key, and any other token counts for nothing;
// - or its key header holds one of the keys. An empty key list accepts no
//   key, and a "-bin" header has no text value, so neither ever passes.

#include "config/servers/grpc_server.hpp"
#include "proto/ingest.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qf::servers::grpc {

inline constexpr std::string_view kDeviceTokenHeader = "x-device-token";

// "Has the agent issued this device token?" Null: no token is known.
using IssuedTokenLookup = std::function<bool(std::string_view token)>;

// Printable ASCII or tab: what a text metadata value may hold.
bool is_text_value(std::string_view value);

class GrpcAuthInterceptor {
 public:
  static GrpcAuthInterceptor from_config(const std::optional<config::GrpcServerAuthConfig>& auth,
                                         IssuedTokenLookup issued = nullptr);

  bool active() const { return auth_.has_value(); }
  const std::string& header_name() const { return header_name_; }

  // None: the call passes; else the status that ends it.
  std::optional<proto::IngestStatus> check(const proto::CallInfo& call) const;

  // The start-up warnings of this section: an empty key list, a "-bin"
  // header name.
  void warn_at_start() const;

 private:
  std::optional<config::GrpcServerAuthConfig> auth_;
  std::string header_name_;  // lower case
  IssuedTokenLookup issued_;
};

// The caller's device token, when the call carries one as text.
std::optional<std::string_view> device_token_of(const proto::CallInfo& call);

// A token as a log line may show it: its length and last characters only.
std::string masked_token(std::string_view token);

}  // namespace qf::servers::grpc
