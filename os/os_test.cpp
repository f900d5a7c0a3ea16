// Descriptors, I/O loops, private files and directories, the id rule, the clock.
#include <poll.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "os/clock.h"
#include "os/fd.h"
#include "os/gathered.h"
#include "os/files.h"
#include "os/line_buffer.h"
#include "os/log_text.h"
#include "os/number.h"
#include "os/path_id.h"
#include "os/process.h"
#include "os/trusted_path.h"
#include "os/watch.h"
#include "testing/files.h"

namespace orvel::os {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A foreign text in a diagnostic line stays on that line and within its bound.
TEST(LogText, ForeignTextsStayOneBoundedLine) {
  EXPECT_EQ(log_safe("boom\n[forged] line\x1b[2J"), "boom\\n[forged] line\\x1b[2J");
  EXPECT_EQ(log_safe("plain é"), "plain é");
  // Cut first, then escaped: each kept newline becomes two characters.
  const std::string safe = log_safe(std::string(10000, '\n'));
  std::string expected;
  for (std::size_t i = 0; i < kLogValueCap; ++i) expected += "\\n";
  EXPECT_EQ(safe, expected + "… (10000 bytes)");
  EXPECT_EQ(safe.find('\n'), std::string::npos);
}

TEST(Fd, ClosesOnceAndGivesUpOnRelease) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  const int r = pipe->read.get(), w = pipe->write.get();
  EXPECT_TRUE(::fcntl(r, F_GETFD) & FD_CLOEXEC);
  {
    Fd moved = std::move(pipe->read);
    EXPECT_FALSE(pipe->read.valid());
    Fd again;
    again = std::move(moved);
    EXPECT_EQ(again.get(), r);
    EXPECT_TRUE(is_open(r));
  }
  EXPECT_FALSE(is_open(r));

  const int released = pipe->write.release();
  EXPECT_EQ(released, w);
  { Pipe gone = std::move(*pipe); }  // both holders, now empty, go
  EXPECT_TRUE(is_open(w));
  Fd owner(released);
  EXPECT_TRUE(owner.close());
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(is_open(w));
  EXPECT_TRUE(owner.close());  // nothing left to close
}

TEST(Io, WriteAllAndReadAllCarryEveryByte) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::thread writer([&] {
    EXPECT_TRUE(write_all(pipe->write.get(), bytes));
    pipe->write.reset();
  });
  auto got = read_all(pipe->read.get());
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes);
}

TEST(Io, ReadAllRefusesMoreThanItsLimit) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(write_all(pipe->write.get(), "0123456789"));
  pipe->write.reset();
  auto got = read_all(pipe->read.get(), 9);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, EFBIG);
}

TEST(Io, ShortWriteOnAFullNonBlockingPipeSaysHowMuchWentOut) {
  auto pipe = make_pipe(O_NONBLOCK);
  ASSERT_TRUE(pipe);
  const int capacity = ::fcntl(pipe->write.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  auto wrote = write_all(pipe->write.get(), std::string(std::size_t(capacity) + 1000, 'x'));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().error.code, EAGAIN);
  EXPECT_EQ(wrote.error().written, std::size_t(capacity));
  EXPECT_EQ(wrote.error().text(), error_text(EAGAIN));
}

// Parts past the kernel's gather limit, empty parts and a part larger than the
// pipe (so writes stop inside parts) all arrive whole and in order.
TEST(Io, WriteAllOfPartsCarriesEveryByteInOrder) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  std::vector<std::string> owned;
  for (int i = 0; i < 3000; ++i) {
    owned.push_back(i % 7 == 0 ? std::string() : std::string(std::size_t(i % 50), char('a' + i % 26)));
  }
  owned.insert(owned.begin() + 1500, std::string(std::size_t(3) << 20, 'z'));
  std::vector<std::string_view> parts(owned.begin(), owned.end());
  std::string expected;
  for (const auto& part : owned) expected += part;
  std::thread writer([&] {
    EXPECT_TRUE(write_all(pipe->write.get(), std::span<const std::string_view>(parts)));
    pipe->write.reset();
  });
  auto got = read_all(pipe->read.get());
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expected);
}

