#pragma once
// Keeping credentials out of the Kafka client's log lines and errors.

#include <string>
#include <string_view>
#include <vector>

namespace qf::kafka {

// `text` with every occurrence of each of `secrets` (longest first, see
// ClientProperties::secret_values) replaced by the mask.
std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace qf::kafka
