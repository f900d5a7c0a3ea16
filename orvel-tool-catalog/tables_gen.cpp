// Writes the built-in catalog's tables (tables.h) as a C++ source:
//   orvel_tool_catalog_tables_gen catalog.json catalog_tables.cpp
// The catalog is read by the reader of override files, so a catalog.json that
// does not read fails the build with that reader's text.
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvel-tool-catalog/catalog.h"
#include "os/files.h"

namespace orvel::tool_catalog {
namespace {

// A C++ expression for a string_view of exactly these bytes.
std::string literal(std::string_view s) {
  std::string out = "{\"";
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b == 0x7f || ch == '?') {
      // Octal escapes take at most three digits; "?" never forms a trigraph.
      out += fmt::format("\\{:03o}", b);
    } else {
      out += ch;
    }
  }
  out += fmt::format("\", {}}}", s.size());
  return out;
}

std::string optional_text(const std::optional<std::string>& s) {
  return s ? "true, " + literal(*s) : std::string("false, {}");
}

std::string number(std::optional<uint64_t> v) { return v ? fmt::format("true, {}u", *v) : std::string("false, 0"); }

std::string tables_source(const Catalog& c) {
  std::string tools, params, enums, guides, sections, paths;
  std::size_t param_count = 0, enum_count = 0, section_count = 0, path_count = 0;
  for (const ToolDef& t : c.tools) {
    tools += fmt::format("    {{{}, {}, HttpMethod({}), {}, ResponseKind({}), {}, {}}},\n", literal(t.name),
                         literal(t.description), int(t.method), literal(t.path), int(t.response), param_count,
                         t.params.size());
    for (const ParamDef& p : t.params) {
      std::string enum_part = "false, 0, 0";
      if (p.enum_values) {
        enum_part = fmt::format("true, {}, {}", enum_count, p.enum_values->size());
        for (const std::string& v : *p.enum_values) enums += "    " + literal(v) + ",\n";
        enum_count += p.enum_values->size();
      }
      std::string default_part = "DefaultKind::None, false, 0, {}";
      if (p.default_value) {
        const json::Value& d = *p.default_value;
        if (d.is_bool()) default_part = fmt::format("DefaultKind::Bool, {}, 0, {{}}", d.as_bool());
        else if (d.is_u64()) default_part = fmt::format("DefaultKind::Unsigned, false, {}u, {{}}", d.as_u64());
        else if (d.is_string()) default_part = "DefaultKind::String, false, 0, " + literal(d.as_string());
        else default_part = "DefaultKind::Json, false, 0, " + literal(json::to_string(d));
      }
      params += fmt::format("    {{{}, {}, ParamType({}), {}, ParamLocation({}), {}, {}, {}, {}, {}}},\n",
                            literal(p.name), optional_text(p.description), int(p.type), p.required, int(p.location),
                            optional_text(p.key), enum_part, default_part, number(p.min), number(p.max));
    }
    param_count += t.params.size();
  }
  for (const GuideDef& g : c.guides) {
    guides += fmt::format("    {{{}, {}, {}, {}, {}}},\n", literal(g.topic), literal(g.title), literal(g.summary),
                          section_count, g.sections.size());
    for (const GuideSection& s : g.sections) {
      sections += fmt::format("    {{{}, {}, {}, {}}},\n", literal(s.title), literal(s.body), path_count,
                              s.schema_paths.size());
      for (const std::string& p : s.schema_paths) paths += "    " + literal(p) + ",\n";
      path_count += s.schema_paths.size();
    }
    section_count += g.sections.size();
  }
  // Empty tables still need one element to be arrays; the spans leave it out.
  const auto table = [](std::string_view type, std::string_view name, const std::string& rows, std::size_t n) {
    return fmt::format("constexpr {} {}[] = {{\n{}}};\n", type, name, n == 0 ? "    {},\n" : rows);
  };
  std::string out =
      "// Written by orvel_tool_catalog_tables_gen from catalog.json; do not edit.\n"
      "#include \"orvel-tool-catalog/tables.h\"\n\n"
      "namespace orvel::tool_catalog::tables {\n\nnamespace {\n\n";
  out += table("ToolRow", "kTools", tools, c.tools.size());
  out += table("ParamRow", "kParams", params, param_count);
  out += table("std::string_view", "kEnumValues", enums, enum_count);
  out += table("GuideRow", "kGuides", guides, c.guides.size());
  out += table("SectionRow", "kSections", sections, section_count);
  out += table("std::string_view", "kSchemaPaths", paths, path_count);
  out += fmt::format(
      "\nconstexpr Tables kTables{{\n"
      "    std::span(kTools, {}), std::span(kParams, {}), std::span(kEnumValues, {}),\n"
      "    std::span(kGuides, {}), std::span(kSections, {}), std::span(kSchemaPaths, {})}};\n\n"
      "}}  // namespace\n\n"
      "const Tables& compiled() {{ return kTables; }}\n\n"
      "}}  // namespace orvel::tool_catalog::tables\n",
      c.tools.size(), param_count, enum_count, c.guides.size(), section_count, path_count);
  return out;
}

}  // namespace
}  // namespace orvel::tool_catalog

int main(int argc, char** argv) {
  using namespace orvel;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CATALOG_JSON OUTPUT_CPP\n", argv[0]);
    return 2;
  }
  auto text = tool_catalog::read_text_file(argv[1]);
  if (!text) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[1], text.error().c_str());
    return 1;
  }
  auto catalog = tool_catalog::parse_catalog(*text);
  if (!catalog) {
    std::fprintf(stderr, "bundled orvel tool catalog is invalid: %s\n", catalog.error().text().c_str());
    return 1;
  }
  auto written = os::write_file_atomically(argv[2], tool_catalog::tables_source(*catalog));
  if (!written) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[2], written.error().text().c_str());
    return 1;
  }
  return 0;
}
