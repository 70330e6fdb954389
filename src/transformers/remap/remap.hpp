#pragma once
// The "remap" kind: a program rewrites each event in place; the result goes
// on as a new event, or as one event per element when the program made the
// event an array.

#include "transformers/transformer.hpp"

#include <cstddef>
#include <string>

namespace qf::transformers {

// The largest program file read.
inline constexpr std::size_t kMaxRemapFileBytes = 1024 * 1024;

// The program text of an entry: `source`, else the content of `file`, else
// the contents of `files` each followed by a line feed. Files must be regular
// files of at most kMaxRemapFileBytes. Blocks: call it on the blocking pool.
Result<std::string> load_remap_source(const config::RemapTransformConfig& entry);

TransformerPtr make_remap_transformer(std::string identifier, const config::RemapTransformConfig& entry,
                                      const TransformerServices& services);

}  // namespace qf::transformers
