#include "orvel-cli/commands/tool.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "orvel-cli/api.h"
#include "orvel-cli/env.h"
#include "orvel-cli/output.h"
#include "orvel-cli/records.h"
#include "orvel-cli/text.h"
#include "orvel-tool-catalog/rules.h"
#include "orvel-tool-catalog/runtime_info.h"

namespace orvel::cli {

namespace tc = tool_catalog;

namespace {

// ---------------------------------------------------------------- relay records

// This machine's identity, from GET /v1/status.
struct LocalMachineIdentity {
  static constexpr std::string_view json_name = "LocalMachineIdentity";
  std::string desktop_id;
};
template <class V>
void fields(LocalMachineIdentity& r, V& v) {
  v("desktopId", r.desktop_id);
}

// The answer of the relay endpoint.
struct MachineInvokeResponse {
  static constexpr std::string_view json_name = "MachineInvokeResponse";
  uint16_t status = 0;
  std::optional<json::Value> body;
  std::optional<std::string> error;
  std::optional<std::string> route;
};
template <class V>
void fields(MachineInvokeResponse& r, V& v) {
  v("status", r.status);
  v("body", r.body);
  v("error", r.error);
  v("route", r.route);
}

struct Context {
  tc::ToolRequest request;
  std::vector<std::string> tool_names;
  tc::ClientAdapterInfo client;
  std::string base_url;
  std::optional<std::string> task_id;
  std::optional<std::string> target_machine_id;
};

// The final URL keeps the configured server's scheme, host and port.
std::expected<void, std::string> check_same_server(const std::string& base_url, std::string_view method,
                                                   std::string_view path) {
  std::string url = join_base_url(base_url, path);
  auto base = http::origin_of(std::string(base_url));
  if (!base) return {};  // an unusable base URL fails at the send
  auto target = http::origin_of(url);
  if (target && *target == *base) return {};
  return std::unexpected(
      fmt::format("refused {} {}: the request would leave the configured server {}", method, url, base_url));
}

std::string relay_detail(const MachineInvokeResponse& r) {
  if (r.error) return *r.error;
  if (r.body) return json::to_string(*r.body);
  return "";
}

std::expected<MachineInvokeResponse, std::string> invoke_on_machine(const std::string& base_url, const std::string& machine,
                                                                   http::Method method, std::string_view path,
                                                                   const json::Value& body) {
  std::string relay_path = fmt::format("/v1/cloud/desktops/{}/invoke", tc::percent_encode(machine));
  if (auto ok = check_same_server(base_url, "POST", relay_path); !ok) return std::unexpected(std::move(ok.error()));
  json::Value relay = json::Value::object();
  relay.set("body", method == http::Method::Get ? json::Value() : body);
  relay.set("method", http::method_name(method));
  relay.set("path", path);
  auto answer = post_api_json(base_url, relay_path, relay);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto r = json::from_value<MachineInvokeResponse>(*answer);
  if (!r) return std::unexpected(fmt::format("invalid machine invoke response: {}", r.error().text()));
  return std::move(*r);
}

std::expected<json::Value, std::string> request_on_machine(const std::string& base_url, const std::string& machine,
                                                           http::Method method, std::string_view path,
                                                           const json::Value& body) {
  auto r = invoke_on_machine(base_url, machine, method, path, body);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->status >= 200 && r->status <= 299) return r->body.value_or(json::Value());
  return std::unexpected(fmt::format("{} {} on machine {} failed with status {}: {}", http::method_name(method), path,
                                     machine, r->status, relay_detail(*r)));
}

http::Method to_http(tc::HttpMethod m) {
  switch (m) {
    case tc::HttpMethod::Get: return http::Method::Get;
    case tc::HttpMethod::Post: return http::Method::Post;
    case tc::HttpMethod::Patch: return http::Method::Patch;
  }
  return http::Method::Get;
}

std::expected<json::Value, std::string> wait_loop(const Context& ctx) {
  const tc::WaitSpec& spec = *ctx.request.wait;
  using Clock = std::chrono::steady_clock;
  const uint64_t timeout = tc::clamp_wait_seconds(spec.timeout_secs);
  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  const auto poll = std::chrono::seconds(std::max<uint64_t>(spec.poll_secs, 1));
  const std::string path = fmt::format("/v1/tasks/{}?agentView=true", tc::percent_encode(spec.task_id));
  while (true) {
    auto task = get_json_on_target(ctx.base_url, path, ctx.target_machine_id);
    if (!task) return task;
    if (tc::wait_target_reached(*task, spec.until)) return tc::wait_resolved_result(std::move(*task));
    auto now = Clock::now();
    if (now >= deadline) return tc::wait_timeout_result(std::move(*task), spec.task_id, timeout);
    std::this_thread::sleep_for(std::min<Clock::duration>(poll, deadline - now));
  }
}

json::Value runtime_info(const Context& ctx) {
  const std::string& path = ctx.request.path;
  if (!ctx.target_machine_id) {
    std::expected<json::Value, std::string> status = std::unexpected(std::string());
    auto sent = http::send(http::Method::Get, join_base_url(ctx.base_url, path));
    if (!sent) {
      status = std::unexpected(fmt::format("GET {} failed to reach the configured server: {}", path, sent.error().detail));
    } else if (sent->status < 200 || sent->status > 299) {
      status = std::unexpected(fmt::format("GET {} failed with status {}", path, http::status_text(sent->status)));
    } else if (auto v = json::Value::parse(sent->body); !v) {
      status = std::unexpected(fmt::format("GET {} returned invalid JSON: {}", path, v.error().text()));
    } else {
      status = std::move(*v);
    }
    return tc::build_runtime_info(ctx.base_url, ctx.client, status, ctx.tool_names);
  }
  const std::string& m = *ctx.target_machine_id;
  std::expected<json::Value, std::string> status = std::unexpected(std::string());
  std::optional<std::string> route;
  auto r = invoke_on_machine(ctx.base_url, m, http::Method::Get, path, json::Value());
  if (!r) {
    status = std::unexpected(r.error());
  } else {
    route = r->route;
    if (r->status >= 200 && r->status <= 299) status = r->body.value_or(json::Value());
    else status = std::unexpected(fmt::format("GET {} on machine {} failed with status {}: {}", path, m, r->status, relay_detail(*r)));
  }
  json::Value report = tc::build_runtime_info(fmt::format("orvel+relay://{}", m), ctx.client, status, ctx.tool_names);
  json::Value routing = json::Value::object();
  routing.set("kind", route.value_or("accountRelay"));
  routing.set("machineId", m);
  routing.set("viaBaseUrl", ctx.base_url);
  if (json::Value* connection = report.find("connection")) connection->set("routing", std::move(routing));
  return report;
}

std::expected<json::Value, std::string> execute_tool_request(const Context& ctx) {
  const tc::ToolRequest& req = ctx.request;
  using RK = tc::ResponseKind;
  if (req.response == RK::Guide) {
    if (!req.local_answer) return std::unexpected("guide request missing local response");
    return *req.local_answer;
  }
  if ((req.response == RK::RuntimeInfo || req.response == RK::Text) && req.method != tc::HttpMethod::Get) {
    return std::unexpected(fmt::format("unsupported catalog request: {} {}", tc::member_name(req.method), tc::member_name(req.response)));
  }
  if (req.response == RK::Wait) {
    if (!req.wait) return std::unexpected("wait request missing wait spec");
    return wait_loop(ctx);
  }
  if (req.response == RK::RuntimeInfo) return runtime_info(ctx);

  const http::Method method = to_http(req.method);
  if (auto ok = check_same_server(ctx.base_url, http::method_name(method), req.path); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (req.response == RK::Text) {
    if (ctx.target_machine_id) return request_on_machine(ctx.base_url, *ctx.target_machine_id, method, req.path, json::Value());
    auto text = get_api_text(ctx.base_url, req.path);
    if (!text) return std::unexpected(std::move(text.error()));
    return json::Value(std::move(*text));
  }
  if (method == http::Method::Get) {
    auto answer = get_json_on_target(ctx.base_url, req.path, ctx.target_machine_id);
    if (!answer) return answer;
    if (auto ok = tc::check_brief_task_detail(req.path, *answer); !ok) return std::unexpected(std::move(ok.error()));
    return answer;
  }
  if (ctx.target_machine_id) return request_on_machine(ctx.base_url, *ctx.target_machine_id, method, req.path, req.body);
  return post_api_json(ctx.base_url, req.path, req.body, method);
}

// ORVEL_COMPLETION_CONTEXT names the context file whenever it is set.
std::optional<std::string> completion_context_path() {
  const char* v = std::getenv("ORVEL_COMPLETION_CONTEXT");
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::expected<void, std::string> add_stage_completion(tc::ToolRequest& request) {
  auto key = tc::completion_attempt_key(request.body);
  if (!key) return std::unexpected(std::move(key.error()));
  std::optional<std::string> run;
  if (auto path = completion_context_path()) {
    auto context = tc::read_completion_context(*path);
    if (!context) return std::unexpected(std::move(context.error()));
    run = tc::completion_run_for_attempt(*context, *key).value_or(context->run_id);
  } else {
    run = env_text("ORVEL_STAGE_RUN_ID");
  }
  if (!request.body.is_object()) return std::unexpected("complete-stage request body must be an object");
  if (run && !is_blank(*run)) request.body.set("runId", *run);
  request.body.set("completionAttemptKey", *key);
  return {};
}

std::expected<void, std::string> add_revision_run_id(tc::ToolRequest& request) {
  if (const json::Value* origin = request.body.find("origin"); origin && origin->is_string() && origin->as_string() == "human") {
    return {};
  }
  std::optional<std::string> run;
  if (auto path = completion_context_path()) {
    auto context = tc::read_completion_context(*path);
    if (!context) return std::unexpected(std::move(context.error()));
    run = context->run_id;
  } else {
    run = env_text("ORVEL_STAGE_RUN_ID");
  }
  if (!run || is_blank(*run)) return {};
  if (!request.body.is_object()) return std::unexpected("request-revision request body must be an object");
  request.body.set("runId", *run);
  return {};
}

}  // namespace

std::expected<tc::Catalog, std::string> load_catalog_for_current_dir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(fmt::format("failed to read current directory: {}", ec.message()));
  tc::LoadedCatalog loaded = tc::load_active_catalog(dir);
  if (loaded.warning) warn(*loaded.warning);
  return std::move(loaded.catalog);
}

std::expected<json::Value, std::string> parse_tool_call_arguments(const tc::Catalog& catalog, std::string_view tool,
                                                                  const std::optional<std::string>& json_text,
                                                                  const std::vector<std::string>& args) {
  json::Value out = json::Value::object();
  if (json_text) {
    auto v = json::Value::parse(*json_text);
    if (!v) return std::unexpected(fmt::format("--json is not valid JSON: {}", v.error().text()));
    if (!v->is_object()) return std::unexpected("--json must be a JSON object");
    out = std::move(*v);
  }
  for (const std::string& arg : args) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos) return std::unexpected(fmt::format("--arg must be key=value, got {}", arg));
    std::string key = arg.substr(0, eq);
    std::string_view text = std::string_view(arg).substr(eq + 1);
    json::Value value(text);
    if (const tc::ParamDef* p = tc::lookup_tool_param(catalog, tool, key)) {
      auto parsed = tc::parse_arg_value(*p, text);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      value = std::move(*parsed);
    }
    out.set(key, std::move(value));
  }
  return out;
}

