/*
 * Reduces a configuration and its fragments to one hash and keeps it in the local store, so that a
 * later run can notice edits. Writing the baseline and comparing against it both go through
 * hash_file, which keeps the two values comparable. Store and hashing failures are returned to the
 * caller.
 */
#include "cli/config_file.hpp"

#include "cli/driver.hpp"
#include "config/hash.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "storage/context_store.hpp"
#include "storage/get_db.hpp"

namespace qf::cli {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get("cli::config_file"); }

Result<storage::Store> store() { return storage::open_db_blocking(storage::kStoreName); }

}  // namespace

Result<std::string> hash_file(const fs::path& path) {
  QF_TRY(std::string main, config::file_hash(path));
  QF_TRY(config::FileHashes all, config::hash_fragment_files(path));
  std::string joined;
  for (const auto& [p, h] : all) {
    std::error_code ec;
    // The main file may be listed among the fragments, but its hash is already in `main`; counting
    // it again would make `joined` non-empty and change the result. If the comparison itself
    // fails, equivalent returns false and the entry is kept.
    if (fs::equivalent(p, path, ec)) continue;
    joined += p.string() + " " + h + "\n";
  }
  if (joined.empty()) return main;
  return config::sha256_hex(main + "\n" + joined);
}

Result<void> store_config_hash(const std::string& hash) {
  QF_TRY(storage::Store db, store());
  QF_TRY_VOID(db.insert(storage::kConfigFileHashKey, hash));
  return db.flush();
}

Result<void> persist_config_hash(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and goes on to
  // hash_file.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    logger().warn("Config file {} not found, skipping pushed config hash persistence", path.string());
    return ok();
  }
  QF_TRY(std::string hash, hash_file(path));
  QF_TRY_VOID(store_config_hash(hash));
  logger().debug("Persisted local config hash for {}", path.string());
  return ok();
}

Result<std::optional<std::string>> load_config_hash() {
  QF_TRY(storage::Store db, store());
  QF_TRY(std::optional<std::string> value, db.get(storage::kConfigFileHashKey));
  if (value && !utf8::is_valid(*value))
    return Error(ErrorKind::invalid_input, "stored config hash is not valid UTF-8");
  return value;
}

Result<void> warn_if_config_changed(const fs::path& path) {
  std::optional<fs::path> resolved = resolve_config_path(path);
  if (!resolved) return ok();
  QF_TRY(std::optional<std::string> stored, load_config_hash());
  // With no stored hash there is no baseline, so nothing is reported.
  if (!stored) return ok();
  QF_TRY(std::string current, hash_file(*resolved));
  if (current != *stored)
    log::get("cli::commands::start")
        .warn("Local config file {} has changed since last push. Please push config again or changes will not be "
              "applied",
              resolved->string());
  return ok();
}

}  // namespace qf::cli
