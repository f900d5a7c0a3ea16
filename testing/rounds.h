#pragma once
// How many rounds a long test loop runs: the full count in an optimised build and
// fewer under the sanitizers, which run several times slower; every round takes
// the same paths, so the sanitizers still see each of them. A variable set in the
// environment overrides both (a soak: ORVEL_HANDOFF_ROUNDS=1000).
//
//   for (int round = 0; round < test_support::rounds(100, 20, "ORVEL_HANDOFF_ROUNDS"); ++round)

#include <algorithm>
#include <cstdlib>

namespace orvel::test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline int rounds(int full, int under_sanitizer, const char* variable = nullptr) {
  if (variable != nullptr) {
    if (const char* text = std::getenv(variable); text != nullptr && *text != '\0') return std::max(1, std::atoi(text));
  }
  return kSanitized ? under_sanitizer : full;
}

}  // namespace orvel::test_support
