#pragma once

// Test helpers: write a record, read one from a buffered value (as inside a
// protocol line: errors without position).

#include <expected>
#include <initializer_list>

#include <gtest/gtest.h>
#include <string>
#include <string_view>

#include "json/json.h"

namespace orvel::daemon::testing {

template <typename T>
std::string write(const T& value) {
  std::string out;
  orvel::json::Writer w(out);
  encode(w, value);
  return out;
}

template <typename T>
std::expected<T, std::string> read_buffered(std::string_view text) {
  orvel::json::Document doc;
  if (auto s = doc.parse(text); !s) return std::unexpected(s.error().text());
  T value{};
  if (auto s = decode(doc.root(), value); !s) return std::unexpected(s.error().text());
  return value;
}

// One row of a reading table: the input and either the text it is written back
// as, or the error text it is refused with.
struct ReadCase {
  const char* input;
  const char* rewritten;  // nullptr when refused
  const char* error;      // nullptr when accepted
};

template <typename T>
void check_read_cases(std::initializer_list<ReadCase> cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = read_buffered<T>(c.input);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value()) << write(*got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(write(*got), c.rewritten);
      // Written text reads back to the same value.
      auto again = read_buffered<T>(write(*got));
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_TRUE(*again == *got);
    }
  }
}

}  // namespace orvel::daemon::testing
