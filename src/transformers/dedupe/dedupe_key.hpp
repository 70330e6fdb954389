#pragma once
// The deduplication key of an event: a keyed 64-bit hash over chosen fields.

#include "config/transforms/dedupe.hpp"
#include "types/log_event.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qf::transformers::dedupe {

// Which fields make up the key, worked out once per configuration.
class KeySpec {
 public:
  // `ignore` present: every field but those listed. Else `match` when it
  // names at least one field. Else the payload alone ("raw").
  explicit KeySpec(const config::DedupeFieldsConfig& fields);

  bool ignore_mode() const noexcept { return ignore_mode_; }
  std::uint64_t key_of(const types::LogEvent& event) const;

 private:
  std::uint64_t match_key(const types::LogEvent& event) const;
  std::uint64_t ignore_key(const types::LogEvent& event) const;
  bool ignores_extra(std::string_view key) const;

  bool ignore_mode_ = false;
  // Match mode: the names in list order, each with what it names (a
  // standard field's number, or -1 and the extra key).
  struct MatchName {
    std::string name;
    int standard;
    std::string extra_key;
  };
  std::vector<MatchName> match_;
  // Ignore mode: the standard fields left out (one bit each) and the extra
  // keys left out (as listed, and without an "extra." prefix), sorted.
  std::uint32_t ignored_standard_ = 0;
  std::vector<std::string> ignored_extra_;
};

}  // namespace qf::transformers::dedupe
