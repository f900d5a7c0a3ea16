// orvel-task-transfer as a process: its configuration, the control channel's
// lines, the identity and peer requests, discovery through a shared registry
// directory and through mDNS between two network namespaces, and its ends.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/value.h"
#include "os/fd.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/discovery/records.h"
#include "task-transfer/protocol/peer_request.h"
#include "task-transfer/discovery/mdns.h"
#include "task-transfer/protocol/stored.h"
#include "task-transfer/stores/artifacts.h"
#include "task-transfer/stores/replay_stores.h"
#include "task-transfer/stores/trusted_peers.h"
#include "testing/files.h"
#include "testing/piped_child.h"
#include "testing/rounds.h"
#include "testing/transfer_harness.h"
#include "testing/wait.h"

namespace orvel::transfer_main {
namespace {

using namespace std::chrono_literals;
using test_support::NetnsPair;
using test_support::TempDir;
using test_support::TransferProcess;
using Env = std::map<std::string, std::string>;

// A registry-mode node whose files all live in `dir`.
Env node_env(const TempDir& dir, const std::string& peer_id, const std::string& registry = "") {
  Env env{{"HOME", dir.path()},
          {"ORVEL_TRANSFER_ROOT", dir / "root"},
          {"ORVEL_DB_PATH", dir / "orvel.db"},
          {"ORVEL_TRANSFER_DISCOVERY", "registry"},
          {"ORVEL_TRANSFER_PORT", "0"},
          {"ORVEL_TRANSFER_PEER_ID", peer_id}};
  if (!registry.empty()) env["ORVEL_TRANSFER_REGISTRY_DIR"] = registry;
  return env;
}

using test_support::parse_line;
using test_support::string_member;

// Polls list_peers until `done` holds for the answer (or the deadline passes).
json::Value list_until(TransferProcess& p, const std::function<bool(const json::Value&)>& done,
                       std::chrono::seconds deadline = 60s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  json::Value answer;
  do {
    answer = parse_line(p.request(R"({"type":"list_peers","request_id":"l"})"));
    if (done(answer)) return answer;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return answer;
}

// A staged artifact of transfer `transfer_id` (a file in a nested directory),
// as a transfer leaves it below the node's artifact area; returns its directory.
std::string stage_artifact(const std::string& state_dir, const std::string& peer_id, const std::string& transfer_id) {
  const std::string dir = transfer_stores::artifact_path(state_dir, peer_id, transfer_id);
  std::filesystem::create_directories(dir + "/nested");
  test_support::write_file(dir + "/nested/part", "bytes");
  test_support::write_file(dir + "/whole", "bytes");
  return dir;
}

std::size_t peer_count(const json::Value& list) {
  const json::Value* peers = list.find("peers");
  return peers && peers->is_array() ? peers->as_array().size() : 0;
}

TEST(TransferProcess, AnswersItsIdentityAndCleansUpItsRegistryEntry) {
  TempDir dir("transfer");
  const std::string registry = dir / "root/registry";
  // Artifacts staged by an earlier run go at start, those of this run at its end.
  const std::string earlier = stage_artifact(registry, "alpha", "earlier");
  TransferProcess p(node_env(dir, "alpha"));
  const std::string line = p.request(R"({"type":"get_local_identity","request_id":"r1"})");
  EXPECT_FALSE(std::filesystem::exists(earlier));
  // The entry is there while the node runs.
  EXPECT_TRUE(std::filesystem::exists(registry + "/YWxwaGE.json"));
  const std::string staged = stage_artifact(registry, "alpha", "t1");
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
  const json::Value v = parse_line(line);
  const std::string key = string_member(v, "public_key");
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(line, R"({"type":"get_local_identity","request_id":"r1","peer_id":"alpha","display_name":"Orvel )" +
                      std::to_string(p.pid()) + R"(","public_key":")" + key +
                      R"(","protocol_version":1,"accepting_transfers":true,"transfer_protocol":"transfer-v2-reconciliation-v1"})");
  EXPECT_EQ(p.stderr_text(),
            "[task-transfer] ORVEL_TRANSFER_COMPANION_FD is unset; visual companion frames are disabled for this "
            "process\n");
  struct stat st {};
  ASSERT_EQ(::stat((registry + "/transfer-identities/YWxwaGE.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Three lines: the braces around the secret key.
  const std::string identity = test_support::read_file(registry + "/transfer-identities/YWxwaGE.json");
  EXPECT_EQ(std::count(identity.begin(), identity.end(), '\n'), 2) << identity;
  EXPECT_TRUE(identity.starts_with("{\n  \"secret_key\": \"")) << identity;
  EXPECT_TRUE(identity.ends_with("\"\n}")) << identity;
  EXPECT_FALSE(std::filesystem::exists(registry + "/YWxwaGE.json"));
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_FALSE(p.read_line(1s).has_value());  // nothing more on standard output
}

// Started with the usual soft limit of 1,024 descriptors, the service works
// under its hard limit.
TEST(TransferProcess, RaisesItsDescriptorLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 1024 || own.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "no finite hard limit above 1,024";
  rlimit usual = own;
  usual.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  TempDir dir("transfer");
  TransferProcess p(node_env(dir, "alpha"));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_EQ(string_member(parse_line(p.request(R"({"type":"get_local_identity","request_id":"r1"})")), "peer_id"),
            "alpha");
  rlimit its{};
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, nullptr, &its), 0);
  EXPECT_EQ(its.rlim_cur, own.rlim_max);
  EXPECT_EQ(its.rlim_max, own.rlim_max);
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
}

TEST(TransferProcess, StartsAllTheSameWhenStagedArtifactsCannotBeCleared) {
  TempDir dir("transfer");
  std::filesystem::create_directories(dir / "root/registry");
  test_support::write_file(dir / "root/registry/artifacts", "not a directory");
  TransferProcess p(node_env(dir, "alpha"));
  EXPECT_EQ(string_member(parse_line(p.request(R"({"type":"get_local_identity","request_id":"r1"})")), "peer_id"), "alpha");
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.stderr_text().starts_with("[task-transfer] failed clearing staged artifacts: i/o error: "))
      << p.stderr_text();
}

TEST(TransferProcess, AnswersEveryNonBlankLineOnceAndStopsOnInvalidUtf8) {
  TempDir dir("transfer");
  TransferProcess p(node_env(dir, "alpha"));
  p.write("\n   \n{\"type\":\"nope\",\"request_id\":\"r1\"}\nnot json\n{\"type\":\"list_peers\",\"request_id\":7}\n"
          "{\"type\":\"clear_external_peers\",\"request_id\":\"crlf\"}\r\n"
          "{\"type\":\"set_task_snapshot\",\"request_id\":\"last\",\"snapshot\":null}");
  p.close_input();
  std::vector<json::Value> answers;
  while (auto line = p.read_line(60s)) answers.push_back(parse_line(*line));
  EXPECT_EQ(p.wait(), 0);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(string_member(answers[0], "type"), "error");
  EXPECT_EQ(string_member(answers[0], "request_id"), "r1");
  EXPECT_TRUE(string_member(answers[0], "message").starts_with("unknown variant `nope`, expected one of"));
  for (int i : {1, 2}) {
    EXPECT_EQ(string_member(answers[i], "type"), "error");
    EXPECT_EQ(string_member(answers[i], "request_id"), "");
  }
  // The last two run concurrently: either order.
  std::set<std::string> rest{string_member(answers[3], "request_id"), string_member(answers[4], "request_id")};
  EXPECT_EQ(rest, (std::set<std::string>{"crlf", "last"}));

  TransferProcess bad(node_env(dir, "alpha"));
  bad.write("{\"type\":\"list_peers\",\"request_id\":\"\xff\"}\n");
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_NE(bad.stderr_text().find("Error: "), std::string::npos);
  EXPECT_NE(bad.stderr_text().find("stream did not contain valid UTF-8"), std::string::npos);
}

// Standard input that is not a pipe: a file (which cannot be waited on, only
// read) and /dev/null; lines of 64 KiB and more, which are checked and parsed
// off the loop that reads them, answer like short ones, and one that is not
// UTF-8 ends the process as a short one does.
TEST(TransferProcess, ReadsRequestsFromAFileOrNothingAndLongLinesAsShortOnes) {
  TempDir dir("transfer");
  const std::string padding(100 * 1024, 'x');
  const std::string long_line = R"({"type":"nope","request_id":"long","padding":")" + padding + "\"}";
  struct Case {
    std::string name;
    std::optional<std::string> input;  // none: /dev/null
    int status;
    std::vector<std::string> answered;  // the request ids answered
  } cases[] = {
      {"file", "{\"type\":\"get_local_identity\",\"request_id\":\"a\"}\n" + long_line + "\n" +
                   "{\"type\":\"nope\",\"request_id\":\"b\"}",
       0, {"a", "long", "b"}},
      {"null", std::nullopt, 0, {}},
      {"long not UTF-8", R"({"type":"nope","request_id":"bad","padding":")" + padding + "\xff\"}\n", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir / "in";
    const std::string out = dir / "out";
    test_support::write_file(in, c.input.value_or(""));
    std::vector<std::string> envs;
    for (const auto& [k, v] : node_env(dir, "alpha")) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = test_support::transfer_binary();
    char* argv[] = {binary.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, c.input ? in.c_str() : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &files, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    std::vector<std::string> answered;
    const std::string text = test_support::read_file(out);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      answered.push_back(string_member(parse_line(text.substr(at, nl - at)), "request_id"));
    }
    // The identity is quick and "long" waits for its check: any order.
    std::sort(answered.begin(), answered.end());
    auto expected = c.answered;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answered, expected);
  }
}

