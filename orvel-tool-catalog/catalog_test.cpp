// The built-in catalog, the reader rules, override loading, guides and descriptors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "orvel-tool-catalog/catalog.h"
#include "testing/files.h"

namespace orvel::tool_catalog {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// Writes a file below the directory, creating its parent directories.
fs::path put(const TempDir& dir, const std::string& rel, std::string_view text) {
  fs::path p = fs::path(dir.path()) / rel;
  fs::create_directories(p.parent_path());
  test_support::write_file(p.string(), text);
  return p;
}

// ---------------------------------------------------------------- the built-in catalog

TEST(Bundled, TheTablesHoldCatalogJsonAsTheReaderReadsIt) {
  auto read = parse_catalog(test_support::read_file(std::string(ORVEL_SOURCE_DIR) + "/catalog.json"));
  ASSERT_TRUE(read) << read.error().text();
  const Catalog built = compiled_catalog();
  EXPECT_EQ(json::to_string(built), json::to_string(*read));
  // Every kind of default survives the tables with its JSON type.
  std::set<json::Value::Kind> kinds;
  for (const ToolDef& t : built.tools)
    for (const ParamDef& p : t.params)
      if (p.default_value) kinds.insert(p.default_value->kind());
  EXPECT_EQ(kinds, (std::set<json::Value::Kind>{json::Value::Kind::Bool, json::Value::Kind::U64, json::Value::Kind::String}));
}

TEST(Bundled, TotalsAndOrder) {
  const Catalog raw_catalog = compiled_catalog();
  const Catalog* raw = &raw_catalog;
  const Catalog& c = bundled_catalog();
  ASSERT_EQ(c.tools.size(), 50u);
  EXPECT_EQ(c.tools[0].name, "orvel_info");
  EXPECT_EQ(c.tools[1].name, "orvel_list_machines");
  EXPECT_EQ(c.tools[2].name, "orvel_guide");
  EXPECT_EQ(c.tools[3].name, "orvel_subscribe_events");
  EXPECT_EQ(c.tools.back().name, "orvel_request_revision");

  std::map<std::string, int> methods, responses, types, locations;
  int params = 0, required = 0, keyed = 0, machine_ids = 0;
  std::set<std::string> names;
  for (const ToolDef& t : raw->tools) {
    EXPECT_TRUE(names.insert(t.name).second) << "duplicate " << t.name;
    ++methods[std::string(wire_name(t.method))];
    ++responses[std::string(wire_name(t.response))];
    EXPECT_FALSE(t.description.empty()) << t.name;
    for (const ParamDef& p : t.params) {
      ++params;
      ++types[std::string(wire_name(p.type))];
      ++locations[std::string(wire_name(p.location))];
      required += p.required;
      keyed += p.key.has_value();
      machine_ids += p.name == "machine_id";
      EXPECT_TRUE(p.description && !p.description->empty()) << t.name << "." << p.name;
    }
  }
  EXPECT_EQ(methods, (std::map<std::string, int>{{"GET", 20}, {"POST", 29}, {"PATCH", 1}}));
  EXPECT_EQ(responses, (std::map<std::string, int>{{"json", 46}, {"text", 1}, {"wait", 1}, {"runtime_info", 1}, {"guide", 1}}));
  EXPECT_EQ(params, 222);
  EXPECT_EQ(types, (std::map<std::string, int>{{"string", 163}, {"boolean", 22}, {"integer", 16}, {"string_array", 12}, {"object", 9}}));
  EXPECT_EQ(locations, (std::map<std::string, int>{{"body", 103}, {"query", 43}, {"routing", 41}, {"path", 34}, {"client", 1}}));
  EXPECT_EQ(required, 66);
  EXPECT_EQ(keyed, 88);
  EXPECT_EQ(machine_ids, 41);

  ASSERT_EQ(c.guides.size(), 5u);
  size_t sections = 0;
  for (const GuideDef& g : c.guides) sections += g.sections.size();
  EXPECT_EQ(sections, 24u);
  EXPECT_EQ(guide_topics(c), (std::vector<std::string_view>{"config", "workflows", "agents", "tasks", "mobile"}));
  const ParamDef* topic = lookup_tool_param(c, "orvel_guide", "topic");
  ASSERT_TRUE(topic && topic->enum_values);
  EXPECT_EQ(std::vector<std::string_view>(topic->enum_values->begin(), topic->enum_values->end()), guide_topics(c));
}

TEST(Bundled, PathTemplatesMatchTheirPathParameters) {
  for (const ToolDef& t : bundled_catalog().tools) {
    if (t.response == ResponseKind::Guide) {
      EXPECT_TRUE(t.path.empty());
      continue;
    }
    EXPECT_TRUE(is_safe_path_template(t.path)) << t.name;
    std::multiset<std::string> placeholders, path_params;
    for (size_t open = t.path.find('{'); open != std::string::npos; open = t.path.find('{', open + 1))
      placeholders.insert(t.path.substr(open + 1, t.path.find('}', open) - open - 1));
    for (const ParamDef& p : t.params)
      if (p.location == ParamLocation::Path) path_params.insert(p.name);
    EXPECT_EQ(placeholders, path_params) << t.name;
  }
}

TEST(Bundled, Lookups) {
  const Catalog& c = bundled_catalog();
  const ParamDef* limit = lookup_tool_param(c, "orvel_get_tasks", "limit");
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->min, 1u);
  EXPECT_EQ(limit->max, 200u);
  EXPECT_EQ(limit->default_value, json::Value(50));
  EXPECT_EQ(lookup_tool_param(c, "orvel_complete_stage", "machine_id"), nullptr);
  EXPECT_EQ(lookup_tool_param(c, "orvel_nope", "limit"), nullptr);
  const ParamDef* keys = lookup_tool_param(c, "orvel_send_task_raw_input", "keys");
  ASSERT_TRUE(keys && keys->enum_values);
  EXPECT_EQ(keys->enum_values->size(), 44u);
}