TEST(Io, WriteAllOfPartsOnAFullNonBlockingPipeSaysHowMuchWentOut) {
  auto pipe = make_pipe(O_NONBLOCK);
  ASSERT_TRUE(pipe);
  const std::size_t capacity = std::size_t(::fcntl(pipe->write.get(), F_GETPIPE_SZ));
  const std::string half(capacity / 2 + 10, 'x');
  const std::string_view parts[] = {half, "", half, half};
  auto wrote = write_all(pipe->write.get(), std::span<const std::string_view>(parts));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().error.code, EAGAIN);
  EXPECT_EQ(wrote.error().written, capacity);
}

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// A blocked write interrupted by a signal (no SA_RESTART) goes on where it stopped.
TEST(Io, WriteAllRetriesAfterASignal) {
  struct sigaction sa {}, old {};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  const int capacity = ::fcntl(pipe->write.get(), F_GETPIPE_SZ);
  // Fill the pipe so the next write blocks before taking a byte.
  ASSERT_TRUE(write_all(pipe->write.get(), std::string(std::size_t(capacity), 'a')));
  const std::string more(100000, 'b');
  const pthread_t writer_thread = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread helper([&] {
    // Interrupt the writer (it soon blocks on the full pipe) a few times, each
    // signal seen by the handler before the next is sent, then drain. Under
    // ThreadSanitizer a handler runs only once the interrupted call returns to
    // it: a signal not seen soon lets the writer move on by a few bytes.
    std::string drained;
    char buf[65536];
    const auto drain_a_little = [&] {
      pollfd readable{pipe->read.get(), POLLIN, 0};
      if (::poll(&readable, 1, 0) != 1) return;
      auto n = read_some(pipe->read.get(), std::span(buf, 512));
      if (n && *n > 0) drained.append(buf, *n);
    };
    for (int i = 1; i <= 5; ++i) {
      ::pthread_kill(writer_thread, SIGUSR1);
      for (int waited = 0; g_signals.load() < i; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (waited >= 100) drain_a_little();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (drained.size() < std::size_t(capacity) + more.size()) {
      auto n = read_some(pipe->read.get(), buf);
      if (!n || *n == 0) break;
      drained.append(buf, *n);
    }
    EXPECT_EQ(drained, std::string(std::size_t(capacity), 'a') + more);
    done = true;
  });
  EXPECT_TRUE(write_all(pipe->write.get(), more));
  helper.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(g_signals.load(), 5);
  ::sigaction(SIGUSR1, &old, nullptr);
}

// A peer that has gone away is EPIPE in the result; no SIGPIPE ends the process.
TEST(Io, SendAllToAClosedPeerFailsWithoutASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd mine(pair[0]);
  Fd peer(pair[1]);
  ASSERT_TRUE(send_all(mine.get(), "hello"));
  char buf[8];
  auto got = read_some(peer.get(), buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string_view(buf, *got), "hello");
  peer.reset();
  auto sent = send_all(mine.get(), "again");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().error.code, EPIPE);
  EXPECT_EQ(sent.error().written, 0u);
}

// Two pipes filled past their capacity at once are both read to the end (one
// read at a time would leave the writer blocked on the other); the cap keeps
// the first bytes and drops the rest.
TEST(Io, ReadToEndDrainsEveryDescriptorAtOnce) {
  auto a = make_pipe();
  auto b = make_pipe();
  ASSERT_TRUE(a && b);
  const std::size_t size = 4 * std::size_t(::fcntl(a->write.get(), F_GETPIPE_SZ));
  std::thread writer([&, wa = std::move(a->write), wb = std::move(b->write)]() mutable {
    for (std::size_t i = 0; i < size; i += 1000) {
      ASSERT_TRUE(write_all(wa.get(), std::string(1000, 'a')));
      ASSERT_TRUE(write_all(wb.get(), std::string(1000, 'b')));
    }
  });
  std::string out, err;
  const int fds[] = {a->read.get(), b->read.get()};
  std::string* const sinks[] = {&out, &err};
  EXPECT_TRUE(read_to_end(fds, sinks, size / 2));
  writer.join();
  EXPECT_EQ(out, std::string(size / 2, 'a'));
  EXPECT_EQ(err, std::string(size / 2, 'b'));

  // A descriptor that cannot be read ends with its error; the others are read on.
  auto c = make_pipe();
  ASSERT_TRUE(c);
  ASSERT_TRUE(write_all(c->write.get(), "rest"));
  c->write.reset();
  auto write_only = open("/dev/null", O_WRONLY);
  ASSERT_TRUE(write_only);
  std::string none, rest;
  const int mixed[] = {write_only->get(), c->read.get()};
  std::string* const mixed_sinks[] = {&none, &rest};
  auto read = read_to_end(mixed, mixed_sinks);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, EBADF);
  EXPECT_EQ(rest, "rest");
}

