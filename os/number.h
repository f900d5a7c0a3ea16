#pragma once

// Strict decimal numbers as configuration and command lines give them: an
// optional sign ("+" only for unsigned), then ASCII digits and nothing else.
// Failures carry the usual texts: "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type",
// "number too small to fit in target type".

#include <cstdint>
#include <expected>
#include <string_view>

namespace orvel::os {

// A number from 0 to `max`.
std::expected<std::uint64_t, std::string_view> parse_unsigned(std::string_view text,
                                                              std::uint64_t max = UINT64_MAX);
// A number from `min` to `max`.
std::expected<std::int64_t, std::string_view> parse_signed(std::string_view text, std::int64_t min = INT64_MIN,
                                                           std::int64_t max = INT64_MAX);

// a + b, or UINT64_MAX where the sum would wrap: byte and entry counts that bound
// something must never come round to small again.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace orvel::os
