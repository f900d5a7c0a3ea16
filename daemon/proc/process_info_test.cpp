#include "daemon/proc/process_info.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "daemon/proc/test_support.h"

extern char** environ;

namespace orvel::daemon::proc {
namespace {

using testing::Child;
using testing::wait_until;

// Fields of a stat text counted as the kernel does (1 = pid), read independently
// of the parser: after the last ")" field 3 starts.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::istringstream rest(text.substr(text.rfind(')') + 1));
  std::vector<std::string> fields{"pid", "comm"};
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

std::string stat_line(std::string_view comm, std::string_view state, std::string_view tty = "0",
                      int pieces_after_name = 50) {
  // Fields 3.. : state ppid pgid session tty_nr ... starttime (22) ...
  std::string out = "4242 (" + std::string(comm) + ") " + std::string(state);
  const char* rest[] = {"17", "4242", "4242", nullptr, "-1", "4194560", "1", "2", "3", "4", "5",
                        "6",  "7",    "8",    "20",    "0",  "1",       "0", "987654"};
  for (int k = 1; k < pieces_after_name; ++k) {
    if (k <= 19) {
      out += ' ';
      out += rest[k - 1] != nullptr ? std::string(rest[k - 1]) : std::string(tty);
    } else {
      out += " 0";
    }
  }
  return out + "\n";
}

TEST(ProcessStat, ParsesFieldsAfterTheLastParenthesis) {
  struct Case {
    std::string comm;
    std::string state;
    std::string tty;
    std::uint32_t tdev;
    bool zombie, stopped;
  };
  const Case cases[] = {
      {"bash", "S", "0", kNoTerminal, false, false},
      {"name with blanks", "R", "34816", 34816, false, false},
      {"a) b (c", "T", "34816", 34816, false, true},
      {"))", "t", "0", kNoTerminal, false, true},
      {"x\xff\xfe(y", "Z", "0", kNoTerminal, true, false},
      {"\xc3", "TT", "0", kNoTerminal, false, false},
      {"", "D", "-1", 0xFFFFFFFFu, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comm + " " + c.state);
    const auto info = parse_process_stat(4242, stat_line(c.comm, c.state, c.tty));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->pid, 4242);
    EXPECT_EQ(info->ppid, 17);
    EXPECT_EQ(info->pgid, 4242);
    EXPECT_EQ(info->tdev, c.tdev);
    EXPECT_EQ(info->is_zombie, c.zombie);
    EXPECT_EQ(info->is_stopped, c.stopped);
    EXPECT_EQ(info->start, (StartIdentity{987654, 0}));
  }
}

TEST(ProcessStat, RefusesShortOrBrokenTexts) {
  EXPECT_FALSE(parse_process_stat(1, "1 (x S 0 1 1 0"));                // no ")"
  EXPECT_FALSE(parse_process_stat(1, stat_line("x", "S", "0", 19)));    // 19 pieces after ")"
  EXPECT_TRUE(parse_process_stat(1, stat_line("x", "S", "0", 20)));     // 20 is enough
  EXPECT_FALSE(parse_process_stat(1, stat_line("x", "S", "0x1")));      // tty not decimal
  EXPECT_FALSE(parse_process_stat(1, "1 (x) S 99999999999 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 5"));  // ppid overflow
  EXPECT_FALSE(parse_process_stat(1, "1 (x) S 1 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 -5"));  // unsigned starttime
  EXPECT_TRUE(parse_process_stat(1, "1 (x) S +1 -1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 +5"));
}

TEST(ProcessInfo, DescribesAChildOfTheTest) {
  Child child({"sleep", "60"});
  ASSERT_TRUE(wait_until([&] { return stat_fields(child.pid()).size() > 22; }));
  const auto info = read_process_info(child.pid());
  ASSERT_TRUE(info.has_value());
  const auto fields = stat_fields(child.pid());
  EXPECT_EQ(info->pid, child.pid());
  EXPECT_EQ(std::to_string(info->ppid), fields[3]);
  EXPECT_EQ(std::to_string(info->pgid), fields[4]);
  EXPECT_EQ(std::to_string(info->start.first), fields[21]);
  EXPECT_EQ(info->start.second, 0u);
  EXPECT_EQ(info->ppid, ::getpid());
  EXPECT_EQ(debug_text(*info).substr(0, 18), "ProcessInfo { pid:");
  EXPECT_EQ(format_identity({123456, 0}), "(123456, 0)");

  bool listed = false;
  for (const ProcessInfo& p : list_processes()) listed = listed || (p.pid == child.pid() && p.start == info->start);
  EXPECT_TRUE(listed);
}

TEST(ProcessInfo, NonPositivePidsGiveNothing) {
  EXPECT_FALSE(read_process_info(0));
  EXPECT_FALSE(read_process_info(-5));
  EXPECT_FALSE(read_process_exe(1));
  EXPECT_FALSE(read_process_exe(0));
  const auto self = read_process_exe(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(*self, std::filesystem::read_symlink("/proc/self/exe"));
}

TEST(ProcessInfo, ASessionLeaderWithoutTerminalHasNoDevice) {
  Child child({"sleep", "60"}, /*new_session=*/true);
  ASSERT_TRUE(wait_until([&] {
    const auto info = read_process_info(child.pid());
    return info && info->pgid == child.pid();
  }));
  EXPECT_EQ(read_process_info(child.pid())->tdev, 4294967295u);
}

TEST(ProcessInfo, AChildOnAPtyReportsItsDevice) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);
  const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  struct stat st{};
  ASSERT_EQ(::fstat(slave, &st), 0);

  // setsid -c makes the terminal on its standard input the controlling one.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, slave, fd);
  const char* argv[] = {"setsid", "-c", "sleep", "60", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "setsid", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);

  const std::uint32_t expected = static_cast<std::uint32_t>(st.st_rdev & 0xFFFFFFFFu);
  EXPECT_TRUE(wait_until([&] {
    const auto info = read_process_info(pid);
    return info && info->tdev == expected;
  })) << "tdev " << (read_process_info(pid) ? read_process_info(pid)->tdev : 0) << " expected " << expected;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
}

TEST(PipeOwner, FindsTheProcessHoldingTheOtherEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The child holds the write end as its standard output; the test keeps the read end.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const char* argv[] = {"sleep", "60", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);

  EXPECT_TRUE(wait_until([&] { return verify_pipe_owner(fds[0], pid, 0); }));
  EXPECT_FALSE(verify_pipe_owner(fds[0], pid, 1));       // the daemon's mode is read-only
  EXPECT_FALSE(verify_pipe_owner(fds[0], 0, 0));         // pid 0
  EXPECT_FALSE(verify_pipe_owner(fds[0], ::getpid(), 0));  // holds only the same end
  const int file = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(verify_pipe_owner(file, pid, 0));         // not a pipe
  ::close(file);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(verify_pipe_owner(fds[0], pid, 0));       // gone
  ::close(fds[0]);
}

}  // namespace
}  // namespace orvel::daemon::proc
