#include "daemon/proc/inventory.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "daemon/proc/test_support.h"
#include "json/json.h"

namespace orvel::daemon::proc {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using TempDir = test_support::TempDir;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

TEST(ProcessInventory, AddThenRemoveLeavesNothingBehind) {
  TempDir dir;
  const fs::path path = fs::path(dir.path()) / "state" / "process-inventory.json";
  const auto identity = read_spawn_identity(self_pid());
  ASSERT_TRUE(identity.has_value());

  auto reg = inventory_add_process(path, self_pid(), "orvel-terminal-recovery");
  ASSERT_TRUE(reg.has_value()) << reg.error();
  EXPECT_EQ(*reg, (InventoryRegistration{path, "orvel-terminal-recovery", *identity, self_pid()}));
  EXPECT_EQ(read_text(path), fmt::format(R"({{
  "version": 1,
  "resources": [
    {{
      "kind": "process",
      "pid": {},
      "label": "orvel-terminal-recovery",
      "identity": "{}"
    }}
  ]
}})",
                                         self_pid(), *identity));
  EXPECT_FALSE(fs::exists(path.string() + ".lock"));

  LogCapture log;
  inventory_remove_process(*reg);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.string() + ".lock"));
  // Removing again, with no file, is fine and leaves no file.
  inventory_remove_process(*reg);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 0);
}

TEST(ProcessInventory, KeepsEntriesItCannotInterpret) {
  TempDir dir;
  const fs::path path = fs::path(dir.path()) / "inventory.json";
  write_text(path, R"({"version":1,"owner":"someone","resources":[
    {"kind":"process","pid":7,"label":"old","identity":"Mon Jan  1 00:00:00 2024"},
    {"kind":"process","pid":"not a number","label":"broken"},
    {"kind":"tmux-server","socket":"orvel"},
    {"kind":"future-thing","data":[1,2,3]}
  ]})");
  auto reg = inventory_add_process(path, self_pid(), "me");
  ASSERT_TRUE(reg.has_value()) << reg.error();
  auto again = inventory_add_process(path, self_pid(), "me again");  // replaces the entry of the same pid
  ASSERT_TRUE(again.has_value()) << again.error();

  const auto value = json::Value::parse(read_text(path));
  ASSERT_TRUE(value.has_value());
  const auto& resources = value->find("resources")->as_array();
  ASSERT_EQ(resources.size(), 5u);
  EXPECT_EQ(resources[0].find("label")->as_string(), "old");
  EXPECT_EQ(resources[1].find("pid")->as_string(), "not a number");
  EXPECT_EQ(json::to_string(resources[2]), R"({"kind":"tmux-server","socket":"orvel"})");
  EXPECT_EQ(resources[3].find("kind")->as_string(), "future-thing");
  EXPECT_EQ(resources[4].find("label")->as_string(), "me again");
  EXPECT_NE(read_text(path).find("\n    {\"kind\":\"process\",\"pid\":\"not a number\""), std::string::npos);

  inventory_remove_process(*again);
  const auto after = json::Value::parse(read_text(path));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->find("resources")->as_array().size(), 4u);
}

TEST(ProcessInventory, RefusesToOverwriteAFileItCannotInterpret) {
  TempDir dir;
  const fs::path path = fs::path(dir.path()) / "inventory.json";
  for (std::string_view text : {std::string_view(R"({"version":2,"resources":[{"kind":"process"}]})"),
                                std::string_view("{\"version\":1,\"resources\":[") ,
                                std::string_view(R"({"version":1,"version":1,"resources":[]})")}) {
    SCOPED_TRACE(text);
    write_text(path, text);
    auto reg = inventory_add_process(path, self_pid(), "me");
    ASSERT_FALSE(reg.has_value());
    EXPECT_TRUE(reg.error().starts_with("process inventory " + path.string() + " cannot be interpreted ("))
        << reg.error();
    EXPECT_EQ(read_text(path), text);
    EXPECT_FALSE(fs::exists(path.string() + ".lock"));

    LogCapture log;
    inventory_remove_process({path, "me", "x", self_pid()});
    EXPECT_EQ(read_text(path), text);
    EXPECT_TRUE(log.contains_prefix("failed to remove me from process inventory: process inventory "));
  }
  // An empty file holds nothing to keep.
  write_text(path, "");
  EXPECT_TRUE(inventory_add_process(path, self_pid(), "me").has_value());
}

