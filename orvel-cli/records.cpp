#include "orvel-cli/records.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace orvel::cli {

namespace {

// A record written as text and read back as an untyped object (keys in byte order).
template <class T>
json::Value to_value(const T& record) {
  auto v = json::Value::parse(json::to_string(record));
  if (!v) std::abort();  // the writer's own text always reads
  return std::move(*v);
}

// Step 2 of the untyped path: the legacy "snippet" feeds "waitingPromptSnippet".
void move_snippet(json::Value& v) {
  if (!v.is_object()) return;
  auto& members = v.as_object();
  auto it = std::ranges::find_if(members, [](const auto& m) { return m.first == "snippet"; });
  if (it == members.end()) return;
  json::Value snippet = std::move(it->second);
  members.erase(it);
  if (v.find("waitingPromptSnippet") == nullptr) v.set("waitingPromptSnippet", std::move(snippet));
}

template <class T>
size_t field_count() {
  size_t n = 0;
  T record{};
  auto count = [&](std::string_view, auto&, auto&&...) { ++n; };
  fields(record, count);
  return n;
}

template <class T>
std::expected<T, std::string> from_untyped(json::Value value) {
  move_snippet(value);
  // The positional form read from an untyped value refuses surplus elements itself.
  if (value.is_array() && value.as_array().size() > field_count<T>()) {
    return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.as_array().size()));
  }
  auto r = json::from_value<T>(value);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace

TaskRow task_row(const TaskSummary& s) {
  return {s.id, s.repo_id, s.stage.value_or(""), s.activity.value_or(""), s.title};
}

TaskRow task_row(const TaskDetail& d) {
  return {d.id, d.repo_id, d.stage.value_or(""), d.activity.value_or(""), d.title};
}

std::expected<TaskDetail, std::string> task_detail_from_value(json::Value value) {
  return from_untyped<TaskDetail>(std::move(value));
}

std::expected<TaskDetail, std::string> read_task_detail(std::string_view body) {
  auto v = json::Value::parse(body);
  if (!v) return std::unexpected(v.error().text());
  return from_untyped<TaskDetail>(std::move(*v));
}

std::expected<std::vector<TaskSummary>, std::string> read_task_summaries(std::string_view body) {
  auto v = json::Value::parse(body);
  if (!v) return std::unexpected(v.error().text());
  if (!v->is_array()) {
    // The reader's own wording for a list answer that is not a list.
    auto r = json::from_value<std::vector<TaskSummary>>(*v);
    return std::unexpected(r ? std::string("invalid type: expected a sequence") : r.error().text());
  }
  std::vector<TaskSummary> out;
  for (json::Value& e : v->as_array()) {
    auto s = from_untyped<TaskSummary>(std::move(e));
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

json::Value task_detail_to_value(const TaskDetail& d) { return to_value(d); }

json::Value complete_stage_request_to_value(const CompleteStageRequest& r) { return to_value(r); }

}  // namespace orvel::cli
