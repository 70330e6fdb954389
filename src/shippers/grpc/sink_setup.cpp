/*
 * Turns the text of a gRPC sink's settings into values a call can use: topic names, header
 * metadata and a split-up peer address. The functions share no state and need no order among
 * themselves. The two builders return an error at the first fault they meet, so a setting with
 * several faults names one at a time. The small predicates in the unnamed namespaces hold the
 * character and name rules that the builders apply after lower-casing.
 */
#include "shippers/grpc/sink_setup.hpp"

#include "runtime/secret_url.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace qf::shippers::grpc {

std::string grpc_topic_name(std::optional<std::string_view> tenant_prefix, std::string_view index) {
  // Absent and empty prefixes count alike, so an empty one adds no leading underscore. Prefix
  // "acme" with index "logs" gives "acme_logs".
  if (!tenant_prefix || tenant_prefix->empty()) return std::string(index);
  std::string out;
  out.reserve(tenant_prefix->size() + 1 + index.size());
  out.append(*tenant_prefix).push_back('_');
  out.append(index);
  return out;
}

bool valid_metadata_value(std::string_view value) {
  // Bytes above 0x7f fail whether char is signed (negative) or not, so UTF-8 text is refused. An
  // empty value passes.
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

namespace {

bool valid_metadata_name(std::string_view name) {
  if (name.empty() || name.starts_with("grpc-")) return false;
  // Binary entries would carry the value as bytes; headers are text.
  if (name.ends_with("-bin")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  });
}

// Set by gRPC itself for every call; a header of that name would break it.
bool reserved_name(std::string_view name) {
  return name == "content-type" || name == "te" || name == "user-agent" || name == "host" ||
         name == "content-length" || name == "transfer-encoding" || name == "connection";
}

}  // namespace

Result<Metadata> build_grpc_metadata(const std::map<std::string, std::string>& headers) {
  Metadata out;
  for (const auto& [key, value] : headers) {
    std::string name = key;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Both checks know lower case only, so they must see the lowered name: "Content-Type" is
    // caught as "content-type".
    if (!valid_metadata_name(name) || reserved_name(name))
      return Error::format(ErrorKind::invalid_input,
                           "invalid header '{}': not a name gRPC metadata can carry (letters, digits, '_', '.', '-'; "
                           "not grpc-*, not -bin, not one gRPC sets)",
                           name);
    if (!valid_metadata_value(value))
      return Error::format(ErrorKind::invalid_input,
                           "invalid header '{}': its value holds a character metadata cannot carry (CR, LF or another "
                           "control character)",
                           name);
    // The map keeps "X-Id" and "x-id" as two keys, which become one name here.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    if (same != out.end())
      return Error::format(ErrorKind::invalid_input, "invalid header '{}': given twice (names are case-insensitive)",
                           name);
    out.emplace_back(std::move(name), value);
  }
  // Lowering can upset the map's order: "B" comes before "a" there, but "b" belongs after it.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Expects a lower-cased host. A name such as "127.example" fails on its letters, and "127.1" on
// its single dot.
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

}  // namespace

Result<GrpcTarget> parse_grpc_url(const std::string& url) {
  auto bad = [&](std::string_view why) {
    // The text may hold credentials (one reason it is refused).
    return Error::format(ErrorKind::invalid_input, "invalid gRPC sink url '{}': {}", runtime::masked_url(url), why);
  };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return bad("not a URL with a scheme, host and port");
  // The parsed view points into `url`, so what the target keeps is copied into strings.
  const auto& u = *parsed;
  GrpcTarget t;
  const std::string scheme = u.scheme();
  if (scheme == "https") t.https = true;
  else if (scheme != "http") return bad("the scheme must be http or https");
  if (!u.has_authority() || u.encoded_host().empty()) return bad("no host");
  if (u.has_userinfo()) return bad("credentials in the url are not supported (use headers)");
  if (!(u.encoded_path().empty() || u.encoded_path() == "/") || u.has_query() || u.has_fragment())
    return bad("a path, query or fragment is not supported");
  std::string host(u.encoded_host());
  std::string port = u.has_port() ? std::string(u.port()) : std::string(t.https ? "443" : "80");
  // The length and digit checks come first so that stoul cannot throw; "99999" passes them and
  // fails the range. A bare trailing colon gives an empty port, refused here.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoul(port) > 65535)
    return bad("the port must be a number up to 65535");
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  t.host = host;
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.address = host + ":" + port;
  t.loopback = loopback_host(host);
  return t;
}

}  // namespace qf::shippers::grpc
