// orvel-terminal-recovery as a real child process on pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recovery-protocol/recovery_protocol.h"
#include "testing/files.h"

namespace orvel::recovery {
namespace {

namespace fs = std::filesystem;
using recovery_protocol::RecoverySnapshot;
using test_support::read_file;
using test_support::TempDir;

std::string binary_path() {
  const char* dir = std::getenv("ORVEL_BINARY_DIR");
  return std::string(dir ? dir : ORVEL_BINARY_DIR) + "/terminal-recovery/orvel-terminal-recovery";
}

// The service with its three standard streams on pipes.
class Service {
 public:
  explicit Service(const std::string& dir, bool env_dir = true) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (env_dir) {
        ::setenv("ORVEL_TERMINAL_RECOVERY_DIR", dir.c_str(), 1);
      } else {
        ::setenv("ORVEL_TERMINAL_RECOVERY_DIR", "", 1);
        ::setenv("ORVEL_DAEMON_DIR", dir.c_str(), 1);
      }
      const std::string bin = binary_path();
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Service() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    ::close(err_);
  }

  void send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  // Writes one line if standard input takes it now; a line this short goes
  // into the pipe whole or not at all.
  bool offer_line(std::string_view line) {
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
    const ssize_t n = ::write(in_, line.data(), line.size());
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) & ~O_NONBLOCK);
    EXPECT_TRUE(n == ssize_t(line.size()) || (n < 0 && errno == EAGAIN)) << n;
    return n > 0;
  }
  void close_output() {
    ::close(out_);
    out_ = -1;
  }
  void close_input() {
    ::close(in_);
    in_ = -1;
  }
  // One answer line, or "" when none comes within the time.
  std::string answer(int timeout_ms = 10000) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return "";
      char buf[65536];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Everything left on standard output until it closes.
  std::string rest() {
    std::string all = buffer_;
    buffer_.clear();
    char buf[4096];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }
  std::string stderr_text() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill9() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

std::string write_output(const std::string& id, std::string_view bytes, std::uint64_t seq) {
  std::string line = R"({"type":"WriteOutput","sessionId":")" + id + R"(","data":[)";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) line += ',';
    line += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return line + "],\"sequence\":" + std::to_string(seq) + "}\n";
}

std::string start(const std::string& id, int cols, int rows, bool resume = false) {
  return R"({"type":"StartSession","sessionId":")" + id + R"(","cols":)" + std::to_string(cols) +
         R"(,"rows":)" + std::to_string(rows) + (resume ? R"(,"resumeFromDisk":true})" : "}") + "\n";
}

std::string get(const std::string& id) { return R"({"type":"GetSnapshot","sessionId":")" + id + "\"}\n"; }

constexpr std::string_view kOk = "{\"type\":\"Ok\"}\n";

RecoverySnapshot snapshot_of(const std::string& answer_line) {
  // The answer holds the snapshot's members after "type"; read them as a file record.
  std::string body = answer_line;
  const std::string prefix = "{\"type\":\"Snapshot\",";
  EXPECT_EQ(body.rfind(prefix, 0), 0u) << answer_line;
  body = "{" + body.substr(prefix.size());
  auto snap = json::from_text<RecoverySnapshot>(body);
  EXPECT_TRUE(snap) << answer_line;
  return snap ? *snap : RecoverySnapshot{};
}

