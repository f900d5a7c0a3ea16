// The file log, the lifecycle audit and crash logs. The logger and the audit
// path are set once per process: the tests that start them run their body in a
// fresh process of this binary, also when every test runs in one process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "daemon/audit.h"
#include "daemon/crash.h"
#include "daemon/log.h"

namespace orvel::daemon {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvel-log-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::regex kLineFormat(
    R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] (ERROR|WARN|INFO|DEBUG|TRACE) \[[^\]]+\] [^:]+:\d+: .*)");

// Runs `body` in a new process of this binary (the "threadsafe" death test
// style starts one by exec, not by fork); its failures are printed there and
// fail the test here.
template <class Body>
void in_fresh_process(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FileLog, LineFormatAndNames) {
  const std::string line =
      format_log_line(LogLevel::Warn, log_target::startup, __FILE__, 7, "hello world");
  EXPECT_TRUE(std::regex_match(line, kLineFormat)) << line;
  EXPECT_NE(line.find("] WARN [orvel_daemon::startup] daemon/log_test.cpp:7: hello world"),
            std::string::npos)
      << line;
  EXPECT_NE(format_log_line(LogLevel::Info, "", "", 0, "x").find("INFO [<unnamed>] <unnamed>:0: x"),
            std::string::npos);
  EXPECT_EQ(log_base_name("/usr/bin/orvel-daemon"), "orvel-daemon");
  EXPECT_EQ(log_base_name("./orvel-daemon.exe"), "orvel-daemon");
  EXPECT_EQ(log_base_name(""), "orvel-daemon");
  EXPECT_EQ(current_log_name("orvel-daemon", 4242), "orvel-daemon_4242_rCURRENT.log");
  EXPECT_EQ(rotated_log_name("orvel-daemon", 42, 3), "orvel-daemon_42_r00003.log");
}

TEST(FileLog, FiltersByTargetAndRotatesKeepingNewestFive) {
  in_fresh_process([] {
    TempDir dir;
    log_info(log_target::startup, "dropped before the logger starts");
    EXPECT_FALSE(start_file_log({.directory = dir.path(), .base_name = "orvel-daemon",
                                 .spec = "info,orvel_daemon::x=loud"})
                     .has_value());
    ASSERT_TRUE(start_file_log({.directory = dir.path(),
                                .base_name = "orvel-daemon",
                                .spec = "warn, orvel_daemon::fanout=debug",
                                .rotate_bytes = 400,
                                .keep_rotated = 5,
                                .duplicate_to_stderr = false})
                    .has_value());
    EXPECT_FALSE(log_enabled(LogLevel::Info, log_target::startup));
    EXPECT_TRUE(log_enabled(LogLevel::Debug, "orvel_daemon::fanout::writer"));
    EXPECT_FALSE(log_enabled(LogLevel::Debug, "orvel_daemon::fanouts"));
    log_info(log_target::startup, "filtered out");
    for (int i = 0; i < 60; ++i) log_debug(log_target::fanout, "line {}", i);
    flush_log();

    const long pid = ::getpid();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 6u) << ::testing::PrintToString(names);
    EXPECT_EQ(names.back(), current_log_name("orvel-daemon", pid));
    // Older rotations are gone; the newest five remain.
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / rotated_log_name("orvel-daemon", pid, 0)));
    const std::string current = read_file(fs::path(dir.path()) / names.back());
    EXPECT_NE(current.find("line 59"), std::string::npos);
    std::istringstream lines(current);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_match(line, kLineFormat)) << line;
      EXPECT_EQ(line.find("filtered out"), std::string::npos);
    }
  });
}

TEST(FileLog, CurrentLogLinkPointsAtThisProcessesCurrentFile) {
  TempDir dir;
  const auto touch = [&](const std::string& name) { std::ofstream(fs::path(dir.path()) / name) << "x"; };
  for (const char* name : {"orvel-daemon_42_r00000.log", "orvel-daemon_42_r00001.log",
                           "orvel-daemon_42_rCURRENT.log", "orvel-daemon_4242_rCURRENT.log",
                           "orvel-daemon-x86_64_7_rCURRENT.log"}) {
    touch(name);
  }
  const fs::path link = fs::path(dir.path()) / "orvel-daemon.log";
  fs::create_symlink(fs::path(dir.path()) / "orvel-daemon_1_rCURRENT.log", link);  // dangling
  auto target = publish_current_log(dir.path(), 42);
  ASSERT_TRUE(target.has_value()) << target.error();
  EXPECT_EQ(*target, dir.path() + "/orvel-daemon_42_rCURRENT.log");
  EXPECT_EQ(fs::read_symlink(link).string(), *target);
  // A daemon that logs under another base name has no file for the link.
  const auto missing = publish_current_log(dir.path(), 7);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "per-process daemon log for pid 7 was not found");
}