// The lines of a stream fed in pieces, with what each policy does with a line
// past the limit (4 bytes here); "<n>" stands for TooLong of n bytes.
TEST(LineBuffer, SplitsLinesAndHandlesLongOnesByPolicy) {
  using O = LineBuffer::Overlong;
  struct Case {
    O overlong;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {O::Split, {"ab", "", "long", "erline", "end"}},  // a piece only while no "\n" has come
      {O::Drop, {"ab", "", "<10>", "end"}},
      {O::Fail, {"ab", "", "<7>"}},
  };
  for (const Case& c : cases) {
    LineBuffer lines(4, c.overlong);
    std::vector<std::string> out;
    const auto drain = [&] {
      while (auto piece = lines.next()) {
        if (auto* text = std::get_if<std::string>(&*piece)) {
          out.push_back(*text);
        } else {
          out.push_back("<" + std::to_string(std::get<LineBuffer::TooLong>(*piece).bytes) + ">");
        }
      }
    };
    for (std::string_view part : {"ab\n\nlo", "ngerl", "ine\nend"}) {
      lines.feed(part);
      drain();
    }
    lines.finish();
    drain();
    EXPECT_EQ(out, c.expected) << static_cast<int>(c.overlong);
  }
}

TEST(Process, WaitPidGivesTheStatus) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(7);
  auto status = wait_pid(child);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  auto gone = wait_pid(child);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ECHILD);
}

// Without waiting: nothing while the child runs, then its status, also an exit
// with code 0 (a status of 0 must not read as "still running").
TEST(Process, TryWaitPidTellsARunningChildFromOneThatExitedWithZero) {
  auto gate = make_pipe();
  ASSERT_TRUE(gate);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(gate->write.get());
    char c;
    (void)::read(gate->read.get(), &c, 1);
    ::_exit(0);
  }
  gate->read.reset();
  auto running = try_wait_pid(child);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  gate->write.reset();  // the child reads end of input and exits
  std::optional<int> status;
  while (!status) {
    auto polled = try_wait_pid(child);
    ASSERT_TRUE(polled);
    status = *polled;
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(Process, WaitPidfdReapsTheChild) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(3);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0u)));
  ASSERT_TRUE(pidfd);
  auto info = wait_pidfd(pidfd.get());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->si_pid, child);
  EXPECT_EQ(info->si_code, CLD_EXITED);
  EXPECT_EQ(info->si_status, 3);
  EXPECT_EQ(wait_pid(child).error().code, ECHILD);  // reaped
}

