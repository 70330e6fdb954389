/*
 * Does the SNMPv3 cryptography on OpenSSL: keys from passwords, localised keys, message
 * authentication codes and privacy encryption. A password goes through password_to_key, and the
 * result through localize_key or localize_priv_key for a given engine; the localised keys then
 * feed MacKey or auth_mac, and priv_encrypt or priv_decrypt. Algorithm lookups go through one
 * Crypto object built on first use, in which an algorithm that couldn't be fetched is a null
 * pointer, so its users test for null.
 */
#include "collectors/snmp/snmp_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <memory>

namespace qf::collectors::snmp {

namespace {

// Our own library context: the legacy provider (DES) is loaded here only,
// never into the process-wide default context.
struct Crypto {
  OSSL_LIB_CTX* ctx = nullptr;
  std::array<EVP_MD*, 6> md{};
  EVP_MAC* hmac = nullptr;
  EVP_CIPHER* des = nullptr;
  std::array<EVP_CIPHER*, 3> aes{};

  // Fetching once here spares later calls a provider lookup. The default provider is loaded by
  // name because loading any provider explicitly turns off OpenSSL's automatic fallback to it.
  Crypto() {
    ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return;
    OSSL_PROVIDER_load(ctx, "default");
    OSSL_PROVIDER_load(ctx, "legacy");  // may be absent: DES is then unavailable
    const char* names[] = {"MD5", "SHA1", "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512"};
    for (std::size_t i = 0; i < md.size(); ++i) md[i] = EVP_MD_fetch(ctx, names[i], nullptr);
    hmac = EVP_MAC_fetch(ctx, "HMAC", nullptr);
    des = EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr);
    aes[0] = EVP_CIPHER_fetch(ctx, "AES-128-CFB", nullptr);
    aes[1] = EVP_CIPHER_fetch(ctx, "AES-192-CFB", nullptr);
    aes[2] = EVP_CIPHER_fetch(ctx, "AES-256-CFB", nullptr);
  }
};

// Lives as long as the process: users of it may run during static
// destruction (a collector torn down late).
const Crypto& crypto() {
  // Concurrent first calls are fine: the language makes them wait for a single construction.
  static const Crypto* c = new Crypto();
  return *c;
}

// The enum value is used as the index, so the digest, name and size tables must all keep the order
// of the enumerators, from MD5 to SHA-512.
const EVP_MD* md_of(AuthProtocol p) { return crypto().md[static_cast<std::size_t>(p)]; }

const char* md_name(AuthProtocol p) {
  static const char* names[] = {"MD5", "SHA1", "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512"};
  return names[static_cast<std::size_t>(p)];
}

const EVP_CIPHER* cipher_of(PrivProtocol p) {
  switch (p) {
    case PrivProtocol::Des: return crypto().des;
    case PrivProtocol::Aes128: return crypto().aes[0];
    case PrivProtocol::Aes192: return crypto().aes[1];
    case PrivProtocol::Aes256: return crypto().aes[2];
  }
  return nullptr;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// H(parts...) into a wiped buffer.
SecretBytes hash_parts(AuthProtocol p, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> c(EVP_MD_CTX_new());
  const EVP_MD* md = md_of(p);
  std::vector<std::uint8_t> out(auth_hash_size(p));
  unsigned int len = 0;
  // An empty result means failure, as no digest has zero length; localize_key passes it on
  // unchanged.
  if (!c || md == nullptr || EVP_DigestInit_ex2(c.get(), md, nullptr) != 1) return {};
  for (auto part : parts) EVP_DigestUpdate(c.get(), part.data(), part.size());
  if (EVP_DigestFinal_ex(c.get(), out.data(), &len) != 1) return {};
  out.resize(len);
  return SecretBytes(std::move(out));
}

Result<std::vector<std::uint8_t>> run_cipher(PrivProtocol p, std::span<const std::uint8_t> key,
                                             std::uint32_t boots, std::uint32_t time,
                                             std::span<const std::uint8_t> salt, std::span<const std::uint8_t> in,
                                             bool encrypt) {
  const EVP_CIPHER* cipher = cipher_of(p);
  if (cipher == nullptr) return Error::format(ErrorKind::internal, "{} is not available", priv_protocol_name(p));
  if (salt.size() != 8) return Error(ErrorKind::invalid_input, "privacy parameters of other than 8 octets");
  // A longer key is accepted; only its leading octets are used.
  if (key.size() < priv_key_size(p)) return Error(ErrorKind::invalid_input, "privacy key too short");
  std::array<std::uint8_t, 16> iv{};
  std::size_t key_len = priv_key_size(p);
  if (p == PrivProtocol::Des) {
    // DES key, then the pre-IV; the IV is the pre-IV xor the salt.
    if (!encrypt && (in.empty() || in.size() % 8 != 0)) {
      return Error(ErrorKind::invalid_input, "DES cipher text not a multiple of 8 octets");
    }
    key_len = 8;
    // Octets 8 to 15 of the key are the pre-IV. With key[8] = 0x5a and salt[0] = 0x0f, iv[0] is
    // 0x55.
    for (std::size_t i = 0; i < 8; ++i) iv[i] = key[8 + i] ^ salt[i];
  } else {
    // The AES IV is boots, then time, both big-endian, then the salt; boots 258 gives 00 00 01 02.
    // Decrypting with other boots or time yields garbage without an error, since CFB mode verifies
    // nothing.
    for (int i = 0; i < 4; ++i) {
      iv[i] = static_cast<std::uint8_t>(boots >> (24 - 8 * i));
      iv[4 + i] = static_cast<std::uint8_t>(time >> (24 - 8 * i));
    }
    std::copy(salt.begin(), salt.end(), iv.begin() + 8);
  }
  std::vector<std::uint8_t> padded;
  if (encrypt && p == PrivProtocol::Des && in.size() % 8 != 0) {
    padded.assign(in.begin(), in.end());
    // Rounds up to whole DES blocks with zeros: 13 octets become (13 + 7) / 8 * 8 = 16. Decryption
    // doesn't strip them, so the reader must take the real length from the plain text itself.
    // `padded` is declared outside this block because `in` refers to it until the cipher has run.
    padded.resize((in.size() + 7) / 8 * 8, 0);
    in = padded;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  if (!c) return Error(ErrorKind::internal, "out of memory");
  // The cipher reads as many key octets as its algorithm needs, 32 at most. This copy is wiped
  // right after the init call, before its result is tested, so a failure leaves no key on the
  // stack either.
  std::array<std::uint8_t, 32> k{};
  std::copy_n(key.begin(), key_len, k.begin());
  const int init = EVP_CipherInit_ex2(c.get(), cipher, k.data(), iv.data(), encrypt ? 1 : 0, nullptr);
  OPENSSL_cleanse(k.data(), k.size());
  if (init != 1) return Error(ErrorKind::internal, "cipher initialisation failed");
  // Otherwise OpenSSL would add its own padding to DES text, and expect it when decrypting.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  // Leaves one block of 16 octets to spare; the size is cut to what was written at the end.
  std::vector<std::uint8_t> out(in.size() + 16);
  int n = 0;
  int tail = 0;
  if (EVP_CipherUpdate(c.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(c.get(), out.data() + n, &tail) != 1) {
    return Error(ErrorKind::invalid_input, "cipher failed");
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

std::string_view auth_protocol_name(AuthProtocol p) {
  switch (p) {
    case AuthProtocol::Md5: return "MD5";
    case AuthProtocol::Sha: return "SHA";
    case AuthProtocol::Sha224: return "SHA-224";
    case AuthProtocol::Sha256: return "SHA-256";
    case AuthProtocol::Sha384: return "SHA-384";
    case AuthProtocol::Sha512: return "SHA-512";
  }
  return "MD5";
}

std::string_view priv_protocol_name(PrivProtocol p) {
  switch (p) {
    case PrivProtocol::Des: return "DES";
    case PrivProtocol::Aes128: return "AES-128";
    case PrivProtocol::Aes192: return "AES-192";
    case PrivProtocol::Aes256: return "AES-256";
  }
  return "DES";
}

std::size_t auth_hash_size(AuthProtocol p) {
  static constexpr std::size_t sizes[] = {16, 20, 28, 32, 48, 64};
  return sizes[static_cast<std::size_t>(p)];
}

// Codes are shortened for the message: SHA-1 yields 20 octets, of which 12 are used.
std::size_t auth_mac_size(AuthProtocol p) {
  static constexpr std::size_t sizes[] = {12, 12, 16, 24, 32, 48};
  return sizes[static_cast<std::size_t>(p)];
}

// DES itself takes 8 octets; its other 8 are the pre-IV, hence 16.
std::size_t priv_key_size(PrivProtocol p) {
  static constexpr std::size_t sizes[] = {16, 16, 24, 32};
  return sizes[static_cast<std::size_t>(p)];
}

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    // The old key is wiped before the copy because the vector may release its buffer when it has
    // to grow, leaving the key in freed memory. Without the self check, assigning an object to
    // itself would erase it.
    wipe();
    bytes_ = o.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
    // The standard doesn't promise that a moved-from vector is empty; this makes it so.
    o.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

bool SecretBytes::operator==(const SecretBytes& o) const { return equal_constant_time(bytes_, o.bytes_); }

// Lets a caller learn beforehand that a cipher is missing, such as DES without the legacy
// provider, instead of at the first message.
bool priv_available(PrivProtocol p) { return cipher_of(p) != nullptr; }

Result<SecretBytes> password_to_key(AuthProtocol p, std::string_view password) {
  // This also keeps the division by the password's size below from being a division by zero.
  if (password.empty()) return Error(ErrorKind::invalid_input, "empty password");
  const EVP_MD* md = md_of(p);
  if (md == nullptr) return Error::format(ErrorKind::internal, "{} is not available", auth_protocol_name(p));
  // The password repeated to fill 1 MiB; fed in buffers holding whole
  // repetitions so each continues where the last one ended.
  constexpr std::size_t kTotal = 1048576;
  // A 10-octet password gives 409 repetitions, a buffer of 4090 octets: 256 full buffers make
  // 1047040, and the last update takes the remaining 1536. A password longer than 4096 octets
  // still gets one repetition.
  const std::size_t reps = std::max<std::size_t>(1, 4096 / password.size());
  std::vector<std::uint8_t> buf(password.size() * reps);
  for (std::size_t i = 0; i < reps; ++i) std::copy(password.begin(), password.end(), buf.begin() + i * password.size());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> c(EVP_MD_CTX_new());
  bool ok = c && EVP_DigestInit_ex2(c.get(), md, nullptr) == 1;
  for (std::size_t done = 0; ok && done < kTotal;) {
    const std::size_t n = std::min(buf.size(), kTotal - done);
    ok = EVP_DigestUpdate(c.get(), buf.data(), n) == 1;
    done += n;
  }
  std::vector<std::uint8_t> out(auth_hash_size(p));
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(c.get(), out.data(), &len) == 1;
  // Comes before the result is tested, so the repeated password is wiped on failure too.
  OPENSSL_cleanse(buf.data(), buf.size());
  if (!ok) return Error(ErrorKind::internal, "password to key failed");
  out.resize(len);
  return SecretBytes(std::move(out));
}

// Hashing the engine id between two copies of the key gives the same password a different key on
// each engine.
SecretBytes localize_key(AuthProtocol p, std::span<const std::uint8_t> ku, std::span<const std::uint8_t> engine_id) {
  return hash_parts(p, {ku, engine_id, ku});
}

SecretBytes localize_priv_key(AuthProtocol auth, PrivProtocol priv, std::span<const std::uint8_t> priv_ku,
                              std::span<const std::uint8_t> engine_id) {
  SecretBytes kul = localize_key(auth, priv_ku, engine_id);
  const std::size_t need = priv_key_size(priv);
  // The hash may be shorter or longer than the cipher needs. MD5 with AES-128 fits at 16 octets.
  // SHA-1 with AES-256 grows from 20 to 40 and is cut to 32; SHA-256 with DES is cut from 32 to
  // 16.
  if (kul.size() == need) return kul;
  std::vector<std::uint8_t> key(kul.view().begin(), kul.view().end());
  // Too short: net-snmp appends the hash of the key so far until it is long
  // enough (its tools do this for AES-192/256 by default).
  while (key.size() < need) {
    SecretBytes more = hash_parts(auth, {std::span<const std::uint8_t>(key)});
    // Without this a failing hash would loop forever. The key is then returned short, and
    // run_cipher rejects it.
    if (more.empty()) break;
    key.insert(key.end(), more.view().begin(), more.view().end());
  }
  if (key.size() > need) {
    OPENSSL_cleanse(key.data() + need, key.size() - need);
    key.resize(need);
  }
  return SecretBytes(std::move(key));
}

MacKey::MacKey(AuthProtocol p, std::span<const std::uint8_t> kul) : protocol_(p) {
  if (crypto().hmac == nullptr) return;
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(crypto().hmac);
  if (c == nullptr) return;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(md_name(p)), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(c, kul.data(), kul.size(), params) != 1) {
    EVP_MAC_CTX_free(c);
    return;
  }
  // Assigned only once the context is fully keyed, so a half-initialised one is never kept.
  ctx_ = c;
}

// The context has one owner; nulling the source keeps its destructor from freeing it a second
// time.
MacKey::MacKey(MacKey&& o) noexcept : protocol_(o.protocol_), ctx_(o.ctx_) { o.ctx_ = nullptr; }

MacKey& MacKey::operator=(MacKey&& o) noexcept {
  if (this != &o) {
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_));
    protocol_ = o.protocol_;
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

// EVP_MAC_CTX_free cleanses the keyed state.
MacKey::~MacKey() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

bool MacKey::compute(std::span<const std::span<const std::uint8_t>> parts, std::vector<std::uint8_t>& out) const {
  if (ctx_ == nullptr) return false;
  // Works on a duplicate: the keyed context stays as it was, ready for the next message without
  // another key setup, which also lets the method be const.
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(static_cast<EVP_MAC_CTX*>(ctx_));
  if (c == nullptr) return false;
  bool ok = true;
  for (auto part : parts) ok = ok && EVP_MAC_update(c, part.data(), part.size()) == 1;
  std::array<std::uint8_t, 64> full{};
  std::size_t len = 0;
  ok = ok && EVP_MAC_final(c, full.data(), &len, full.size()) == 1;
  EVP_MAC_CTX_free(c);
  // Only the leading octets of the HMAC are handed out, and `out` is left untouched on failure.
  const std::size_t n = auth_mac_size(protocol_);
  if (!ok || len < n) return false;
  out.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

// Sets up the key anew on each call, so a caller with many messages under one key does better to
// hold a MacKey. An empty vector means failure.
std::vector<std::uint8_t> auth_mac(AuthProtocol p, std::span<const std::uint8_t> kul,
                                   std::span<const std::uint8_t> data) {
  MacKey key(p, kul);
  std::vector<std::uint8_t> out;
  const std::span<const std::uint8_t> parts[] = {data};
  if (!key.compute(parts, out)) out.clear();
  return out;
}

// For equal sizes the time taken doesn't depend on where the contents differ, so it tells nothing
// about a secret's octets.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Boots and time enter only the AES IV; DES ignores them. A wrong key isn't detected here, so
// success doesn't prove that the plain text is meaningful.
Result<std::vector<std::uint8_t>> priv_decrypt(PrivProtocol p, std::span<const std::uint8_t> key,
                                               std::uint32_t boots, std::uint32_t time,
                                               std::span<const std::uint8_t> salt,
                                               std::span<const std::uint8_t> cipher_text) {
  return run_cipher(p, key, boots, time, salt, cipher_text, false);
}

// AES output is as long as the plain text; DES output can be up to 7 octets longer.
Result<std::vector<std::uint8_t>> priv_encrypt(PrivProtocol p, std::span<const std::uint8_t> key,
                                               std::uint32_t boots, std::uint32_t time,
                                               std::span<const std::uint8_t> salt,
                                               std::span<const std::uint8_t> plain_text) {
  return run_cipher(p, key, boots, time, salt, plain_text, true);
}

}  // namespace qf::collectors::snmp