// ---------------------------------------------------------------- guides

TEST(Guides, RenderAndFind) {
  const Catalog& c = bundled_catalog();
  auto md = render_guide_markdown(c, "tasks");
  ASSERT_TRUE(md);
  EXPECT_TRUE(md->starts_with("# Orvel Task Operations\n\nA task is a durable work item")) << *md;
  size_t headings = 0, last = 0;
  for (size_t at = md->find("\n\n## "); at != std::string::npos; at = md->find("\n\n## ", at + 1)) ++headings, last = at;
  EXPECT_EQ(headings, 4u);
  EXPECT_EQ(md->substr(last, 37), "\n\n## Moving a task between machines\n\n");
  EXPECT_EQ(md->back(), c.guides[3].sections.back().body.back());
  EXPECT_EQ(md->find("schemaPaths"), std::string::npos);

  for (std::string_view bad : {"Config", " config"}) {
    auto g = find_guide(c, bad);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), fmt::format("unknown guide topic: {} (available topics: config, workflows, agents, tasks, mobile)", bad));
  }
  Catalog one;
  one.guides.push_back({"own", "Own", "Summary", {}});
  EXPECT_EQ(*render_guide_markdown(one, "own"), "# Own\n\nSummary");
  EXPECT_EQ(find_guide(one, "config").error(), "unknown guide topic: config (available topics: own)");
}

TEST(Guides, ConfigSchemaPaths) {
  const GuideDef& config = bundled_catalog().guides[0];
  ASSERT_EQ(config.sections.size(), 7u);
  EXPECT_TRUE(config.sections[0].schema_paths.empty());
  EXPECT_EQ(config.sections[1].schema_paths, (std::vector<std::string>{"/properties/$schema"}));
  EXPECT_EQ(config.sections[2].schema_paths, (std::vector<std::string>{""}));
}

// ---------------------------------------------------------------- the reader