// What each watch counts as a change, seen at the first look after it and
// only once; a directory that does not exist yet is watched for its coming.
TEST(ChangeWatch, SeesWatchedChangesAtTheNextLookOnly) {
  TempDir tmp;
  const std::string dir = tmp / "entries";
  const std::string later = tmp / "later";
  fs::create_directory(dir);
  auto watch = ChangeWatch::create();
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->watch_directory(dir, ".json"));
  ASSERT_TRUE(watch->watch_file(later + "/file"));
  EXPECT_FALSE(watch->changed());
  struct Case {
    const char* what;
    std::function<void()> make;
    bool seen;
  };
  const std::vector<Case> cases{
      {"an entry made", [&] { write_file(dir + "/a.json", "1"); }, true},
      {"an entry rewritten", [&] { write_file(dir + "/a.json", "2"); }, true},
      {"an entry renamed into place", [&] { write_file(dir + "/b.tmp", "1"); fs::rename(dir + "/b.tmp", dir + "/b.json"); }, true},
      {"an entry removed", [&] { fs::remove(dir + "/a.json"); }, true},
      {"another name", [&] { write_file(dir + "/c.txt", "1"); }, false},
      {"the file's directory made", [&] { fs::create_directory(later); }, true},
      {"another file there, not yet watched", [&] { write_file(later + "/other", "1"); }, false},
      {"the watched file made, once watched again",
       [&] {
         ASSERT_TRUE(watch->watch_file(later + "/file"));
         write_file(later + "/file", "1");
       },
       true},
      {"another file there", [&] { write_file(later + "/other", "2"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(watch->changed(), c.seen);
    EXPECT_FALSE(watch->changed());
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(watch->watch_process(child));
  EXPECT_FALSE(watch->changed());
  ::kill(child, SIGKILL);
  ASSERT_TRUE(wait_pid(child));
  EXPECT_TRUE(watch->changed());
  watch->forget_processes();
  EXPECT_FALSE(watch->changed());
  EXPECT_EQ(watch->watch_process(child).error().code, ESRCH);
}

TEST(PrivateDir, MadeWithParentsThatOthersCannotWrite) {
  TempDir tmp;
  Umask open_mask(0);
  ASSERT_TRUE(make_private_dir(tmp / "a/b/c"));
  EXPECT_EQ(mode_of(tmp / "a"), 0755u);
  EXPECT_EQ(mode_of(tmp / "a/b"), 0755u);
  EXPECT_EQ(mode_of(tmp / "a/b/c"), 0700u);
  ASSERT_TRUE(make_private_dir(tmp / "a/b/c/"));  // existing, trailing slash
}

TEST(PrivateDir, AnExistingDirectoryOfOursBecomesPrivate) {
  TempDir tmp;
  fs::create_directory(tmp / "lax");
  ::chmod((tmp / "lax").c_str(), 0777);
  ASSERT_TRUE(make_private_dir(tmp / "lax"));
  EXPECT_EQ(mode_of(tmp / "lax"), 0700u);

  write_file(tmp / "file", "x");
  auto made = make_private_dir(tmp / "file");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, ENOTDIR);
  auto below = make_private_dir(tmp / "file/sub");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().code, ENOTDIR);

  // A link is never followed: what it points at keeps its mode.
  fs::create_directory(tmp / "victim");
  ::chmod((tmp / "victim").c_str(), 0755);
  fs::create_directory_symlink(tmp / "victim", tmp / "link");
  for (const char* name : {"link", "link/"}) {
    auto linked = make_private_dir(tmp / name);
    ASSERT_FALSE(linked) << name;
    EXPECT_EQ(linked.error().code, ENOTDIR) << name;
  }
  EXPECT_EQ(mode_of(tmp / "victim"), 0755u);
}

// Everything from the base down is 0700 whatever the umask, made or found;
// nothing below the base is reached through a link.
TEST(PrivateDirs, DownFromABaseEachMadeOrSetTo0700AndNeverThroughALink) {
  TempDir tmp;
  Umask open_mask(0);
  auto made = make_private_dirs(tmp / "top/base", tmp / "top/base/a/b/");
  ASSERT_TRUE(made);
  EXPECT_EQ(mode_of(tmp / "top"), 0755u);  // above the base: as make_private_dir leaves it
  for (const char* dir : {"top/base", "top/base/a", "top/base/a/b"}) EXPECT_EQ(mode_of(tmp / dir), 0700u) << dir;
  struct stat held {}, named {};
  ASSERT_EQ(::fstat(made->get(), &held), 0);
  ASSERT_EQ(::stat((tmp / "top/base/a/b").c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);

  // Found lax (an earlier run under another rule): set to 0700.
  ::chmod((tmp / "top/base").c_str(), 0755);
  ::chmod((tmp / "top/base/a").c_str(), 0777);
  ASSERT_TRUE(make_private_dirs(tmp / "top/base", tmp / "top/base/a/c"));
  for (const char* dir : {"top/base", "top/base/a", "top/base/a/c"}) EXPECT_EQ(mode_of(tmp / dir), 0700u) << dir;
  ASSERT_TRUE(make_private_dirs(tmp / "top/base", tmp / "top/base"));

  // A link below the base is never followed: what it points at keeps its mode.
  fs::create_directory(tmp / "victim");
  ::chmod((tmp / "victim").c_str(), 0755);
  fs::create_directory_symlink(tmp / "victim", tmp / "top/base/link");
  write_file(tmp / "top/base/file", "x");
  const struct {
    std::string dir;
    int code;
  } refused[] = {
      {tmp / "top/base/link", ENOTDIR},        {tmp / "top/base/link/sub", ENOTDIR}, {tmp / "top/base/file/sub", ENOTDIR},
      {tmp / "top/based", EINVAL},             {tmp / "top", EINVAL},                {tmp / "top/base/a/../../x", EINVAL},
      {tmp / "top/base/./a", EINVAL},
  };
  for (const auto& c : refused) {
    auto got = make_private_dirs(tmp / "top/base", c.dir);
    ASSERT_FALSE(got) << c.dir;
    EXPECT_EQ(got.error().code, c.code) << c.dir;
  }
  EXPECT_EQ(mode_of(tmp / "victim"), 0755u);
  EXPECT_FALSE(fs::exists(tmp / "victim/sub"));
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

TEST(PrivateDirs, OneMadeInAnOpenDirectoryIs0700EvenWhenTheUmaskTakesOwnerBits) {
  TempDir tmp;
  auto parent = open(tmp.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(parent);
  {
    Umask strict(0277);
    auto made = make_private_dir_at(parent->get(), "new");
    ASSERT_TRUE(made);
    EXPECT_TRUE(*made);
  }
  EXPECT_EQ(mode_of(tmp / "new"), 0700u);
  // Found: left as it is, whatever it is.
  ::chmod((tmp / "new").c_str(), 0755);
  write_file(tmp / "file", "x");
  for (const char* name : {"new", "file"}) {
    auto again = make_private_dir_at(parent->get(), name);
    ASSERT_TRUE(again) << name;
    EXPECT_FALSE(*again) << name;
  }
  EXPECT_EQ(mode_of(tmp / "new"), 0755u);
  EXPECT_EQ(make_private_dir_at(parent->get(), "missing/new").error().code, ENOENT);
}

TEST(PrivateFile, CreatedOrTightenedTo0600AndNeverThroughALinkOrFifo) {
  TempDir tmp;
  Umask open_mask(0);
  {
    auto fd = open_private_file(tmp / "new.log", O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_TRUE(fd);
    EXPECT_TRUE(write_all(fd->get(), "line\n"));
  }
  EXPECT_EQ(mode_of(tmp / "new.log"), 0600u);
  EXPECT_EQ(read_file(tmp / "new.log"), "line\n");

  write_file(tmp / "old.log", "x");
  ::chmod((tmp / "old.log").c_str(), 0666);
  auto old = open_private_file(tmp / "old.log", O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_TRUE(old);
  EXPECT_EQ(mode_of(tmp / "old.log"), 0600u);
  EXPECT_FALSE(::fcntl(old->get(), F_GETFL) & O_NONBLOCK);

  fs::create_symlink(tmp / "old.log", tmp / "link.log");
  auto link = open_private_file(tmp / "link.log", O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, ELOOP);

  ASSERT_EQ(::mkfifo((tmp / "fifo.log").c_str(), 0600), 0);
  auto fifo = open_private_file(tmp / "fifo.log", O_RDONLY);  // would block without O_NONBLOCK
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), Error{Error::kNotRegularFile});
  EXPECT_EQ(fifo.error().text(), "not a regular file");
}

TEST(ReadRegularFile, RefusesWhatIsNotABoundedRegularFile) {
  TempDir tmp;
  write_file(tmp / "ok.json", "{}");
  write_file(tmp / "big.json", std::string(101, 'x'));
  ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp / "zero.json");
  fs::create_symlink(tmp / "ok.json", tmp / "link.json");
  fs::create_directory(tmp / "dir.json");

  const ReadLimits limits{.max_bytes = 100};
  const ReadLimits following{.max_bytes = 100, .follow_links = true};
  struct Case {
    const char* name;
    ReadLimits limits;
    int code;  // 0: read
  } cases[] = {
      {"ok.json", limits, 0},
      {"missing.json", limits, ENOENT},
      {"big.json", limits, EFBIG},
      {"fifo.json", limits, Error::kNotRegularFile},
      {"zero.json", limits, ELOOP},
      {"zero.json", following, Error::kNotRegularFile},
      {"link.json", limits, ELOOP},
      {"link.json", following, 0},
      {"dir.json", limits, Error::kNotRegularFile},
  };
  if (::geteuid() == 0) {
    write_file(tmp / "theirs.json", "{}");
    ASSERT_EQ(::chown((tmp / "theirs.json").c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_regular_file(tmp / "theirs.json", {.own_only = true}).error().code, Error::kForeignOwner);
    EXPECT_EQ(read_regular_file(tmp / "theirs.json").value(), "{}");
  }
  for (const Case& c : cases) {
    auto got = read_regular_file(tmp / c.name, c.limits);
    if (c.code == 0) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, "{}") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().code, c.code) << c.name << ": " << got.error().text();
    }
  }
}

// What a trusted directory's path leads through is followed as the kernel
// would (".." and links included) and each step is examined; what cannot be
// followed is named.
TEST(TrustedDir, FollowsThePathAsTheKernelWouldAndNamesWhatStopsIt) {
  TempDir tmp;
  fs::create_directories(tmp / "a/b");
  write_file(tmp / "file", "");
  fs::create_directory_symlink("a/b", tmp / "to-b");
  fs::create_symlink("loop-2", tmp / "loop-1");
  fs::create_symlink("loop-1", tmp / "loop-2");
  ASSERT_EQ(::chmod((tmp / "a/b").c_str(), 0755), 0);
  struct Case {
    std::string dir;
    std::string error;  // "" : opened
  } cases[] = {
      {tmp / "a/b", ""},
      {tmp / "to-b/../b/", ""},
      {tmp / "./to-b", ""},
      {tmp / "missing", fmt::format("cannot examine {}: {}", tmp / "missing", Error{ENOENT}.text())},
      {tmp / "file", fmt::format("cannot examine {}: {}", tmp / "file", Error{ENOTDIR}.text())},
      {tmp / "loop-1", fmt::format("cannot examine {}: {}", tmp / "loop-1", Error{ELOOP}.text())},
  };
  for (const Case& c : cases) {
    auto opened = open_trusted_dir(c.dir);
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << c.dir << ": " << opened.error().text();
      struct stat st {}, want {};
      ASSERT_EQ(::fstat(opened->get(), &st), 0);
      ASSERT_EQ(::stat((tmp / "a/b").c_str(), &want), 0);
      EXPECT_EQ(st.st_ino, want.st_ino) << c.dir;
      EXPECT_EQ(want.st_mode & 07777, 0700u) << c.dir;
    } else {
      ASSERT_FALSE(opened) << c.dir;
      EXPECT_EQ(opened.error().text(), c.error) << c.dir;
    }
  }
  // Relative to the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto relative = open_trusted_dir("to-b");
  fs::current_path(cwd);
  EXPECT_TRUE(relative) << relative.error().text();
  EXPECT_TRUE(check_owned_below(open_trusted_dir(tmp.path()).value().get(), tmp.path()));
}