// A burst of lines of every sort at once: answers of concurrent requests and
// of the loop go out together, yet each is one whole line, and every request
// gets exactly one.
TEST(TransferProcess, AnswersABurstOnceEachInWholeLines) {
  TempDir dir("transfer");
  Env env = node_env(dir, "alpha");
  env["ORVEL_TRANSFER_CONTROL_MAX_IN_FLIGHT"] = "100000";
  TransferProcess p(env);
  const int count = test_support::rounds(3000, 600);
  const char* kinds[] = {
      R"({"type":"get_local_identity","request_id":"q%"})",
      R"({"type":"list_peers","request_id":"q%"})",
      R"({"type":"upsert_external_peer","request_id":"q%","peer":{"peer_id":"p#","display_name":"Peer","endpoint":"127.0.0.1:9","public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","accepting_transfers":true,"protocol_version":1}})",
      R"({"type":"list_peer_task_snapshots","request_id":"q%"})",
      R"({"type":"nope","request_id":"q%"})",
      R"({"type":"remove_external_peer","request_id":"q%","peer_id":"p#"})",
  };
  std::string burst;
  for (int i = 0; i < count; ++i) {
    std::string line = kinds[i % std::size(kinds)];
    for (std::size_t at; (at = line.find('%')) != std::string::npos;) line.replace(at, 1, std::to_string(i));
    for (std::size_t at; (at = line.find('#')) != std::string::npos;) line.replace(at, 1, std::to_string(i / 6));
    burst += line + "\n";
  }
  // Written beside the reading: the answers outgrow the pipes.
  std::thread writer([&] { p.write(burst); });
  std::multiset<std::string> ids;
  for (int i = 0; i < count; ++i) {
    auto line = p.read_line(60s);
    if (!line) {
      ADD_FAILURE() << "answers so far: " << i;
      p.kill(SIGKILL);  // ends the writer's write too
      break;
    }
    const json::Value answer = parse_line(*line);
    ids.insert(string_member(answer, "request_id"));
    const bool error = string_member(answer, "type") == "error";
    EXPECT_EQ(error, std::stoi(string_member(answer, "request_id").substr(1)) % 6 == 4) << *line;
  }
  writer.join();
  for (int i = 0; i < count; ++i) EXPECT_EQ(ids.count("q" + std::to_string(i)), 1u) << i;
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_FALSE(p.read_line(0s).has_value());
}

TEST(TransferProcess, RefusesABadConfigurationWithOneLine) {
  TempDir dir("transfer");
  // With no database variable, the default database below the account's own
  // home is the desktop's production database: refused, never opened.
  const std::string home = ::getpwuid(::getuid())->pw_dir;
  const std::string production = home + "/.local/share/dev.orvel.app/orvel-v2.db";
  const bool production_existed = std::filesystem::exists(production);
  const Env production_default{{"HOME", home}, {"ORVEL_DB_PATH", ""}};
  struct Case {
    Env changes;  // an empty value unsets the variable
    std::string error;
  };
  const Case cases[] = {
      {{{"ORVEL_TRANSFER_PORT", "65536"}}, "number too large to fit in target type"},
      {{{"ORVEL_TRANSFER_PORT", "8080 "}}, "invalid digit found in string"},
      {{{"ORVEL_TRANSFER_DISCOVERY", "MDNS"}}, "unsupported transfer discovery mode: MDNS"},
      {{{"ORVEL_TRANSFER_DISCOVERY", " mdns"}}, "unsupported transfer discovery mode:  mdns"},
      {{{"ORVEL_TRANSFER_PEER_ID", "a/b"}}, "invalid peer_id"},
      {{{"ORVEL_DB_PATH", "file:orvel.db"}},
       "REFUSED: database access requires a filesystem path, not an empty path or SQLite URI"},
      {production_default,
       "REFUSED: opening desktop production database " + production +
           " requires deliberate ORVEL_DESKTOP_DB_ACCESS=desktop authorization. Supply an isolated database path "
           "for tests; XDG_DATA_HOME does not isolate macOS."},
  };
  for (const Case& c : cases) {
    Env env = node_env(dir, "alpha");
    for (const auto& [variable, value] : c.changes) {
      if (value.empty()) {
        env.erase(variable);
      } else {
        env[variable] = value;
      }
    }
    TransferProcess p(env);
    p.close_input();
    EXPECT_EQ(p.wait(), 1) << c.error;
    EXPECT_EQ(p.stderr_text(), "Error: InvalidConfig(\"" + c.error + "\")\n");
  }
  EXPECT_EQ(std::filesystem::exists(production), production_existed);
}

// Whether only this process's user has its primary group (no other account
// names it, as its primary group or as a member).
bool own_group_alone() {
  const group* g = ::getgrgid(::getgid());
  if (g == nullptr || (g->gr_mem != nullptr && g->gr_mem[0] != nullptr)) return false;
  bool alone = true;
  ::setpwent();
  while (const passwd* p = ::getpwent()) alone = alone && (p->pw_gid != ::getgid() || p->pw_uid == ::geteuid());
  ::endpwent();
  return alone;
}

// Gives user `uid` the permissions `perms` (rwx bits) on `path` through its
// access ACL (what "setfacl -m u:<uid>:<perms>" does), the mask letting them
// through; the others' entries as the mode has them.
void grant_user(const std::string& path, uid_t uid, std::uint16_t perms) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  std::string acl;
  const auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  const auto entry = [&](std::uint16_t tag, std::uint16_t p, std::uint32_t id) {
    put(tag, 2);
    put(p, 2);
    put(id, 4);
  };
  put(2, 4);
  entry(0x01, (st.st_mode >> 6) & 7, 0xffffffff);
  entry(0x02, perms, uid);
  entry(0x04, (st.st_mode >> 3) & 7, 0xffffffff);
  entry(0x10, 7, 0xffffffff);
  entry(0x20, st.st_mode & 7, 0xffffffff);
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << path;
}