std::expected<json::Value, std::string> get_json_on_target(const std::string& base_url, std::string_view path,
                                                           const std::optional<std::string>& target) {
  if (target) return request_on_machine(base_url, *target, http::Method::Get, path, json::Value());
  return send_api_request(base_url, path);
}

std::expected<ToolResult, std::string> call_catalog_tool(const std::string& base_url, const tc::Catalog& catalog,
                                                         std::string_view tool, json::Value arguments) {
  const std::optional<std::string> task_id = session_task_id();
  if (tool == "orvel_complete_stage" && arguments.is_object() && arguments.find("machine_id") != nullptr) {
    return std::unexpected("orvel_complete_stage cannot target another machine; an agent can only complete its own local stage");
  }
  auto first = tc::build_tool_request(catalog, tool, arguments);
  if (!first) return std::unexpected(std::move(first.error()));

  std::optional<std::string> target;
  if (first->machine_id) {
    auto identity = get_api_record<LocalMachineIdentity>(base_url, "/v1/status", &read_record<LocalMachineIdentity>);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (identity->desktop_id != *first->machine_id) target = first->machine_id;
  }

  auto scope = tc::resolve_repo_scope(tool, arguments, task_id, target);
  if (!scope) return std::unexpected(std::move(scope.error()));
  std::optional<json::Value> detail;
  if (*scope) {
    auto fetched = send_api_request(base_url, "/v1/tasks/" + tc::percent_encode(**scope));
    if (!fetched) return std::unexpected(fmt::format("failed to infer repo_id from ORVEL_TASK_ID={}: {}", **scope, fetched.error()));
    detail = std::move(*fetched);
  }

  auto adjusted = tc::apply_include_self(tool, std::move(arguments), task_id);
  if (!adjusted) return std::unexpected(std::move(adjusted.error()));
  auto request = tc::build_tool_request_with_task_repo(catalog, tool, std::move(*adjusted), detail);
  if (!request) return std::unexpected(std::move(request.error()));
  if (tool == "orvel_request_revision") {
    if (auto ok = add_revision_run_id(*request); !ok) return std::unexpected(std::move(ok.error()));
  } else if (tool == "orvel_complete_stage") {
    if (auto ok = add_stage_completion(*request); !ok) return std::unexpected(std::move(ok.error()));
  }

  Context ctx{std::move(*request), tc::tool_names(catalog), {"orvel-cli", "0.0.0", std::nullopt, task_id}, base_url,
              task_id, target};
  auto value = execute_tool_request(ctx);
  if (!value) return std::unexpected(std::move(value.error()));
  return ToolResult{ctx.request.response, std::move(*value)};
}

