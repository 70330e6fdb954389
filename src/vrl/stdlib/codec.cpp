// Encodings: JSON, Base64, zstd and gzip. Decompression stops at a cap, so
// a small hostile input cannot expand into gigabytes.

#include "vrl/stdlib/common.hpp"

#include <zlib.h>
#include <zstd.h>

namespace qf::vrl {

using namespace lib;

namespace {

// Encodes values and texts to JSON, Base64, zstd or gzip, and decodes the last three. Each
// function reads its evaluated arguments by index, builds the result in a local string and sets
// out only on success; a failure goes through ctx.fail. The two decompressors work through a
// 16384-byte stack buffer and compare the collected size with this limit of 16,777,216 bytes after
// each chunk. The table at the end ties the functions to their names and parameters.
constexpr std::size_t kMaxDecompressed = 16U << 20;

bool f_encode_json(Ctx& ctx, Args& a, Value& out) {
  auto r = opt_bool(a, 1, false) ? to_json_pretty(a[0]) : to_json(a[0]);
  if (!r) return ctx.fail(r.error().message());
  out = str(*r);
  return true;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The chosen table is a static array, so the pointer stays valid after return. The index is passed
// in because charset is argument 2 when encoding and argument 1 when decoding. For an unknown name
// the table is left unset, so callers must stop on false.
bool charset_of(Ctx& ctx, const Args& a, std::size_t i, const char*& table) {
  const auto cs = opt_str(a, i, "standard");
  if (cs == "standard") {
    table = kStd;
  } else if (cs == "url_safe") {
    table = kUrl;
  } else {
    return ctx.fail("charset must be \"standard\" or \"url_safe\"");
  }
  return true;
}

bool f_encode_base64(Ctx& ctx, Args& a, Value& out) {
  const char* t = nullptr;
  if (!charset_of(ctx, a, 2, t)) return false;
  const bool pad = opt_bool(a, 1, true);
  const auto s = a[0].as_view();
  std::string r;
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  r.reserve((s.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    // The casts to unsigned char matter: a byte of 0x80 or more held in a signed char would
    // sign-extend, and v >> 18 would then index outside the table. "Man" packs to 0x4D616E, which
    // splits into 19, 22, 5 and 46, giving "TWFu".
    const std::uint32_t v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                            static_cast<unsigned char>(s[i + 2]);
    r += t[v >> 18];
    r += t[(v >> 12) & 63];
    r += t[(v >> 6) & 63];
    r += t[v & 63];
  }
  // One or two bytes are left over and the missing low bits count as zero. "M" gives "TQ==" and
  // "Ma" gives "TWE="; without padding they are "TQ" and "TWE".
  if (i < s.size()) {
    std::uint32_t v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    r += t[v >> 18];
    r += t[(v >> 12) & 63];
    if (i + 1 < s.size()) {
      r += t[(v >> 6) & 63];
      if (pad) r += '=';
    } else if (pad) {
      r += "==";
    }
  }
  out = str(r);
  return true;
}

bool f_decode_base64(Ctx& ctx, Args& a, Value& out) {
  const char* t = nullptr;
  if (!charset_of(ctx, a, 1, t)) return false;
  int rev[256];
  for (int& x : rev) x = -1;
  // Only the 64 characters of the alphabet are entered, not the terminating NUL of the array, so
  // every other byte stays at -1 and is refused below.
  for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(t[i])] = i;
  // Trailing '=' signs are stripped before decoding, so padded and unpadded texts are both
  // accepted. An '=' further inside still fails, as it is in neither alphabet.
  auto s = a[0].as_view();
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::string r;
  r.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return ctx.fail("unable to decode the text as base64");
    // Old bits shift out at the top of the unsigned accumulator, which is harmless because at most
    // the lowest 12 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      r += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Two or three final characters leave 4 or 2 spare bits. Six left over means a lone final
  // character, which cannot make up a byte.
  if (bits >= 6) return ctx.fail("unable to decode the text as base64");
  out = str(r);
  return true;
}

bool f_encode_zstd(Ctx& ctx, Args& a, Value& out) {
  const auto s = a[0].as_view();
  std::int64_t level = a.has(1) ? a[1].as_int() : 3;
  if (level < 1 || level > 19) return ctx.fail("compression_level must be between 1 and 19");
  // ZSTD_compressBound gives the worst-case size, so one call has enough room; the string is then
  // cut to the size really written.
  std::string r(ZSTD_compressBound(s.size()), '\0');
  const std::size_t n = ZSTD_compress(r.data(), r.size(), s.data(), s.size(), static_cast<int>(level));
  if (ZSTD_isError(n)) return ctx.fail("zstd compression failed");
  r.resize(n);
  out = str(r);
  return true;
}

bool f_decode_zstd(Ctx& ctx, Args& a, Value& out) {
  const auto s = a[0].as_view();
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (ds == nullptr) return ctx.fail("zstd decompression failed");
  ZSTD_initDStream(ds);
  std::string r;
  ZSTD_inBuffer in{s.data(), s.size(), 0};
  char buf[16384];
  // Zero from ZSTD_decompressStream means a frame is complete and flushed. Starting at 1 makes the
  // loop run until that happens, and it goes on while input remains, so frames placed one after
  // another are decoded into one text.
  std::size_t ret = 1;
  bool ok = true;
  while (in.pos < in.size || ret != 0) {
    ZSTD_outBuffer ob{buf, sizeof buf, 0};
    const std::size_t before = in.pos;
    ret = ZSTD_decompressStream(ds, &ob, &in);
    if (ZSTD_isError(ret)) {
      ok = false;
      break;
    }
    r.append(buf, ob.pos);
    // The check follows the append, so the string can pass the limit by at most one buffer before
    // the call fails. The stream has to be freed by hand on this early return.
    if (r.size() > kMaxDecompressed) {
      ZSTD_freeDStream(ds);
      return ctx.fail("decompressed data exceeds the size limit");
    }
    // Neither input nor output moved, so another turn would change nothing. With a frame still
    // open (ret not 0) the input was cut short.
    if (ob.pos == 0 && in.pos == before) {
      ok = ret == 0;
      break;
    }
  }
  ZSTD_freeDStream(ds);
  if (!ok || s.empty()) return ctx.fail("unable to decode the text as zstd");
  out = str(r);
  return true;
}

bool f_encode_gzip(Ctx& ctx, Args& a, Value& out) {
  const auto s = a[0].as_view();
  std::int64_t level = a.has(1) ? a[1].as_int() : 6;
  if (level < 0 || level > 9) return ctx.fail("compression_level must be between 0 and 9");
  z_stream zs{};
  // Window bits 15 with 16 added make zlib write the gzip header and trailer instead of its own;
  // the decoder below uses the same sum to expect them.
  if (deflateInit2(&zs, static_cast<int>(level), Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return ctx.fail("gzip compression failed");
  }
  // deflateBound needs the initialised stream, hence the order. The whole output must fit, because
  // deflate is called just once with Z_FINISH and anything but Z_STREAM_END counts as failure.
  std::string r(deflateBound(&zs, static_cast<uLong>(s.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(r.data());
  zs.avail_out = static_cast<uInt>(r.size());
  const int rc = deflate(&zs, Z_FINISH);
  r.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return ctx.fail("gzip compression failed");
  out = str(r);
  return true;
}

bool f_decode_gzip(Ctx& ctx, Args& a, Value& out) {
  const auto s = a[0].as_view();
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return ctx.fail("gzip decompression failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  std::string r;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Errors leave the loop with rc unchanged, so the cleanup and the failure message are shared
    // below.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    r.append(buf, sizeof buf - zs.avail_out);
    if (r.size() > kMaxDecompressed) {
      inflateEnd(&zs);
      return ctx.fail("decompressed data exceeds the size limit");
    }
    // All input is used and the buffer was not filled, so no output is being held back and the
    // stream end is missing. A full buffer says nothing yet, as inflate may still have output
    // waiting; then the loop takes another turn.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_DATA_ERROR;  // truncated input
      break;
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return ctx.fail("unable to decode the text as gzip");
  out = str(r);
  return true;
}

}  // namespace

// The parameter order is the index order the functions read. The shifted bit has the index of the
// argument whose check can fail, such as charset at index 2 of encode_base64, so moving a
// parameter means changing both.
void add_codec_functions(std::vector<FunctionDef>& t) {
  t.push_back({"encode_json", {req("value", kAny), opt("pretty", kBool)}, kStr, true, f_encode_json});
  t.push_back({"encode_base64", {req("value", kStr), opt("padding", kBool), opt("charset", kStr)}, kStr, false, f_encode_base64, nullptr, 1U << 2});
  t.push_back({"decode_base64", {req("value", kStr), opt("charset", kStr)}, kStr, true, f_decode_base64});
  t.push_back({"encode_zstd", {req("value", kStr), opt("compression_level", kInt)}, kStr, false, f_encode_zstd, nullptr, 1U << 1});
  t.push_back({"decode_zstd", {req("value", kStr)}, kStr, true, f_decode_zstd});
  t.push_back({"encode_gzip", {req("value", kStr), opt("compression_level", kInt)}, kStr, false, f_encode_gzip, nullptr, 1U << 1});
  t.push_back({"decode_gzip", {req("value", kStr)}, kStr, true, f_decode_gzip});
}

}  // namespace qf::vrl
