#include "orvel-cli/commands/repo.h"

#include <filesystem>

#include <fmt/format.h>

#include "orvel-cli/api.h"
#include "orvel-cli/env.h"
#include "orvel-cli/output.h"
#include "orvel-cli/records.h"
#include "orvel-tool-catalog/request.h"

namespace orvel::cli {

namespace {

using tool_catalog::percent_encode;

// The path resolved against this process's working directory: the server runs in
// another one, so a relative path would name a different directory there.
std::string absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) fail(fmt::format("failed to read current directory: {}", ec.message()));
  return absolute.string();
}

}  // namespace

void run_repo_command(const RepoCommand& command) {
  if (const auto* c = std::get_if<repo::List>(&command)) {
    std::string base = server_base_url(c->server_url);
    print_record(or_fail(get_api_record(base, "/v1/repos", &read_record<std::vector<RepoSummary>>)));
  } else if (const auto* c = std::get_if<repo::Add>(&command)) {
    std::string base = server_base_url(c->server_url);
    AddRepoRequest body{absolute_path(c->path), c->name};
    print_record(or_fail(post_api_record(base, "/v1/repos", json::to_string(body), &read_record<RepoDetail>)));
  } else if (const auto* c = std::get_if<repo::ReconcileMetadata>(&command)) {
    std::string base = server_base_url(c->server_url);
    std::string path = fmt::format("/v1/repos/{}/reconcile-metadata", percent_encode(c->repo_id));
    ReconcileRepoMetadataRequest body{c->apply};
    print_record(or_fail(post_api_record(base, path, json::to_string(body), &read_record<ReconcileRepoMetadataResponse>)));
  } else {
    const auto& agent = std::get<repo::Agent>(command).command;
    if (const auto* a = std::get_if<repo::agent::List>(&agent)) {
      std::string base = server_base_url(a->server_url);
      std::string path = fmt::format("/v1/repos/{}/agents", percent_encode(a->repo_id));
      print_record(or_fail(get_api_record(base, path, &read_record<std::vector<ResolvedAgentDefinition>>)));
    } else {
      const auto& s = std::get<repo::agent::Signal>(agent);
      std::string base = server_base_url(s.server_url);
      std::string path = fmt::format("/v1/repos/{}/agents/{}/signal", percent_encode(s.repo_id), percent_encode(s.agent));
      SignalAgentRequest body{s.message, s.agent_provider, s.effort};
      print_record(or_fail(post_api_record(base, path, json::to_string(body), &read_record<SignalAgentResponse>)));
    }
  }
}

}  // namespace orvel::cli