// A state directory someone else could change is refused at start, with the
// one line that names what is at fault, before anything in it is read or
// written, and before anything on its path is made or changed: the directory
// itself or anything in it of another user, a directory on its path that
// others may write to (by its mode or its ACL), another user's directory or
// link on its path. Directories others may write to but not rename in
// (sticky, like /tmp), this user's links and an ACL that lets others only
// read are fine.
TEST(TransferProcess, RefusesAStateDirectorySomeoneElseCouldChange) {
  constexpr uid_t kOther = 65534;
  namespace fs = std::filesystem;
  const auto chown_to = [](const std::string& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  };
  const auto mkdir_mode = [](const std::string& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  struct Case {
    std::string name;
    // Makes the case in `dir`; gives the state directory and what is at fault ("" when it starts).
    std::function<std::pair<std::string, std::string>(const TempDir& dir)> make;
    // Checks that nothing on the way was made or changed (none: nothing to check).
    std::function<void(const TempDir& dir)> untouched = nullptr;
  };
  const auto mode_is = [](const std::string& path, mode_t mode) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  };
  // Another user's link in a sticky directory, to dir/real, with `made` (0755) below dir.
  const auto foreign_link_to_real = [&](const TempDir& dir, const std::string& made) {
    mkdir_mode(dir / "sticky", 01777);
    mkdir_mode(made, 0755);
    fs::create_directory_symlink(dir / "real", dir / "sticky/link");
    chown_to(dir / "sticky/link", kOther, kOther);
    return std::pair{dir / "sticky/link/state",
                     fmt::format("{} belongs to another user (uid {})", dir / "sticky/link", kOther)};
  };
  const Case cases[] = {
      {"the state directory is another user's",
       [&](const TempDir& dir) {
         const std::string state = dir / "state";
         mkdir_mode(state, 0700);
         chown_to(state, kOther, kOther);
         return std::pair{state, fmt::format("{} belongs to another user (uid {})", state, kOther)};
       }},
      {"another user planted a trusted peer",
       [&](const TempDir& dir) {
         const std::string state = dir / "state";
         const std::string planted = transfer_stores::trusted_peers_path(state, "alpha");
         mkdir_mode(state + "/trusted-peers", 0700);
         test_support::write_file(planted, "[]");
         chown_to(planted, kOther, kOther);
         return std::pair{state, fmt::format("{} belongs to another user (uid {})", planted, kOther)};
       }},
      {"a directory below is another user's",
       [&](const TempDir& dir) {
         const std::string state = dir / "state";
         mkdir_mode(state + "/transfer-replay", 0700);
         chown_to(state + "/transfer-replay", kOther, kOther);
         return std::pair{state, fmt::format("{}/transfer-replay belongs to another user (uid {})", state, kOther)};
       }},
      {"a directory on its path anyone may write to",
       [&](const TempDir& dir) {
         mkdir_mode(dir / "open", 0777);
         return std::pair{dir / "open/state", fmt::format("{} is writable by other users", dir / "open")};
       }},
      {"a directory on its path another user may write to through its ACL",
       [&](const TempDir& dir) {
         mkdir_mode(dir / "acl", 0755);
         grant_user(dir / "acl", kOther, 7);
         return std::pair{dir / "acl/state", fmt::format("{} is writable by other users", dir / "acl")};
       }},
      {"an ACL that lets another user read",
       [&](const TempDir& dir) {
         mkdir_mode(dir / "acl", 0755);
         grant_user(dir / "acl", kOther, 5);
         return std::pair{dir / "acl/state", std::string()};
       }},
      {"a directory on its path another group may write to",
       [&](const TempDir& dir) {
         mkdir_mode(dir / "shared", 0770);
         chown_to(dir / "shared", ::geteuid(), kOther);
         return std::pair{dir / "shared/state", fmt::format("{} is writable by other users", dir / "shared")};
       }},
      {"another user's directory on its path",
       [&](const TempDir& dir) {
         mkdir_mode(dir / "theirs/state", 0700);
         chown_to(dir / "theirs", kOther, kOther);
         ::chmod((dir / "theirs").c_str(), 0755);
         return std::pair{dir / "theirs/state", fmt::format("{} belongs to another user (uid {})", dir / "theirs", kOther)};
       }},
      {"another user's link in a sticky directory",
       [&](const TempDir& dir) { return foreign_link_to_real(dir, dir / "real"); },
       [&](const TempDir& dir) {
         EXPECT_FALSE(fs::exists(dir / "real/state"));
         mode_is(dir / "real", 0755);
       }},
      {"another user's link in a sticky directory, to a directory that has the state directory",
       [&](const TempDir& dir) { return foreign_link_to_real(dir, dir / "real/state"); },
       [&](const TempDir& dir) { mode_is(dir / "real/state", 0755); }},
      {"a sticky directory anyone may write to",
       [&](const TempDir& dir) {
         mkdir_mode(dir / "sticky", 01777);
         return std::pair{dir / "sticky/state", std::string()};
       }},
      {"this user's links, relative and absolute",
       [&](const TempDir& dir) {
         mkdir_mode(dir / "real/inner", 0700);
         fs::create_directory_symlink("real", dir / "near");
         fs::create_directory_symlink(dir / "near/inner", dir / "far");
         return std::pair{dir / "far/state", std::string()};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("transfer");
    const auto [state, fault] = c.make(dir);
    Env env = node_env(dir, "alpha", state);
    TransferProcess p(env);
    if (fault.empty()) {
      EXPECT_EQ(string_member(parse_line(p.request(R"({"type":"get_local_identity","request_id":"r1"})")), "peer_id"),
                "alpha")
          << p.stderr_text();
      p.close_input();
      EXPECT_EQ(p.wait(), 0);
      continue;
    }
    p.close_input();
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.stderr_text(), fmt::format("Error: InvalidConfig(\"unsafe state directory {}: {}\")\n", state, fault));
    EXPECT_FALSE(fs::exists(state + "/transfer-identities"));
    EXPECT_FALSE(fs::exists(state + "/YWxwaGE.json"));
    if (c.untouched) c.untouched(dir);
  }
  // A group-writable directory whose group is this user's alone is not open to others.
  if (own_group_alone()) {
    TempDir dir("transfer");
    fs::create_directories(dir / "mine");
    ASSERT_EQ(::chmod((dir / "mine").c_str(), 0770), 0);
    TransferProcess p(node_env(dir, "alpha", dir / "mine/state"));
    EXPECT_EQ(string_member(parse_line(p.request(R"({"type":"get_local_identity","request_id":"r1"})")), "peer_id"),
              "alpha")
        << p.stderr_text();
    p.close_input();
    EXPECT_EQ(p.wait(), 0);
  }
}

TEST(TransferProcess, KeepsExternalPeersInIdOrder) {
  TempDir dir("transfer");
  TransferProcess p(node_env(dir, "alpha"));
  const auto upsert = [&](const std::string& id, const std::string& endpoint) {
    return p.request(R"({"type":"upsert_external_peer","request_id":"u","peer":{"peer_id":")" + id +
                     R"(","display_name":"Peer","endpoint":")" + endpoint +
                     R"(","public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","accepting_transfers":true,"protocol_version":1}})");
  };
  EXPECT_EQ(upsert("b", "127.0.0.1:9"), R"({"type":"upsert_external_peer","request_id":"u"})");
  EXPECT_EQ(upsert("a", "127.0.0.1:8"), R"({"type":"upsert_external_peer","request_id":"u"})");
  EXPECT_EQ(upsert("alpha", "127.0.0.1:8"),
            R"({"type":"error","request_id":"u","message":"invalid runtime config: external peer must not identify this runtime"})");
  EXPECT_EQ(upsert("c", "192.168.1.5:4455"),
            R"({"type":"error","request_id":"u","message":"invalid runtime config: external peer endpoint must be loopback"})");
  const json::Value list = parse_line(p.request(R"({"type":"list_peers","request_id":"l"})"));
  const auto& peers = list.find("peers")->as_array();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(string_member(peers[0], "peer_id"), "a");
  EXPECT_EQ(string_member(peers[1], "peer_id"), "b");
  for (const auto& peer : peers) {
    EXPECT_FALSE(peer.find("lan_discovered")->as_bool());
    EXPECT_EQ(peer.find("pid")->as_u64(), 0u);
    EXPECT_TRUE(peer.find("trusted")->as_bool());
  }
  EXPECT_EQ(p.request(R"({"type":"remove_external_peer","request_id":"r","peer_id":"zz"})"),
            R"({"type":"remove_external_peer","request_id":"r"})");
  EXPECT_EQ(p.request(R"({"type":"clear_external_peers","request_id":"c"})"),
            R"({"type":"clear_external_peers","request_id":"c"})");
  EXPECT_EQ(p.request(R"({"type":"list_peers","request_id":"l"})"), R"({"type":"list_peers","request_id":"l","peers":[]})");
  EXPECT_EQ(p.request(R"({"type":"list_peer_task_snapshots","request_id":"s"})"),
            R"({"type":"list_peer_task_snapshots","request_id":"s","snapshots":[]})");
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
}