// Missing directories are made only as the walk reaches them: those on the
// way 0755 (less the umask), the last 0700; on a refused path, none.
TEST(TrustedDir, MakesWhatIsMissingOnlyWhereThePathHasPassed) {
  TempDir tmp;
  Umask open_mask(0022);
  auto made = open_trusted_dir(tmp / "a/b/c", Missing::Make);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(mode_of(tmp / "a"), 0755u);
  EXPECT_EQ(mode_of(tmp / "a/b"), 0755u);
  EXPECT_EQ(mode_of(tmp / "a/b/c"), 0700u);
  EXPECT_FALSE(open_trusted_dir(tmp / "x/y"));  // not made unless asked
  EXPECT_FALSE(fs::exists(tmp / "x"));
  fs::create_directories(tmp / "open");
  ASSERT_EQ(::chmod((tmp / "open").c_str(), 0777), 0);
  auto refused = open_trusted_dir(tmp / "open/d/e", Missing::Make);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), fmt::format("{} is writable by other users", tmp / "open"));
  EXPECT_FALSE(fs::exists(tmp / "open/d"));
}

TEST(AtomicWrite, ReplacesTheFileWholeWithAPrivateOne) {
  TempDir tmp;
  Umask open_mask(0);
  write_file(tmp / "r.json", "old");
  ::chmod((tmp / "r.json").c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(tmp / "r.json", "new contents"));
  EXPECT_EQ(read_file(tmp / "r.json"), "new contents");
  EXPECT_EQ(mode_of(tmp / "r.json"), 0600u);
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(tmp.path())) entries += 1, (void)e;
  EXPECT_EQ(entries, 1u);  // no temporary file left

  EXPECT_NE(unique_temp_path(tmp / "r.json", 0), unique_temp_path(tmp / "r.json", 0));
}

