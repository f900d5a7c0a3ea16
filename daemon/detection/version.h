#pragma once

// Agent tool versions as the tools print them, and the `versions` ranges of the
// detection rule file that limit an entry to some tool releases.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::daemon::detection {

// A version found in a tool's output: at least two dotted numeric components, and
// the token as printed (for logs only; it never takes part in comparisons).
struct CliVersion {
  std::vector<std::uint64_t> components;
  std::string text;
  bool operator==(const CliVersion&) const = default;
};

// Component by component, a missing component counting as 0 (1.2 == 1.2.0).
int compare_cli_versions(const CliVersion& a, const CliVersion& b);

// The first version-like token anywhere in the text: digits that start the text or
// follow a tab, line feed, space, "(", "v" or "V", with at least two components.
std::optional<CliVersion> parse_cli_version(std::string_view text);

struct VersionComparator {
  enum class Op : std::uint8_t { AtLeast, Greater, AtMost, Less, Equal, NotEqual };
  Op op = Op::Equal;
  CliVersion bound;
  bool operator==(const VersionComparator&) const = default;
};

// Comparators that must all hold; none matches every version (text "*").
struct VersionRange {
  std::vector<VersionComparator> comparators;
  std::string text = "*";
  bool operator==(const VersionRange&) const = default;
};

// ">=2.1.263, <3.0". Errors are the loader's texts, naming the range as given.
std::expected<VersionRange, std::string> parse_version_range(std::string_view range);

// An unknown version is in every range.
bool version_in_range(const VersionRange& range, const std::optional<CliVersion>& version);

}  // namespace orvel::daemon::detection