TEST(TransferProcess, TwoNodesFindEachOtherThroughTheRegistryAndSurviveAKill) {
  TempDir dir("transfer");
  const std::string registry = dir / "registry";
  TransferProcess beta(node_env(dir, "beta", registry));
  auto alpha = std::make_unique<TransferProcess>(node_env(dir, "alpha", registry));
  const json::Value identity = parse_line(alpha->request(R"({"type":"get_local_identity","request_id":"i"})"));
  json::Value list = list_until(beta, [](const json::Value& l) { return peer_count(l) == 1; });
  ASSERT_EQ(peer_count(list), 1u);
  const json::Value& peer = list.find("peers")->as_array()[0];
  EXPECT_EQ(string_member(peer, "peer_id"), "alpha");
  EXPECT_TRUE(string_member(peer, "endpoint").starts_with("127.0.0.1:"));
  EXPECT_NE(string_member(peer, "endpoint"), "127.0.0.1:0");
  EXPECT_TRUE(peer.find("lan_discovered")->as_bool());
  EXPECT_FALSE(peer.find("trusted")->as_bool());
  EXPECT_EQ(peer.find("protocol_version")->as_u64(), 5u);
  EXPECT_EQ(peer.find("pid")->as_u64(), static_cast<std::uint64_t>(alpha->pid()));
  EXPECT_EQ(string_member(peer, "public_key"), string_member(identity, "public_key"));
  // Paired with exactly that key, alpha is trusted; a trusted-peers file that
  // does not read fails the listing.
  const std::string trusted = transfer_stores::trusted_peers_path(registry, "beta");
  const auto trusted_with = [&](const std::string& key) {
    std::filesystem::remove(trusted);
    ASSERT_TRUE(transfer_stores::store_trusted_peer(
        trusted, transfer_protocol::PeerRecord{"alpha", "Alpha", key, "{}", "2026-01-01T00:00:00Z", std::nullopt,
                                               std::nullopt}));
  };
  trusted_with(string_member(identity, "public_key"));
  EXPECT_TRUE(parse_line(beta.request(R"({"type":"list_peers","request_id":"l"})")).find("peers")->as_array()[0]
                  .find("trusted")->as_bool());
  trusted_with("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
  EXPECT_FALSE(parse_line(beta.request(R"({"type":"list_peers","request_id":"l"})")).find("peers")->as_array()[0]
                   .find("trusted")->as_bool());
  test_support::write_file(trusted, "{");
  EXPECT_TRUE(string_member(parse_line(beta.request(R"({"type":"list_peers","request_id":"l"})")), "message")
                  .starts_with("peer store error: "));
  std::filesystem::remove(trusted);

  // Killed: the entry and the staged artifacts stay behind until someone sees
  // the process is gone; a restart replaces the entry, keeps the identity and
  // clears the artifacts.
  const std::string killed = stage_artifact(registry, "alpha", "killed");
  alpha->kill(SIGKILL);
  alpha->wait();
  EXPECT_TRUE(std::filesystem::exists(registry + "/YWxwaGE.json"));
  EXPECT_TRUE(std::filesystem::exists(killed));
  alpha = std::make_unique<TransferProcess>(node_env(dir, "alpha", registry));
  EXPECT_EQ(string_member(parse_line(alpha->request(R"({"type":"get_local_identity","request_id":"i"})")), "public_key"),
            string_member(identity, "public_key"));
  EXPECT_FALSE(std::filesystem::exists(killed));
  list = list_until(beta, [&](const json::Value& l) {
    return peer_count(l) == 1 && l.find("peers")->as_array()[0].find("pid")->as_u64() ==
                                     static_cast<std::uint64_t>(alpha->pid());
  });
  EXPECT_EQ(peer_count(list), 1u);

  // SIGTERM is a clean end: the entry and the staged artifacts go, and beta
  // no longer lists alpha.
  const std::string staged = stage_artifact(registry, "alpha", "terminated");
  alpha->kill(SIGTERM);
  EXPECT_EQ(alpha->wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(registry + "/YWxwaGE.json"));
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_EQ(peer_count(parse_line(beta.request(R"({"type":"list_peers","request_id":"l"})"))), 0u);
  beta.close_input();
  EXPECT_EQ(beta.wait(), 0);
}

// The listing is kept between requests, yet the first list_peers after any
// change of what it is made of shows the change, whoever made it: a registry
// entry written, rewritten or removed, a listed process ending, the trusted
// peers or the external peers changed.
TEST(TransferProcess, TheNextListingShowsEveryChange) {
  TempDir dir("transfer");
  const std::string registry = dir / "registry";
  TransferProcess p(node_env(dir, "alpha", registry));
  test_support::PipedChild gamma_process = test_support::start_piped({"sleep", "600"});
  ASSERT_GT(gamma_process.pid, 0);
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string gamma_file = registry + "/Z2FtbWE.json";
  const auto write_gamma = [&](const std::string& name) {
    test_support::write_file(gamma_file, transfer_protocol::record_file_text(transfer_protocol::PeerRegistryEntry{
                                             "gamma", name, "127.0.0.1:9", static_cast<std::uint32_t>(gamma_process.pid),
                                             key, 5, true}));
  };
  // Each listing as "id name trusted" per peer.
  const auto listing = [&] {
    const json::Value list = parse_line(p.request(R"({"type":"list_peers","request_id":"l"})"));
    std::string out;
    for (const auto& peer : list.find("peers")->as_array()) {
      out += string_member(peer, "peer_id") + " " + string_member(peer, "display_name") +
             (peer.find("trusted")->as_bool() ? " trusted;" : ";");
    }
    return out;
  };
  struct Step {
    std::string change;
    std::function<void()> make;
    std::string listed;
  };
  const std::vector<Step> steps{
      {"nothing yet", [] {}, ""},
      {"an entry written", [&] { write_gamma("Gamma"); }, "gamma Gamma;"},
      {"the entry rewritten", [&] { write_gamma("Gamma 2"); }, "gamma Gamma 2;"},
      {"a trusted peer added",
       [&] {
         ASSERT_TRUE(transfer_stores::store_trusted_peer(
             transfer_stores::trusted_peers_path(registry, "alpha"),
             transfer_protocol::PeerRecord{"gamma", "Gamma", key, "{}", "2026-01-01T00:00:00Z", std::nullopt,
                                           std::nullopt}));
       },
       "gamma Gamma 2 trusted;"},
      {"an external peer upserted",
       [&] {
         ASSERT_EQ(p.request(R"({"type":"upsert_external_peer","request_id":"u","peer":{"peer_id":"ext","display_name":"Ext","endpoint":"127.0.0.1:8","public_key":")" +
                             key + R"(","accepting_transfers":true,"protocol_version":1}})"),
                   R"({"type":"upsert_external_peer","request_id":"u"})");
       },
       "ext Ext trusted;gamma Gamma 2 trusted;"},
      {"the entry removed", [&] { std::filesystem::remove(gamma_file); }, "ext Ext trusted;"},
      {"the entry back", [&] { write_gamma("Gamma"); }, "ext Ext trusted;gamma Gamma trusted;"},
      {"its process ended",
       [&] {
         ::kill(gamma_process.pid, SIGKILL);
         test_support::finish_piped(gamma_process);
       },
       "ext Ext trusted;"},
      {"the external peer removed",
       [&] {
         ASSERT_EQ(p.request(R"({"type":"remove_external_peer","request_id":"r","peer_id":"ext"})"),
                   R"({"type":"remove_external_peer","request_id":"r"})");
       },
       ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    (void)listing();  // kept from here on
    step.make();
    EXPECT_EQ(listing(), step.listed);
    EXPECT_EQ(listing(), step.listed);
  }
  EXPECT_FALSE(std::filesystem::exists(gamma_file));  // the ended process's entry is dropped
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
}

