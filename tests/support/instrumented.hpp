#pragma once

// Sanitizer builds run several times slower: waits for a condition (never
// fixed sleeps) take this factor, and checks of memory figures are skipped
// there (freed memory stays in quarantine).
namespace qf::testing_support {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kInstrumented = true;
inline constexpr int kSlowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr bool kInstrumented = true;
inline constexpr int kSlowdown = 3;
#else
inline constexpr bool kInstrumented = false;
inline constexpr int kSlowdown = 1;
#endif

}  // namespace qf::testing_support
