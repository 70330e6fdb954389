#pragma once
// What a syslog listener holds for its source (made once, shared by handle)
// and the builder a collector fills per line, shared by the benchmarks.

#include "types/log_event.hpp"

#include <string_view>
#include <utility>

namespace qf::bench {

struct SourceTexts {
  types::SharedText sourcetype{"rsyslog"};
  types::SharedText source_identifier{"syslog_in"};
  types::SharedText log_source{"Rsyslog:0.0.0.0:514"};
  types::SharedText index{"security-events"};
};

// `peer` is the sender's address, formatted per message.
inline types::LogEventBuilder syslog_builder(const SourceTexts& src, std::string_view line, std::string_view peer) {
  return std::move(types::LogEventBuilder()
                       .raw(line)
                       .ip(peer)
                       .sourcetype(src.sourcetype)
                       .source_identifier(src.source_identifier)
                       .log_source(src.log_source)
                       .index(src.index));
}

}  // namespace qf::bench