TEST(RecoveryProcessTest, AnswersFlushesAndResumes) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/snaps";
  RecoverySnapshot live;
  {
    Service s(dir);
    s.send(start("s1", 20, 5));
    EXPECT_EQ(s.answer(), kOk);
    // Output, resizes and ends are answered only when they fail (each next
    // answer shows that nothing came before it); blank lines are ignored.
    s.send(write_output("s1", "hello\r\n\x1b[31mred", 7));
    s.send("   \r\n\n");
    s.send(R"({"type":"ResizeSession","sessionId":"s1","cols":30,"rows":6})" "\n");
    s.send(write_output("nope", "x", 1));
    // Answered, and attributed: the daemon takes none of them for a request's answer.
    EXPECT_EQ(s.answer(),
              "{\"type\":\"Error\",\"message\":\"Unknown session: nope\",\"command\":\"WriteOutput\","
              "\"sessionId\":\"nope\"}\n");
    s.send(R"({"type":"ResizeSession","sessionId":"nope","cols":3,"rows":4})" "\n");
    EXPECT_EQ(s.answer(),
              "{\"type\":\"Error\",\"message\":\"Unknown session: nope\",\"command\":\"ResizeSession\","
              "\"sessionId\":\"nope\"}\n");
    s.send(R"({"type":"EndSession","sessionId":"Upper"})" "\n");
    EXPECT_EQ(s.answer(),
              "{\"type\":\"Error\",\"message\":\"refusing to derive a snapshot path from unsafe session id Upper\","
              "\"command\":\"EndSession\",\"sessionId\":\"Upper\"}\n");
    s.send(R"({"type":"EndSession","sessionId":"never-started"})" "\n");
    s.send("{\"type\":\"Bogus\"}\n");
    EXPECT_EQ(s.answer().rfind("{\"type\":\"Error\",\"message\":\"Invalid JSON: ", 0), 0u);
    // A line past the stated limit is answered, unread, and the next one is served.
    s.send(R"({"type":"GetSnapshot","sessionId":")" + std::string(5 << 20, 'a') + "\"}\n");
    EXPECT_EQ(s.answer(), "{\"type\":\"Error\",\"message\":\"command line longer than 4194304 bytes\"}\n");
    s.send(start("s1", 20, 5));
    EXPECT_EQ(s.answer(), "{\"type\":\"Error\",\"message\":\"Session already exists: s1\"}\n");
    s.send(get("absent"));
    EXPECT_EQ(s.answer(), "{\"type\":\"NotFound\"}\n");
    s.send(get("s1"));
    live = snapshot_of(s.answer());
    EXPECT_EQ(live.cols, 30);
    EXPECT_EQ(live.rows, 6);
    EXPECT_EQ(live.sequence, 7u);
    EXPECT_NE(live.serialized.find("hello"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir + "/s1.json"));  // GetSnapshot writes nothing

    s.send("{\"type\":\"FlushAndShutdown\"}\n");
    EXPECT_EQ(s.answer(), kOk);
    EXPECT_EQ(s.wait(), 0);
    EXPECT_EQ(s.rest(), "");
  }
  auto saved = json::from_text<RecoverySnapshot>(read_file(dir + "/s1.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->serialized, live.serialized);
  EXPECT_EQ(saved->sequence, 7u);
  const std::string log = read_file(dir + "/orvel-terminal-recovery.log");
  EXPECT_NE(log.find("startup: pid="), std::string::npos);
  EXPECT_NE(log.find(" snapshot_dir=" + dir + "\n"), std::string::npos);
  EXPECT_NE(log.find("shutdown: service stopped cleanly\n"), std::string::npos);

  // A restarted service answers from the file, then resumes the session from it.
  Service s(dir);
  s.send(get("s1"));
  const RecoverySnapshot from_file = snapshot_of(s.answer());
  EXPECT_EQ(from_file.serialized, live.serialized);
  s.send(start("s1", 80, 24, true));
  EXPECT_EQ(s.answer(), kOk);
  s.send(get("s1"));
  const RecoverySnapshot resumed = snapshot_of(s.answer());
  EXPECT_EQ(resumed.serialized, live.serialized);
  EXPECT_EQ(resumed.sequence, 7u);
  EXPECT_EQ(resumed.cols, 30);
  EXPECT_EQ(resumed.cursor_row, live.cursor_row);
  EXPECT_EQ(resumed.cursor_col, live.cursor_col);
  // End of input writes the dirty session and stops cleanly.
  s.send(write_output("s1", "\r\nmore", 8));
  s.close_input();
  EXPECT_EQ(s.wait(), 0);
  auto after = json::from_text<RecoverySnapshot>(read_file(dir + "/s1.json"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sequence, 8u);
  EXPECT_NE(after->serialized.find("more"), std::string::npos);
}

// Nobody reads the answers: once the answer pipe is full the service stops
// taking commands after a bounded amount of input, and then answers them all.
TEST(RecoveryProcessTest, ASlowAnswerReaderSlowsTheCommandWriter) {
  TempDir tmp;
  Service s(tmp.path());
  const std::string line = get("absent");
  std::size_t taken = 0;
  auto progress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - progress < std::chrono::seconds(2)) {
    ASSERT_LT(taken * line.size(), std::size_t(64) << 20) << "commands are taken without bound";
    if (s.offer_line(line)) {
      taken += 1;
      progress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_GT(taken, 0u);
  for (std::size_t i = 0; i < taken; ++i) ASSERT_EQ(s.answer(), "{\"type\":\"NotFound\"}\n") << i;
  s.close_input();
  EXPECT_EQ(s.wait(), 0);
}

TEST(RecoveryProcessTest, InvalidUtf8StopsWithErrorAfterSavingDirtySessions) {
  TempDir tmp;
  Service s(tmp.path());
  s.send(start("s", 10, 3));
  EXPECT_EQ(s.answer(), kOk);
  s.send(write_output("s", "kept", 3));
  s.send("{\"type\":\"GetSnapshot\",\"sessionId\":\"\xff\"}\n");
  s.send(get("s"));  // never read
  EXPECT_EQ(s.wait(), 1);
  EXPECT_EQ(s.rest(), "");
  EXPECT_EQ(s.stderr_text().rfind("Error: ", 0), 0u);
  auto saved = json::from_text<RecoverySnapshot>(read_file(tmp.path() + "/s.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sequence, 3u);
  EXPECT_NE(read_file(tmp.path() + "/orvel-terminal-recovery.log").find("shutdown: service stopped with error: "),
            std::string::npos);
}

TEST(RecoveryProcessTest, ClosedAnswerPipeStopsWithErrorAfterSavingDirtySessions) {
  TempDir tmp;
  Service s(tmp.path());
  s.send(start("s", 10, 3));
  EXPECT_EQ(s.answer(), kOk);
  s.send(write_output("s", "kept", 5));
  s.close_output();
  s.send(get("s"));  // its answer cannot be written
  EXPECT_EQ(s.wait(), 1);
  auto saved = json::from_text<RecoverySnapshot>(read_file(tmp.path() + "/s.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sequence, 5u);
}

TEST(RecoveryProcessTest, EmptyRecoveryDirFallsBackAndLeftoversAreCleaned) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/terminal-recovery";
  fs::create_directories(dir);
  const std::string old_temp = dir + "/x.json.tmp-1-0";
  std::ofstream(old_temp) << "{";
  Service s(tmp.path(), /*env_dir=*/false);
  s.send(start("s", 10, 3));
  EXPECT_EQ(s.answer(), kOk);
  // The clean-up runs on its own thread: give it a moment.
  for (int i = 0; i < 500 && fs::exists(old_temp); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(old_temp));
  s.close_input();
  EXPECT_EQ(s.wait(), 0);
  EXPECT_TRUE(fs::exists(dir + "/orvel-terminal-recovery.log"));
}

TEST(RecoveryProcessTest, KilledWhileWritingNeverLeavesATornFile) {
  TempDir tmp;
  const std::string dir = tmp.path();
  const std::string file = dir + "/s.json";
  // Plenty of output so that a write takes a moment.
  std::string chunk;
  for (int i = 0; i < 400; ++i) chunk += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\r\n";
  std::mt19937 rng(12345);
  std::uint64_t seq = 0;
  for (int round = 0; round < 12; ++round) {
    Service s(dir);
    s.send(start("s", 80, 24, fs::exists(file)));
    const std::string first = s.answer();
    ASSERT_EQ(first, kOk) << "round " << round;
    s.send(write_output("s", chunk, ++seq));
    s.send("{\"type\":\"FlushAndShutdown\"}\n");
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    s.kill9();
    if (fs::exists(file)) {
      auto snap = json::from_text<RecoverySnapshot>(read_file(file));
      ASSERT_TRUE(snap) << "round " << round << ": torn snapshot file";
      EXPECT_EQ(snap->session_id, "s");
    }
  }
}

}  // namespace
}  // namespace orvel::recovery
