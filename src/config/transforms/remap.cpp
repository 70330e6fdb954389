/*
 * Describes the keys of a remap entry in one shared record, built on first use. The three ways to
 * give the program are separate optional keys, and the record does not check how many of them are
 * set.
 */
#include "config/transforms/remap.hpp"

#include "config/serde/record.hpp"

// The program files are paths: a wrong value is reported as "expected path string".
namespace qf::config {

const serde::Record<RemapTransformConfig>& RemapTransformConfig::record() {
  // The file members are plain strings, so their path codecs have to be named here; with the
  // default codec they would read as ordinary text. An unset program key is not written. The two
  // drop flags carry no such option and fall back to true for aborts and false for errors.
  static const auto r =
      serde::Record<RemapTransformConfig>("RemapTransformConfig", "")
          .flatten("common", &RemapTransformConfig::common)
          .field("source", &RemapTransformConfig::source,
                 {.no_default = true, .doc = "Inline VRL program run for each event", .skip_if_none = true})
          .field<serde::OptionalCodec<std::string, serde::PathCodec>>(
              "file", &RemapTransformConfig::file,
                 {.no_default = true, .doc = "Path of a single VRL program file run for each event", .skip_if_none = true})
          .field<serde::OptionalCodec<std::vector<std::string>, serde::VectorCodec<std::string, serde::PathCodec>>>(
              "files", &RemapTransformConfig::files,
                 {.no_default = true, .doc = "Paths of several VRL program files, run in sequence for each event", .skip_if_none = true})
          .field("drop_on_abort", &RemapTransformConfig::drop_on_abort,
                 {.doc = "Drops any event that is manually aborted during processing"})
          .field("drop_on_error", &RemapTransformConfig::drop_on_error,
                 {.doc = "Drops any event that encounters an error during processing"});
  return r;
}

}  // namespace qf::config
