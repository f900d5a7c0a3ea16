#include "os/number.h"

namespace orvel::os {
namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kDigit = "invalid digit found in string";
constexpr std::string_view kLarge = "number too large to fit in target type";
constexpr std::string_view kSmall = "number too small to fit in target type";

// The magnitude of the digits, capped at `limit` (`over` when beyond it).
std::expected<std::uint64_t, std::string_view> magnitude(std::string_view digits, std::uint64_t limit,
                                                         std::string_view over) {
  if (digits.empty()) return std::unexpected(kDigit);
  std::uint64_t v = 0;
  bool too_big = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::unexpected(kDigit);
    const unsigned d = unsigned(ch - '0');
    if (too_big || d > limit || v > (limit - d) / 10) {
      too_big = true;  // keep reading: a later non-digit is the error that counts
      continue;
    }
    v = v * 10 + d;
  }
  if (too_big) return std::unexpected(over);
  return v;
}

}  // namespace

std::expected<std::uint64_t, std::string_view> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(kEmpty);
  if (text.front() == '+') text.remove_prefix(1);
  return magnitude(text, max, kLarge);
}

std::expected<std::int64_t, std::string_view> parse_signed(std::string_view text, std::int64_t min,
                                                           std::int64_t max) {
  if (text.empty()) return std::unexpected(kEmpty);
  const bool negative = text.front() == '-';
  if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
  if (negative) {
    const std::uint64_t limit = min < 0 ? 0 - std::uint64_t(min) : 0;
    auto m = magnitude(text, limit, kSmall);
    if (!m) return std::unexpected(m.error());
    const std::int64_t v = std::int64_t(0 - *m);  // modular: 2^63 becomes INT64_MIN
    if (v > max) return std::unexpected(kLarge);
    return v;
  }
  const std::uint64_t limit = max < 0 ? 0 : std::uint64_t(max);
  auto m = magnitude(text, limit, kLarge);
  if (!m) return std::unexpected(m.error());
  if (std::int64_t(*m) < min) return std::unexpected(kSmall);
  return std::int64_t(*m);
}

}  // namespace orvel::os
