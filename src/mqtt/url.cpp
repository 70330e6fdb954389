#include "mqtt/url.hpp"

#include "mqtt/packet.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <limits>

namespace qf::mqtt {

namespace {

Error url_error(std::string text) { return Error(ErrorKind::invalid_input, std::move(text)); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Plain decimal digits, no sign, no blanks, within T.
template <typename T>
std::optional<T> read_number(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Sets `slot` from the value, or returns the option's error text.
template <typename T>
std::optional<Error> set_number(std::optional<T>& slot, std::string_view value, std::string_view error_text) {
  auto v = read_number<T>(value);
  if (!v) return url_error(std::string(error_text));
  slot = *v;
  return std::nullopt;
}

}  // namespace

Result<BrokerUrl> read_broker_url(std::string_view text, UnknownOptions unknown) {
  // The parser's own reasons name positions, never the text itself.
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (parsed.has_error()) return url_error("Invalid URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;

  BrokerUrl out;
  const std::string_view scheme(u.scheme().data(), u.scheme().size());
  if (iequals(scheme, "mqtt") || iequals(scheme, "tcp")) {
    out.transport = Transport::tcp;
    out.port = 1883;
  } else if (iequals(scheme, "mqtts") || iequals(scheme, "ssl")) {
    out.transport = Transport::tls;
    out.port = 8883;
  } else {
    return url_error("Unsupported URL scheme.");
  }

  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      out.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipv4:
      out.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::name:
      out.host = u.host_name();
      for (char& c : out.host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      break;
    case boost::urls::host_type::none:
      return url_error("Invalid URL: missing host");
    default:
      return url_error("Invalid URL: unsupported host");
  }
  if (!u.has_authority() || out.host.empty()) return url_error("Invalid URL: missing host");
  // A decoded host with a NUL or a '/' would name something else than
  // what the text shows.
  if (out.host.find_first_of(std::string_view("\0/", 2)) != std::string::npos)
    return url_error("Invalid URL: bad host");

  if (u.has_port() && !u.port().empty()) {
    auto port = read_number<uint16_t>(std::string_view(u.port().data(), u.port().size()));
    if (!port || *port == 0) return url_error("Invalid URL: bad port");
    out.port = *port;
  }

  if (u.has_userinfo()) {
    std::string user = u.user();
    if (!user.empty()) out.credentials = UrlCredentials{std::move(user), u.has_password() ? u.password() : ""};
  }

  // Form encoding, as clients write query values: '+' is a blank.
  const boost::urls::encoding_opts form(true);
  bool have_client_id = false;
  for (auto param : u.encoded_params()) {
    const std::string key = param.key.decode(form);
    const std::string value = param.has_value ? param.value.decode(form) : std::string();
    std::optional<Error> bad;
    if (key == "client_id") {
      out.client_id = value;
      have_client_id = true;
    } else if (key == "keep_alive_secs") {
      bad = set_number(out.keep_alive_secs, value, "Invalid keep-alive value.");
    } else if (key == "clean_session") {
      if (value == "true") out.clean_session = true;
      else if (value == "false") out.clean_session = false;
      else bad = url_error("Invalid clean-session value.");
    } else if (key == "max_incoming_packet_size_bytes") {
      bad = set_number(out.max_incoming_packet_size_bytes, value, "Invalid max-incoming-packet-size value.");
    } else if (key == "max_outgoing_packet_size_bytes") {
      bad = set_number(out.max_outgoing_packet_size_bytes, value, "Invalid max-outgoing-packet-size value.");
    } else if (key == "request_channel_capacity_num") {
      bad = set_number(out.request_channel_capacity_num, value, "Invalid request-channel-capacity value.");
    } else if (key == "max_request_batch_num") {
      bad = set_number(out.max_request_batch_num, value, "Invalid max-request-batch value.");
    } else if (key == "pending_throttle_usecs") {
      bad = set_number(out.pending_throttle_usecs, value, "Invalid pending-throttle value.");
    } else if (key == "inflight_num") {
      bad = set_number(out.inflight_num, value, "Invalid inflight value.");
      // No message could ever be sent with room for none in flight.
      if (!bad && *out.inflight_num == 0) bad = url_error("Invalid inflight value.");
    } else if (unknown == UnknownOptions::refuse) {
      bad = url_error("Unknown option: " + peer_text(key, 48));
    }
    if (bad) return std::move(*bad);
  }
  if (!have_client_id) return url_error("Missing client ID.");
  return out;
}

std::string ensure_client_id(std::string_view text, std::string_view client_id) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (parsed.has_error()) return std::string(text);
  const boost::urls::encoding_opts form(true);
  for (auto param : parsed->encoded_params()) {
    if (param.key.decode(form) == "client_id") return std::string(text);
  }
  // Everything but the unreserved characters escaped: a '+' left as it is
  // would read back as a blank.
  std::string value;
  for (unsigned char c : client_id) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      value.push_back(static_cast<char>(c));
    } else {
      constexpr char hex[] = "0123456789ABCDEF";
      value += '%';
      value += hex[c >> 4];
      value += hex[c & 0x0F];
    }
  }
  boost::urls::url u(*parsed);
  // Appending keeps the text of the parameters present.
  u.encoded_params().append({"client_id", boost::urls::pct_string_view(boost::core::string_view(value))});
  return std::string(u.buffer());
}

}  // namespace qf::mqtt
