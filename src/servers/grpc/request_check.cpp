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

bool is_text_value(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

std::optional<std::string_view> device_token_of(const proto::CallInfo& call) {
  auto token = call.find(kDeviceTokenHeader);
  if (!token || !is_text_value(*token)) return std::nullopt;
  return token;
}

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

std::optional<proto::IngestStatus> GrpcAuthInterceptor::check(const proto::CallInfo& call) const {
  if (!auth_) return std::nullopt;
  if (auto token = device_token_of(call)) {
    if (!device_guard::is_enabled(*token)) return kDisabled;
    if (issued_ && issued_(*token)) return std::nullopt;
    // Any other token: the key decides.
  }
  if (header_name_.empty() || ends_with_bin(header_name_)) return kMissing;
  auto key = call.find(header_name_);
  if (!key) return kMissing;
  if (!is_text_value(*key)) return kBadEncoding;
  if (auth_->accepts(*key)) return std::nullopt;
  return kInvalid;
}

}  // namespace qf::servers::grpc
