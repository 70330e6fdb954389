/*
 * Computes SHA-256 digests as lower-case hex for byte strings, single files, the set of fragment
 * files and a whole configuration. File digests are fed chunk by chunk, while a configuration is
 * first written as JSON and hashed as text. File trouble comes back as an error in the Result,
 * whereas a failing crypto library throws.
 */
#include "config/hash.hpp"

#include "config/config.hpp"
#include "config/file_io.hpp"
#include "config/load.hpp"
#include "config/serde/codec.hpp"
#include "config/serde/io.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace qf::config {

namespace fs = std::filesystem;

namespace {
std::string hex(const unsigned char* d, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte goes first: 0xAF gives 10 then 15, hence "af". A 32-byte SHA-256
    // digest becomes 64 characters.
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0x0F];
  }
  return out;
}
}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  // The array has room for the largest digest OpenSSL knows, so len, not the array size, says how
  // many bytes are meaningful.
  return hex(digest.data(), len);
}

Result<std::string> file_hash(const fs::path& path) {
  // Streamed: hashing a file costs one buffer, whatever its size.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  auto r = read_file_chunks(path, [&](std::string_view c) { EVP_DigestUpdate(ctx.get(), c.data(), c.size()); });
  if (!r) return std::move(r).error().context(fmt::format("Failed to read file for hashing: {}", display_path(path)));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) throw std::runtime_error("SHA-256 failed");
  return hex(digest.data(), len);
}

Result<FileHashes> hash_fragment_files(const fs::path& config_path) {
  auto paths = fragment_files_of(config_path);
  if (!paths) return std::move(paths).error();
  FileHashes out;
  for (const auto& p : *paths) {
    auto h = file_hash(p);
    // One unreadable file discards the hashes gathered so far, so a caller never takes a partial
    // map for the full set. A file removed between the listing and its hashing ends up here too.
    if (!h) return std::move(h).error();
    out.emplace(p, std::move(*h));
  }
  return out;
}

std::string config_hash(const Config& config) {
  // Identifier maps and record maps are kept sorted; free-form JSON maps are
  // sorted while this guard lives.
  serde::SortedJsonKeys sorted;
  // The guard must outlive this call: free-form keys read as b, a and as a, b then hash alike. The
  // full JSON form is used, so a change to a value withheld from the registry still changes the
  // hash.
  return sha256_hex(serde::to_json(config));
}

}  // namespace qf::config
