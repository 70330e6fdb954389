// Client bytes through what the proxy does before it connects: the head
// buffer in reads of any size, the UTF-8 check, the head parser, the
// credential check (with and without credentials configured), the target
// parser, the forwarded head and the framing of the body after it; and
// Base64 alone. The first byte picks the path.

#include "servers/proxy/head.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace qf::servers::proxy;

namespace {

void head_path(std::string_view data, bool credentials, std::size_t read_size) {
  HeadBuffer buf(256, 1024);
  HeadBuffer::State state = HeadBuffer::State::more;
  for (std::size_t off = 0; off < data.size() && state == HeadBuffer::State::more;) {
    const std::size_t n = std::min(read_size, data.size() - off);
    char* p = buf.prepare(n);
    std::copy(data.data() + off, data.data() + off + n, p);
    state = buf.commit(n);
    off += n;
  }
  if (state != HeadBuffer::State::complete) return;
  const std::string_view head = buf.head();
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") std::abort();
  if (utf8_error(head)) return;
  auto parsed = parse_proxy_request_head(head);
  if (!parsed) return;
  if (credentials) (void)check_proxy_auth(parsed->proxy_authorization, "agent", "s3:cret");
  if (auto t = parse_proxy_target(parsed->target)) {
    if (t->empty() || t->rfind(':') == std::string::npos) std::abort();
  }
  const std::string fwd = forward_head(head);
  if (fwd.size() < 21 || fwd.substr(fwd.size() - 21) != "Connection: close\r\n\r\n") std::abort();
  // What follows the head, framed as the request's body in reads of the
  // same size: never more taken than given.
  if (auto body = RequestBody::of(head)) {
    std::string_view rest = buf.rest();
    while (!rest.empty() && !body->complete()) {
      const std::string_view piece = rest.substr(0, read_size);
      auto taken = body->take(piece);
      if (!taken) break;
      if (*taken > piece.size()) std::abort();
      if (*taken < piece.size() && !body->complete()) std::abort();
      if (*taken == 0) break;
      rest.remove_prefix(*taken);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      head_path(in, true, 1 + data[0] / 4 % 64);
      break;
    case 1:
      head_path(in, false, 1024);
      break;
    case 2:
      (void)parse_proxy_target(in);
      break;
    case 3:
      if (auto d = decode_base64(in)) {
        // Strict: a decoded text has exactly one encoding.
        if (in.size() != (d->size() + 2) / 3 * 4) std::abort();
      }
      break;
  }
  return 0;
}
