// The recovery service's pieces in-process: ids, paths, the wire format, the
// snapshot files and the persistence schedule (with a clock of our own).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "terminal-recovery/files.h"
#include "terminal-recovery/paths.h"
#include "terminal-recovery/service.h"
#include "testing/files.h"

namespace orvel::recovery {
namespace {

namespace fs = std::filesystem;
using namespace recovery_protocol;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// ---- ids and paths

TEST(PathsTest, SafeIds) {
  for (std::string_view id : {"a", "a.b", "...", "with space", "s-1_x", "tab\there"}) {
    EXPECT_TRUE(is_safe_path_id(id)) << id;
  }
  for (std::string_view id : {std::string_view(""), std::string_view("."), std::string_view(".."),
                              std::string_view("a/b"), std::string_view("a\\b"), std::string_view("Abc"),
                              std::string_view("caf\xc3\xa9"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_safe_path_id(id)) << id;
  }
}

TEST(PathsTest, SnapshotDirectoryChoice) {
  using Env = std::map<std::string, std::string>;
  auto choose = [](const Env& env) {
    return choose_snapshot_dir([&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  EXPECT_EQ(choose({{"ORVEL_TERMINAL_RECOVERY_DIR", "/r"}, {"ORVEL_DAEMON_DIR", "/d"}}), "/r");
  EXPECT_EQ(choose({{"ORVEL_DAEMON_DIR", "/d"}, {"HOME", "/h"}}), "/d/terminal-recovery");
  // Empty values never mean the working directory.
  EXPECT_EQ(choose({{"ORVEL_TERMINAL_RECOVERY_DIR", ""}, {"ORVEL_DAEMON_DIR", "/d"}}), "/d/terminal-recovery");
  EXPECT_EQ(choose({{"ORVEL_TERMINAL_RECOVERY_DIR", ""}, {"ORVEL_DAEMON_DIR", ""}, {"HOME", "/h"}}),
            "/h/.local/share/Orvel/terminal-recovery");
  EXPECT_EQ(choose({{"ORVEL_TERMINAL_RECOVERY_DIR", "/r\xff"}, {"HOME", "/h"}}),
            "/h/.local/share/Orvel/terminal-recovery");
  EXPECT_EQ(choose({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}), "/x/Orvel/terminal-recovery");
  EXPECT_EQ(choose({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}), "/h/.local/share/Orvel/terminal-recovery");
  EXPECT_EQ(choose({{"HOME", ""}}), "/tmp/.local/share/Orvel/terminal-recovery");
  EXPECT_EQ(choose({}), "/tmp/.local/share/Orvel/terminal-recovery");
}

// ---- snapshot files

struct ServiceFixture : ::testing::Test {
  TempDir tmp;
  std::uint64_t clock = 1'000'000;
  RecoveryService service = make();

  RecoveryService make() {
    RecoveryService s = new_recovery_service(tmp / "snapshots");
    s.now = [this] { return clock; };
    return s;
  }
  RecoveryResponse run(RecoveryCommand c) { return handle_recovery_command(service, c); }
  void start(const std::string& id, bool resume = false) {
    auto r = run(StartSession{id, 20, 5, resume});
    ASSERT_TRUE(std::holds_alternative<Ok>(r.value)) << std::get<Error>(r.value).message;
  }
  void output(const std::string& id, std::string bytes, std::uint64_t seq) {
    auto r = run(WriteOutput{id, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), seq});
    ASSERT_TRUE(std::holds_alternative<Ok>(r.value));
  }
  std::string file(const std::string& id) { return service.snapshot_dir + "/" + id + ".json"; }
};

TEST_F(ServiceFixture, PublishedFilesArePrivateWhateverTheUmask) {
  const mode_t old = ::umask(0);
  start("a.b");
  output("a.b", "hello", 1);
  auto r = persist_session(service, "a.b");
  ::umask(old);
  ASSERT_TRUE(std::holds_alternative<Ok>(r.value)) << std::get<Error>(r.value).message;
  EXPECT_EQ(mode_of(service.snapshot_dir), 0700u);
  EXPECT_EQ(mode_of(file("a.b")), 0600u);
  auto snap = json::from_text<RecoverySnapshot>(read_file(file("a.b")));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->session_id, "a.b");
  EXPECT_EQ(snap->sequence, 1u);
  EXPECT_EQ(snap->saved_at, clock);
  // Only the snapshot remains: the temporary file was renamed onto it.
  EXPECT_EQ(std::distance(fs::directory_iterator(service.snapshot_dir), fs::directory_iterator()), 1);
}

TEST_F(ServiceFixture, UnsafeIdsNeverReachAPath) {
  for (std::string id : {"", ".", "..", "a/b", "Upper", "../x", "a\\b"}) {
    const std::string refusal = "refusing to derive a snapshot path from unsafe session id " + id;
    auto r = run(StartSession{id, 10, 5, false});
    ASSERT_TRUE(std::holds_alternative<Error>(r.value)) << id;
    EXPECT_EQ(std::get<Error>(r.value).message, refusal);
    r = run(StartSession{id, 10, 5, true});
    EXPECT_EQ(std::get<Error>(r.value).message, refusal);
    r = run(EndSession{id});
    EXPECT_EQ(std::get<Error>(r.value).message, refusal);
    r = run(GetSnapshot{id});
    EXPECT_EQ(std::get<Error>(r.value).message, refusal);
    EXPECT_FALSE(publish_snapshot_file(service, RecoverySnapshot{id, "", 1, 1, {}, {}, {}, 0, 0}));
    EXPECT_TRUE(service.sessions.empty());
  }
  EXPECT_FALSE(fs::exists(service.snapshot_dir));
}

TEST_F(ServiceFixture, CommandsAndTheirAnswers) {
  start("s");
  auto again = run(StartSession{"s", 20, 5, false});
  EXPECT_EQ(std::get<Error>(again.value).message, "Session already exists: s");
  EXPECT_EQ(std::get<Error>(run(WriteOutput{"nope", {'x'}, 1}).value).message, "Unknown session: nope");
  EXPECT_EQ(std::get<Error>(run(ResizeSession{"nope", 1, 1}).value).message, "Unknown session: nope");
  EXPECT_TRUE(std::holds_alternative<NotFound>(run(GetSnapshot{"nope"}).value));
  EXPECT_TRUE(std::holds_alternative<Ok>(run(EndSession{"never-started"}).value));
  EXPECT_EQ(std::get<Error>(run(StartSession{"zero", 0, 5, false}).value).message,
            "failed to create terminal mirror: invalid value");
  EXPECT_EQ(std::get<Error>(run(ResizeSession{"s", 0, 5}).value).message,
            "failed to resize terminal mirror: invalid value");
  EXPECT_FALSE(service.sessions.at("s").output_stamp.has_value());  // a failed resize changes nothing

  output("s", "hi", 4);
  auto snap = run(GetSnapshot{"s"});
  ASSERT_TRUE(std::holds_alternative<SnapshotAnswer>(snap.value));
  EXPECT_EQ(std::get<SnapshotAnswer>(snap.value).sequence, 4u);
  EXPECT_EQ(std::get<SnapshotAnswer>(snap.value).cols, 20);
  // GetSnapshot writes no file and leaves the session dirty.
  EXPECT_FALSE(fs::exists(file("s")));
  EXPECT_TRUE(service.sessions.at("s").output_stamp.has_value());

  EXPECT_TRUE(is_answered(StartSession{}, Ok{}));
  EXPECT_FALSE(is_answered(WriteOutput{}, Ok{}));
  EXPECT_TRUE(is_answered(WriteOutput{}, Error{}));
  EXPECT_FALSE(is_answered(EndSession{}, Ok{}));
  EXPECT_TRUE(is_answered(FlushAndShutdown{}, Ok{}));

  ASSERT_TRUE(std::holds_alternative<Ok>(run(FlushAndShutdown{}).value));
  EXPECT_TRUE(service.stop);
  EXPECT_TRUE(fs::exists(file("s")));
  // A fresh start without resume removes the file; EndSession removes it too.
  ASSERT_TRUE(std::holds_alternative<Ok>(run(EndSession{"s"}).value));
  EXPECT_FALSE(fs::exists(file("s")));
}

TEST_F(ServiceFixture, ResumeRestoresSizeSequenceAndChecksTheId) {
  start("s");
  output("s", "abc", 41);
  ASSERT_TRUE(std::holds_alternative<Ok>(persist_session(service, "s").value));
  const std::string saved = read_file(file("s"));

  RecoveryService second = make();
  auto r = handle_recovery_command(second, StartSession{"s", 80, 24, true});
  ASSERT_TRUE(std::holds_alternative<Ok>(r.value)) << std::get<Error>(r.value).message;
  EXPECT_FALSE(second.sessions.at("s").output_stamp.has_value());
  auto snap = std::get<SnapshotAnswer>(handle_recovery_command(second, GetSnapshot{"s"}).value);
  EXPECT_EQ(snap.cols, 20);
  EXPECT_EQ(snap.rows, 5);
  EXPECT_EQ(snap.sequence, 41u);

  // Missing, invalid and mismatched files.
  RecoveryService third = make();
  EXPECT_EQ(std::get<Error>(handle_recovery_command(third, StartSession{"t", 8, 2, true}).value).message,
            "missing persisted snapshot for resumed session: t");
  write_file(file("t"), "{\"sessionId\":\"t\"}");
  EXPECT_EQ(std::get<Error>(handle_recovery_command(third, StartSession{"t", 8, 2, true}).value).message,
            "invalid persisted snapshot for resumed session: t");
  EXPECT_EQ(std::get<Error>(handle_recovery_command(third, GetSnapshot{"t"}).value).message,
            "invalid persisted snapshot for resumed session: t");
  write_file(file("u"), saved);
  EXPECT_EQ(std::get<Error>(handle_recovery_command(third, StartSession{"u", 8, 2, true}).value).message,
            "snapshot file " + file("u") + " contained mismatched session id s");
  EXPECT_TRUE(third.sessions.empty());

  // A file without cursor members answers with the defaults.
  write_file(file("v"), R"({"sessionId":"v","serialized":"x","cols":3,"rows":2,"savedAt":5,"sequence":6})");
  auto v = std::get<SnapshotAnswer>(handle_recovery_command(third, GetSnapshot{"v"}).value);
  EXPECT_EQ(*write_recovery_response(v),
            "{\"type\":\"Snapshot\",\"sessionId\":\"v\",\"serialized\":\"x\",\"cols\":3,\"rows\":2,\"cursorRow\":0,"
            "\"cursorCol\":0,\"cursorVisible\":true,\"savedAt\":5,\"sequence\":6}\n");
}

TEST_F(ServiceFixture, SessionIsWrittenAfterItsQuietPeriod) {
  start("s");
  EXPECT_EQ(next_persist_deadline(service), std::nullopt);
  for (int minute = 0; minute < 10; ++minute) {
    output("s", "x", static_cast<std::uint64_t>(minute + 1));
    EXPECT_EQ(next_persist_deadline(service), 300000u);
    clock += 60000;
    persist_due_sessions(service);
    EXPECT_FALSE(fs::exists(file("s")));
  }
  EXPECT_EQ(next_persist_deadline(service), 240000u);
  clock += 240000;
  EXPECT_EQ(next_persist_deadline(service), 0u);
  persist_due_sessions(service);
  auto snap = json::from_text<RecoverySnapshot>(read_file(file("s")));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->saved_at, clock);
  EXPECT_EQ(snap->sequence, 10u);
  EXPECT_EQ(next_persist_deadline(service), std::nullopt);

  // Clean sessions are not written again, by due checks or the final flush.
  fs::remove(file("s"));
  clock += 600000;
  persist_due_sessions(service);
  persist_all_dirty(service);
  EXPECT_FALSE(fs::exists(file("s")));
}

TEST_F(ServiceFixture, FailingWriteIsRetriedLaterNotEveryTurn) {
  // The snapshot directory cannot be created: a file stands where its parent should be.
  start("s");
  output("s", "x", 1);
  write_file(tmp / "blocker", "x");
  service.snapshot_dir = tmp / "blocker/snapshots";
  clock += 300000;
  EXPECT_EQ(next_persist_deadline(service), 0u);
  persist_due_sessions(service);
  ASSERT_TRUE(service.sessions.at("s").output_stamp.has_value());
  // Not due again at once: the next attempt waits.
  EXPECT_EQ(next_persist_deadline(service), persist_retry_delay_ms(1));
  EXPECT_GT(persist_retry_delay_ms(1), 0u);
  clock += persist_retry_delay_ms(1);
  persist_due_sessions(service);
  EXPECT_EQ(next_persist_deadline(service), persist_retry_delay_ms(2));
  EXPECT_LE(persist_retry_delay_ms(100), 60000u);

  // FlushAndShutdown reports the failure and keeps the service running.
  auto r = run(FlushAndShutdown{});
  ASSERT_TRUE(std::holds_alternative<Error>(r.value));
  EXPECT_EQ(std::get<Error>(r.value).message.rfind("failed to create snapshot dir " + service.snapshot_dir + ": ", 0),
            0u);
  EXPECT_FALSE(service.stop);

  // Once the directory can be made, the retry succeeds.
  fs::remove(tmp / "blocker");
  clock += 60000;
  persist_due_sessions(service);
  EXPECT_FALSE(service.sessions.at("s").output_stamp.has_value());
  EXPECT_TRUE(fs::exists(service.snapshot_dir + "/s.json"));
}

TEST(MirrorTest, RestoreRepaintsContentCursorAndModes) {
  struct Case {
    const char* name;
    std::uint16_t cols, rows;
    std::string output;
    std::uint16_t cursor_row, cursor_col;
    bool visible;
  } cases[] = {
      // A full-screen program with margins and origin mode, cursor inside the region.
      {"margins", 20, 8, "top line\x1b[3;6r\x1b[?6h\x1b[2;4H\x1b[1;32mmid\x1b[?25l", 3, 6, false},
      // The next character wraps: the restore keeps it waiting to.
      {"pending_wrap", 10, 4, "abc\r\n0123456789", 1, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = create_terminal_mirror("m", c.cols, c.rows);
    ASSERT_TRUE(source);
    source->write(c.output);
    source->last_sequence = 17;
    auto snap = snapshot_terminal_mirror(*source, 5);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->cursor_row, c.cursor_row);
    EXPECT_EQ(snap->cursor_col, c.cursor_col);
    EXPECT_EQ(snap->cursor_visible, c.visible);

    auto restored = create_terminal_mirror("m", 80, 24);
    ASSERT_TRUE(restored);
    ASSERT_TRUE(restore_terminal_mirror(*restored, *snap));
    EXPECT_EQ(restored->cols, c.cols);
    EXPECT_EQ(restored->last_sequence, 17u);
    EXPECT_EQ(restored->terminal.cursor_row(), c.cursor_row);
    EXPECT_EQ(restored->terminal.cursor_col(), c.cursor_col);
    EXPECT_EQ(restored->terminal.cursor_visible(), c.visible);
    auto again = snapshot_terminal_mirror(*restored, 6);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->serialized, snap->serialized);

    // The program's next output lands where it would have without the restart.
    source->write("X");
    restored->write("X");
    vt::RowBuffer want, got;
    for (std::uint16_t r = 0; r < c.rows; ++r) {
      ASSERT_TRUE(source->terminal.read_screen_row(r, want));
      ASSERT_TRUE(restored->terminal.read_screen_row(r, got));
      EXPECT_EQ(got.utf8(), want.utf8()) << "row " << r;
    }
  }
}

TEST(FilesTest, LeftoverTemporaryFilesAreRemovedByAge) {
  TempDir tmp;
  const std::uint64_t now = 10'000'000;
  const std::string old_file = tmp / "x.json.tmp-1-0";
  const std::string fresh_file = tmp / ("x.json.tmp-1-" + std::to_string(now - 1000));
  const std::string plus_file = tmp / "y.json.tmp-2-+5";
  const std::string no_dash = tmp / "x.json.tmp-5";
  const std::string other = tmp / "x.json";
  for (const auto& f : {old_file, fresh_file, plus_file, no_dash, other}) write_file(f, "{}");
  fs::create_directory(tmp / "d.json.tmp-1-0");
  remove_leftover_temp_files(tmp.path(), now);
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_FALSE(fs::exists(plus_file));
  EXPECT_TRUE(fs::exists(fresh_file));
  EXPECT_TRUE(fs::exists(no_dash));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_directory(tmp / "d.json.tmp-1-0"));
  remove_leftover_temp_files(tmp / "missing", now);  // no fault
}

TEST(FilesTest, PrivateDirectoryAndLeftParentsAlone) {
  TempDir tmp;
  const mode_t old = ::umask(0);
  auto made = create_private_dir(tmp / "a/b/c");
  ::umask(old);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(mode_of(tmp / "a/b/c"), 0700u);
  EXPECT_TRUE(create_private_dir(tmp / "a/b/c"));  // existing: fine
  write_file(tmp / "f", "x");
  EXPECT_FALSE(create_private_dir(tmp / "f"));
}

}  // namespace
}  // namespace orvel::recovery
