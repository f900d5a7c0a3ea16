// The files the recovery client keeps: attempt archives and seeded snapshots.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "daemon/protocol/files.h"
#include "daemon/recovery/attempt_archives.h"
#include "daemon/recovery/seeded_snapshots.h"
#include "testing/files.h"

namespace orvel::daemon::recovery {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

unsigned mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TerminalAttemptArchive archive(std::string run_id, std::string cwd = "/work/task") {
  TerminalAttemptArchive a;
  a.binding = {"task-1", std::move(run_id)};
  a.session_id = "pty-1";
  a.cwd = std::move(cwd);
  a.observed_exit_code = 0;
  return a;
}

// ---------------------------------------------------------------- attempt archives

TEST(AttemptArchives, WriteOnceIntoAPrivateDirectory) {
  TempDir tmp("archives");
  const std::string dir = attempt_archive_dir(tmp / "terminal-recovery");
  EXPECT_EQ(dir, tmp / "terminal-recovery/attempt-archives");

  ASSERT_TRUE(write_attempt_archive(dir, archive("run-1")));
  ASSERT_TRUE(write_attempt_archive(dir, archive("run-1")));  // the same archive again
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"run-1.json"});
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/run-1.json"), 0600u);
  EXPECT_EQ(read_file(dir + "/run-1.json"), attempt_archive_file_text(archive("run-1")));

  auto other = write_attempt_archive(dir, archive("run-1", "/elsewhere"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "conflicting immutable terminal archive");
  EXPECT_EQ(read_file(dir + "/run-1.json"), attempt_archive_file_text(archive("run-1")));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"run-1.json"});

  auto read = read_attempt_archive(dir, "run-1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, archive("run-1"));

  // Released twice, then the attempt may be written anew.
  EXPECT_TRUE(release_attempt_archive(dir, "run-1"));
  EXPECT_TRUE(release_attempt_archive(dir, "run-1"));
  auto gone = read_attempt_archive(dir, "run-1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(write_attempt_archive(dir, archive("run-1", "/elsewhere")));
}

TEST(AttemptArchives, UnsafeIdsAndForeignFiles) {
  TempDir tmp("archives");
  const std::string dir = tmp / "attempt-archives";
  for (const char* id : {"Run1", "a/b", "..", ".", ""}) {
    EXPECT_EQ(write_attempt_archive(dir, archive(id)).error(), "unsafe terminal attempt id") << id;
    EXPECT_EQ(read_attempt_archive(dir, id).error(), "unsafe terminal attempt id") << id;
    EXPECT_EQ(release_attempt_archive(dir, id).error(), "unsafe terminal attempt id") << id;
  }
  // Reading and releasing never create the directory.
  EXPECT_TRUE(read_attempt_archive(dir, "run-1").has_value());
  EXPECT_TRUE(release_attempt_archive(dir, "run-1"));
  EXPECT_FALSE(fs::exists(dir));

  fs::create_directories(dir);
  test_support::write_file(dir + "/run-2.json", attempt_archive_file_text(archive("run-3")));
  EXPECT_EQ(read_attempt_archive(dir, "run-2").error(), "archive identity mismatch");
  test_support::write_file(dir + "/run-4.json", "{\"binding\":");
  EXPECT_FALSE(read_attempt_archive(dir, "run-4").has_value());
}

// Two writers of one attempt at once: exactly one archive wins, the other is
// told so, and nothing but the archive is left.
TEST(AttemptArchives, RacingWritersPublishOneWholeArchive) {
  TempDir tmp("archives");
  const std::string dir = tmp / "attempt-archives";
  for (int round = 0; round < 100; ++round) {
    std::expected<void, std::string> results[2];
    std::thread a([&] { results[0] = write_attempt_archive(dir, archive("run", "/a")); });
    std::thread b([&] { results[1] = write_attempt_archive(dir, archive("run", "/b")); });
    a.join();
    b.join();
    ASSERT_NE(results[0].has_value(), results[1].has_value()) << round;
    const auto& loser = results[0] ? results[1] : results[0];
    EXPECT_EQ(loser.error(), "conflicting immutable terminal archive");
    EXPECT_EQ(read_file(dir + "/run.json"), attempt_archive_file_text(archive("run", results[0] ? "/a" : "/b")));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"run.json"});
    ASSERT_TRUE(release_attempt_archive(dir, "run"));
  }
}

