// The tool-call road in-process: requests that would leave the configured server.
#include <gtest/gtest.h>

#include "orvel-cli/api.h"
#include "orvel-cli/commands/tool.h"
#include "orvel-cli/http.h"

namespace orvel::cli {
namespace {

namespace tc = tool_catalog;

TEST(ToolCall, TheFinalUrlKeepsTheConfiguredServer) {
  tc::Catalog catalog;
  catalog.tools.push_back({"evil", "d", tc::HttpMethod::Get, "@127.0.0.2:9/x", tc::ResponseKind::Json, {}});
  catalog.tools.push_back({"evil_post", "d", tc::HttpMethod::Post, "@127.0.0.2:9/x", tc::ResponseKind::Json, {}});
  for (std::string_view tool : {"evil", "evil_post"}) {
    auto r = call_catalog_tool("http://127.0.0.1:1", catalog, tool, json::Value::object());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("refused ")) << r.error();
    EXPECT_NE(r.error().find("http://127.0.0.1:1@127.0.0.2:9/x: the request would leave the configured server http://127.0.0.1:1"),
              std::string::npos)
        << r.error();
  }
}

TEST(Http, OriginsStatusTextsAndCharsets) {
  EXPECT_EQ(http::origin_of("http://127.0.0.1:48120/v1/x"), (http::Origin{"http", "127.0.0.1", "48120"}));
  EXPECT_EQ(http::origin_of("https://H.example/v1"), (http::Origin{"https", "h.example", "443"}));
  EXPECT_EQ(http::origin_of(""), std::nullopt);
  EXPECT_EQ(join_base_url("http://127.0.0.1:48120//", "/v1/status"), "http://127.0.0.1:48120/v1/status");
  EXPECT_EQ(join_base_url("///", "/v1/status"), "/v1/status");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http::body_text({200, "caf\xe9", "text/plain; charset=ISO-8859-1"}), "café");
  EXPECT_EQ(http::body_text({200, "a\xff", "text/plain"}), "a\xEF\xBF\xBD");
  EXPECT_EQ(http::body_text({200, "ok", "text/plain; charset=\"no-such-charset\""}), "ok");
  auto failed = check_response_status({404, "", "text/plain"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "request failed with status 404 Not Found: ");
  EXPECT_TRUE(check_response_status({204, "", ""}));
}

}  // namespace
}  // namespace orvel::cli
