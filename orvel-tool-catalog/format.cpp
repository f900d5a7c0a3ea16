// The catalog format: its enumeration words and its reader, shared by the program
// and the generator of the built-in catalog's tables.
#include "orvel-tool-catalog/catalog.h"

#include "os/files.h"
#include "os/utf8.h"

namespace orvel::tool_catalog {

namespace {

constexpr std::string_view kMethodNames[] = {"GET", "POST", "PATCH"};
constexpr std::string_view kMethodMembers[] = {"Get", "Post", "Patch"};
constexpr std::string_view kResponseNames[] = {"json", "text", "wait", "runtime_info", "guide"};
constexpr std::string_view kResponseMembers[] = {"Json", "Text", "Wait", "RuntimeInfo", "Guide"};
constexpr std::string_view kTypeNames[] = {"string", "integer", "boolean", "string_array", "object"};
constexpr std::string_view kLocationNames[] = {"path", "query", "body", "routing", "client"};

}  // namespace

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto text = os::read_regular_file(path, {.follow_links = true});
  if (!text) return std::unexpected(text.error().text());
  if (!os::is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
  return std::move(*text);
}

json::NameList json_names(HttpMethod) { return kMethodNames; }
json::NameList json_names(ResponseKind) { return kResponseNames; }
json::NameList json_names(ParamType) { return kTypeNames; }
json::NameList json_names(ParamLocation) { return kLocationNames; }

std::string_view wire_name(HttpMethod m) { return json::wire_name(m); }
std::string_view wire_name(ResponseKind k) { return json::wire_name(k); }
std::string_view wire_name(ParamType t) { return json::wire_name(t); }
std::string_view wire_name(ParamLocation l) { return json::wire_name(l); }
std::string_view member_name(HttpMethod m) { return kMethodMembers[size_t(m)]; }
std::string_view member_name(ResponseKind k) { return kResponseMembers[size_t(k)]; }

std::expected<Catalog, json::Error> parse_catalog(std::string_view text) { return json::from_text<Catalog>(text); }

}  // namespace orvel::tool_catalog