// ---------------------------------------------------------------- seeded snapshots

TerminalSnapshot snapshot(std::string vt, bool cursor_visible = true) {
  TerminalSnapshot s;
  s.rows = 24;
  s.cols = 80;
  s.cursor_row = 1;
  s.cursor_col = 2;
  s.cursor_visible = cursor_visible;
  s.saved_at = 1700000000000;
  s.sequence = 7;
  s.vt = std::move(vt);
  return s;
}

TEST(SeededSnapshots, FileTextAndModes) {
  TempDir tmp("seeded");
  const std::string dir = tmp / "terminal-recovery";
  ASSERT_TRUE(write_seeded_snapshot(dir, "s1", snapshot("\x1b[1mhi")));
  EXPECT_EQ(read_file(dir + "/s1.json"),
            R"({"sessionId":"s1","serialized":"\u001b[1mhi","cols":80,"rows":24,"cursorRow":1,"cursorCol":2,)"
            R"("cursorVisible":true,"savedAt":1700000000000,"sequence":7})");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/s1.json"), 0600u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"s1.json"});

  auto read = read_snapshot_file(dir, "s1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->serialized, "\x1b[1mhi");
  EXPECT_EQ(terminal_snapshot_of(**read), snapshot("\x1b[1mhi"));
  EXPECT_TRUE(persisted_snapshot_exists(dir, "s1"));
  EXPECT_FALSE(persisted_snapshot_exists(dir, "s2"));
}

// An adopted session's file is written early and put in place later: the
// file already there (its old daemon's) stays what readers see until then.
TEST(SeededSnapshots, AStagedFileIsSeenOnlyOncePublished) {
  TempDir tmp("seeded");
  const std::string dir = tmp / "terminal-recovery";
  ASSERT_TRUE(write_seeded_snapshot(dir, "s1", snapshot("old")));
  auto staged = stage_seeded_snapshot(dir, "s1", snapshot("new"));
  ASSERT_TRUE(staged);
  EXPECT_EQ((*read_snapshot_file(dir, "s1"))->serialized, "old");
  ASSERT_TRUE(publish_seeded_snapshot(*staged));
  EXPECT_EQ((*read_snapshot_file(dir, "s1"))->serialized, "new");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"s1.json"});
  EXPECT_EQ(stage_seeded_snapshot(dir, "A", snapshot("x")).error(),
            "refusing to derive a snapshot path from unsafe session id \"A\"");
}

// Under this daemon's generation (7) the seeds carry it, and none replaces or
// removes a file of a newer writer (9); an older one's goes. Past a lock held
// throughout (a writer stopped there) a successor's seed, the daemon's own
// files and removals go on under the rule all the same; a file published to
// give up then is given up.
TEST(SeededSnapshots, NoFileOfANewerWriterIsReplacedOrRemoved) {
  TempDir tmp("seeded");
  const std::string dir = tmp / "terminal-recovery";
  struct Reset {
    ~Reset() { set_daemon_generation(0); }
  } reset;
  const auto written_by = [&](const std::string& id, std::uint64_t generation, const std::string& screen) {
    set_daemon_generation(generation);
    ASSERT_TRUE(write_seeded_snapshot(dir, id, snapshot(screen)));
  };
  written_by("older", 5, "theirs");
  written_by("newer", 9, "theirs");
  set_daemon_generation(7);
  for (const char* id : {"older", "newer", "fresh"}) ASSERT_TRUE(write_seeded_snapshot(dir, id, snapshot("ours")));
  EXPECT_EQ((*read_snapshot_file(dir, "older"))->serialized, "ours");
  EXPECT_EQ((*read_snapshot_file(dir, "newer"))->serialized, "theirs");
  EXPECT_TRUE(read_file(dir + "/fresh.json").ends_with(R"(,"sequence":7,"generation":7})"));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"fresh.json", "newer.json", "older.json"}));
  for (const char* id : {"older", "newer", "fresh"}) ASSERT_TRUE(remove_snapshot_file(dir, id));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"newer.json"}));

  const int held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto given_up = stage_seeded_snapshot(dir, "s1", snapshot("given up"));
  auto past_lock = stage_seeded_snapshot(dir, "s2", snapshot("past the lock"));
  ASSERT_TRUE(given_up && past_lock);
  EXPECT_FALSE(publish_seeded_snapshot(*given_up));
  EXPECT_EQ(publish_seeded_snapshot(*past_lock, nullptr, PastLock::Publish), recovery_protocol::Placed::Done);
  // The daemon's own files (its screens at its stop) and removals go on past
  // it too, under the rule.
  ASSERT_TRUE(write_seeded_snapshot(dir, "s3", snapshot("own screen")));
  ASSERT_TRUE(write_seeded_snapshot(dir, "newer", snapshot("ours")));
  ASSERT_TRUE(remove_snapshot_file(dir, "newer"));
  ASSERT_TRUE(remove_snapshot_file(dir, "s2"));
  ::close(held);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"newer.json", "s3.json"}));
  EXPECT_EQ((*read_snapshot_file(dir, "newer"))->serialized, "theirs");
}