// Lines written together are taken together; a listing answered after a
// change among them shows that change, however many listings share a batch.
TEST(TransferProcess, ListingsWrittenTogetherFollowTheChangesBetweenThem) {
  TempDir dir("transfer");
  TransferProcess p(node_env(dir, "alpha"));
  const auto upsert = [](const std::string& id) {
    return R"({"type":"upsert_external_peer","request_id":"u","peer":{"peer_id":")" + id +
           R"(","display_name":"Peer","endpoint":"127.0.0.1:9","public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","accepting_transfers":true,"protocol_version":1}})";
  };
  const auto list = [](int n) { return R"({"type":"list_peers","request_id":"l)" + std::to_string(n) + R"("})"; };
  // Each line, and for a listing the peers it shows.
  const std::vector<std::pair<std::string, std::string>> lines{
      {list(0), ""},
      {upsert("a"), ""},
      {list(1), "a;"},
      {list(2), "a;"},
      {upsert("b"), ""},
      {list(3), "a;b;"},
      {R"({"type":"remove_external_peer","request_id":"r","peer_id":"a"})", ""},
      {list(4), "b;"},
      {list(5), "b;"},
      {R"({"type":"clear_external_peers","request_id":"c"})", ""},
      {list(6), ""},
  };
  std::string burst;
  for (const auto& [line, listed] : lines) burst += line + "\n";
  for (int round = 0; round < 20; ++round) {
    p.write(burst);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto line = p.read_line(60s);
      ASSERT_TRUE(line.has_value());
      const json::Value answer = parse_line(*line);
      if (string_member(answer, "type") != "list_peers") continue;
      std::string shown;
      for (const auto& peer : answer.find("peers")->as_array()) shown += string_member(peer, "peer_id") + ";";
      const std::string id = string_member(answer, "request_id");
      EXPECT_EQ(shown, lines[std::find_if(lines.begin(), lines.end(), [&](const auto& l) {
                             return l.first == list(std::stoi(id.substr(1)));
                           }) - lines.begin()].second)
          << "round " << round << ", " << id;
    }
  }
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
}

// A record file of one of the node's replay stores, put in place directly.
template <class Record>
void put_record(const std::string& state_dir, const std::string& peer_id, std::string_view store,
                std::string_view key, const Record& record) {
  const auto settings = transfer_stores::replay_store_paths(state_dir, peer_id, 900s, 2592000s, 256, 4096, 256);
  const std::string path = settings.store_dir + "/" + std::string(store);
  std::filesystem::create_directories(path);
  test_support::write_file(path + "/" + transfer_stores::replay_record_file_name(key),
                           transfer_protocol::record_file_text(record));
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(TransferProcess, RaisesWhatItsStoresStillOweTheDesktopAtEveryStart) {
  TempDir dir("transfer");
  const std::string state = dir / "root/registry";
  const std::uint64_t now = now_ms();
  namespace tp = transfer_protocol;
  // An acknowledged import (its reservation no longer needed), one already
  // applied, and two committed incoming transfers of which one is recorded.
  put_record(state, "alpha", "receipts", "t1",
             tp::StoredImportCommitReceipt{"t1", "beta", std::nullopt, std::nullopt, "src-1", "dst-1", "c1",
                                           std::nullopt, now, false});
  put_record(state, "alpha", "receipts", "t2",
             tp::StoredImportCommitReceipt{"t2", "beta", std::nullopt, std::nullopt, "src-2", "dst-2", std::nullopt,
                                           std::nullopt, now, true});
  put_record(state, "alpha", "reservations", "t1",
             tp::StoredOutgoingTransferReservation{"t1", "beta", "src-1", std::nullopt, std::nullopt, now});
  put_record(state, "alpha", "reservations", "t5",
             tp::StoredOutgoingTransferReservation{"t5", "beta", "src-5", std::nullopt, std::nullopt, now});
  for (const auto& [id, recorded] : {std::pair{"t3", false}, std::pair{"t4", true}}) {
    put_record(state, "alpha", "incoming-reservations", id,
               tp::StoredIncomingTransferReservation{
                   id, "beta", "src", std::nullopt, now, true,
                   tp::IncomingTransferEvent{id, "beta", "src", std::nullopt, json::Value()}, recorded, std::nullopt});
  }
  const auto settings = transfer_stores::replay_store_paths(state, "alpha", 900s, 2592000s, 256, 4096, 256);
  const std::string reservations = settings.store_dir + "/reservations/";

  Env env = node_env(dir, "alpha");
  env["ORVEL_TRANSFER_TEST_MAINTENANCE_INTERVAL_MS"] = "1";  // re-offers receipts all the time
  for (int start = 0; start < 2; ++start) {
    TransferProcess p(env);
    std::set<std::string> events;
    for (int i = 0; i < 2; ++i) events.insert(p.read_line().value_or("none"));
    EXPECT_EQ(events, (std::set<std::string>{
                          R"({"type":"incoming_transfer_request","transfer_id":"t3","source_peer_id":"beta","source_task_id":"src","source_name":null,"payload":null})",
                          R"({"type":"outgoing_transfer_committed","transfer_id":"t1","source_task_id":"src-1","destination_local_task_id":"dst-1","content_commitment":"c1"})"}))
        << "start " << start;
    EXPECT_FALSE(std::filesystem::exists(reservations + transfer_stores::replay_record_file_name("t1")));
    EXPECT_TRUE(std::filesystem::exists(reservations + transfer_stores::replay_record_file_name("t5")));
    // Once per run, however often the maintenance tick offers the receipt.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(p.request(R"({"type":"clear_external_peers","request_id":"c"})"),
              R"({"type":"clear_external_peers","request_id":"c"})");
    p.close_input();
    EXPECT_EQ(p.wait(), 0);
  }

  // More unapplied receipts than the node accepts: the start fails.
  for (int i = 0; i < 256; ++i) {
    const std::string id = "more-" + std::to_string(i);
    put_record(state, "alpha", "receipts", id,
               tp::StoredImportCommitReceipt{id, "beta", std::nullopt, std::nullopt, "s", "d", std::nullopt,
                                             std::nullopt, now, false});
  }
  TransferProcess refused(env);
  refused.close_input();
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_EQ(refused.stderr_text(),
            "Error: InvalidConfig(\"replay store contains 257 unapplied receipts, exceeding configured maximum "
            "256\")\n");
}

// An mDNS browser of this process in a network namespace (our responder,
// announcing nothing): what the nodes there hear, as resolution events.
class NetnsBrowser {
 public:
  explicit NetnsBrowser(const std::string& netns) {
    // The responder's sockets and thread stay in the namespace it starts in.
    test_support::in_netns(netns, [this] {
      auto responder = transfer_discovery::MdnsResponder::create("orvel-test-browser.local.");
      if (!responder) return;
      responder_ = std::move(*responder);
      ok_ = responder_->browse(transfer_discovery::kServiceType, [this](transfer_discovery::MdnsBrowseEvent e) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
      }).has_value();
    });
  }
  ~NetnsBrowser() {
    if (responder_) responder_->shutdown();
  }
  bool ok() const { return ok_; }
  // Whether `full_name` was resolved with an address that `wanted` accepts.
  bool resolved_at(const std::string& full_name, const std::function<bool(const asio::ip::address&)>& wanted) {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e.kind != transfer_discovery::MdnsBrowseEvent::Kind::Resolved || e.full_name != full_name) continue;
      if (std::any_of(e.service.addresses.begin(), e.service.addresses.end(), wanted)) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<transfer_discovery::MdnsResponder> responder_;
  bool ok_ = false;
  std::mutex mu_;
  std::vector<transfer_discovery::MdnsBrowseEvent> events_;
};

