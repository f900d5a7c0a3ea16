#include "orvel-tool-catalog/catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "orvel-agent-protocol/text.h"
#include "orvel-tool-catalog/tables.h"

namespace orvel::tool_catalog {

namespace {

constexpr std::string_view kAdapterOwned[] = {"orvel_list_machines", "orvel_guide", "orvel_info"};

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

bool is_adapter_owned(std::string_view name) {
  return std::ranges::find(kAdapterOwned, name) != std::end(kAdapterOwned);
}

std::optional<std::string> optional_text(bool present, std::string_view text) {
  if (!present) return std::nullopt;
  return std::string(text);
}

std::optional<uint64_t> optional_number(bool present, uint64_t value) {
  if (!present) return std::nullopt;
  return value;
}

ParamDef param_of(const tables::Tables& t, const tables::ParamRow& row) {
  ParamDef p;
  p.name = std::string(row.name);
  p.description = optional_text(row.has_description, row.description);
  p.type = row.type;
  p.required = row.required;
  p.location = row.location;
  p.key = optional_text(row.has_key, row.key);
  if (row.has_enum) {
    auto values = t.enum_values.subspan(row.enum_first, row.enum_count);
    p.enum_values = std::vector<std::string>(values.begin(), values.end());
  }
  switch (row.default_kind) {
    case tables::DefaultKind::None: break;
    case tables::DefaultKind::Bool: p.default_value = json::Value(row.default_bool); break;
    case tables::DefaultKind::Unsigned: p.default_value = json::Value(row.default_unsigned); break;
    case tables::DefaultKind::String: p.default_value = json::Value(row.default_text); break;
    case tables::DefaultKind::Json: {
      auto v = json::Value::parse(row.default_text);
      if (!v) fatal(fmt::format("bundled orvel tool catalog is invalid: {}", v.error().text()));
      p.default_value = std::move(*v);
      break;
    }
  }
  p.min = optional_number(row.has_min, row.min);
  p.max = optional_number(row.has_max, row.max);
  return p;
}

// The compiled catalog as written, before the adapter-owned rule.
const Catalog& compiled() {
  static const Catalog catalog = compiled_catalog();
  return catalog;
}

}  // namespace

// ---------------------------------------------------------------- loading

Catalog compiled_catalog() {
  const tables::Tables& t = tables::compiled();
  Catalog c;
  c.tools.reserve(t.tools.size());
  for (const tables::ToolRow& row : t.tools) {
    ToolDef& tool = c.tools.emplace_back();
    tool.name = std::string(row.name);
    tool.description = std::string(row.description);
    tool.method = row.method;
    tool.path = std::string(row.path);
    tool.response = row.response;
    tool.params.reserve(row.param_count);
    for (const tables::ParamRow& p : t.params.subspan(row.param_first, row.param_count)) {
      tool.params.push_back(param_of(t, p));
    }
  }
  c.guides.reserve(t.guides.size());
  for (const tables::GuideRow& row : t.guides) {
    GuideDef& guide = c.guides.emplace_back();
    guide.topic = std::string(row.topic);
    guide.title = std::string(row.title);
    guide.summary = std::string(row.summary);
    for (const tables::SectionRow& s : t.sections.subspan(row.section_first, row.section_count)) {
      auto paths = t.schema_paths.subspan(s.path_first, s.path_count);
      guide.sections.push_back({std::string(s.title), std::string(s.body), {paths.begin(), paths.end()}});
    }
  }
  return c;
}

const Catalog& bundled_catalog() {
  static const Catalog catalog = apply_adapter_owned_tools(compiled());
  return catalog;
}

Catalog apply_adapter_owned_tools(Catalog input) {
  std::vector<ToolDef> tools;
  for (const ToolDef& t : compiled().tools)
    if (is_adapter_owned(t.name)) tools.push_back(t);
  if (tools.size() != std::size(kAdapterOwned)) {
    fatal(fmt::format("assertion `left == right` failed: bundled catalog must declare adapter-owned tools\n  left: {}\n right: {}",
                      tools.size(), std::size(kAdapterOwned)));
  }
  for (ToolDef& t : input.tools)
    if (!is_adapter_owned(t.name)) tools.push_back(std::move(t));
  input.tools = std::move(tools);
  if (input.guides.empty()) input.guides = compiled().guides;
  return input;
}

bool is_safe_path_template(std::string_view path) {
  if (!path.starts_with("/v1/")) return false;
  for (unsigned char ch : path) {
    if (ch < 0x20 || ch == 0x7f || ch == ' ' || ch == '@' || ch == '\\' || ch == '?' || ch == '#') return false;
  }
  // Dot segments would be resolved away by the HTTP client and could leave "/v1/".
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Unicode white space beyond ASCII (no-break space and the like) as well.
  for (size_t i = 0; i < path.size(); ++i) {
    std::string_view rest = path.substr(i);
    if (agent_protocol::trim_unicode(rest).size() != rest.size()) return false;
  }
  return true;
}

LoadedCatalog load_active_catalog(const std::filesystem::path& dir, const std::optional<std::string>& override_path) {
  std::filesystem::path path;
  if (override_path) {
    path = *override_path;
  } else {
    path = dir / ".orvel" / "mcp-tools.json";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {bundled_catalog(), std::nullopt};
  }
  auto text = read_text_file(path.string());
  if (!text) return {bundled_catalog(), fmt::format("failed to read catalog override {}: {}", path.string(), text.error())};
  auto parsed = parse_catalog(*text);
  if (!parsed) {
    return {bundled_catalog(), fmt::format("failed to parse catalog override {}: {}", path.string(), parsed.error().text())};
  }
  Catalog catalog = apply_adapter_owned_tools(std::move(*parsed));
  for (const ToolDef& t : catalog.tools) {
    if (t.path.empty() && t.response == ResponseKind::Guide) continue;
    if (!is_safe_path_template(t.path)) {
      return {bundled_catalog(),
              fmt::format("refused catalog override {}: tool {} has the path template {}; a path template must begin "
                          "with \"/v1/\" and hold no \"@\", \"\\\", white space, control characters, \"?\", \"#\" or dot "
                          "segments",
                          path.string(), t.name, json::debug_quote(t.path))};
    }
  }
  return {std::move(catalog), std::nullopt};
}

LoadedCatalog load_active_catalog(const std::filesystem::path& dir) {
  std::optional<std::string> override_path;
  if (const char* v = std::getenv("ORVEL_MCP_CATALOG")) override_path = v;
  return load_active_catalog(dir, override_path);
}

const ToolDef* find_tool(const Catalog& catalog, std::string_view name) {
  for (const ToolDef& t : catalog.tools)
    if (t.name == name) return &t;
  return nullptr;
}

const ParamDef* lookup_tool_param(const Catalog& catalog, std::string_view tool, std::string_view param) {
  const ToolDef* t = find_tool(catalog, tool);
  if (t == nullptr) return nullptr;
  for (const ParamDef& p : t->params)
    if (p.name == param) return &p;
  return nullptr;
}

std::vector<std::string> tool_names(const Catalog& catalog) {
  std::vector<std::string> names;
  names.reserve(catalog.tools.size());
  for (const ToolDef& t : catalog.tools) names.push_back(t.name);
  return names;
}

// ---------------------------------------------------------------- guides

std::vector<std::string_view> guide_topics(const Catalog& catalog) {
  std::vector<std::string_view> topics;
  for (const GuideDef& g : catalog.guides) topics.push_back(g.topic);
  return topics;
}

std::expected<const GuideDef*, std::string> find_guide(const Catalog& catalog, std::string_view topic) {
  for (const GuideDef& g : catalog.guides)
    if (g.topic == topic) return &g;
  return std::unexpected(
      fmt::format("unknown guide topic: {} (available topics: {})", topic, fmt::join(guide_topics(catalog), ", ")));
}

std::expected<std::string, std::string> render_guide_markdown(const Catalog& catalog, std::string_view topic) {
  auto guide = find_guide(catalog, topic);
  if (!guide) return std::unexpected(std::move(guide.error()));
  const GuideDef& g = **guide;
  std::string out = fmt::format("# {}\n\n{}", g.title, g.summary);
  for (const GuideSection& s : g.sections) out += fmt::format("\n\n## {}\n\n{}", s.title, s.body);
  return out;
}

// ---------------------------------------------------------------- descriptors

json::Value tool_input_schema(const ToolDef& tool) {
  json::Value properties = json::Value::object();
  json::Value required = json::Value::array();
  for (const ParamDef& p : tool.params) {
    json::Value schema = json::Value::object();
    if (p.type == ParamType::StringArray) {
      json::Value items = json::Value::object();
      items.set("type", "string");
      if (p.enum_values) items.set("enum", json::Value(json::Value::Array(p.enum_values->begin(), p.enum_values->end())));
      schema.set("items", std::move(items));
      schema.set("type", "array");
    } else {
      schema.set("type", wire_name(p.type));
      if (p.enum_values) schema.set("enum", json::Value(json::Value::Array(p.enum_values->begin(), p.enum_values->end())));
    }
    if (p.description) schema.set("description", *p.description);
    if (p.default_value) schema.set("default", *p.default_value);
    if (p.type == ParamType::Integer) {
      if (p.min) schema.set("minimum", *p.min);
      if (p.max) schema.set("maximum", *p.max);
    }
    properties.set(p.name, std::move(schema));
    if (p.required) required.push_back(p.name);
  }
  json::Value out = json::Value::object();
  out.set("properties", std::move(properties));
  if (!required.as_array().empty()) out.set("required", std::move(required));
  out.set("type", "object");
  return out;
}

json::Value mcp_tool_descriptor(const ToolDef& tool) {
  json::Value d = json::Value::object();
  if (tool.method == HttpMethod::Get) {
    json::Value hint = json::Value::object();
    hint.set("readOnlyHint", true);
    d.set("annotations", std::move(hint));
  }
  d.set("description", tool.description);
  d.set("inputSchema", tool_input_schema(tool));
  d.set("name", tool.name);
  return d;
}

json::Value list_tool_descriptors(const Catalog& catalog) {
  json::Value out = json::Value::array();
  for (const ToolDef& t : catalog.tools) out.push_back(mcp_tool_descriptor(t));
  return out;
}

}  // namespace orvel::tool_catalog
