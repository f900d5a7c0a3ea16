#include "vt/terminal.h"

#include <gtest/gtest.h>

using namespace orvel::vt;

TEST(Terminal, CreateRejectsZeroSize) {
  auto t = Terminal::create(0, 24, 0);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "invalid value");
  EXPECT_EQ(Error(ErrorCode::OutOfSpace, 42).message(), "out of space, 42 bytes required");
}
