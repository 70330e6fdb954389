/*
 * Keeps one JSON record per device address in the store, and in memory a two-way index between
 * tokens and addresses. Opening the index scans the stored records by key prefix; storing a token
 * changes disk and index under one exclusive lock. Token checks are answered from memory under a
 * shared lock, while loading a full record goes to the store. The coroutine at the end hands out
 * one shared index and opens another only when the database is a different one.
 */
#include "storage/device_tokens.hpp"

#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/utc_text.hpp"
#include "storage/get_db.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace qf::storage {

namespace json = boost::json;

namespace {

bool digits(std::string_view s, std::size_t from, std::size_t n) {
  // The range is checked first, so callers may ask about positions past the end and simply get
  // false.
  if (from + n > s.size()) return false;
  for (std::size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Does no checking of its own: the caller must have passed the same range through digits first.
// "07" gives 0 * 10 + 0, then 0 * 10 + 7, so 7.
unsigned number(std::string_view s, std::size_t from, std::size_t n) {
  unsigned v = 0;
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
  return v;
}

Result<std::string> text_member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return Error::format(ErrorKind::invalid_input, "missing field `{}`", key);
  if (!it->value().is_string())
    return Error::format(ErrorKind::invalid_input, "invalid type for field `{}`: expected a string", key);
  return std::string(it->value().get_string());
}

}  // namespace

// Checks fixed positions first, then the variable tail. The shortest accepted text has 20
// characters: 10 of date, 1 separator, 8 of time and a closing "Z". The size test therefore also
// covers the fixed indexes read before the tail.
bool is_rfc3339(std::string_view t) {
  // date "T" time [fraction] offset; "t"/" " and "z" are accepted as RFC 3339 allows.
  if (t.size() < 20 || !digits(t, 0, 4) || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2))
    return false;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  if (!digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2)) return false;
  const unsigned month = number(t, 5, 2), day = number(t, 8, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  // Second 60 is accepted because RFC 3339 allows leap seconds.
  if (number(t, 11, 2) > 23 || number(t, 14, 2) > 59 || number(t, 17, 2) > 60) return false;
  // Index 19 is the first character after the seconds. A fraction such as ".25" moves `i` from 19
  // to 22, where the offset must begin.
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    std::size_t j = i + 1;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    // A dot with no digit after it is refused.
    if (j == i + 1) return false;
    i = j;
  }
  if (i == t.size()) return false;
  if ((t[i] == 'Z' || t[i] == 'z') && i + 1 == t.size()) return true;
  if (t[i] != '+' && t[i] != '-') return false;
  // A numeric offset such as "+05:30" must fill exactly the last six characters. The size
  // comparison comes first, which keeps the index i + 3 in range.
  return t.size() == i + 6 && digits(t, i + 1, 2) && t[i + 3] == ':' && digits(t, i + 4, 2) &&
         number(t, i + 1, 2) <= 23 && number(t, i + 4, 2) <= 59;
}

std::string StoredDeviceToken::to_json() const {
  json::object o;
  o["ip_address"] = ip_address;
  o["token"] = token;
  if (name) {
    o["name"] = *name;
  } else {
    // A missing name is written as null rather than left out; from_json reads both forms as no
    // name.
    o["name"] = nullptr;
  }
  o["updated_at"] = updated_at;
  return json::serialize(o);
}

Result<StoredDeviceToken> StoredDeviceToken::from_json(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error::format(ErrorKind::invalid_input, "stored device token is not JSON: {}", ec.message());
  if (!v.is_object()) return Error(ErrorKind::invalid_input, "stored device token is not a JSON object");
  const json::object& o = v.get_object();
  StoredDeviceToken r;
  // Fields are checked one after another, so the error names the first one that fails.
  QF_TRY(r.ip_address, text_member(o, "ip_address"));
  QF_TRY(r.token, text_member(o, "token"));
  if (auto it = o.find("name"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_string())
      return Error(ErrorKind::invalid_input, "invalid type for field `name`: expected a string or null");
    r.name = std::string(it->value().get_string());
  }
  QF_TRY(r.updated_at, text_member(o, "updated_at"));
  if (!is_rfc3339(r.updated_at))
    return Error(ErrorKind::invalid_input, "invalid field `updated_at`: not an RFC 3339 date-time");
  return r;
}

std::string device_token_key(std::string_view address) {
  std::string key(kDeviceTokenPrefix);
  key += address;
  return key;
}