TEST(AtomicWrite, ATakenTemporaryNameIsSkippedNeverReused) {
  TempDir tmp;
  write_file(tmp / "r.json.tmp-0", "someone else's");
  fs::create_symlink("/dev/null", tmp / "r.json.tmp-1");
  std::vector<std::string> tried;
  auto namer = [&](const std::string& path, std::uint32_t attempt) {
    tried.push_back(path + ".tmp-" + std::to_string(attempt));
    return tried.back();
  };
  ASSERT_TRUE(write_file_atomically(tmp / "r.json", "mine", namer));
  EXPECT_EQ(tried.size(), 3u);
  EXPECT_EQ(read_file(tmp / "r.json"), "mine");
  EXPECT_EQ(read_file(tmp / "r.json.tmp-0"), "someone else's");
  EXPECT_TRUE(fs::is_symlink(tmp / "r.json.tmp-1"));
}

TEST(AtomicWrite, FailuresNameTheirStageAndLeaveNoTemporaryFile) {
  TempDir tmp;
  fs::create_directories(tmp / "taken/inside");
  auto publish = write_file_atomically(tmp / "taken", "x");
  ASSERT_FALSE(publish);
  EXPECT_EQ(publish.error().stage, AtomicWriteError::Stage::Publish);
  EXPECT_FALSE(fs::exists(publish.error().temp_path));

  auto write = write_file_atomically(tmp / "missing/r.json", "x");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().stage, AtomicWriteError::Stage::Write);
  EXPECT_EQ(write.error().error.code, ENOENT);
}

