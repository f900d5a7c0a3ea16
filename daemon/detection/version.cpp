#include "daemon/detection/version.h"

#include <fmt/format.h>

#include <limits>

#include "daemon/detection/text.h"

namespace orvel::daemon::detection {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool may_precede_version(char c) { return c == '\t' || c == '\n' || c == ' ' || c == '(' || c == 'v' || c == 'V'; }

}  // namespace

int compare_cli_versions(const CliVersion& a, const CliVersion& b) {
  const std::size_t n = std::max(a.components.size(), b.components.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.components.size() ? a.components[i] : 0;
    const std::uint64_t y = i < b.components.size() ? b.components[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<CliVersion> parse_cli_version(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i]) || (i > 0 && !may_precede_version(text[i - 1]))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::vector<std::uint64_t> components;
    std::size_t pos = i;
    for (;;) {
      std::uint64_t value = 0;
      while (pos < text.size() && is_digit(text[pos])) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
        ++pos;
      }
      components.push_back(value);
      if (pos + 1 < text.size() && text[pos] == '.' && is_digit(text[pos + 1])) {
        ++pos;
        continue;
      }
      break;
    }
    if (components.size() < 2) {
      i = pos;  // a lone number is passed over
      continue;
    }
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t next = end;
      if (is_white_space(next_code_point(text, next))) break;
      end = next;
    }
    while (end > start && (text[end - 1] == ')' || text[end - 1] == ',' || text[end - 1] == ';')) --end;
    return CliVersion{std::move(components), std::string(text.substr(start, end - start))};
  }
  return std::nullopt;
}

std::expected<VersionRange, std::string> parse_version_range(std::string_view range) {
  const std::string_view trimmed = trim(range);
  VersionRange out;
  if (trimmed.empty() || trimmed == "*") return out;
  out.text = std::string(trimmed);
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = trimmed.find(',', from);
    const std::string_view piece =
        trim(trimmed.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (piece.empty()) return std::unexpected(fmt::format("empty comparator in version range {}", range));
    using Op = VersionComparator::Op;
    Op op = Op::Equal;
    std::size_t skip = 0;
    if (piece.size() >= 2) {
      const std::string_view two = piece.substr(0, 2);
      if (two == ">=") op = Op::AtLeast, skip = 2;
      else if (two == "<=") op = Op::AtMost, skip = 2;
      else if (two == "!=") op = Op::NotEqual, skip = 2;
      else if (two == "==") op = Op::Equal, skip = 2;
    }
    if (skip == 0) {
      switch (piece[0]) {
        case '<': op = Op::Less; break;
        case '=': op = Op::Equal; break;
        case '>': op = Op::Greater; break;
        default: return std::unexpected(fmt::format("version range {} has no comparator in {}", range, piece));
      }
      skip = 1;
    }
    auto bound = parse_cli_version(trim(piece.substr(skip)));
    if (!bound) return std::unexpected(fmt::format("version range {} has an unparseable version in {}", range, piece));
    out.comparators.push_back(VersionComparator{op, std::move(*bound)});
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return out;
}

bool version_in_range(const VersionRange& range, const std::optional<CliVersion>& version) {
  if (!version) return true;
  using Op = VersionComparator::Op;
  for (const VersionComparator& c : range.comparators) {
    const int cmp = compare_cli_versions(*version, c.bound);
    bool holds = false;
    switch (c.op) {
      case Op::AtLeast: holds = cmp >= 0; break;
      case Op::Greater: holds = cmp > 0; break;
      case Op::AtMost: holds = cmp <= 0; break;
      case Op::Less: holds = cmp < 0; break;
      case Op::Equal: holds = cmp == 0; break;
      case Op::NotEqual: holds = cmp != 0; break;
    }
    if (!holds) return false;
  }
  return true;
}

}  // namespace orvel::daemon::detection
