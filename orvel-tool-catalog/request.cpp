#include "orvel-tool-catalog/request.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "orvel-agent-protocol/text.h"

namespace orvel::tool_catalog {

namespace {

using agent_protocol::trim_unicode;

constexpr std::string_view kWaitEvents = "orvel_wait_events";

bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

std::string join_names(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

bool is_string_array(const json::Value& v) {
  return v.is_array() && std::ranges::all_of(v.as_array(), [](const json::Value& e) { return e.is_string(); });
}

// The value one parameter takes in one call: absent, a JSON value, or an error text.
std::expected<std::optional<json::Value>, std::string> resolve_param_value(const ToolDef& tool, const ParamDef& p,
                                                                           const json::Value& arguments) {
  std::optional<json::Value> value;
  if (const json::Value* given = arguments.is_object() ? arguments.find(p.name) : nullptr) value = *given;
  else if (p.default_value) value = *p.default_value;
  if (!value) {
    if (p.required) return std::unexpected(fmt::format("missing required argument: {}", p.name));
    return std::optional<json::Value>();
  }
  json::Value& v = *value;
  if (p.enum_values) {
    const auto& allowed = *p.enum_values;
    if (p.type == ParamType::StringArray) {
      if (!is_string_array(v)) return std::unexpected(fmt::format("{} must be an array of strings", p.name));
      for (const json::Value& e : v.as_array()) {
        if (std::ranges::find(allowed, e.as_string()) == allowed.end()) {
          return std::unexpected(fmt::format("{} entry {} must be one of {}", p.name, e.as_string(), join_names(allowed)));
        }
      }
      return value;
    }
    if (!v.is_string()) return std::unexpected(fmt::format("{} must be a string", p.name));
    if (std::ranges::find(allowed, v.as_string()) == allowed.end()) {
      if (tool.name == "orvel_complete_stage" && p.name == "status") return std::unexpected("status must be success or failure");
      if (p.name == "until" && tool.response == ResponseKind::Wait) {
        return std::unexpected(fmt::format("until must be reconcile, finished or closed, got {}", v.as_string()));
      }
      return std::unexpected(fmt::format("{} must be one of {}", p.name, join_names(allowed)));
    }
  }
  switch (p.type) {
    case ParamType::String:
      if (!v.is_string()) return std::unexpected(fmt::format("{} must be a string", p.name));
      break;
    case ParamType::Integer: {
      if (!v.is_u64()) return std::unexpected(fmt::format("{} must be an unsigned integer", p.name));
      uint64_t n = v.as_u64();
      if (p.min && n < *p.min) n = *p.min;
      if (p.max && n > *p.max) n = *p.max;
      v = json::Value(n);
      break;
    }
    case ParamType::Boolean:
      if (!v.is_bool()) return std::unexpected(fmt::format("{} must be a boolean", p.name));
      break;
    case ParamType::StringArray:
      if (!is_string_array(v)) return std::unexpected(fmt::format("{} must be an array of strings", p.name));
      break;
    case ParamType::Object: break;
  }
  return value;
}

std::expected<std::string, std::string> query_text(const ParamDef& p, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Bool: return std::string(v.as_bool() ? "true" : "false");
    case json::Value::Kind::U64: return std::to_string(v.as_u64());
    case json::Value::Kind::I64: return std::to_string(v.as_i64());
    case json::Value::Kind::F64: {
      std::string out;
      json::write_f64(out, v.as_f64());
      return out;
    }
    case json::Value::Kind::String: return std::string(v.as_string());
    case json::Value::Kind::Array: {
      std::string out;
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        if (!e.is_string()) return std::unexpected(fmt::format("{} must be an array of strings", p.name));
        if (!first) out.push_back(',');
        first = false;
        out += e.as_string();
      }
      return out;
    }
    default: return std::unexpected(fmt::format("{} must be a scalar or string array", p.name));
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a blank, "%XX" a byte.
std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string_view wire_name(WaitUntil u) {
  static constexpr std::string_view names[] = {"reconcile", "finished", "closed"};
  return names[size_t(u)];
}

std::optional<WaitUntil> parse_wait_until(std::string_view text) {
  if (text == "reconcile") return WaitUntil::Reconcile;
  if (text == "finished") return WaitUntil::Finished;
  if (text == "closed") return WaitUntil::Closed;
  return std::nullopt;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string client_identity(std::string_view name, std::string_view version, uint64_t pid,
                            const std::optional<std::string>& task_id_env) {
  std::string out = fmt::format("{}/{} pid={}", name, version, pid);
  if (task_id_env) {
    std::string_view id = trim_unicode(*task_id_env);
    bool plain = !id.empty() && std::ranges::all_of(id, [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (plain) out += fmt::format(" task={}", id);
  }
  return out;
}

std::string client_identity(std::string_view name, std::string_view version) {
  std::optional<std::string> task;
  if (const char* v = std::getenv("ORVEL_TASK_ID")) task = v;
  return client_identity(name, version, uint64_t(::getpid()), task);
}

std::expected<ToolRequest, std::string> build_tool_request(const Catalog& catalog, std::string_view tool_name,
                                                            const json::Value& arguments) {
  const ToolDef* tool = find_tool(catalog, tool_name);
  if (tool == nullptr) {
    return std::unexpected(fmt::format("unknown tool: {} (available tools: {})", tool_name, join_names(tool_names(catalog))));
  }
  if (arguments.is_object()) {
    for (const auto& [name, value] : arguments.as_object()) {
      bool known = std::ranges::any_of(tool->params, [&](const ParamDef& p) { return p.name == name; });
      if (known) continue;
      if (tool->params.empty()) return std::unexpected(fmt::format("unknown argument: {} ({} accepts no arguments)", name, tool->name));
      std::vector<std::string> accepted;
      for (const ParamDef& p : tool->params) accepted.push_back(p.name);
      return std::unexpected(fmt::format("unknown argument: {} ({} accepts: {})", name, tool->name, join_names(accepted)));
    }
  }

  ToolRequest request;
  request.method = tool->method;
  request.response = tool->response;
  std::string path = tool->path;
  std::vector<std::string> query;
  bool short_cursor = false;
  for (const ParamDef& p : tool->params) {
    auto resolved = resolve_param_value(*tool, p, arguments);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (!*resolved) continue;
    const json::Value& value = **resolved;
    switch (p.location) {
      case ParamLocation::Body:
        if (tool->response == ResponseKind::Wait) break;
        if (request.body.find(p.wire()) != nullptr) {
          return std::unexpected(fmt::format("conflicting arguments for {}; specify only one spelling", p.wire()));
        }
        request.body.set(p.wire(), value);
        break;
      case ParamLocation::Routing:
        if (p.name != "machine_id") return std::unexpected(fmt::format("unsupported routing argument on {}: {}", tool->name, p.name));
        if (!value.is_string()) return std::unexpected(fmt::format("{} must be a string", p.name));
        if (is_blank(value.as_string())) return std::unexpected("machine_id must not be empty");
        request.machine_id = value.as_string();
        break;
      case ParamLocation::Client: break;
      case ParamLocation::Query: {
        auto text = query_text(p, value);
        if (!text) return std::unexpected(std::move(text.error()));
        query.push_back(percent_encode(p.wire()) + "=" + percent_encode(*text));
        break;
      }
      case ParamLocation::Path:
        if (!value.is_string()) return std::unexpected(fmt::format("{} must be a string", p.name));
        replace_all(path, "{" + p.name + "}", percent_encode(value.as_string()));
        break;
    }
    if (p.name == "include_current_activity" && tool->name == kWaitEvents) {
      query.emplace_back("shortCursor=true");
      short_cursor = true;
    }
  }
  if (tool->name == kWaitEvents && !short_cursor) query.emplace_back("shortCursor=true");
  if (!query.empty()) path += "?" + fmt::format("{}", fmt::join(query, "&"));
  request.path = std::move(path);

  if (tool->response == ResponseKind::Wait) {
    WaitSpec spec;
    bool has_task = false;
    std::optional<uint64_t> timeout, poll;
    for (const ParamDef& p : tool->params) {
      auto resolved = resolve_param_value(*tool, p, arguments);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      if (!*resolved) continue;
      const json::Value& v = **resolved;
      if (p.name == "until") {
        if (!v.is_string()) return std::unexpected("until must be a string");
        auto until = parse_wait_until(v.as_string());
        if (!until) return std::unexpected(fmt::format("until must be reconcile, finished or closed, got {}", v.as_string()));
        spec.until = *until;
      } else if (p.name == "task_id") {
        if (!v.is_string()) return std::unexpected("task_id must be a string");
        spec.task_id = v.as_string();
        has_task = true;
      } else if (p.name == "poll_secs" || p.name == "timeout_secs") {
        if (!v.is_u64()) return std::unexpected(fmt::format("{} must be an unsigned integer", p.name));
        (p.name == "poll_secs" ? poll : timeout) = v.as_u64();
      }
    }
    if (!has_task) return std::unexpected("missing required argument: task_id");
    spec.timeout_secs = std::min<uint64_t>(timeout.value_or(240), 240);
    spec.poll_secs = poll.value_or(3);
    request.wait = std::move(spec);
  }

  if (tool->response == ResponseKind::Guide) {
    const json::Value* topic = request.body.find("topic");
    if (topic == nullptr || !topic->is_string()) return std::unexpected("guide request missing topic");
    auto guide = find_guide(catalog, topic->as_string());
    if (!guide) return std::unexpected(std::move(guide.error()));
    auto content = render_guide_markdown(catalog, topic->as_string());
    if (!content) return std::unexpected(std::move(content.error()));
    json::Value answer = json::Value::object();
    answer.set("content", std::move(*content));
    answer.set("title", (*guide)->title);
    answer.set("topic", (*guide)->topic);
    request.local_answer = std::move(answer);
  }
  return request;
}

std::expected<ToolRequest, std::string> build_tool_request_with_task_repo(const Catalog& catalog, std::string_view tool,
                                                                          json::Value arguments,
                                                                          const std::optional<json::Value>& task_detail) {
  if (!arguments.is_object()) return std::unexpected("tool arguments must be a JSON object");
  if (task_detail && arguments.find("repo_id") == nullptr) {
    const json::Value* repo = task_detail->find("repoId");
    if (repo == nullptr) repo = task_detail->find("repo_id");
    if (repo == nullptr || !repo->is_string() || is_blank(repo->as_string())) {
      return std::unexpected("current task detail does not contain repo_id");
    }
    arguments.set("repo_id", *repo);
  }
  return build_tool_request(catalog, tool, arguments);
}

std::expected<std::optional<std::string>, std::string> resolve_repo_scope(
    std::string_view tool, const json::Value& arguments, const std::optional<std::string>& current_task_id,
    const std::optional<std::string>& target_machine_id) {
  enum Group { Listing, Creating, Watching } group;
  if (tool == "orvel_get_tasks" || tool == "orvel_search_tasks" || tool == "orvel_list_recent_tasks") group = Listing;
  else if (tool == "orvel_create_task") group = Creating;
  else if (tool == kWaitEvents) group = Watching;
  else return std::optional<std::string>();

  auto present = [&](std::string_view key) { return arguments.is_object() && arguments.find(key) != nullptr; };
  auto is_true = [&](std::string_view key) {
    const json::Value* v = arguments.is_object() ? arguments.find(key) : nullptr;
    return v != nullptr && v->is_bool() && v->as_bool();
  };
  if (group == Listing) {
    if (present("repo_id") && is_true("all_machines")) {
      return std::unexpected(
          "repo_id and all_machines cannot be used together; repository IDs are machine-local, so omit repo_id for an "
          "account-wide all_machines listing");
    }
    if (present("repo_id") && is_true("all_repos")) return std::unexpected("repo_id and all_repos cannot be used together");
  }
  bool infer = false;
  switch (group) {
    case Listing: infer = !present("repo_id") && !is_true("all_repos") && !is_true("all_machines"); break;
    case Creating: infer = !present("repo_id"); break;
    case Watching:
      infer = !present("task_ids") && !present("parent_task_id") && !present("repo_id") && !present("repo_remote_url_hash");
      break;
  }
  if (!infer) return std::optional<std::string>();
  if (current_task_id) {
    if (!target_machine_id) return std::optional<std::string>(*current_task_id);
    std::string_view what = group == Creating ? "creating a task" : group == Listing ? "listing tasks" : "watching tasks";
    return std::unexpected(fmt::format(
        "repo_id is required when {} on machine {} from a task session; repository IDs are machine-local, so call "
        "orvel_list_repos with the same machine_id and pass the remote repository explicitly",
        what, *target_machine_id));
  }
  if (group == Creating) return std::unexpected("repo_id is required when ORVEL_TASK_ID is not available");
  return std::optional<std::string>();
}

std::expected<json::Value, std::string> apply_include_self(std::string_view tool, json::Value arguments,
                                                           const std::optional<std::string>& current_task_id) {
  if (tool != kWaitEvents) return arguments;
  if (!arguments.is_object()) return std::unexpected("tool arguments must be a JSON object");
  bool include_self = false;
  auto& members = arguments.as_object();
  if (auto it = std::ranges::find_if(members, [](const auto& m) { return m.first == "include_self"; }); it != members.end()) {
    json::Value v = std::move(it->second);
    members.erase(it);
    if (v.is_bool()) include_self = v.as_bool();
    else if (!v.is_null()) return std::unexpected("include_self must be a boolean");
  }
  bool explicit_scope = false;
  if (const json::Value* ids = arguments.find("task_ids"); ids != nullptr && !ids->is_null()) {
    if (!is_string_array(*ids)) return std::unexpected("task_ids must be an array of strings");
    explicit_scope = std::ranges::any_of(ids->as_array(), [](const json::Value& e) { return !is_blank(e.as_string()); });
  }
  if (const json::Value* parent = arguments.find("parent_task_id"); parent != nullptr && parent->is_string()) {
    explicit_scope = explicit_scope || !is_blank(parent->as_string());
  }
  if (!current_task_id || is_blank(*current_task_id)) return arguments;
  if (const json::Value* own = arguments.find("exclude_own"); own == nullptr || own->is_null()) {
    arguments.set("exclude_own", true);
  }
  if (!explicit_scope && !include_self) {
    json::Value excluded = json::Value::array();
    if (const json::Value* list = arguments.find("exclude_task_ids"); list != nullptr && !list->is_null()) {
      if (!is_string_array(*list)) return std::unexpected("exclude_task_ids must be an array of strings");
      excluded = *list;
    }
    std::string id(trim_unicode(*current_task_id));
    bool listed = std::ranges::any_of(excluded.as_array(), [&](const json::Value& e) { return e.as_string() == id; });
    if (!listed) excluded.push_back(id);
    arguments.set("exclude_task_ids", std::move(excluded));
  }
  return arguments;
}

std::expected<void, std::string> check_brief_task_detail(std::string_view path, const json::Value& answer) {
  size_t q = path.find('?');
  std::string_view route = path.substr(0, q);
  constexpr std::string_view kTasks = "/v1/tasks/";
  if (!route.starts_with(kTasks)) return {};
  std::string_view segment = route.substr(kTasks.size());
  if (segment.empty() || segment.find('/') != std::string_view::npos || q == std::string_view::npos) return {};
  std::string_view query = path.substr(q + 1);
  bool brief = false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (key == "brief" && value == "true") brief = true;
  }
  if (!brief) return {};
  const json::Value* view = answer.find("view");
  const json::Value* version = answer.find("briefVersion");
  bool confirmed = view != nullptr && view->is_string() && view->as_string() == "brief" && version != nullptr &&
                   version->is_u64() && version->as_u64() == 1;
  if (confirmed) return {};
  return std::unexpected(
      "brief_task_detail_unsupported: the destination server did not confirm briefVersion 1. Upgrade that server, or "
      "explicitly request full detail with brief:false (CLI: omit --brief). No task state was returned; missing facts "
      "must not be treated as absent.");
}

std::expected<json::Value, std::string> parse_arg_value(const ParamDef& p, std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  switch (p.type) {
    case ParamType::String: return json::Value(text);
    case ParamType::Integer: {
      std::string_view digits = trimmed;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      uint64_t v = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - uint64_t(c - '0')) / 10) {
          ok = false;
          break;
        }
        v = v * 10 + uint64_t(c - '0');
      }
      if (!ok) return std::unexpected(fmt::format("{} must be an unsigned integer, got {}", p.name, text));
      return json::Value(v);
    }
    case ParamType::Boolean:
      if (trimmed == "true") return json::Value(true);
      if (trimmed == "false") return json::Value(false);
      return std::unexpected(fmt::format("{} must be true or false, got {}", p.name, text));
    case ParamType::StringArray: {
      if (trimmed.starts_with('[')) {
        auto v = json::Value::parse(text);
        if (!v) return std::unexpected(fmt::format("{} must be an array of strings: {}", p.name, v.error().text()));
        if (!is_string_array(*v)) return std::unexpected(fmt::format("{} must be an array of strings", p.name));
        return std::move(*v);
      }
      json::Value out = json::Value::array();
      size_t start = 0;
      while (true) {
        size_t comma = text.find(',', start);
        std::string_view piece = trim_unicode(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) out.push_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      return out;
    }
    case ParamType::Object: {
      auto v = json::Value::parse(text);
      if (!v) return std::unexpected(fmt::format("{} must be a JSON object: {}", p.name, v.error().text()));
      if (!v->is_object()) return std::unexpected(fmt::format("{} must be a JSON object", p.name));
      return std::move(*v);
    }
  }
  return std::unexpected("unreachable parameter type");
}

}  // namespace orvel::tool_catalog
