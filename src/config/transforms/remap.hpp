#pragma once
// The `remap` transform kind: a VRL program run on each event, given inline,
// as one file or as several files. The reader accepts an entry with none of
// the three; the transformer refuses it when it is built.

#include "config/transforms/common.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::config {

struct RemapTransformConfig {
  static constexpr std::string_view kind_tag = "remap";

  CommonTransformConfig common;
  std::optional<std::string> source;
  std::optional<std::string> file;
  std::optional<std::vector<std::string>> files;
  bool drop_on_abort = true;
  bool drop_on_error = false;

  static RemapTransformConfig defaults() { return RemapTransformConfig{}; }

  bool operator==(const RemapTransformConfig&) const = default;
  static const serde::Record<RemapTransformConfig>& record();
};

}  // namespace qf::config