// An mDNS node whose files live in `dir`/<peer id>.
Env mdns_node_env(const TempDir& dir, const std::string& peer_id) {
  Env env = node_env(dir, peer_id);
  env["ORVEL_TRANSFER_DISCOVERY"] = "mdns";
  env["ORVEL_TRANSFER_ROOT"] = dir / peer_id;
  return env;
}

TEST(TransferProcess, TwoNodesFindEachOtherByMdnsAcrossNamespaces) {
  NetnsPair ns;
  ASSERT_TRUE(ns.ok()) << "cannot create network namespaces (the test needs root and iproute2)";
  TempDir dir("transfer");
  Env alpha_env = mdns_node_env(dir, "alpha");
  Env beta_env = mdns_node_env(dir, "beta");
  auto alpha = std::make_unique<TransferProcess>(alpha_env, ns.a());
  TransferProcess beta(beta_env, ns.b());
  const json::Value alpha_id = parse_line(alpha->request(R"({"type":"get_local_identity","request_id":"i"})"));

  const auto start = std::chrono::steady_clock::now();
  json::Value seen = list_until(beta, [](const json::Value& l) { return peer_count(l) == 1; });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(peer_count(seen), 1u) << beta.stderr_text();
  const json::Value& peer = seen.find("peers")->as_array()[0];
  EXPECT_EQ(string_member(peer, "peer_id"), "alpha");
  EXPECT_EQ(string_member(peer, "public_key"), string_member(alpha_id, "public_key"));
  EXPECT_TRUE(string_member(peer, "endpoint").starts_with("10.231.0.1:")) << string_member(peer, "endpoint");
  EXPECT_EQ(peer.find("protocol_version")->as_u64(), 5u);
  EXPECT_TRUE(peer.find("accepting_transfers")->as_bool());
  EXPECT_TRUE(peer.find("lan_discovered")->as_bool());
  EXPECT_LT(took, 5s) << "alpha took that long to appear";
  EXPECT_EQ(peer_count(list_until(*alpha, [](const json::Value& l) { return peer_count(l) == 1; })), 1u);

  // Alpha leaves: its goodbye takes it off beta's list.
  alpha->close_input();
  EXPECT_EQ(alpha->wait(), 0);
  EXPECT_EQ(peer_count(list_until(beta, [](const json::Value& l) { return peer_count(l) == 0; })), 0u);
  beta.close_input();
  EXPECT_EQ(beta.wait(), 0);
}

// The beta entries of one listing of `node`'s peers (their endpoints).
std::vector<std::string> beta_endpoints(TransferProcess& node) {
  std::vector<std::string> out;
  const json::Value list = parse_line(node.request(R"({"type":"list_peers","request_id":"l"})"));
  if (const json::Value* peers = list.find("peers"); peers && peers->is_array()) {
    for (const auto& peer : peers->as_array()) {
      if (string_member(peer, "peer_id") == "beta") out.push_back(string_member(peer, "endpoint"));
    }
  }
  return out;
}

// Beta's link goes down and up: its IPv6 address then waits for duplicate
// address detection (held long here), so beta announces itself over IPv4
// alone while alpha still holds beta's IPv6 resolution from before. Alpha
// lists a restarted beta at its IPv4 address and new port (peers listen on
// IPv4 only), and drops beta as soon as it quits (its goodbye comes over IPv4
// only).
TEST(TransferProcess, AfterALinkFlapAPeerIsListedAtItsIpv4EndpointAndLeavesWithItsGoodbye) {
  NetnsPair ns;
  ASSERT_TRUE(ns.ok()) << "cannot create network namespaces (the test needs root and iproute2)";
  TempDir dir("transfer");
  Env alpha_env = mdns_node_env(dir, "alpha");
  Env beta_env = mdns_node_env(dir, "beta");
  beta_env["ORVEL_TRANSFER_PORT"] = "4455";  // ports of its own namespace
  TransferProcess alpha(alpha_env, ns.a());
  auto beta = std::make_unique<TransferProcess>(beta_env, ns.b());
  const std::string beta_name = "beta._orvel-xfer._tcp.local.";
  const auto is_v4 = [](const asio::ip::address& a) { return a.is_v4(); };
  const auto is_v6 = [](const asio::ip::address& a) { return a.is_v6(); };

  // Alpha has heard beta over IPv4 and IPv6 (a browser beside it has).
  ASSERT_TRUE(test_support::wait_for(
      [&] { return beta_endpoints(alpha) == std::vector<std::string>{"10.231.0.2:4455"}; }, 60s, 50ms))
      << alpha.stderr_text();
  {
    NetnsBrowser heard(ns.a());
    ASSERT_TRUE(heard.ok());
    ASSERT_TRUE(test_support::wait_for([&] { return heard.resolved_at(beta_name, is_v6); }, 30s));
  }

  ASSERT_TRUE(ns.in_b("sysctl -q -w net.ipv6.conf." + ns.b_link() + ".dad_transmits=120"));
  ASSERT_TRUE(ns.in_b("ip link set " + ns.b_link() + " down"));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(ns.in_b("ip link set " + ns.b_link() + " up"));
  {
    // Beta answers over IPv4 again: it will say goodbye there.
    NetnsBrowser heard(ns.a());
    ASSERT_TRUE(heard.ok());
    ASSERT_TRUE(test_support::wait_for([&] { return heard.resolved_at(beta_name, is_v4); }, 30s));
  }

  // Beta restarts on another port.
  beta->close_input();
  ASSERT_EQ(beta->wait(), 0);
  beta_env["ORVEL_TRANSFER_PORT"] = "4456";
  beta = std::make_unique<TransferProcess>(beta_env, ns.b());
  std::set<std::string> seen;
  const bool moved = test_support::wait_for(
      [&] {
        const auto endpoints = beta_endpoints(alpha);
        seen.insert(endpoints.begin(), endpoints.end());
        return endpoints == std::vector<std::string>{"10.231.0.2:4456"};
      },
      30s, 50ms);
  EXPECT_TRUE(moved) << "beta listed at " << fmt::format("{}", fmt::join(beta_endpoints(alpha), ", "));
  for (const auto& endpoint : seen) EXPECT_TRUE(endpoint.starts_with("10.231.0.2:")) << endpoint;

  // Beta quits: gone from alpha's list within seconds, not after the TTL of
  // what alpha heard over IPv6.
  beta->close_input();
  ASSERT_EQ(beta->wait(), 0);
  const auto quit = std::chrono::steady_clock::now();
  EXPECT_TRUE(test_support::wait_for([&] { return beta_endpoints(alpha).empty(); }, 20s, 50ms))
      << "beta still listed at " << fmt::format("{}", fmt::join(beta_endpoints(alpha), ", "));
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 10s);
  alpha.close_input();
  EXPECT_EQ(alpha.wait(), 0);
}

// A node's lines: answers matched to their requests, the events printed
// meanwhile kept for whoever asks for them.
class Lines {
 public:
  explicit Lines(TransferProcess& p) : p_(p) {}