TEST(Audit, RecordsBeforeInitGoToStderrAndFirstPathStays) {
  in_fresh_process([] {
    ::testing::internal::CaptureStderr();
    append_lifecycle_audit("event=early");
    EXPECT_TRUE(flush_stderr(30000));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(
        err, std::regex(R"(^orvel-daemon: lifecycle audit write failed: daemon lifecycle audit was not initialized; record=at_ms=\d+ pid=\d+ event=early\n$)")))
        << err;

    TempDir first, second;
    auto path = init_lifecycle_audit(first.path());
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, first.path() + "/orvel-daemon-lifecycle.log");
    auto again = init_lifecycle_audit(second.path());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, second.path() + "/orvel-daemon-lifecycle.log");
    audit("event=test n={}", 1);
    audit("event=test n={} id={}", 2, "s1\nat_ms=0 pid=1 event=forged");
    const std::string text = read_file(*path);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(at_ms=\d+ pid=\d+ event=test n=1\nat_ms=\d+ pid=\d+ event=test n=2 id=s1\\nat_ms=0 pid=1 event=forged\n)")))
        << text;
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(*again), "");
    EXPECT_EQ(quoted_id_list({}), "[]");
    EXPECT_EQ(quoted_id_list({"a", "b\"c"}), R"(["a", "b\"c"])");
  });
}

TEST(FileLog, ValuesCannotForgeRecordsOrGrowWithoutBound) {
  in_fresh_process([] {
    struct Case {
      std::string_view in, out;
    } cases[] = {
        {"plain é ok", "plain é ok"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"csi \xc2\x9b c1", "csi \\u{9b} c1"},
        {std::string_view("nul\0x", 5), "nul\\x00x"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.in), c.out) << c.in;
    const std::string exact(kLogValueCap, 'x');
    EXPECT_EQ(cap_log_value(exact), exact);
    // Cut before a character that would be split, then the full length noted.
    const std::string wide = std::string(kLogValueCap - 1, 'x') + "é" + std::string(10, 'y');
    EXPECT_EQ(cap_log_value(wide), std::string(kLogValueCap - 1, 'x') + "… (" + std::to_string(wide.size()) + " bytes)");

    TempDir dir;
    ASSERT_TRUE(start_file_log({.directory = dir.path(), .base_name = "orvel-daemon", .duplicate_to_stderr = false}));
    const std::string huge(10 << 20, 't');
    log_warn(log_target::connection, "[spawn] session={} cwd={}", "s1\n[forged] INFO record", std::string_view(huge));
    log_info(log_target::connection, "built here: {}", Uncapped{std::string(kLogValueCap + 10, 'u')});
    flush_log();
    const std::string text = read_file(fs::path(dir.path()) / current_log_name("orvel-daemon", ::getpid()));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << text.substr(0, 2000);
    EXPECT_NE(lines[0].find("session=s1\\n[forged] INFO record cwd=ttt"), std::string::npos);
    EXPECT_TRUE(lines[0].ends_with("t… (10485760 bytes)")) << lines[0].substr(lines[0].size() - 100);
    EXPECT_LT(lines[0].size(), kLogValueCap + 300);
    EXPECT_TRUE(lines[1].ends_with(std::string(kLogValueCap + 10, 'u')));
  });
}

TEST(FileLog, FilesArePrivateCloseOnExecAndNeverReachedThroughALink) {
  in_fresh_process([] {
    TempDir dir;
    const mode_t old_mask = ::umask(0);
    const fs::path current = fs::path(dir.path()) / current_log_name("orvel-daemon", ::getpid());
    const fs::path victim = fs::path(dir.path()) / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, current);
    const FileLogOptions options{.directory = dir.path(), .base_name = "orvel-daemon", .duplicate_to_stderr = false};
    auto refused = start_file_log(options);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Too many levels of symbolic links"), std::string::npos) << refused.error();
    fs::remove(current);
    ASSERT_TRUE(start_file_log(options));
    log_warn(log_target::startup, "hello");
    flush_log();
    ::umask(old_mask);
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(fs::status(current).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The descriptor writing the file is closed in every child.
    int open_on_file = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) != current) continue;
      ++open_on_file;
      EXPECT_TRUE(::fcntl(std::stoi(fd.path().filename().string()), F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(open_on_file, 1);
  });
}

TEST(CrashLog, SameSecondWritesKeepBoth) {
  TempDir dir;
  install_crash_handler(dir.path());
  set_thread_name("orvel-reaper");
  const std::string a = write_crash_log("first");
  const std::string b = write_crash_log("second");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  const std::string text = read_file(a);
  EXPECT_TRUE(text.starts_with("orvel-daemon panic\npid=" + std::to_string(::getpid()) +
                               "\nthread=orvel-reaper\ninfo=first\n\nbacktrace:\n"))
      << text;
  EXPECT_NE(read_file(b).find("info=second"), std::string::npos);
  EXPECT_TRUE(std::regex_match(fs::path(a).filename().string(),
                               std::regex(R"(orvel-daemon-panic_\d+_\d+(_\d+)?\.log)")));
  EXPECT_EQ(crash_log_name(42, 7, 0), "orvel-daemon-panic_42_7.log");
  EXPECT_EQ(crash_log_name(42, 7, 2), "orvel-daemon-panic_42_7_2.log");
}

TEST(CrashLog, FatalExitsWith101AndWritesTheLog) {
  TempDir dir;
  EXPECT_EXIT(
      {
        install_crash_handler(dir.path());
        fatal("Failed to bind Unix socket: Address in use");
      },
      ::testing::ExitedWithCode(101), "wrote daemon crash log to .*Failed to bind Unix socket");
  bool found = false;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    found |= read_file(entry.path()).find("Failed to bind Unix socket") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace orvel::daemon
