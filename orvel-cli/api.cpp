#include "orvel-cli/api.h"

#include <cstdlib>

#include <fmt/format.h>

#include "orvel-cli/text.h"
#include "orvel-tool-catalog/catalog.h"
#include "orvel-tool-catalog/request.h"

namespace orvel::cli {

namespace {

constexpr std::string_view kTokenVar = "ORVEL_TASK_EVENTS_TOKEN_PATH";

bool needs_token(std::string_view path) { return path.substr(0, path.find('?')) == "/v1/task-events"; }

std::expected<http::Response, std::string> send_with(http::Method method, std::string_view base_url, std::string_view path,
                                                     const std::vector<http::Header>& headers,
                                                     const std::optional<std::string>& body) {
  auto response = http::send(method, join_base_url(base_url, path), headers, body);
  if (!response) return std::unexpected(fmt::format("request failed: {}", response.error().text()));
  return std::move(*response);
}

// The GET road: token rule, send, status check.
std::expected<http::Response, std::string> get_checked(std::string_view base_url, std::string_view path) {
  std::vector<http::Header> headers;
  if (needs_token(path)) {
    auto token = read_task_events_token();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token) headers.push_back({"authorization", "Bearer " + **token});
  }
  auto response = send_with(http::Method::Get, base_url, path, headers, std::nullopt);
  if (!response) return response;
  if (auto ok = check_response_status(*response); !ok) return std::unexpected(std::move(ok.error()));
  return response;
}

}  // namespace

std::string join_base_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url.append(path);
  return url;
}

std::expected<void, std::string> check_response_status(const http::Response& response) {
  if (response.status >= 200 && response.status <= 299) return {};
  return std::unexpected(
      fmt::format("request failed with status {}: {}", http::status_text(response.status), http::body_text(response)));
}

std::expected<std::optional<std::string>, std::string> read_task_events_token() {
  const char* value = std::getenv(std::string(kTokenVar).c_str());
  if (value == nullptr || !is_valid_utf8(value) || is_blank(value)) return std::optional<std::string>();
  auto text = tool_catalog::read_text_file(value);
  if (!text) return std::unexpected(fmt::format("failed to read {} {}: {}", kTokenVar, value, text.error()));
  std::string_view token = trim_unicode(*text);
  if (token.empty()) return std::unexpected(fmt::format("{} {} is empty", kTokenVar, value));
  return std::optional<std::string>(std::string(token));
}

std::expected<http::Response, std::string> send_checked(http::Method method, std::string_view base_url,
                                                        std::string_view path, const std::optional<std::string>& json_body) {
  auto response = send_with(method, base_url, path, {}, json_body);
  if (!response) return response;
  if (auto ok = check_response_status(*response); !ok) return std::unexpected(std::move(ok.error()));
  return response;
}

std::expected<json::Value, std::string> decode_value(std::string_view body) {
  auto v = json::Value::parse(body);
  if (!v) return std::unexpected(v.error().text());
  return std::move(*v);
}

namespace detail {

std::string decode_failure(std::string_view reader_text) {
  return fmt::format("failed to decode response: error decoding response body: {}", reader_text);
}

std::expected<std::string, std::string> get_body(std::string_view base_url, std::string_view path) {
  auto response = get_checked(base_url, path);
  if (!response) return std::unexpected(std::move(response.error()));
  return std::move(response->body);
}

}  // namespace detail

std::expected<json::Value, std::string> send_api_request(std::string_view base_url, std::string_view path) {
  return get_api_record<json::Value>(base_url, path, &decode_value);
}

std::expected<std::string, std::string> get_api_text(std::string_view base_url, std::string_view path) {
  auto response = send_with(http::Method::Get, base_url, path, {}, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  if (auto ok = check_response_status(*response); !ok) return std::unexpected(std::move(ok.error()));
  return http::body_text(*response);
}

std::expected<TaskDetail, std::string> get_task_detail(std::string_view base_url, std::string_view task_id) {
  return get_api_record<TaskDetail>(base_url, fmt::format("/v1/tasks/{}?agentView=true", tool_catalog::percent_encode(task_id)),
                                    &read_task_detail);
}

std::expected<json::Value, std::string> post_api_json(std::string_view base_url, std::string_view path,
                                                      const json::Value& body, http::Method method) {
  auto response = send_with(method, base_url, path, {}, json::to_string(body));
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status == 204) {
    json::Value ok = json::Value::object();
    ok.set("ok", true);
    return ok;
  }
  if (auto ok = check_response_status(*response); !ok) return std::unexpected(std::move(ok.error()));
  auto value = decode_value(response->body);
  if (!value) return std::unexpected(detail::decode_failure(value.error()));
  return std::move(*value);
}

}  // namespace orvel::cli
