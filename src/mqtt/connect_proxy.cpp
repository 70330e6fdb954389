/*
 * Composes an HTTP CONNECT request and judges the reply to it, working on strings alone and
 * keeping no state between calls. The request goes out first; the received bytes are then offered
 * to proxy_head_length, from their start each time, until it yields a length. The head of that
 * length goes to check_proxy_answer, which returns success or an error whose kind tells an
 * authentication failure from other refusals.
 */
#include "mqtt/connect_proxy.hpp"

#include "http/client.hpp"

#include <fmt/format.h>

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace qf::mqtt {

// Beside the exchange's other texts, away from the transports' I/O.
std::string host_port(std::string_view host, uint16_t port) {
  // A bare IPv6 address needs brackets, or its last group would run into the port: "::1" with 1883
  // gives "[::1]:1883". A host already in brackets is left as it is.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

std::string base64(std::string_view in) {
  // Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock writes:
  // 5 bytes need 4 * 2 + 1 = 9.
  std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  // The returned count leaves out that NUL, so it stays out of the header.
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

// The proxy's reason phrase goes into an error text: printable ASCII only,
// and not much of it.
std::string shown_reason(std::string_view reason) {
  std::string out;
  // Bytes from 0x80 up fail one of the two tests whether char is signed or not, and so become '?'
  // like control characters.
  for (char c : reason.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

}  // namespace

std::string proxy_connect_request(std::string_view host, uint16_t port,
                                  const std::optional<config::ProxyCredentials>& credentials) {
  const std::string authority = host_port(host, port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (credentials) {
    // The URL keeps its escapes; the proxy wants the text they stand for.
    const std::string pair =
        http::percent_decoded(credentials->username) + ":" + http::percent_decoded(credentials->password);
    request += "Proxy-Authorization: Basic " + base64(pair) + "\r\n";
  }
  // The empty line ends the head; without it the proxy would go on waiting for headers.
  request += "\r\n";
  return request;
}

std::optional<std::size_t> proxy_head_length(std::string_view received) {
  // Bare LF line ends are taken as well, as HTTP lets a recipient do.
  for (std::size_t i = received.find('\n'); i != std::string_view::npos; i = received.find('\n', i + 1)) {
    // The bounds checks make a head cut off inside its empty line count as incomplete. For
    // "HTTP/1.1 200 OK\r\n\r\n" the first LF is at 16, so the result is 19; later bytes are not
    // part of the head.
    if (i + 1 < received.size() && received[i + 1] == '\n') return i + 2;
    if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

TransportResult<void> check_proxy_answer(std::string_view head, std::string_view proxy, std::string_view target,
                                         bool sent_credentials) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // "HTTP/1.1 200 Connection established"
  const bool http = line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && line[8] == ' ' &&
                    std::all_of(line.begin() + 9, line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) &&
                    (line.size() == 12 || line[12] == ' ');
  if (!http)
    return TransportError{TransportErrorKind::proxy,
                          fmt::format("the proxy {} answered the tunnel request to {} with something other than HTTP",
                                      proxy, target)};
  // The check above guarantees three digits here and makes the fixed indexes valid.
  const unsigned status = static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
  if (status >= 200 && status < 300) return {};
  // Index 12 is the space after the status, so a reason exists only from the 14th character on.
  const std::string reason = line.size() > 13 ? shown_reason(line.substr(13)) : std::string();
  const std::string shown_status = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
  if (status == 407)
    return TransportError{TransportErrorKind::proxy_auth,
                          fmt::format("the proxy {} {} for the tunnel to {} (status {})", proxy,
                                      sent_credentials ? "refused the credentials" : "requires credentials", target,
                                      shown_status)};
  return TransportError{TransportErrorKind::proxy, fmt::format("the proxy {} refused the tunnel to {}: status {}",
                                                               proxy, target, shown_status)};
}

}  // namespace qf::mqtt
