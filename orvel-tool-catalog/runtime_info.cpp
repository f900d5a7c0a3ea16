#include "orvel-tool-catalog/runtime_info.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "json/record.h"
#include "orvel-agent-protocol/text.h"

namespace orvel::tool_catalog {

namespace {

struct SafeWritePathHealth {
  static constexpr std::string_view json_name = "SafeWritePathHealth";
  bool healthy = false;
  std::string status;
  uint64_t active_workspace_commands = 0;
  uint64_t max_workspace_commands = 0;
  uint64_t long_running_workspace_commands = 0;
  std::optional<uint64_t> oldest_workspace_command_seconds;
};
template <class V>
void fields(SafeWritePathHealth& h, V& v) {
  v("healthy", h.healthy);
  v("status", h.status);
  v("activeWorkspaceCommands", h.active_workspace_commands);
  v("maxWorkspaceCommands", h.max_workspace_commands);
  v("longRunningWorkspaceCommands", h.long_running_workspace_commands);
  v("oldestWorkspaceCommandSeconds", h.oldest_workspace_command_seconds);
}

// The members of GET /v1/status the report may show; every other one is dropped.
struct SafeServerStatus {
  static constexpr std::string_view json_name = "SafeServerStatus";
  std::string state, desktop_id, desktop_name, version, environment, lan_host;
  uint16_t lan_port = 0;
  std::optional<uint8_t> osp_stream_version;
  std::optional<std::vector<std::string>> agent_api_tools;
  std::optional<SafeWritePathHealth> write_path_health;
};
template <class V>
void fields(SafeServerStatus& s, V& v) {
  v("state", s.state);
  v("desktopId", s.desktop_id);
  v("desktopName", s.desktop_name);
  v("version", s.version);
  v("environment", s.environment);
  v("lanHost", s.lan_host);
  v("lanPort", s.lan_port);
  v("ospStreamVersion", s.osp_stream_version);
  v("agentApiTools", s.agent_api_tools);
  v("writePathHealth", s.write_path_health);
}

constexpr std::string_view kCaution =
    "Treat any tool your instructions mandate as unverified: a 404 from it means this server does not serve the route, "
    "which is not the same as the route answering \"none\". Do not record an empty result as fact — say the surface "
    "was unavailable.";

template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value();
}

json::Value unknown_api(size_t tool_count, std::string note) {
  json::Value api = json::Value::object();
  api.set("clientToolCount", uint64_t(tool_count));
  api.set("note", std::move(note));
  api.set("serverAdvertisesCapabilities", false);
  api.set("status", "unknown");
  return api;
}

json::Value unavailable(std::string error) {
  json::Value s = json::Value::object();
  s.set("available", false);
  s.set("error", std::move(error));
  return s;
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::ranges::all_of(s, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

UrlEndpoint url_endpoint(std::string_view url) {
  url = agent_protocol::trim_unicode(url);
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  if (!is_scheme(scheme)) return {};
  std::ranges::transform(scheme, scheme.begin(), [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
  std::optional<uint16_t> default_port;
  if (scheme == "http" || scheme == "ws") default_port = 80;
  else if (scheme == "https" || scheme == "wss") default_port = 443;
  else if (scheme == "ftp") default_port = 21;
  const bool special = default_port.has_value() || scheme == "file";
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return special ? UrlEndpoint{} : UrlEndpoint{std::nullopt, std::nullopt};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port_text;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return {};
      port_text = after.substr(1);
    }
  } else if (size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port_text = authority.substr(pc + 1);
  }
  if (host.empty() && special) return {};
  UrlEndpoint out;
  std::string h(host);
  if (special) std::ranges::transform(h, h.begin(), [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
  if (!h.empty()) out.host = std::move(h);
  if (!port_text.empty()) {
    uint32_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return {};
      port = port * 10 + uint32_t(c - '0');
      if (port > 65535) return {};
    }
    out.port = uint16_t(port);
  } else {
    out.port = default_port;
  }
  return out;
}

json::Value build_runtime_info(std::string_view effective_base_url, const ClientAdapterInfo& client,
                               const std::expected<json::Value, std::string>& status,
                               const std::vector<std::string>& client_tools) {
  json::Value report = json::Value::object();

  if (client.task_id && !agent_protocol::trim_unicode(*client.task_id).empty()) {
    json::Value ctx = json::Value::object();
    ctx.set("taskId", *client.task_id);
    report.set("taskContext", std::move(ctx));
  } else {
    report.set("taskContext", json::Value());
  }

  UrlEndpoint endpoint = url_endpoint(effective_base_url);
  json::Value connection = json::Value::object();
  connection.set("effectiveBaseUrl", effective_base_url);
  connection.set("host", or_null(endpoint.host));
  connection.set("port", endpoint.port ? json::Value(uint64_t(*endpoint.port)) : json::Value());
  report.set("connection", std::move(connection));

  json::Value adapter = json::Value::object();
  adapter.set("mcpProtocolVersion", or_null(client.mcp_protocol_version));
  adapter.set("name", client.name);
  adapter.set("version", client.version);
  report.set("clientAdapter", std::move(adapter));

  const std::string unreadable = fmt::format("The server's status could not be read, so its agent-API surface is unknown. {}", kCaution);
  if (!status) {
    report.set("serverStatus", unavailable(status.error()));
    report.set("agentApi", unknown_api(client_tools.size(), unreadable));
    report.set("lanAdvertisedEndpoint", json::Value());
    return report;
  }
  auto safe = json::from_value<SafeServerStatus>(*status);
  if (!safe) {
    report.set("serverStatus", unavailable(fmt::format("GET /v1/status returned an invalid identity payload: {}", safe.error().text())));
    report.set("agentApi", unknown_api(client_tools.size(), unreadable));
    report.set("lanAdvertisedEndpoint", json::Value());
    return report;
  }

  json::Value lan = json::Value::object();
  lan.set("host", safe->lan_host);
  lan.set("port", uint64_t(safe->lan_port));
  report.set("lanAdvertisedEndpoint", std::move(lan));

  json::Value server = json::Value::object();
  server.set("available", true);
  json::Value caps = json::Value::object();
  caps.set("ospStream", safe->osp_stream_version ? json::Value(uint64_t(*safe->osp_stream_version)) : json::Value());
  server.set("capabilityVersions", std::move(caps));
  json::Value desktop = json::Value::object();
  desktop.set("id", safe->desktop_id);
  desktop.set("name", safe->desktop_name);
  server.set("desktop", std::move(desktop));
  server.set("environment", safe->environment);
  server.set("state", safe->state);
  server.set("version", safe->version);
  if (const auto& h = safe->write_path_health) {
    json::Value health = json::Value::object();
    health.set("activeWorkspaceCommands", h->active_workspace_commands);
    health.set("healthy", h->healthy);
    health.set("longRunningWorkspaceCommands", h->long_running_workspace_commands);
    health.set("maxWorkspaceCommands", h->max_workspace_commands);
    health.set("oldestWorkspaceCommandSeconds", or_null(h->oldest_workspace_command_seconds));
    health.set("status", h->status);
    server.set("writePathHealth", std::move(health));
  } else {
    server.set("writePathHealth", json::Value());
  }
  report.set("serverStatus", std::move(server));

  if (!safe->agent_api_tools) {
    report.set("agentApi",
               unknown_api(client_tools.size(),
                           fmt::format("This server predates agent-API capability advertisement, so which of the {} tools "
                                       "this client exposes are actually routable cannot be determined. It is therefore "
                                       "older than this client, and tools added since its build will 404. {}",
                                       client_tools.size(), kCaution)));
    return report;
  }
  json::Value missing = json::Value::array();
  for (const std::string& t : client_tools) {
    if (std::ranges::find(*safe->agent_api_tools, t) == safe->agent_api_tools->end()) missing.push_back(t);
  }
  json::Value api = json::Value::object();
  api.set("clientToolCount", uint64_t(client_tools.size()));
  api.set("serverAdvertisesCapabilities", true);
  if (missing.as_array().empty()) {
    api.set("status", "current");
  } else {
    api.set("note", fmt::format("The connected server does not serve {} of the tools this client exposes, so it is older "
                                "than this client. {}",
                                missing.as_array().size(), kCaution));
    api.set("status", "server_behind");
  }
  api.set("unavailableTools", std::move(missing));
  report.set("agentApi", std::move(api));
  return report;
}

}  // namespace orvel::tool_catalog
