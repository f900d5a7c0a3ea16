#pragma once
// The fixture of the tests that run orvel-cli against the stand-in server.

#include <gtest/gtest.h>

#include "orvel-cli/test_process.h"
#include "orvel-cli/test_server.h"

namespace orvel::cli::testing {

// Runs orvel-cli in a fresh working directory with the fixture as its server.
class Api : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("ORVEL_SERVER_BASE_URL=" + server.base_url());
    return run_cli(args, env, dir.path());
  }
  FakeServer server;
  TempDir dir;
};

}  // namespace orvel::cli::testing
