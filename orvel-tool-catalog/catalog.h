#pragma once
// The tool catalog of orvel-cli: every agent tool as one local-API request described
// by data (method, path template, response kind, typed parameters), and the guide
// topics. The catalog built into the program can be replaced by an override file of
// the same format (ORVEL_MCP_CATALOG, or .orvel/mcp-tools.json in the working
// directory); the three adapter-owned tools always come from the built-in one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/record.h"

namespace orvel::tool_catalog {

enum class HttpMethod : uint8_t { Get, Post, Patch };
enum class ResponseKind : uint8_t { Json, Text, Wait, RuntimeInfo, Guide };
enum class ParamType : uint8_t { String, Integer, Boolean, StringArray, Object };
enum class ParamLocation : uint8_t { Path, Query, Body, Routing, Client };

json::NameList json_names(HttpMethod);    // "GET", "POST", "PATCH"
json::NameList json_names(ResponseKind);  // "json", "text", "wait", "runtime_info", "guide"
json::NameList json_names(ParamType);     // "string", "integer", "boolean", "string_array", "object"
json::NameList json_names(ParamLocation);  // "path", "query", "body", "routing", "client"

// Names as the catalog spells them ("GET", "runtime_info", "string_array", "routing").
std::string_view wire_name(HttpMethod m);
std::string_view wire_name(ResponseKind k);
std::string_view wire_name(ParamType t);
std::string_view wire_name(ParamLocation l);
// Member names ("Get", "RuntimeInfo"), as error texts show them.
std::string_view member_name(HttpMethod m);
std::string_view member_name(ResponseKind k);

struct ParamDef {
  static constexpr std::string_view json_name = "ParamDef";
  std::string name;
  std::optional<std::string> description = {};
  ParamType type = ParamType::String;
  bool required = false;
  ParamLocation location = ParamLocation::Body;
  std::optional<std::string> key = {};
  std::optional<std::vector<std::string>> enum_values = {};
  std::optional<json::Value> default_value = {};
  std::optional<uint64_t> min = {}, max = {};

  // The name under which the value travels: the key when set, else the name.
  std::string_view wire() const { return key ? std::string_view(*key) : std::string_view(name); }
};
template <class V>
void fields(ParamDef& p, V& v) {
  v("name", p.name);
  v("description", p.description);
  v("type", p.type);
  v("required", p.required);
  v("location", p.location);
  v("key", p.key);
  v("enum", p.enum_values);
  v("default", p.default_value);
  v("min", p.min);
  v("max", p.max);
}

struct ToolDef {
  static constexpr std::string_view json_name = "ToolDef";
  std::string name;
  std::string description;
  HttpMethod method = HttpMethod::Get;
  std::string path;
  ResponseKind response = ResponseKind::Json;
  std::vector<ParamDef> params = {};
};
template <class V>
void fields(ToolDef& t, V& v) {
  v("name", t.name);
  v("description", t.description);
  v("method", t.method);
  v("path", t.path);
  v("response", t.response);
  v("params", t.params, json::defaulted, json::omit_absent);
}

struct GuideSection {
  static constexpr std::string_view json_name = "GuideSection";
  std::string title;
  std::string body;
  std::vector<std::string> schema_paths = {};
};
template <class V>
void fields(GuideSection& s, V& v) {
  v("title", s.title);
  v("body", s.body);
  v("schemaPaths", s.schema_paths, json::defaulted, json::omit_absent);
}

struct GuideDef {
  static constexpr std::string_view json_name = "GuideDef";
  std::string topic;
  std::string title;
  std::string summary;
  std::vector<GuideSection> sections;
};
template <class V>
void fields(GuideDef& g, V& v) {
  v("topic", g.topic);
  v("title", g.title);
  v("summary", g.summary);
  v("sections", g.sections);
}

struct Catalog {
  static constexpr std::string_view json_name = "Catalog";
  std::vector<ToolDef> tools;
  std::vector<GuideDef> guides;
};
template <class V>
void fields(Catalog& c, V& v) {
  v("tools", c.tools);
  v("guides", c.guides, json::defaulted);
}

struct LoadedCatalog {
  Catalog catalog;
  std::optional<std::string> warning;  // an override was named or found but is unusable
};

// A whole file as UTF-8 text (links followed), or the system's error text
// ("No such file or directory (os error 2)", "stream did not contain valid UTF-8").
std::expected<std::string, std::string> read_text_file(const std::string& path);

// The built-in catalog as written (before the adapter-owned rule), built anew from
// the tables the build wrote from catalog.json.
Catalog compiled_catalog();

// Reads a catalog document: unknown keys ignored, repeated or missing keys, wrong
// types and unknown enumeration words refused with the reader's text and position.
std::expected<Catalog, json::Error> parse_catalog(std::string_view text);

// The built-in catalog after the adapter-owned rule, built once per process. A
// catalog.json that does not read fails the build ("bundled orvel tool catalog is
// invalid: {}").
const Catalog& bundled_catalog();

// The three adapter-owned tools of the built-in catalog first, then the input's other
// tools; the input's guides when it has any, else the built-in ones.
Catalog apply_adapter_owned_tools(Catalog input);

// The active catalog for a working directory: the file named by override_path (the
// value of ORVEL_MCP_CATALOG when it is set), else dir/.orvel/mcp-tools.json when it
// exists, else the built-in catalog. An unusable override gives the built-in catalog
// and a warning.
LoadedCatalog load_active_catalog(const std::filesystem::path& dir, const std::optional<std::string>& override_path);
// The same with ORVEL_MCP_CATALOG read from the environment.
LoadedCatalog load_active_catalog(const std::filesystem::path& dir);

// A path template an override may carry: it begins with "/v1/" and holds no "@", "\",
// white space, control character, "?", "#" or "." / ".." segment, so that no catalog
// entry can point a request outside the local API. Empty is allowed for guide tools,
// which send nothing.
bool is_safe_path_template(std::string_view path);

// First tool of that name, or null.
const ToolDef* find_tool(const Catalog& catalog, std::string_view name);
// The parameter of that name of the first tool of that name, or null.
const ParamDef* lookup_tool_param(const Catalog& catalog, std::string_view tool, std::string_view param);
// Tool names in catalog order.
std::vector<std::string> tool_names(const Catalog& catalog);

// ---- Guides

std::vector<std::string_view> guide_topics(const Catalog& catalog);
// "unknown guide topic: {} (available topics: {})" when no guide has the topic.
std::expected<const GuideDef*, std::string> find_guide(const Catalog& catalog, std::string_view topic);
// "# {title}\n\n{summary}", then "\n\n## {title}\n\n{body}" per section.
std::expected<std::string, std::string> render_guide_markdown(const Catalog& catalog, std::string_view topic);

// ---- Descriptors (MCP tools/list form)

json::Value tool_input_schema(const ToolDef& tool);
json::Value mcp_tool_descriptor(const ToolDef& tool);
json::Value list_tool_descriptors(const Catalog& catalog);

}  // namespace orvel::tool_catalog
