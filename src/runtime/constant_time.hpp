#pragma once
// Comparing secrets without telling, by the time taken, how much matched.

#include <cstddef>
#include <string_view>

namespace qf::runtime {

// True when `presented` equals `secret`. Every byte of `secret` is looked at
// whatever matched before, so the time depends on the secret's length only.
inline bool constant_time_equal(std::string_view secret, std::string_view presented) {
  unsigned char diff = secret.size() == presented.size() ? 0 : 1;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(secret[i]) ^ p);
  }
  // Read through a volatile so the loop is not cut short at the first
  // difference by the optimiser.
  volatile unsigned char result = diff;
  return result == 0;
}

}  // namespace qf::runtime
