#pragma once
// The client side of the desktop application's local API: the URL rule, the bearer
// token of the task-event feed, and the request family whose every failure is one
// line of text in the same words.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "orvel-cli/http.h"
#include "orvel-cli/records.h"

namespace orvel::cli {

// The base URL without its trailing "/" characters, then the path.
std::string join_base_url(std::string_view base_url, std::string_view path);

// Passes a 2xx response; else "request failed with status {}: {}" (status with its
// reason phrase, then the body as text).
std::expected<void, std::string> check_response_status(const http::Response& response);

// The token of ORVEL_TASK_EVENTS_TOKEN_PATH: none when the variable is unset or
// blank, else the trimmed file content ("failed to read {} {}: {}", "{} {} is empty").
std::expected<std::optional<std::string>, std::string> read_task_events_token();

// A decoder of an answer body: the record (or value) or the reader's error text.
template <class T>
using Decoder = std::expected<T, std::string> (*)(std::string_view body);

// "request failed: {}", the status text, or "failed to decode response: {}".
std::expected<http::Response, std::string> send_checked(http::Method method, std::string_view base_url,
                                                        std::string_view path,
                                                        const std::optional<std::string>& json_body = std::nullopt);

// GET of an untyped JSON value; the bearer-token rule applies to "/v1/task-events".
std::expected<json::Value, std::string> send_api_request(std::string_view base_url, std::string_view path);
// GET of the body as text (no bearer token whatever the path).
std::expected<std::string, std::string> get_api_text(std::string_view base_url, std::string_view path);
// POST of a JSON body; a 204 answer is {"ok": true}.
std::expected<json::Value, std::string> post_api_json(std::string_view base_url, std::string_view path,
                                                      const json::Value& body,
                                                      http::Method method = http::Method::Post);

// The untyped value of a whole body: JSON, only white space after it.
std::expected<json::Value, std::string> decode_value(std::string_view body);

// GET of one record or a list of records, by the caller's decoder.
template <class T>
std::expected<T, std::string> get_api_record(std::string_view base_url, std::string_view path, Decoder<T> decode);

// POST (or PATCH) of a body already written as JSON text, the answer read as a record.
template <class T>
std::expected<T, std::string> post_api_record(std::string_view base_url, std::string_view path, std::string body_text,
                                              Decoder<T> decode, http::Method method = http::Method::Post);

// GET "/v1/tasks/{id}?agentView=true" (the id percent-encoded), read as TaskDetail.
std::expected<TaskDetail, std::string> get_task_detail(std::string_view base_url, std::string_view task_id);

// ---- templates

namespace detail {
std::expected<std::string, std::string> get_body(std::string_view base_url, std::string_view path);
std::string decode_failure(std::string_view reader_text);
}  // namespace detail

template <class T>
std::expected<T, std::string> get_api_record(std::string_view base_url, std::string_view path, Decoder<T> decode) {
  auto body = detail::get_body(base_url, path);
  if (!body) return std::unexpected(std::move(body.error()));
  auto record = decode(*body);
  if (!record) return std::unexpected(detail::decode_failure(record.error()));
  return std::move(*record);
}

template <class T>
std::expected<T, std::string> post_api_record(std::string_view base_url, std::string_view path, std::string body_text,
                                              Decoder<T> decode, http::Method method) {
  auto response = send_checked(method, base_url, path, std::move(body_text));
  if (!response) return std::unexpected(std::move(response.error()));
  auto record = decode(response->body);
  if (!record) return std::unexpected(detail::decode_failure(record.error()));
  return std::move(*record);
}

}  // namespace orvel::cli
