#pragma once
// What a throttle transformer works out from its record: the key and
// exclude programs, the limits, and how one event is classified.

#include "config/transforms/throttle.hpp"
#include "transformers/common/gcra.hpp"
#include "types/log_event.hpp"
#include "vrl/program.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qf::log {
class Logger;
}

namespace qf::transformers::throttle {

inline constexpr std::string_view kDefaultBucket = "default";

struct ThrottlePrograms {
  std::shared_ptr<const vrl::Program> key;      // absent: every event goes to "default"
  std::shared_ptr<const vrl::Program> exclude;  // absent: nothing is excluded
  // The event fields the two programs can reach.
  vrl::EventFields fields;
  // Absent when window_ms is 0: then nothing is limited.
  std::optional<Gcra> limiter;
};

// The expression inside a key template: the trimmed text, or the trimmed
// text between "{{" and "}}" when it is wrapped in both. None when the
// braces hold nothing.
std::optional<std::string> key_expression(std::string_view key_field);

// Compiles both programs and works out the limits, logging what is wrong
// (into `log`, with the transformer's identifier where a line names it).
ThrottlePrograms compile_programs(const config::ThrottleTransformConfig& record, std::string_view identifier,
                                  log::Logger& log);

// Where one event goes.
struct Classified {
  bool excluded = false;      // passes without using any allowance
  std::string bucket;         // when not excluded
  std::string exclude_error;  // non-empty: the exclude program failed (counted as not excluded)
  std::string key_error;      // non-empty: the key program failed (bucket "default")
};

void classify(const ThrottlePrograms& programs, const types::LogEvent& event, Classified& out);

}  // namespace qf::transformers::throttle
