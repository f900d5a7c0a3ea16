#include "task-transfer/protocol/encoding.h"

#include <gtest/gtest.h>

namespace orvel::transfer_protocol {
namespace {

TEST(UrlEncoding, TaskIdsStayOneSegmentAndQueryValuesOneValue) {
  struct Case {
    std::string task_id, encoded;
  };
  const Case cases[] = {
      {"../x", "..%2Fx"},
      {"a b&c=d", "a%20b%26c%3Dd"},
      {"\xc3\xa9", "%C3%A9"},
      {"Az09-._~", "Az09-._~"},
      {"", ""},
      {"?#%+", "%3F%23%25%2B"},
      {std::string(1024, 'a'), std::string(1024, 'a')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_task_id_segment(c.task_id).value(), c.encoded);
    EXPECT_EQ(percent_encode_query_value(c.task_id), c.encoded);
  }
  struct Refused {
    std::string task_id, error;
  };
  const Refused refused[] = {
      {std::string(1025, 'a'), "protocol error: task ID exceeds 1024 UTF-8 bytes (received 1025)"},
      {"a\tb", "protocol error: task ID contains an ASCII control character"},
      {"a\x7f", "protocol error: task ID contains an ASCII control character"},
      {std::string(1, '\0'), "protocol error: task ID contains an ASCII control character"},
      // A dot segment names this or the parent directory to a server that normalises paths.
      {".", R"(protocol error: task ID must not be "." or "..")"},
      {"..", R"(protocol error: task ID must not be "." or "..")"},
  };
  for (const Refused& r : refused) EXPECT_EQ(encode_task_id_segment(r.task_id).error().message(), r.error);
  EXPECT_EQ(percent_encode_query_value("a\tb"), "a%09b");
  // Dots among other bytes, or escaped, are no dot segment.
  for (const char* id : {"...", ".a", "%2e", "%2E%2E", "./"}) EXPECT_TRUE(encode_task_id_segment(id).has_value()) << id;
}

}  // namespace
}  // namespace orvel::transfer_protocol
