/*
 * Turns a broker URL into settings and can add a client ID to a URL that lacks one.
 * read_broker_url parses the text with Boost.URL, takes transport and default port from the
 * scheme, then checks host, port, user info and query options, stopping at the first problem.
 * read_client_url runs it and keeps the part that ClientUrl holds. ensure_client_id edits the text
 * instead, and walks the query with the same for_each_param as the reader, so both agree on
 * whether a client ID is present.
 */
#include "mqtt/url.hpp"

#include "mqtt/packet.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

#include <charconv>
#include <limits>
#include <utility>

namespace qf::mqtt {

namespace {

Error url_error(std::string text) { return Error(ErrorKind::invalid_input, std::move(text)); }

// Folds ASCII letters only, so the result does not depend on the locale.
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
  // The digit test comes first because from_chars would take a '-' for a signed T. Leading zeros
  // pass: "007" gives 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow ends here rather than wrapping: for uint16_t, "65535" is read and "65536" gives
  // nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Sets `slot` from the value, or returns the option's error text.
template <typename T>
std::optional<Error> set_number(std::optional<T>& slot, std::string_view value, std::string_view error_text) {
  // On failure the slot keeps what it held. When an option is repeated, the last value wins.
  auto v = read_number<T>(value);
  if (!v) return url_error(std::string(error_text));
  slot = *v;
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding, as clients write query values: '+' is a blank.
std::string form_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter 'A'.
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Calls f(key, value) for each "key=value" of the encoded query, both
// decoded, in order; empty pieces ("a=1&&b=2") are skipped. Boost's own
// parameter iteration is not used: in 1.81 it never ends on an empty query
// ("mqtt://b?").
template <typename F>
bool for_each_param(std::string_view query, F&& f) {
  // Splits on the encoded text and decodes afterwards, so an escaped "%26" or "%3D" stays part of
  // its key or value. "a=1&&b" gives (a, 1) and (b, empty); "k=x=y" gives (k, x=y), as only the
  // first '=' separates.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string key = form_decoded(piece.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : form_decoded(piece.substr(eq + 1));
    // f returns false to stop early, and the function passes that on as its own result.
    if (!f(key, value)) return false;
  }
  return true;
}

}  // namespace

Result<BrokerUrl> read_broker_url(std::string_view text, UnknownOptions unknown) {
  // The parser's own reasons name positions, never the text itself.
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (parsed.has_error()) return url_error("Invalid URL: " + parsed.error().message());
  // A view into the caller's text, which must stay alive while it is read; what goes into out is
  // copied.
  const boost::urls::url_view& u = *parsed;

  BrokerUrl out;
  const std::string_view scheme(u.scheme().data(), u.scheme().size());
  if (iequals(scheme, "mqtt") || iequals(scheme, "tcp")) {
    out.transport = UrlScheme::tcp;
    out.port = 1883;
  } else if (iequals(scheme, "mqtts") || iequals(scheme, "ssl")) {
    out.transport = UrlScheme::tls;
    out.port = 8883;
  } else {
    return url_error("Unsupported URL scheme.");
  }

  // Literals are rewritten from the parsed address, so an IPv6 host is stored without its
  // brackets. A name is stored decoded and in ASCII lower case.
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
    // Without a user name there are no credentials at all, so a password standing alone is
    // dropped. A user without a password gets an empty one.
    if (!user.empty()) out.credentials = UrlCredentials{std::move(user), u.has_password() ? u.password() : ""};
  }

  bool have_client_id = false;
  // Holds the first option error. The callback returns false once it is set, so later parameters
  // are not looked at.
  std::optional<Error> bad;
  const std::string_view query(u.encoded_query().data(), u.encoded_query().size());
  for_each_param(query, [&](const std::string& key, const std::string& value) {
    if (key == "client_id") {
      out.client_id = value;
      // Presence is tracked apart from the value, so "client_id=" counts as given, with an empty
      // ID.
      have_client_id = true;
    } else if (key == "keep_alive_secs") {
      bad = set_number(out.keep_alive_secs, value, "Invalid keep-alive value.");
    } else if (key == "clean_session") {
      // Only these two exact spellings are taken; "True" or "1" is an error.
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
    return !bad;
  });
  // An option error is reported ahead of a missing client ID, because the walk may have stopped
  // before it reached the client_id parameter.
  if (bad) return std::move(*bad);
  if (!have_client_id) return url_error("Missing client ID.");
  return out;
}

// Returns the text with client_id added to its query, or unchanged if it already has one. Text
// that does not parse also comes back unchanged, leaving the error to read_broker_url.
std::string ensure_client_id(std::string_view text, std::string_view client_id) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (parsed.has_error()) return std::string(text);
  const std::string_view query(parsed->encoded_query().data(), parsed->encoded_query().size());
  bool present = false;
  for_each_param(query, [&](const std::string& key, const std::string&) {
    // Compares the decoded key, so an escaped spelling of client_id counts too, and so does one
    // with an empty value.
    present = key == "client_id";
    return !present;
  });
  if (present) return std::string(text);
  // Everything but the unreserved characters escaped: a '+' left as it is
  // would read back as a blank.
  std::string value;
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for values from 0x80 up,
  // as in UTF-8 text. '+' is 0x2B and becomes "%2B".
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
  // In a URI that parsed, the first '#' starts the fragment and the first
  // '?' before it the query; the parameters present keep their text.
  const std::size_t hash = std::min(text.find('#'), text.size());
  const std::string_view head = text.substr(0, hash);
  std::string out(head);
  const std::size_t mark = head.find('?');
  if (mark == std::string_view::npos) out += '?';
  else if (mark + 1 != head.size() && head.back() != '&') out += '&';
  out += "client_id=";
  out += value;
  out += text.substr(hash);
  return out;
}

// Accepts and refuses exactly what read_broker_url does. The keep-alive, packet size, channel
// capacity and batch options are checked there too but are not copied into the result.
Result<ClientUrl> read_client_url(std::string_view url, UnknownOptions unknown) {
  auto read = read_broker_url(url, unknown);
  if (!read) return std::move(read).error();
  BrokerUrl& b = *read;
  ClientUrl out;
  // The URL as given, including any user name and password in it.
  out.url = std::string(url);
  out.tls = b.transport == UrlScheme::tls;
  out.host = std::move(b.host);
  out.port = b.port;
  out.client_id = std::move(b.client_id);
  if (b.credentials) {
    out.username = std::move(b.credentials->username);
    out.password = std::move(b.credentials->password);
  }
  out.clean_session = b.clean_session;
  out.inflight = b.inflight_num;
  out.pending_throttle_usecs = b.pending_throttle_usecs;
  return out;
}

}  // namespace qf::mqtt