  // The next line that `wanted` accepts (others are kept); null when none comes in time.
  json::Value next(const std::function<bool(const json::Value&)>& wanted) {
    return test_support::next_line(p_, unread_, wanted, 60s);
  }
  void send(const std::string& line) { p_.write(line + "\n"); }
  // The answer to the request of id `id` and kind `type` (or its error).
  json::Value answer(const std::string& id, const std::string& type) {
    return next([&](const json::Value& v) {
      return string_member(v, "request_id") == id &&
             (string_member(v, "type") == type || string_member(v, "type") == "error");
    });
  }
  json::Value ask(const std::string& line) {
    const json::Value request = parse_line(line);
    send(line);
    return answer(string_member(request, "request_id"), string_member(request, "type"));
  }
  // The endpoints `peer_id` is listed at.
  std::vector<std::string> endpoints_of(const std::string& peer_id) {
    std::vector<std::string> out;
    const json::Value list = ask(fmt::format(R"({{"type":"list_peers","request_id":"l{}"}})", ++n_));
    if (const json::Value* peers = list.find("peers"); peers && peers->is_array()) {
      for (const auto& peer : peers->as_array()) {
        if (string_member(peer, "peer_id") == peer_id) out.push_back(string_member(peer, "endpoint"));
      }
    }
    return out;
  }
  // Whether `peer_id` (a paired peer) answers a task snapshot request.
  bool snapshot_from(const std::string& peer_id) {
    const json::Value answer = ask(fmt::format(R"({{"type":"list_peer_task_snapshots","request_id":"s{}"}})", ++n_));
    if (const json::Value* snapshots = answer.find("snapshots"); snapshots && snapshots->is_array()) {
      for (const auto& s : snapshots->as_array()) {
        if (string_member(s, "peer_id") == peer_id) return true;
      }
    }
    return false;
  }

 private:
  TransferProcess& p_;
  std::deque<json::Value> unread_;
  int n_ = 0;
};

// Alpha asks to pair with beta and beta's user accepts; true when both trust
// each other.
bool pair(Lines& alpha, Lines& beta) {
  alpha.send(R"({"type":"start_pairing","request_id":"pair","target_peer_id":"beta"})");
  const json::Value requested =
      beta.next([](const json::Value& v) { return string_member(v, "type") == "pairing_requested"; });
  const json::Value accepted = beta.ask(fmt::format(
      R"({{"type":"accept_pairing","request_id":"a","pairing_request_id":"{}","verification_code":"{}"}})",
      string_member(requested, "request_id"), string_member(requested, "verification_code")));
  return string_member(accepted, "type") == "accept_pairing" &&
         alpha.answer("pair", "start_pairing").find("peer") != nullptr;
}

// Beta's address changes while both run (the new one added before the old
// goes, or after): alpha lists beta at the new address within seconds, never
// at the old one again, and reaches it there, without a restart.
TEST(TransferProcess, APeerWhoseAddressChangesIsReachedAtTheNewOne) {
  NetnsPair ns;
  ASSERT_TRUE(ns.ok()) << "cannot create network namespaces (the test needs root and iproute2)";
  TempDir dir("transfer");
  Env beta_env = mdns_node_env(dir, "beta");
  beta_env["ORVEL_TRANSFER_PORT"] = "4455";  // ports of its own namespace
  TransferProcess alpha_process(mdns_node_env(dir, "alpha"), ns.a());
  TransferProcess beta_process(beta_env, ns.b());
  Lines alpha(alpha_process), beta(beta_process);
  ASSERT_TRUE(test_support::wait_for(
      [&] { return alpha.endpoints_of("beta") == std::vector<std::string>{"10.231.0.2:4455"}; }, 60s, 50ms))
      << alpha_process.stderr_text();
  // Beta answers alpha's requests once it has found alpha too.
  ASSERT_TRUE(test_support::wait_for([&] { return !beta.endpoints_of("alpha").empty(); }, 60s, 50ms));
  ASSERT_TRUE(pair(alpha, beta)) << alpha_process.stderr_text();
  ASSERT_EQ(string_member(beta.ask(R"({"type":"set_task_snapshot","request_id":"t","snapshot":{"tasks":[]}})"), "type"),
            "set_task_snapshot");
  ASSERT_TRUE(alpha.snapshot_from("beta")) << alpha_process.stderr_text();

  // The new address may come first: it must outlive the old one (without
  // this the kernel drops the addresses of the subnet with its first).
  ASSERT_TRUE(ns.in_b("sysctl -q -w net.ipv4.conf." + ns.b_link() + ".promote_secondaries=1"));
  struct Change {
    std::string from, to;
    bool add_first;
  };
  for (const Change& change : {Change{"10.231.0.2", "10.231.0.3", false}, Change{"10.231.0.3", "10.231.0.4", true}}) {
    SCOPED_TRACE(change.from + " -> " + change.to);
    const std::string add = "ip addr add " + change.to + "/24 dev " + ns.b_link();
    const std::string del = "ip addr del " + change.from + "/24 dev " + ns.b_link();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ns.in_b(change.add_first ? add : del));
    ASSERT_TRUE(ns.in_b(change.add_first ? del : add));
    const std::string now_at = change.to + ":4455";
    std::set<std::string> seen;
    const bool moved = test_support::wait_for(
        [&] {
          const auto endpoints = alpha.endpoints_of("beta");
          seen.insert(endpoints.begin(), endpoints.end());
          return endpoints == std::vector<std::string>{now_at};
        },
        60s, 50ms);
    const auto listed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(moved) << "beta listed at " << fmt::format("{}", fmt::join(alpha.endpoints_of("beta"), ", "));
    EXPECT_LT(listed, 10s) << "alpha took that long to list beta at its new address";
    for (const auto& endpoint : seen) EXPECT_TRUE(endpoint == change.from + ":4455" || endpoint == now_at) << endpoint;
    // Beta, which lost its IPv4 address for a moment, may still be finding
    // alpha again (it answers only peers it has found).
    EXPECT_TRUE(test_support::wait_for([&] { return alpha.snapshot_from("beta"); }, 60s, 100ms))
        << alpha_process.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "alpha took that long to reach beta";
    // Once there, it stays there.
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(alpha.endpoints_of("beta"), std::vector<std::string>{now_at});
      std::this_thread::sleep_for(100ms);
    }
  }
  alpha_process.close_input();
  EXPECT_EQ(alpha_process.wait(), 0);
  beta_process.close_input();
  EXPECT_EQ(beta_process.wait(), 0);
}

// Beta starts while its link is down: once it comes up, alpha finds beta
// there within seconds and reaches it.
TEST(TransferProcess, APeerWhoseLinkComesUpAfterItStartedIsFound) {
  NetnsPair ns;
  ASSERT_TRUE(ns.ok()) << "cannot create network namespaces (the test needs root and iproute2)";
  TempDir dir("transfer");
  Env beta_env = mdns_node_env(dir, "beta");
  beta_env["ORVEL_TRANSFER_PORT"] = "4455";
  ASSERT_TRUE(ns.in_b("ip link set " + ns.b_link() + " down"));
  TransferProcess alpha_process(mdns_node_env(dir, "alpha"), ns.a());
  TransferProcess beta_process(beta_env, ns.b());
  Lines alpha(alpha_process), beta(beta_process);
  ASSERT_EQ(string_member(beta.ask(R"({"type":"get_local_identity","request_id":"i"})"), "peer_id"), "beta")
      << beta_process.stderr_text();
  ASSERT_EQ(string_member(alpha.ask(R"({"type":"get_local_identity","request_id":"i"})"), "peer_id"), "alpha")
      << alpha_process.stderr_text();

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ns.in_b("ip link set " + ns.b_link() + " up"));
  const bool found = test_support::wait_for(
      [&] { return alpha.endpoints_of("beta") == std::vector<std::string>{"10.231.0.2:4455"}; }, 60s, 50ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(found) << "beta listed at " << fmt::format("{}", fmt::join(alpha.endpoints_of("beta"), ", "));
  EXPECT_LT(took, 10s) << "alpha took that long to find beta";
  EXPECT_TRUE(pair(alpha, beta)) << alpha_process.stderr_text();
  alpha_process.close_input();
  EXPECT_EQ(alpha_process.wait(), 0);
  beta_process.close_input();
  EXPECT_EQ(beta_process.wait(), 0);
}


