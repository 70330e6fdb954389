#pragma once
// The keys every transform entry carries beside its kind's own keys. Kind
// records hold it flattened: its keys stand in the entry itself.

#include <optional>
#include <string>
#include <vector>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct CommonTransformConfig {
  // A name the entry may carry. Entries are found by their map key, never by
  // this; it is read but never written.
  std::string identifier;
  // Identifiers whose events the transform consumes: sources, transforms (map
  // keys) or route names. Absent and empty both consume nothing, but they are
  // written differently (null and []).
  std::optional<std::vector<std::string>> inputs;
  bool enabled = true;

  static CommonTransformConfig defaults() { return CommonTransformConfig{}; }

  bool operator==(const CommonTransformConfig&) const = default;
  static const serde::Record<CommonTransformConfig>& record();
};

}  // namespace qf::config
