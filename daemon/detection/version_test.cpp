#include "daemon/detection/version.h"

#include <gtest/gtest.h>

namespace orvel::daemon::detection {
namespace {

TEST(CliVersion, FindsTheFirstVersionToken) {
  struct Case {
    std::string_view text;
    std::vector<std::uint64_t> components;  // empty: no version
    std::string_view token;
  };
  const Case cases[] = {
      {"tool 2.1.263 (stable)", {2, 1, 263}, "2.1.263"},
      {"V1.17", {1, 17}, "1.17"},
      {"tool v0.153.0,", {0, 153, 0}, "0.153.0"},
      {"(1.17)", {1, 17}, "1.17"},
      {"2.1.263-beta build", {2, 1, 263}, "2.1.263-beta"},
      {"x1.2", {}, ""},
      {"version 3", {}, ""},
      {"1.x 2.0", {2, 0}, "2.0"},
      {"Version 3 build 1.2.3", {1, 2, 3}, "1.2.3"},
      {"1.2.;)", {1, 2}, "1.2."},
      {"a\t4.5\u00a0rest", {4, 5}, "4.5"},
      {"12345678901234567890123456.1", {UINT64_MAX, 1}, "12345678901234567890123456.1"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_cli_version(c.text);
    if (c.components.empty()) {
      EXPECT_FALSE(v.has_value());
      continue;
    }
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->components, c.components);
    EXPECT_EQ(v->text, c.token);
  }
}

CliVersion v(std::string_view text) { return parse_cli_version(text).value(); }

TEST(CliVersion, ComparesComponentsWithMissingOnesAsZero) {
  EXPECT_EQ(compare_cli_versions(v("1.2"), v("1.2.0")), 0);
  EXPECT_LT(compare_cli_versions(v("1.2"), v("1.2.1")), 0);
  EXPECT_GT(compare_cli_versions(v("1.2"), v("1.1.9")), 0);
  EXPECT_LT(compare_cli_versions(v("2.1.262"), v("2.1.263")), 0);
}

TEST(VersionRange, ParsesAndMatches) {
  struct Case {
    std::string_view range;
    std::string_view version;
    bool in;
  };
  const Case cases[] = {
      {"*", "0.0", true},         {"", "9.9", true},           {"  *  ", "1.0", true},
      {">=2.1.263, <3.0", "2.5", true}, {">=2.1.263, <3.0", "3.0", false}, {">= 2.1 , < 3.0", "2.9.9", true},
      {"=2.1", "2.1.0", true},    {"==2.1", "2.1", true},      {"!=2.1", "2.1", false},
      {"<2.1.263", "2.1.262", true}, {"<2.1.263", "2.1.263", false}, {">2.0", "2.0", false},
      {"<=2.0", "2.0", true},     {">=2.1.263 <3", "9.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + std::string(c.version));
    const auto range = parse_version_range(c.range);
    ASSERT_TRUE(range.has_value()) << range.error();
    EXPECT_EQ(version_in_range(*range, v(c.version)), c.in);
    EXPECT_TRUE(version_in_range(*range, std::nullopt));  // unknown is in every range
  }
  EXPECT_EQ(parse_version_range("  *  ")->text, "*");
  EXPECT_EQ(parse_version_range(" >=1.0 ")->text, ">=1.0");
  EXPECT_TRUE(version_in_range(*parse_version_range("<0.1"), std::nullopt));
}

TEST(VersionRange, RefusesMalformedRanges) {
  struct Case {
    std::string_view range;
    std::string_view error;
  };
  const Case cases[] = {
      {"*, >=1.0", "version range *, >=1.0 has no comparator in *"},
      {">=1.0,", "empty comparator in version range >=1.0,"},
      {"2.1", "version range 2.1 has no comparator in 2.1"},
      {">=2", "version range >=2 has an unparseable version in >=2"},
      {">= 2.1 , < 3", "version range >= 2.1 , < 3 has an unparseable version in < 3"},
      {"~1.0", "version range ~1.0 has no comparator in ~1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const auto range = parse_version_range(c.range);
    ASSERT_FALSE(range.has_value());
    EXPECT_EQ(range.error(), c.error);
  }
}

}  // namespace
}  // namespace orvel::daemon::detection