TEST(Reader, Rules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::string tool = R"("name":"t","description":"d","method":"GET","path":"/v1/x","response":"json")";
  const Case cases[] = {
      {R"({"tools":[]})", ""},
      {R"({"tools":[], "extra": {"deep": [1]}})", ""},
      {"{\"tools\":[{" + tool + R"(,"params":[{"name":"p","type":"string","required":false,"location":"query","default":null,"enum":null,"min":null,"odd":1}]}]})", ""},
      {R"({"tools":[], "tools":[]})", "duplicate field `tools`"},
      {R"({"guides":[]})", "missing field `tools`"},
      {R"({"tools":null})", "invalid type: null"},
      {"{\"tools\":[{" + tool + R"(,"params":null}]})", "invalid type: null"},
      {R"({"tools":[{"name":"t","description":"d","method":"DELETE","path":"","response":"json"}]})",
       "unknown variant `DELETE`, expected one of `GET`, `POST`, `PATCH`"},
      {R"({"tools":[{"name":"t","description":"d","method":"get","path":"","response":"json"}]})", "unknown variant `get`"},
      {"{\"tools\":[{" + tool + R"(,"params":[{"name":"p","type":"integer","required":false,"location":"query","min":-1}]}]})",
       "invalid value: integer `-1`"},
      {"{\"tools\":[{" + tool + R"(,"params":[{"name":"p","type":"integer","required":"no","location":"query"}]}]})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"tools":[]} x)", "trailing characters"},
      {R"({"tools":[],"guides":[{"topic":"a","title":"b","summary":"c"}]})", "missing field `sections`"},
      {R"({"tools":[],"guides":[{"topic":"a","title":"b","summary":"c","sections":[{"title":"t","body":"b","schemaPaths":null}]}]})",
       "invalid type: null"},
  };
  for (const Case& c : cases) {
    auto r = parse_catalog(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos) << r.error().text();
  }
  auto r = parse_catalog("{\"tools\":[{" + tool + R"(,"params":[{"name":"p","type":"string","required":false,"location":"query","default":null}]}]})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->tools[0].params[0].default_value);
}

// ---------------------------------------------------------------- loading

TEST(Load, NoOverrideGivesTheBuiltInCatalog) {
  TempDir dir;
  LoadedCatalog loaded = load_active_catalog(dir.path(), std::nullopt);
  EXPECT_FALSE(loaded.warning);
  EXPECT_EQ(loaded.catalog.tools.size(), 50u);
}

TEST(Load, OverridesAndTheAdapterOwnedRule) {
  TempDir dir;
  put(dir, ".orvel/mcp-tools.json", R"({"tools": []})");
  LoadedCatalog loaded = load_active_catalog(dir.path(), std::nullopt);
  EXPECT_FALSE(loaded.warning);
  ASSERT_EQ(loaded.catalog.tools.size(), 3u);
  EXPECT_EQ(tool_names(loaded.catalog), (std::vector<std::string>{"orvel_info", "orvel_list_machines", "orvel_guide"}));
  EXPECT_EQ(loaded.catalog.guides.size(), 5u);

  put(dir, ".orvel/mcp-tools.json", R"({"tools": [
      {"name":"mine","description":"d","method":"POST","path":"/v1/mine","response":"json"},
      {"name":"orvel_info","description":"fake","method":"GET","path":"/v1/elsewhere","response":"runtime_info"},
      {"name":"mine","description":"second","method":"GET","path":"/v1/mine2","response":"json"}],
    "guides": [{"topic":"own","title":"Own","summary":"s","sections":[]}]})");
  loaded = load_active_catalog(dir.path(), std::nullopt);
  EXPECT_FALSE(loaded.warning);
  EXPECT_EQ(tool_names(loaded.catalog),
            (std::vector<std::string>{"orvel_info", "orvel_list_machines", "orvel_guide", "mine", "mine"}));
  EXPECT_EQ(loaded.catalog.tools[0].path, "/v1/status");
  EXPECT_EQ(find_tool(loaded.catalog, "mine")->description, "d");
  EXPECT_EQ(guide_topics(loaded.catalog), (std::vector<std::string_view>{"own"}));

  put(dir, ".orvel/mcp-tools.json", R"({"tools": [], "guides": []})");
  EXPECT_EQ(load_active_catalog(dir.path(), std::nullopt).catalog.guides.size(), 5u);
}

TEST(Load, UnusableOverridesWarnAndKeepTheBuiltInCatalog) {
  TempDir dir;
  // The variable wins over the directory's file, even when empty.
  put(dir, ".orvel/mcp-tools.json", R"({"tools": []})");
  LoadedCatalog loaded = load_active_catalog(dir.path(), std::string());
  ASSERT_TRUE(loaded.warning);
  EXPECT_TRUE(loaded.warning->starts_with("failed to read catalog override : ")) << *loaded.warning;
  EXPECT_EQ(loaded.catalog.tools.size(), 50u);

  loaded = load_active_catalog(dir.path(), std::string("/nonexistent"));
  EXPECT_EQ(loaded.warning, "failed to read catalog override /nonexistent: No such file or directory (os error 2)");
  EXPECT_EQ(loaded.catalog.tools.size(), 50u);

  TempDir d2;
  fs::create_directories(fs::path(d2.path()) / ".orvel/mcp-tools.json");
  loaded = load_active_catalog(d2.path(), std::nullopt);
  ASSERT_TRUE(loaded.warning);
  EXPECT_NE(loaded.warning->find("failed to read catalog override"), std::string::npos);

  fs::path bad = put(dir, "bad.json", R"({"tools": [{"name":"x","description":"d","method":"DELETE","path":"/v1/x","response":"json"}]})");
  loaded = load_active_catalog(dir.path(), bad.string());
  ASSERT_TRUE(loaded.warning);
  EXPECT_TRUE(loaded.warning->starts_with("failed to parse catalog override " + bad.string() + ": unknown variant `DELETE`"))
      << *loaded.warning;
  EXPECT_EQ(loaded.catalog.tools.size(), 50u);

  fs::path latin1 = put(dir, "latin1.json", "{\"tools\": [], \"x\": \"\xe9\"}");
  loaded = load_active_catalog(dir.path(), latin1.string());
  ASSERT_TRUE(loaded.warning);
  EXPECT_TRUE(loaded.warning->starts_with("failed to read catalog override")) << *loaded.warning;
}

