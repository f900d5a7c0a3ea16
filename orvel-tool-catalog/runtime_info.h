#pragma once
// The runtime info report of orvel_info: which server this client is really talking
// to, built from the answer of GET /v1/status. Every problem is reported inside the
// report; building it never fails.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace orvel::tool_catalog {

struct ClientAdapterInfo {
  std::string name;
  std::string version;
  std::optional<std::string> mcp_protocol_version;
  std::optional<std::string> task_id;
};

// status: the decoded answer of GET /v1/status, or the text its request failed with.
json::Value build_runtime_info(std::string_view effective_base_url, const ClientAdapterInfo& client,
                               const std::expected<json::Value, std::string>& status,
                               const std::vector<std::string>& client_tools);

// Host and port of a URL as the report shows them (the scheme's default port when none
// is written); both absent when the text is not a URL.
struct UrlEndpoint {
  std::optional<std::string> host;
  std::optional<uint16_t> port;
};
UrlEndpoint url_endpoint(std::string_view url);

}  // namespace orvel::tool_catalog