// Given the screen as a handoff record carried it, the file is the one written
// from the screen itself: its characters are copied only when they are what
// the file's writer writes (otherwise the screen is written out again).
TEST(SeededSnapshots, FromTheRecordsTextTheFileIsTheSame) {
  TempDir tmp("seeded");
  const std::string dir = tmp / "terminal-recovery";
  struct Case {
    std::string vt;
    std::string_view written;  // the record's characters for vt
  };
  const Case cases[] = {
      {"\x1b[1mhi\r\n\"q\"\\", R"(\u001b[1mhi\r\n\"q\"\\)"},
      {"", ""},
      {"\x1b[1m/", R"(\u001B[1m\/)"},  // another writer's spelling
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_seeded_snapshot(dir, "plain", snapshot(c.vt, false)));
    auto staged = stage_seeded_snapshot(dir, "framed", snapshot(c.vt, false), c.written);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(publish_seeded_snapshot(*staged));
    const std::string plain = read_file(dir + "/plain.json");
    std::string framed = read_file(dir + "/framed.json");
    const std::string id = R"("sessionId":"framed")";
    framed.replace(framed.find(id), id.size(), R"("sessionId":"plain")");
    EXPECT_EQ(framed, plain) << c.written;
    EXPECT_EQ((*read_snapshot_file(dir, "framed"))->serialized, c.vt);
  }
}

TEST(SeededSnapshots, ReadingFiles) {
  TempDir tmp("seeded");
  const std::string dir = tmp.path();
  auto none = read_snapshot_file(dir, "absent");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  tmp.write("bare.json", R"({"sessionId":"bare","serialized":"x","cols":80,"rows":24,"savedAt":1,"sequence":2})");
  auto bare = read_snapshot_file(dir, "bare");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->cursor_row, 0);
  EXPECT_EQ((*bare)->cursor_col, 0);
  EXPECT_TRUE((*bare)->cursor_visible);

  tmp.write("other.json", R"({"sessionId":"else","serialized":"x","cols":80,"rows":24,"savedAt":1,"sequence":2})");
  EXPECT_EQ(read_snapshot_file(dir, "other").error(),
            R"(persisted recovery snapshot mismatched session: expected "other", got "else")");
  tmp.write("broken.json", R"({"sessionId":"broken"})");
  EXPECT_TRUE(read_snapshot_file(dir, "broken").error().starts_with(
      "failed to parse recovery snapshot " + tmp / "broken.json" + ": missing field `serialized`"));

  for (const char* id : {"Run1", "a/b", ".."}) {
    EXPECT_EQ(read_snapshot_file(dir, id).error(),
              fmt::format("refusing to derive a snapshot path from unsafe session id \"{}\"", id));
    EXPECT_EQ(write_seeded_snapshot(dir, id, snapshot("x")).error(),
              fmt::format("refusing to derive a snapshot path from unsafe session id \"{}\"", id));
    EXPECT_FALSE(persisted_snapshot_exists(dir, id));
  }
}