TEST(ProcessInventory, BreaksTheLockOfAHolderThatIsGone) {
  TempDir dir;
  const fs::path path = fs::path(dir.path()) / "inventory.json";
  const fs::path lock = fs::path(dir.path()) / "inventory.json.lock";
  fs::create_directory(lock);
  write_text(lock / "owner-999999-1.json", R"({"identity":"x","pid":999999})");
  auto reg = inventory_add_process(path, self_pid(), "me");
  ASSERT_TRUE(reg.has_value()) << reg.error();
  EXPECT_FALSE(fs::exists(lock));

  // An owner file with garbage is broken once it is a second old.
  fs::create_directory(lock);
  write_text(lock / "owner.json", "garbage");
  const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(5);
  fs::last_write_time(lock / "owner.json", old);
  reg = inventory_add_process(path, self_pid(), "me");
  ASSERT_TRUE(reg.has_value()) << reg.error();
  EXPECT_FALSE(fs::exists(lock));
}

TEST(ProcessInventory, ALiveHolderKeepsTheLock) {
  TempDir dir;
  const fs::path path = fs::path(dir.path()) / "inventory.json";
  const fs::path lock = fs::path(dir.path()) / "inventory.json.lock";
  fs::create_directory(lock);
  const auto identity = read_spawn_identity(self_pid());
  ASSERT_TRUE(identity.has_value());
  write_text(lock / fmt::format("owner-{}-5.json", self_pid()),
             fmt::format(R"({{"identity":"{}","pid":{}}})", *identity, self_pid()));
  const auto start = std::chrono::steady_clock::now();
  auto reg = inventory_add_process(path, self_pid(), "me");
  ASSERT_FALSE(reg.has_value());
  EXPECT_TRUE(reg.error().starts_with("timed out acquiring process inventory lock: ")) << reg.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(path));
  // No pending directory is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(dir.path())), fs::directory_iterator()), 1);
}

TEST(ProcessInventory, TwoProcessesAddingAtOnceAreBothRecorded) {
  TempDir dir;
  const fs::path path = fs::path(dir.path()) / "inventory.json";
  std::vector<pid_t> writers;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each writer registers itself many times, racing the other.
      bool ok = true;
      for (int k = 0; k < 5 && ok; ++k) {
        ok = inventory_add_process(path, static_cast<std::uint32_t>(::getpid()), fmt::format("writer-{}", i))
                 .has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto value = json::Value::parse(read_text(path));
  ASSERT_TRUE(value.has_value());
  const auto& resources = value->find("resources")->as_array();
  ASSERT_EQ(resources.size(), 2u);
  std::vector<std::uint64_t> pids{resources[0].find("pid")->as_u64(), resources[1].find("pid")->as_u64()};
  std::sort(pids.begin(), pids.end());
  std::vector<std::uint64_t> expected{std::uint64_t(writers[0]), std::uint64_t(writers[1])};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids, expected);
}

TEST(ProcessInventory, PathComesOnlyFromTheEnvironment) {
  ::unsetenv("ORVEL_PROCESS_INVENTORY_PATH");
  EXPECT_FALSE(inventory_path_from_env().has_value());
  ::setenv("ORVEL_PROCESS_INVENTORY_PATH", "/tmp/x/inventory.json", 1);
  EXPECT_EQ(inventory_path_from_env(), fs::path("/tmp/x/inventory.json"));
  ::unsetenv("ORVEL_PROCESS_INVENTORY_PATH");
  EXPECT_FALSE(read_spawn_identity(0x7FFFFFF0u).has_value());
}

}  // namespace
}  // namespace orvel::daemon::proc
