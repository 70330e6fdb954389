#pragma once
// How a running component took new settings: applied in place (it keeps
// running with them), or it must be rebuilt, which its owner does (stop,
// make anew, start). No component stops itself inside an update.

namespace qf::runtime {

enum class UpdateOutcome { applied, restart_needed };

}  // namespace qf::runtime