// Staged, the new bytes wait beside the old file; published, they replace it;
// dropped unpublished, they leave nothing behind.
TEST(AtomicWrite, AStagedFileReplacesTheOldOneOnlyWhenPublished) {
  TempDir tmp;
  write_file(tmp / "r.json", "old");
  std::string kept_temp;
  {
    auto staged = stage_file(tmp / "r.json", "new", unique_temp_path, Durability::Volatile);
    ASSERT_TRUE(staged);
    EXPECT_EQ(read_file(tmp / "r.json"), "old");
    EXPECT_EQ(read_file(staged->temp_path()), "new");
    EXPECT_EQ(mode_of(staged->temp_path()), 0600u);
    ASSERT_TRUE(staged->publish());
    EXPECT_EQ(read_file(tmp / "r.json"), "new");
    kept_temp = staged->temp_path();
    EXPECT_TRUE(kept_temp.empty());
  }
  std::string dropped_temp;
  {
    auto staged = stage_file(tmp / "r.json", "never");
    ASSERT_TRUE(staged);
    StagedFile moved = std::move(*staged);
    dropped_temp = moved.temp_path();
    EXPECT_TRUE(fs::exists(dropped_temp));
  }
  EXPECT_FALSE(fs::exists(dropped_temp));
  EXPECT_EQ(read_file(tmp / "r.json"), "new");
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(tmp.path())) entries += 1, (void)e;
  EXPECT_EQ(entries, 1u);
}