// A connection from `from` (an address of namespace `netns`) to `to`:`port`,
// its line sent.
os::Fd send_from(const std::string& netns, const std::string& from, const std::string& to, std::uint16_t port,
                 const std::string& line) {
  os::Fd fd;
  test_support::in_netns(netns, [&] {
    fd = os::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source), 0) << from;
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(port);
    ::inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&dest), sizeof dest), 0) << from;
  });
  EXPECT_TRUE(os::send_all(fd.get(), line).has_value());
  return fd;
}

// The answer line on `fd` (without waiting for more than one).
std::string answer_on(const os::Fd& fd) {
  std::string got;
  char c = 0;
  while (::recv(fd.get(), &c, 1, 0) == 1 && c != '\n') got.push_back(c);
  return got;
}

// A node announcing itself on the link by mDNS, with a key of its own.
struct Announced {
  std::string id;
  transfer_crypto::NodeKeyPair keys = transfer_crypto::random_key_pair();
  std::unique_ptr<transfer_discovery::MdnsResponder> responder;
};

// In mDNS mode anyone on the link can announce itself: self-announced peers
// that pair proving keys of their own, 2 to an address, are not known, and
// fill none of the known peers' prompts. A configured peer and a peer this
// node's user chose from its list (announced only, like them) are prompted at
// the next prompt beside 8 and 16 of them, all left undecided (prompts 200 ms
// apart here).
TEST(TransferProcess, SelfAnnouncedPeersAreNotKnownAndAConfiguredOrChosenPeerIsPromptedBesideThem) {
  NetnsPair ns;
  ASSERT_TRUE(ns.ok()) << "cannot create network namespaces (the test needs root and iproute2)";
  TempDir dir("transfer");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(ns.add_a_address(fmt::format("10.231.0.{}", 10 + i)));
  std::vector<std::unique_ptr<Announced>> fakes;
  const auto announce = [&](const std::string& id, Announced& node) {
    node.id = id;
    test_support::in_netns(ns.a(), [&] {
      auto responder = transfer_discovery::MdnsResponder::create(fmt::format("orvel-{}.local.", id));
      ASSERT_TRUE(responder.has_value()) << responder.error();
      node.responder = std::move(*responder);
      auto txt = transfer_discovery::mdns_txt_properties(id, id, transfer_crypto::encode_public_key(node.keys.public_key),
                                                         5, true);
      ASSERT_TRUE(txt.has_value());
      ASSERT_TRUE(node.responder
                      ->register_service({id, std::string(transfer_discovery::kServiceType), 4455, std::move(*txt)})
                      .has_value());
    });
  };
  Announced delta;
  announce("delta", delta);
  const auto gamma = transfer_crypto::random_key_pair();
  for (const std::size_t crowd : {std::size_t{8}, std::size_t{16}}) {
    while (fakes.size() < crowd) {
      fakes.push_back(std::make_unique<Announced>());
      announce(fmt::format("fake-{}", fakes.size()), *fakes.back());
    }
    Env env = mdns_node_env(dir, "beta");
    env["ORVEL_TRANSFER_PORT"] = "4455";
    env["ORVEL_TRANSFER_TEST_PEER_REQUEST_TIMEOUT_MS"] = "60000";
    env["ORVEL_TRANSFER_TEST_PAIRING_PROMPT_INTERVAL_MS"] = "200";
    TransferProcess beta(env, ns.b());
    std::deque<json::Value> unread;
    const json::Value identity = parse_line(beta.request(R"({"type":"get_local_identity","request_id":"i"})"));
    const auto beta_key = transfer_crypto::decode_public_key(string_member(identity, "public_key"));
    ASSERT_TRUE(beta_key.has_value());
    // beta has heard them all.
    ASSERT_EQ(peer_count(list_until(beta, [&](const json::Value& l) { return peer_count(l) >= crowd + 1; })), crowd + 1)
        << beta.stderr_text();
    const std::string epoch = string_member(
        parse_line(answer_on(send_from(ns.a(), "10.231.0.1", "10.231.0.2", 4455,
                                       R"({"type":"get_authenticated_request_epoch","request_id":"e"})" "\n"))),
        "epoch");
    ASSERT_EQ(epoch.size(), 22u);
    const auto proven_pairing = [&](const std::string& id, const std::string& peer,
                                    const transfer_crypto::NodeKeyPair& keys) {
      const json::Value proof = test_support::pairing_proof(id, peer, "beta", epoch);
      auto sealed = transfer_crypto::seal_json(keys, *beta_key, proof);
      EXPECT_TRUE(sealed.has_value());
      return transfer_protocol::peer_request_to_json(transfer_protocol::PeerRequest{
                 transfer_protocol::PeerRequest::StartPairing{id, peer, peer,
                                                              transfer_crypto::encode_public_key(keys.public_key), "{}",
                                                              sealed.value_or("")}}) +
             "\n";
    };
    const auto prompted = [&](const std::string& peer, std::chrono::milliseconds timeout) {
      return test_support::next_line(
          beta, unread,
          [&](const json::Value& v) {
            return string_member(v, "type") == "pairing_requested" && string_member(v, "peer_id") == peer;
          },
          timeout);
    };
    // The crowd pairs, 2 to an address; 8 of them are shown, none decided.
    std::vector<os::Fd> waiting;
    for (std::size_t i = 0; i < crowd; ++i) {
      const Announced& fake = *fakes[i];
      waiting.push_back(send_from(ns.a(), fmt::format("10.231.0.{}", 10 + i / 2), "10.231.0.2", 4455,
                                  proven_pairing("f-" + fake.id, fake.id, fake.keys)));
    }
    int shown = 0;
    for (std::size_t i = 0; i < 8 && shown == static_cast<int>(i); ++i) {
      shown += test_support::next_line(
                   beta, unread, [](const json::Value& v) { return string_member(v, "type") == "pairing_requested"; },
                   30s)
                       .is_null()
                   ? 0
                   : 1;
    }
    ASSERT_EQ(shown, 8) << "the first self-announced peer heard " << (::shutdown(waiting[0].get(), SHUT_WR), answer_on(waiting[0]));
    // gamma, configured on beta; delta, chosen by beta's user from its list.
    beta.write(fmt::format(
        R"({{"type":"upsert_external_peer","request_id":"u","peer":{{"peer_id":"gamma","display_name":"Gamma","endpoint":"127.0.0.1:9","public_key":"{}","accepting_transfers":true,"protocol_version":1}}}})"
        "\n",
        transfer_crypto::encode_public_key(gamma.public_key)));
    const json::Value added = test_support::next_line(
        beta, unread, [](const json::Value& v) { return string_member(v, "request_id") == "u"; }, 60s);
    ASSERT_EQ(string_member(added, "type"), "upsert_external_peer") << json::to_string(added);
    beta.write(R"({"type":"start_pairing","request_id":"choose","target_peer_id":"delta"})" "\n");
    EXPECT_FALSE(test_support::next_line(beta, unread, [](const json::Value& v) { return string_member(v, "request_id") == "choose"; }, 60s)
                     .is_null());
    struct Genuine {
      std::string id;
      const transfer_crypto::NodeKeyPair* keys;
    };
    for (const Genuine& peer : {Genuine{"gamma", &gamma}, Genuine{"delta", &delta.keys}}) {
      const auto asked = std::chrono::steady_clock::now();
      os::Fd pairing = send_from(ns.a(), "10.231.0.1", "10.231.0.2", 4455, proven_pairing("g-" + peer.id, peer.id, *peer.keys));
      const bool came = !prompted(peer.id, 20s).is_null();
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
      std::printf("%s %s beside %zu self-announced peers after %.2f s\n", peer.id.c_str(),
                  came ? "prompted" : "not prompted", crowd, took);
      EXPECT_TRUE(came) << peer.id << " beside " << crowd;
    }
    beta.close_input();
    EXPECT_EQ(beta.wait(), 0);
  }
  for (auto& fake : fakes) fake->responder->shutdown();
  delta.responder->shutdown();
}

}  // namespace
}  // namespace orvel::transfer_main