void call_tool_and_print(std::string_view tool, json::Value arguments, const std::optional<std::string>& server_url) {
  tc::Catalog catalog = or_fail(load_catalog_for_current_dir());
  std::string base = server_base_url(server_url);
  ToolResult result = or_fail(call_catalog_tool(base, catalog, tool, std::move(arguments)));
  or_fail(print_json(result.value));
}

void run_tool_command(const ToolCommand& command) {
  if (std::holds_alternative<tool::List>(command)) {
    tc::Catalog catalog = or_fail(load_catalog_for_current_dir());
    or_fail(print_json(tc::list_tool_descriptors(catalog)));
    return;
  }
  const auto& call = std::get<tool::Call>(command);
  tc::Catalog catalog = or_fail(load_catalog_for_current_dir());
  json::Value arguments = or_fail(parse_tool_call_arguments(catalog, call.name, call.json, call.arg));
  if (call.machine_id) arguments.set("machine_id", *call.machine_id);
  std::string base = server_base_url(call.server_url);
  ToolResult result = or_fail(call_catalog_tool(base, catalog, call.name, std::move(arguments)));
  if (result.kind == tc::ResponseKind::Text && result.value.is_string()) {
    print_line(result.value.as_string());
    return;
  }
  or_fail(print_json(result.value));
}

}  // namespace orvel::cli