// A directory sync that fails after the rename is a failure (the rename may not
// survive a crash of the machine), and its text says the file was replaced.
TEST(AtomicWrite, AFailedDirectorySyncIsReportedAfterTheFileIsInPlace) {
  TempDir tmp;
  write_file(tmp / "r.json", "old");
  const auto previous = detail::replace_dir_sync([](int) {
    errno = EIO;
    return -1;
  });
  auto written = write_file_atomically(tmp / "r.json", "new");
  detail::replace_dir_sync(previous);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().stage, AtomicWriteError::Stage::SyncDir);
  EXPECT_EQ(written.error().error.code, EIO);
  EXPECT_EQ(written.error().text(),
            "file renamed into place, but syncing its directory failed: " + error_text(EIO));
  EXPECT_EQ(read_file(tmp / "r.json"), "new");
  EXPECT_FALSE(fs::exists(written.error().temp_path));
  EXPECT_TRUE(write_file_atomically(tmp / "r.json", "again"));  // the real sync is back
}

TEST(PathId, OnlyOnePlainLowerCaseAsciiComponent) {
  struct Case {
    std::string_view id;
    bool safe;
  } cases[] = {
      {"s1", true},      {"a", true},       {"s-1_x", true},      {"a.b", true},     {"...", true},        {"with space", true}, {"tab\there", true},
      {"", false},       {".", false},      {"..", false},        {"a/b", false},       {"a\\b", false},
      {"Upper", false},  {"caf\xC3\xA9", false}, {std::string_view("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_path_id(c.id), c.safe) << c.id;
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock;
  const Clock& c = clock;
  const std::uint64_t start = c.wall_ms();
  const auto steady = c.steady();
  EXPECT_EQ(start, 1735689600000u);
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(c.wall_ms(), start + 1500);
  EXPECT_EQ(c.wall_ns(), (start + 1500) * 1000000);
  EXPECT_EQ(c.steady() - steady, std::chrono::milliseconds(1500));
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(c.wall_ms(), 0u);  // before the epoch
  EXPECT_EQ(c.steady() - steady, std::chrono::milliseconds(1500));

  const std::uint64_t now = system_clock().wall_ms();
  EXPECT_GT(now, start);
}

}  // namespace
TEST(Number, ReadsStrictDecimalsWithTheUsualTexts) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    std::string_view error;
  };
  const Case unsigned_cases[] = {
      {"8080", 65535, 8080, ""},
      {"+8", 65535, 8, ""},
      {"0", 65535, 0, ""},
      {"65535", 65535, 65535, ""},
      {"65536", 65535, std::nullopt, "number too large to fit in target type"},
      {"7", 4, std::nullopt, "number too large to fit in target type"},
      {"47", 4, std::nullopt, "number too large to fit in target type"},
      {"4", 4, 4, ""},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, ""},
      {"18446744073709551616", UINT64_MAX, std::nullopt, "number too large to fit in target type"},
      {"", 10, std::nullopt, "cannot parse integer from empty string"},
      {"+", 10, std::nullopt, "invalid digit found in string"},
      {"-1", 10, std::nullopt, "invalid digit found in string"},
      {" 8", 10, std::nullopt, "invalid digit found in string"},
      {"8 ", 10, std::nullopt, "invalid digit found in string"},
      {"99999999999999999999x", UINT64_MAX, std::nullopt, "invalid digit found in string"},
  };
  for (const Case& c : unsigned_cases) {
    auto got = parse_unsigned(c.text, c.max);
    if (c.value) {
      EXPECT_EQ(got, *c.value) << c.text;
    } else {
      EXPECT_EQ(got, std::unexpected(c.error)) << c.text;
    }
  }
  EXPECT_EQ(parse_signed("-2147483648", INT32_MIN, INT32_MAX), INT32_MIN);
  EXPECT_EQ(parse_signed("-2147483649", INT32_MIN, INT32_MAX),
            std::unexpected(std::string_view("number too small to fit in target type")));
  EXPECT_EQ(parse_signed("+2147483648", INT32_MIN, INT32_MAX),
            std::unexpected(std::string_view("number too large to fit in target type")));
  EXPECT_EQ(parse_signed("5", 0, 4), std::unexpected(std::string_view("number too large to fit in target type")));
  EXPECT_EQ(parse_signed("-5", -4, 4), std::unexpected(std::string_view("number too small to fit in target type")));
  EXPECT_EQ(parse_signed("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_signed("abc"), std::unexpected(std::string_view("invalid digit found in string")));
  EXPECT_EQ(parse_signed("-"), std::unexpected(std::string_view("invalid digit found in string")));
}

}  // namespace orvel::os
