// Addresses, digests and identifiers.

#include "types/uuid.hpp"
#include "vrl/stdlib/common.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace qf::vrl {

using namespace lib;

namespace {

// Tests IP addresses against networks, hashes texts and makes random identifiers. Addresses are
// parsed into this type in network byte order, and an IPv4 address fills only the first four
// bytes, with v6 telling how many count. The network test and the two address checks share
// parse_addr, and the hash functions choose an algorithm and leave the rest to digest.
struct Addr {
  bool v6 = false;
  std::array<unsigned char, 16> b{};
};

bool parse_addr(std::string_view s, Addr& a) {
  // inet_pton needs a terminated string, so the text is copied. The limit leaves room for the NUL
  // and is well above the 45 characters of the longest usual IPv6 notation.
  if (s.size() >= 64) return false;
  char buf[64];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  if (inet_pton(AF_INET, buf, a.b.data()) == 1) {
    a.v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, buf, a.b.data()) == 1) {
    a.v6 = true;
    return true;
  }
  return false;
}

// Gives two answers: ok tells whether the CIDR text could be read, the return value whether the
// address lies in it. A false return means "outside" only when ok is true.
bool in_cidr(std::string_view cidr, const Addr& ip, bool& ok) {
  ok = false;
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  Addr net;
  if (!parse_addr(cidr.substr(0, slash), net)) return false;
  const auto bits_text = cidr.substr(slash + 1);
  // Three digits are enough for 128 and keep the sum below far from overflow.
  if (bits_text.empty() || bits_text.size() > 3) return false;
  int bits = 0;
  for (char c : bits_text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (net.v6 ? 128 : 32)) return false;
  ok = true;
  // Works on a copy, since the address may be rewritten below while the caller reuses it for the
  // next network of a list.
  Addr x = ip;
  // An IPv4-mapped IPv6 address matches IPv4 networks.
  if (!net.v6 && x.v6) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(x.b.data(), kMapped, 12) != 0) return false;
    std::memmove(x.b.data(), x.b.data() + 12, 4);
    x.v6 = false;
  }
  if (net.v6 != x.v6) return false;
  for (int i = 0; i < bits; ++i) {
    const unsigned char m = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((net.b[static_cast<std::size_t>(i / 8)] & m) != (x.b[static_cast<std::size_t>(i / 8)] & m)) return false;
  }
  return true;
}

bool f_ip_cidr_contains(Ctx& ctx, Args& a, Value& out) {
  Addr ip;
  if (!parse_addr(a[1].as_view(), ip)) return ctx.fail("unable to parse the IP address");
  auto one = [&](std::string_view c, bool& hit) {
    bool ok = false;
    hit = in_cidr(c, ip, ok);
    return ok;
  };
  bool hit = false;
  if (a[0].is_bytes()) {
    if (!one(a[0].as_view(), hit)) return ctx.fail("unable to parse the CIDR");
  } else {
    // The loop ends at the first hit, so items after it are not checked for errors. An empty list
    // gives false.
    for (const auto& c : a[0].as_array()) {
      if (!c.is_bytes()) return ctx.fail("CIDR list items must be strings");
      if (!one(c.as_view(), hit)) return ctx.fail("unable to parse the CIDR");
      if (hit) break;
    }
  }
  out = Value(hit);
  return true;
}

bool f_is_ipv4(Ctx&, Args& a, Value& out) {
  Addr x;
  out = Value(parse_addr(a[0].as_view(), x) && !x.v6);
  return true;
}

bool f_is_ipv6(Ctx&, Args& a, Value& out) {
  Addr x;
  out = Value(parse_addr(a[0].as_view(), x) && x.v6);
  return true;
}

bool digest(Ctx& ctx, const EVP_MD* md, std::string_view s, Value& out) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The null check covers an algorithm the library did not supply.
  if (md == nullptr || EVP_Digest(s.data(), s.size(), buf, &len, md, nullptr) != 1) return ctx.fail("digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string r;
  r.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first, in lower case: the byte 0xAF gives "af", so 32 digest bytes become 64
    // characters.
    r += kHex[buf[i] >> 4];
    r += kHex[buf[i] & 15];
  }
  out = str(r);
  return true;
}

bool f_sha2(Ctx& ctx, Args& a, Value& out) {
  const auto v = opt_str(a, 1, "SHA-512/256");
  // The getters return objects owned by the library, so nothing has to be freed.
  const EVP_MD* md = nullptr;
  if (v == "SHA-224") md = EVP_sha224();
  else if (v == "SHA-256") md = EVP_sha256();
  else if (v == "SHA-384") md = EVP_sha384();
  else if (v == "SHA-512") md = EVP_sha512();
  else if (v == "SHA-512/224") md = EVP_sha512_224();
  else if (v == "SHA-512/256") md = EVP_sha512_256();
  else return ctx.fail("unknown variant");
  return digest(ctx, md, a[0].as_view(), out);
}

bool f_sha1(Ctx& ctx, Args& a, Value& out) { return digest(ctx, EVP_sha1(), a[0].as_view(), out); }
bool f_md5(Ctx& ctx, Args& a, Value& out) { return digest(ctx, EVP_md5(), a[0].as_view(), out); }

bool f_uuid_v4(Ctx&, Args&, Value& out) {
  out = str(types::Uuid::random_v4().to_string());
  return true;
}

}  // namespace

void add_net_functions(std::vector<FunctionDef>& t) {
  // The accepted kinds match the branches of the function: a text is one network, otherwise the
  // value is read as an array.
  t.push_back({"ip_cidr_contains", {req("cidr", kStr | kArr), req("value", kStr)}, kBool, true, f_ip_cidr_contains});
  t.push_back({"is_ipv4", {req("value", kStr)}, kBool, false, f_is_ipv4});
  t.push_back({"is_ipv6", {req("value", kStr)}, kBool, false, f_is_ipv6});
  t.push_back({"sha2", {req("value", kStr), opt("variant", kStr)}, kStr, true, f_sha2});
  t.push_back({"sha1", {req("value", kStr)}, kStr, false, f_sha1});
  t.push_back({"md5", {req("value", kStr)}, kStr, false, f_md5});
  t.push_back({"uuid_v4", {}, kStr, false, f_uuid_v4});
}

}  // namespace qf::vrl