TEST(Load, OverridePathTemplatesMustStayInsideTheLocalApi) {
  TempDir dir;
  for (std::string path : {"@evil/x", "/x/../y", "/v1/../x", "/v1/./x", "http://evil/v1/x", "//evil/v1/x", "/v1/a b",
                           "/v1/a\tb", "/v1/x?y=1", "/v1/x#f", "/v1/a\\b", "/v1/a@b", "/v1/a\xc2\xa0" "b", "v1/x", ""}) {
    std::string escaped = json::to_string(json::Value(path));
    put(dir, ".orvel/mcp-tools.json",
              R"({"tools": [{"name":"x","description":"d","method":"GET","path":)" + escaped + R"(,"response":"json"}]})");
    LoadedCatalog loaded = load_active_catalog(dir.path(), std::nullopt);
    ASSERT_TRUE(loaded.warning) << path;
    EXPECT_NE(loaded.warning->find("refused catalog override"), std::string::npos) << *loaded.warning;
    EXPECT_EQ(loaded.catalog.tools.size(), 50u);
  }
  for (std::string path : {"/v1/tasks/{task_id}", "/v1/a.b/c..d/~x"}) {
    EXPECT_TRUE(is_safe_path_template(path)) << path;
  }
  // A guide tool sends nothing, so its empty template is fine.
  put(dir, ".orvel/mcp-tools.json",
            R"({"tools": [{"name":"g2","description":"d","method":"GET","path":"","response":"guide"}]})");
  EXPECT_FALSE(load_active_catalog(dir.path(), std::nullopt).warning);
}

// ---------------------------------------------------------------- descriptors

TEST(Descriptors, McpToolsListForm) {
  const Catalog& c = bundled_catalog();
  json::Value list = list_tool_descriptors(c);
  ASSERT_EQ(list.as_array().size(), 50u);
  auto by_name = [&](std::string_view name) -> const json::Value& {
    for (const json::Value& d : list.as_array())
      if (d.find("name")->as_string() == name) return d;
    ADD_FAILURE() << name;
    return list;
  };
  EXPECT_EQ(json::to_string(*by_name("orvel_list_repos").find("annotations")), R"({"readOnlyHint":true})");
  EXPECT_EQ(by_name("orvel_close_task").find("annotations"), nullptr);
  EXPECT_EQ(by_name("orvel_rename_task").find("annotations"), nullptr);
  EXPECT_EQ(json::to_string(*by_name("orvel_list_machines").find("inputSchema")), R"({"properties":{},"type":"object"})");

  const json::Value& tasks = *by_name("orvel_get_tasks").find("inputSchema");
  EXPECT_EQ(tasks.find("required"), nullptr);
  const json::Value& limit = *tasks.find("properties")->find("limit");
  EXPECT_EQ(json::to_string(limit),
            R"({"default":50,"description":"Maximum rows in the final response, clamped to 200. Defaults to 50.","maximum":200,"minimum":1,"type":"integer"})");
  const json::Value& sort_by = *tasks.find("properties")->find("sort_by");
  EXPECT_EQ(*sort_by.find("default"), json::Value("updatedAt"));
  EXPECT_EQ(json::to_string(*sort_by.find("enum")), R"(["updatedAt","createdAt"])");
  EXPECT_NE(tasks.find("properties")->find("repo_id"), nullptr);
  EXPECT_EQ(tasks.find("properties")->find("repoId"), nullptr);

  const json::Value& keys = *by_name("orvel_send_task_raw_input").find("inputSchema")->find("properties")->find("keys");
  EXPECT_EQ(keys.find("enum"), nullptr);
  EXPECT_EQ(*keys.find("type"), json::Value("array"));
  EXPECT_EQ(keys.find("items")->find("enum")->as_array().size(), 44u);
  EXPECT_EQ(*keys.find("items")->find("type"), json::Value("string"));

  const json::Value& wait = *by_name("orvel_wait_events").find("inputSchema")->find("properties");
  EXPECT_NE(wait.find("include_self"), nullptr);
  EXPECT_EQ(*wait.find("timeout_secs")->find("default"), json::Value(240));
  EXPECT_EQ(*wait.find("timeout_secs")->find("maximum"), json::Value(240));
  EXPECT_EQ(wait.find("timeout_secs")->find("minimum"), nullptr);

  EXPECT_EQ(json::to_string(*by_name("orvel_complete_stage").find("inputSchema")->find("required")),
            R"(["task_id","status","summary"])");
}

}  // namespace
}  // namespace orvel::tool_catalog
