#include <gtest/gtest.h>

#include "json/json.h"

namespace json = orvel::json;

TEST(JsonSmoke, ParsesAndWrites) {
  auto v = json::Value::parse(R"({"b":1,"a":[true,null,-2,2.5,"x"]})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->dump(), R"({"a":[true,null,-2,2.5,"x"],"b":1})");
}
