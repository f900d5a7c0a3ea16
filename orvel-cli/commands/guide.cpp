#include "orvel-cli/commands/guide.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "orvel-cli/output.h"

namespace orvel::cli {

namespace {

std::expected<void, std::string> write_out(std::string_view text, std::string_view what) {
  if (!write_all(STDOUT_FILENO, text)) return std::unexpected(fmt::format("{}: {}", what, std::strerror(errno)));
  return {};
}

}  // namespace

std::expected<void, std::string> write_guide(const tool_catalog::Catalog& catalog, std::string_view topic, bool json) {
  auto guide = tool_catalog::find_guide(catalog, topic);
  if (!guide) return std::unexpected(std::move(guide.error()));
  if (json) {
    const tool_catalog::GuideDef& g = **guide;
    json::Value doc = json::Value::object();
    doc.set("topic", g.topic);
    doc.set("title", g.title);
    doc.set("summary", g.summary);
    json::Value sections = json::Value::array();
    for (const auto& s : g.sections) {
      json::Value section = json::Value::object();
      section.set("title", s.title);
      section.set("body", s.body);
      sections.push_back(std::move(section));
    }
    doc.set("sections", std::move(sections));
    if (auto r = write_out(json::to_string(doc, json::Layout::Indented), "failed to render json"); !r) return r;
    return write_out("\n", "failed to write guide");
  }
  auto text = tool_catalog::render_guide_markdown(catalog, topic);
  if (!text) return std::unexpected(std::move(text.error()));
  text->push_back('\n');
  return write_out(*text, "failed to write guide");
}

void run_guide(const Guide& command) {
  if (command.topic) {
    or_fail(write_guide(tool_catalog::bundled_catalog(), *command.topic, command.json));
    return;
  }
  fail("the generated task guide is not available yet: this build of orvel-cli cannot reach the local API");
}

}  // namespace orvel::cli