TEST(SeededSnapshots, MarkIsConsumedByTheFirstLoad) {
  TempDir tmp("seeded");
  const std::string dir = tmp.path();
  SeededSessions seeded;
  // A file of an id that was never seeded is not read.
  ASSERT_TRUE(write_seeded_snapshot(dir, "old", snapshot("old")));
  EXPECT_FALSE(*load_seeded_snapshot(dir, seeded, "old"));

  ASSERT_TRUE(seed_recovery_snapshot(dir, seeded, "s1", snapshot("one")));
  ASSERT_TRUE(seed_recovery_snapshot(dir, seeded, "s1", snapshot("two")));  // one mark, newest file
  EXPECT_EQ(seeded.size(), 1u);
  auto loaded = load_seeded_snapshot(dir, seeded, "s1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->serialized, "two");
  EXPECT_FALSE(*load_seeded_snapshot(dir, seeded, "s1"));
  EXPECT_TRUE(persisted_snapshot_exists(dir, "s1"));  // the file stays for the service

  // A seeded file that went away: nothing, and the mark is gone; so is the
  // mark of a file of another session, after its error.
  ASSERT_TRUE(seed_recovery_snapshot(dir, seeded, "s2", snapshot("x")));
  fs::remove(dir + "/s2.json");
  EXPECT_FALSE(*load_seeded_snapshot(dir, seeded, "s2"));
  ASSERT_TRUE(seed_recovery_snapshot(dir, seeded, "s3", snapshot("x")));
  tmp.write("s3.json", R"({"sessionId":"s4","serialized":"x","cols":80,"rows":24,"savedAt":1,"sequence":2})");
  EXPECT_FALSE(load_seeded_snapshot(dir, seeded, "s3").has_value());
  EXPECT_EQ(seeded.size(), 0u);

  // A failed write leaves no mark.
  EXPECT_FALSE(seed_recovery_snapshot(dir, seeded, "Bad", snapshot("x")));
  EXPECT_EQ(seeded.size(), 0u);
}

TEST(SeededSnapshots, SeedsNeverSpawnedAreBounded) {
  SeededSessions seeded(3);
  for (const char* id : {"a", "b", "c", "d"}) seeded.mark(id);
  EXPECT_EQ(seeded.size(), 3u);
  EXPECT_FALSE(seeded.take("a"));
  EXPECT_TRUE(seeded.take("d"));
}

// Two writers of one id in the same milliseconds, and a reader: every file
// the reader finds is one writer's whole text.
TEST(SeededSnapshots, ConcurrentSeedsNeverPublishAMixedFile) {
  TempDir tmp("seeded");
  const std::string dir = tmp.path();
  SeededSessions seeded;
  const std::string a(3000, 'a');
  const std::string b(5000, 'b');
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto read = read_snapshot_file(dir, "s1");
      ASSERT_TRUE(read.has_value()) << read.error();
      if (!*read) continue;
      ASSERT_TRUE((*read)->serialized == a || (*read)->serialized == b);
      ++reads;
    }
  });
  auto seed_many = [&](const std::string& vt) {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(seed_recovery_snapshot(dir, seeded, "s1", snapshot(vt)));
  };
  std::thread one(seed_many, a);
  std::thread two(seed_many, b);
  one.join();
  two.join();
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"s1.json"});
}

}  // namespace
}  // namespace orvel::daemon::recovery
