#pragma once
// The built-in catalog as tables, written at build time from catalog.json by
// tables_gen.cpp (with the same reader as override files): a run builds its
// Catalog from these rows instead of reading 158 kB of JSON.

#include <cstdint>
#include <span>
#include <string_view>

#include "orvel-tool-catalog/catalog.h"

namespace orvel::tool_catalog::tables {

// A "default": a boolean, an unsigned integer or a string as such; any other
// value as its compact JSON text.
enum class DefaultKind : uint8_t { None, Bool, Unsigned, String, Json };

struct ParamRow {
  std::string_view name;
  bool has_description;
  std::string_view description;
  ParamType type;
  bool required;
  ParamLocation location;
  bool has_key;
  std::string_view key;
  bool has_enum;
  uint32_t enum_first, enum_count;  // into Tables::enum_values
  DefaultKind default_kind;
  bool default_bool;
  uint64_t default_unsigned;
  std::string_view default_text;  // String and Json
  bool has_min;
  uint64_t min;
  bool has_max;
  uint64_t max;
};

struct ToolRow {
  std::string_view name;
  std::string_view description;
  HttpMethod method;
  std::string_view path;
  ResponseKind response;
  uint32_t param_first, param_count;  // into Tables::params
};

struct SectionRow {
  std::string_view title;
  std::string_view body;
  uint32_t path_first, path_count;  // into Tables::schema_paths
};

struct GuideRow {
  std::string_view topic;
  std::string_view title;
  std::string_view summary;
  uint32_t section_first, section_count;  // into Tables::sections
};

struct Tables {
  std::span<const ToolRow> tools;
  std::span<const ParamRow> params;
  std::span<const std::string_view> enum_values;
  std::span<const GuideRow> guides;
  std::span<const SectionRow> sections;
  std::span<const std::string_view> schema_paths;
};

// The generated tables (catalog_tables.cpp in the build tree).
const Tables& compiled();

}  // namespace orvel::tool_catalog::tables