// A failed scan fails the whole open, whereas a single unreadable record is only counted and
// skipped, so the other devices keep their tokens.
Result<std::shared_ptr<DeviceTokenIndex>> DeviceTokenIndex::open(Store store) {
  std::shared_ptr<DeviceTokenIndex> index(new DeviceTokenIndex(store));
  QF_TRY(std::vector<Entry> entries, store.tree().scan_prefix(kDeviceTokenPrefix));
  std::size_t unreadable = 0;
  for (auto& [key, value] : entries) {
    auto record = StoredDeviceToken::from_json(value);
    if (!record.ok()) {
      ++unreadable;
      continue;
    }
    // The address is taken from the key, not from the record's own `ip_address`. The lines below
    // copy the address and token into `tokens_` first and move them into `by_address_` last.
    std::string address = key.substr(kDeviceTokenPrefix.size());
    index->tokens_[record->token].push_back(address);
    index->by_address_[std::move(address)] = std::move(record->token);
  }
  if (unreadable > 0)
    log::get("storage::device_tokens")
        .warn("{} stored device token record(s) cannot be read; their devices must join again", unreadable);
  return index;
}

// The caller must hold `mu_` exclusively, or own the index alone. It drops the address from both
// maps.
void DeviceTokenIndex::forget_locked(const std::string& address) {
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  if (auto t = tokens_.find(it->second); t != tokens_.end()) {
    auto& addresses = t->second;
    addresses.erase(std::remove(addresses.begin(), addresses.end(), address), addresses.end());
    // is_issued tests only whether the token has an entry, so an empty list must not remain. With
    // one token held by A and B, forgetting A leaves [B], and forgetting B removes the token.
    if (addresses.empty()) tokens_.erase(t);
  }
  by_address_.erase(it);
}

Result<void> DeviceTokenIndex::store(std::string_view address, std::optional<std::string> name, std::string token) {
  StoredDeviceToken record{std::string(address), std::move(token), std::move(name),
                           runtime::utc_text(std::chrono::system_clock::now(), 'T', "Z")};
  const std::string key = device_token_key(address);
  {
    // The disk and the set change together, so the last write wins in both.
    std::unique_lock lock(mu_);
    // The disk comes first: if the insert fails, the function returns here and the index still
    // holds the former token.
    QF_TRY_VOID(store_.insert(key, record.to_json()));
    // The former token is dropped before the new one is added. Otherwise it would still count as
    // issued, and storing the same token again would list the address twice.
    forget_locked(record.ip_address);
    tokens_[record.token].push_back(record.ip_address);
    by_address_[record.ip_address] = record.token;
  }
  // Runs after the lock is released, so token checks do not wait for the flush.
  return store_.flush();
}

// Reads the store without taking `mu_`. No record gives an empty optional, while a record that
// cannot be read is an error.
Result<std::optional<StoredDeviceToken>> DeviceTokenIndex::load(std::string_view address) const {
  QF_TRY(std::optional<std::string> text, store_.get(device_token_key(address)));
  if (!text) return std::optional<StoredDeviceToken>();
  QF_TRY(StoredDeviceToken record, StoredDeviceToken::from_json(*text));
  return std::optional<StoredDeviceToken>(std::move(record));
}

bool DeviceTokenIndex::is_issued(std::string_view token) const {
  std::shared_lock lock(mu_);
  // Heterogeneous lookup needs C++20 transparent hashing; the token is short.
  return tokens_.count(std::string(token)) > 0;
}

std::vector<std::string> DeviceTokenIndex::issued_addresses(std::string_view token) const {
  std::shared_lock lock(mu_);
  auto it = tokens_.find(std::string(token));
  if (it == tokens_.end()) return {};
  // Returns a copy, because the list may change once the lock is gone.
  return it->second;
}

std::size_t DeviceTokenIndex::issued_count() const {
  std::shared_lock lock(mu_);
  // Counts distinct tokens, not devices: two addresses sharing one token count as 1.
  return tokens_.size();
}

runtime::Task<Result<std::shared_ptr<DeviceTokenIndex>>> device_tokens() {
  static std::mutex mu;
  static std::shared_ptr<DeviceTokenIndex> shared;
  QF_CO_TRY(Store store, co_await get_db());
  auto open = [store] () -> Result<std::shared_ptr<DeviceTokenIndex>> {
    // The lock is taken on the blocking worker and held through the open, so callers arriving
    // together wait for one scan and then share its result.
    std::lock_guard lock(mu);
    // Another database means a new index replaces the shared one; whoever still holds the former
    // keeps it alive through its pointer.
    if (shared && shared->backing_store().same_database(store)) return shared;
    QF_TRY(shared, DeviceTokenIndex::open(store));
    return shared;
  };
  co_return co_await runtime::spawn_blocking(open);
}

}  // namespace qf::storage
