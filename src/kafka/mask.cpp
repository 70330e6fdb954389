#include "kafka/mask.hpp"

#include "config/serde/codec.hpp"

namespace qf::kafka {

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (auto pos = out.find(s); pos != std::string::npos; pos = out.find(s, pos + config::serde::kSecretMask.size())) {
      out.replace(pos, s.size(), config::serde::kSecretMask);
    }
  }
  return out;
}

}  // namespace qf::kafka
