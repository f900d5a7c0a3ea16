// The recovery service's pieces in-process: ids, paths, the wire format, the
// snapshot files and the persistence schedule (with a clock of our own).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "os/clock.h"
#include "recovery-protocol/recovery_files.h"
#include "terminal-recovery/files.h"
#include "terminal-recovery/log.h"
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
  os::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'000'000))};
  RecoveryService service = make();

  RecoveryService make() {
    RecoveryService s = new_recovery_service(tmp / "snapshots");
    s.clock = &clock;
    return s;
  }
  void wait_ms(std::uint64_t ms) { clock.advance(std::chrono::milliseconds(ms)); }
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
  EXPECT_EQ(snap->saved_at, clock.wall_ms());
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
  EXPECT_EQ(std::get<Error>(again.value), (Error{"Session already exists: s"}));  // answered anyway: no names
  EXPECT_EQ(std::get<Error>(run(WriteOutput{"nope", {'x'}, 1}).value),
            (Error{"Unknown session: nope", "WriteOutput", "nope"}));
  EXPECT_EQ(std::get<Error>(run(ResizeSession{"nope", 1, 1}).value),
            (Error{"Unknown session: nope", "ResizeSession", "nope"}));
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

  // Missing, invalid, mismatched and foreign files. None may hang the service
  // (a FIFO) or fill its memory (a link to /dev/zero, a huge file).
  RecoveryService third = make();
  const std::string invalid = "invalid persisted snapshot for resumed session: ";
  struct Case {
    std::string id;
    std::function<void(const std::string& path)> make;
    std::string resume_error;
    std::string get_error;  // "": NotFound
  } cases[] = {
      {"t", [](const std::string&) {}, "missing persisted snapshot for resumed session: t", ""},
      {"t", [](const std::string& p) { write_file(p, "{\"sessionId\":\"t\"}"); }, invalid + "t", invalid + "t"},
      {"u", [&](const std::string& p) { write_file(p, saved); },
       "snapshot file " + file("u") + " contained mismatched session id s",
       "snapshot file " + file("u") + " contained mismatched session id s"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, invalid + "fifo",
       invalid + "fifo"},
      {"zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, invalid + "zero", invalid + "zero"},
      {"link", [&](const std::string& p) { fs::create_symlink(file("s"), p); }, invalid + "link", invalid + "link"},
      {"huge",
       [](const std::string& p) {
         write_file(p, "");
         fs::resize_file(p, kMaxSnapshotFileBytes + 1);  // sparse: nothing is written
       },
       invalid + "huge", invalid + "huge"},
  };
  for (const Case& c : cases) {
    c.make(file(c.id));
    auto resumed = handle_recovery_command(third, StartSession{c.id, 8, 2, true});
    ASSERT_TRUE(std::holds_alternative<Error>(resumed.value)) << c.id;
    EXPECT_EQ(std::get<Error>(resumed.value).message, c.resume_error);
    auto got = handle_recovery_command(third, GetSnapshot{c.id});
    if (c.get_error.empty()) {
      EXPECT_TRUE(std::holds_alternative<NotFound>(got.value)) << c.id;
    } else {
      ASSERT_TRUE(std::holds_alternative<Error>(got.value)) << c.id;
      EXPECT_EQ(std::get<Error>(got.value).message, c.get_error);
    }
  }
  EXPECT_TRUE(third.sessions.empty());

  // A file without cursor members answers with the defaults.
  write_file(file("v"), R"({"sessionId":"v","serialized":"x","cols":3,"rows":2,"savedAt":5,"sequence":6})");
  auto v = std::get<SnapshotAnswer>(handle_recovery_command(third, GetSnapshot{"v"}).value);
  EXPECT_EQ(*write_recovery_response(v),
            "{\"type\":\"Snapshot\",\"sessionId\":\"v\",\"serialized\":\"x\",\"cols\":3,\"rows\":2,\"cursorRow\":0,"
            "\"cursorCol\":0,\"cursorVisible\":true,\"savedAt\":5,\"sequence\":6}\n");
}

// Resumed sessions are replayed side by side, after their answer: whatever
// comes next for a session (output, a resize, a snapshot, its end, the flush)
// finds its history whole and goes after it, and its snapshot is the one saved.
TEST_F(ServiceFixture, ResumedSessionsReplaySideBySideAndEachCommandWaitsForItsOwn) {
  constexpr int kSessions = 6;
  const auto id = [](int i) { return "r" + std::to_string(i); };
  std::string history;
  for (int line = 0; line < 3000; ++line) history += "line " + std::to_string(line) + " of the history\r\n";
  std::map<std::string, std::string> saved;
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_TRUE(std::holds_alternative<Ok>(run(StartSession{id(i), 40, 10, false}).value));
    output(id(i), history + "tail of " + id(i), 7);
    ASSERT_TRUE(std::holds_alternative<Ok>(persist_session(service, id(i)).value));
    saved[id(i)] = std::get<SnapshotAnswer>(run(GetSnapshot{id(i)}).value).serialized;
  }

  RecoveryService second = make();
  for (int i = 0; i < kSessions; ++i) {
    auto r = handle_recovery_command(second, StartSession{id(i), 80, 24, true});
    ASSERT_TRUE(std::holds_alternative<Ok>(r.value)) << std::get<Error>(r.value).message;
  }
  const auto snapshot_of = [&](int i) {
    return std::get<SnapshotAnswer>(handle_recovery_command(second, GetSnapshot{id(i)}).value);
  };
  EXPECT_EQ(snapshot_of(0).serialized, saved[id(0)]);
  EXPECT_EQ(snapshot_of(0).sequence, 7u);
  const std::string more = "\r\nafter the resume";
  ASSERT_TRUE(std::holds_alternative<Ok>(
      handle_recovery_command(second, WriteOutput{id(1), std::vector<std::uint8_t>(more.begin(), more.end()), 8})
          .value));
  const auto written = snapshot_of(1);
  EXPECT_NE(written.serialized.find("tail of r1\r\nafter the resume"), std::string::npos);
  EXPECT_NE(written.serialized.find("line 2999 of the history"), std::string::npos);
  EXPECT_EQ(written.sequence, 8u);
  ASSERT_TRUE(std::holds_alternative<Ok>(handle_recovery_command(second, ResizeSession{id(2), 30, 10}).value));
  EXPECT_EQ(snapshot_of(2).cols, 30);
  ASSERT_TRUE(std::holds_alternative<Ok>(handle_recovery_command(second, EndSession{id(3)}).value));
  EXPECT_FALSE(fs::exists(file(id(3))));
  // The flush writes what changed, from whole histories; the others keep their files.
  ASSERT_TRUE(std::holds_alternative<Ok>(handle_recovery_command(second, FlushAndShutdown{}).value));
  EXPECT_EQ(snapshot_of(4).serialized, saved[id(4)]);
  const auto file_of = [&](int i) { return json::from_text<RecoverySnapshot>(read_file(file(id(i)))); };
  ASSERT_TRUE(file_of(1));
  EXPECT_EQ(file_of(1)->serialized, written.serialized);
  ASSERT_TRUE(file_of(5));
  EXPECT_EQ(file_of(5)->serialized, saved[id(5)]);
}

TEST_F(ServiceFixture, SessionIsWrittenAfterItsQuietPeriod) {
  start("s");
  EXPECT_EQ(next_persist_deadline(service), std::nullopt);
  for (int minute = 0; minute < 10; ++minute) {
    output("s", "x", static_cast<std::uint64_t>(minute + 1));
    EXPECT_EQ(next_persist_deadline(service), 300000u);
    wait_ms(60000);
    persist_due_sessions(service);
    EXPECT_FALSE(fs::exists(file("s")));
  }
  EXPECT_EQ(next_persist_deadline(service), 240000u);
  wait_ms(240000);
  EXPECT_EQ(next_persist_deadline(service), 0u);
  persist_due_sessions(service);
  auto snap = json::from_text<RecoverySnapshot>(read_file(file("s")));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->saved_at, clock.wall_ms());
  EXPECT_EQ(snap->sequence, 10u);
  EXPECT_EQ(next_persist_deadline(service), std::nullopt);

  // Clean sessions are not written again, by due checks or the final flush.
  fs::remove(file("s"));
  wait_ms(600000);
  persist_due_sessions(service);
  persist_all_dirty(service);
  EXPECT_FALSE(fs::exists(file("s")));
}

TEST_F(ServiceFixture, EachSessionKeepsItsOwnDeadline) {
  start("a");
  start("b");
  start("c");
  output("a", "x", 1);
  wait_ms(1000);
  output("b", "x", 1);
  wait_ms(1000);
  output("c", "x", 1);
  output("a", "y", 2);  // a moves behind c
  EXPECT_EQ(next_persist_deadline(service), 299000u);
  ASSERT_TRUE(std::holds_alternative<Ok>(run(EndSession{"b"}).value));  // leaves the schedule with it
  EXPECT_EQ(next_persist_deadline(service), 300000u);
  wait_ms(300000);
  persist_due_sessions(service);
  EXPECT_TRUE(fs::exists(file("a")));
  EXPECT_TRUE(fs::exists(file("c")));
  EXPECT_FALSE(fs::exists(file("b")));
  EXPECT_EQ(next_persist_deadline(service), std::nullopt);
  EXPECT_EQ(json::from_text<RecoverySnapshot>(read_file(file("a")))->sequence, 2u);
}

// A seed replaces what the service holds of a session (or gives it one it
// never had) with the daemon's screen, and is written by the next flush.
TEST_F(ServiceFixture, ASeedReplacesTheMirrorAndIsWrittenNext) {
  start("s");
  output("s", "stale\r\n", 4);
  ASSERT_TRUE(std::holds_alternative<Ok>(persist_session(service, "s").value));
  const auto seed = [](std::string id, std::string screen, std::uint64_t sequence) {
    return SeedSession{std::move(id), std::move(screen), 20, 5, 1, 3, true, sequence};
  };
  ASSERT_TRUE(std::holds_alternative<Ok>(run(seed("s", "fresh\r\nabc", 9)).value));
  ASSERT_TRUE(std::holds_alternative<Ok>(run(seed("new", "only here", 2)).value));
  output("s", "d", 10);  // applies on top of the seed
  ASSERT_TRUE(std::holds_alternative<Ok>(run(FlushAndShutdown{}).value));
  for (const auto& [id, text, sequence] : {std::tuple<std::string, std::string, std::uint64_t>{"s", "abcd", 10},
                                           {"new", "only here", 2}}) {
    auto file_snapshot = json::from_text<RecoverySnapshot>(read_file(file(id)));
    ASSERT_TRUE(file_snapshot) << id;
    EXPECT_NE(file_snapshot->serialized.find(text), std::string::npos) << file_snapshot->serialized;
    EXPECT_EQ(file_snapshot->serialized.find("stale"), std::string::npos);
    EXPECT_EQ(file_snapshot->sequence, sequence);
  }
  // A seed it cannot take is answered, naming the command and the session.
  service = make();
  EXPECT_EQ(std::get<Error>(run(seed("Bad", "x", 1)).value),
            (Error{"refusing to derive a snapshot path from unsafe session id Bad", "SeedSession", "Bad"}));
  EXPECT_TRUE(service.sessions.empty());
}

// Flush writes every dirty session, answers only a failure, and the service
// serves on: a session written then is not written again by FlushAndShutdown.
TEST_F(ServiceFixture, AFlushWritesEveryDirtySessionAndServesOn) {
  start("a");
  start("b");
  output("a", "hi", 1);
  output("b", "there", 1);
  const RecoveryResponse flushed = run(Flush{});
  EXPECT_FALSE(is_answered(Flush{}, flushed));
  EXPECT_FALSE(service.stop);
  EXPECT_TRUE(fs::exists(file("a")));
  EXPECT_TRUE(fs::exists(file("b")));
  EXPECT_EQ(next_persist_deadline(service), std::nullopt);
  fs::remove(file("a"));
  output("b", "again", 2);
  ASSERT_TRUE(std::holds_alternative<Ok>(run(FlushAndShutdown{}).value));
  EXPECT_FALSE(fs::exists(file("a")));  // clean since the flush
  EXPECT_EQ(json::from_text<RecoverySnapshot>(read_file(file("b")))->sequence, 2u);

  // A flush that fails names its command and leaves the service serving.
  service = make();
  start("c");
  output("c", "x", 1);
  write_file(tmp / "blocker", "x");
  service.snapshot_dir = tmp / "blocker/snapshots";
  const RecoveryResponse failed = run(Flush{});
  ASSERT_TRUE(std::holds_alternative<Error>(failed.value));
  EXPECT_EQ(std::get<Error>(failed.value).command, "Flush");
  EXPECT_TRUE(is_answered(Flush{}, failed));
  EXPECT_FALSE(service.stop);
}

// Under a daemon's generation (7 here) the service stamps its files and
// replaces or removes only those of a writer no newer; once a newer daemon owns
// the older generations' sessions it makes no new file either; it resumes only
// from a file of its own generation; and the handed sessions of a flush are
// left to the daemon.
TEST_F(ServiceFixture, NoFileOfANewerWriterIsReplacedOrRemoved) {
  service.generation = 7;
  const auto file_written_by = [&](const std::string& id, std::optional<std::uint64_t> generation) {
    RecoverySnapshot theirs{id, "theirs", 20, 5, {}, {}, {}, 1, 1};
    theirs.generation = generation;
    std::string text;
    write_snapshot_record(theirs, text);
    write_file(file(id), text);
  };
  struct Case {
    const char* id;
    std::optional<std::uint64_t> existing;  // nullopt with no file: none there
    bool file_there;
    std::uint64_t owner;  // of the directory: 0 for none
    bool replaced;        // by the service's write (else left as it was, or not made)
  } cases[] = {
      {"none", std::nullopt, false, 0, true},
      {"unstamped", std::nullopt, true, 0, true},
      {"older", 5, true, 0, true},
      {"same", 7, true, 0, true},
      {"newer", 9, true, 0, false},
      // A newer daemon took the older generations' sessions over.
      {"taken-none", std::nullopt, false, 9, false},
      {"taken-own", 7, true, 9, true},
      {"taken-newer", 9, true, 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    fs::remove(tmp / "snapshots/generation");
    if (c.owner != 0) {
      ASSERT_TRUE(take_over_older_generations(service.snapshot_dir, c.owner));
    }
    start(c.id);
    if (c.file_there) file_written_by(c.id, c.existing);
    output(c.id, "ours", 3);
    ASSERT_TRUE(std::holds_alternative<Ok>(persist_session(service, c.id).value));
    EXPECT_FALSE(service.sessions.at(c.id).output_stamp.has_value()) << "a file left to a newer writer is not retried";
    const auto after = file_generation(file(c.id));
    if (c.replaced) {
      EXPECT_EQ(after, 7u);
      EXPECT_NE(read_file(file(c.id)).find("ours"), std::string::npos);
      EXPECT_NE(read_file(file(c.id)).find(R"(,"sequence":3,"generation":7})"), std::string::npos);
    } else if (c.file_there) {
      EXPECT_EQ(after, c.existing.value_or(0));
      EXPECT_NE(read_file(file(c.id)).find("theirs"), std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(file(c.id)));
    }
    // Its end removes the file only when no newer writer made it.
    ASSERT_TRUE(std::holds_alternative<Ok>(run(EndSession{c.id}).value));
    EXPECT_EQ(fs::exists(file(c.id)), c.file_there && !c.replaced);
  }

  // A resume reads a file of this generation, not an older writer's.
  fs::remove(tmp / "snapshots/generation");
  for (const auto& [generation, resumes] : {std::pair<std::optional<std::uint64_t>, bool>{7, true}, {9, true},
                                            {5, false}, {std::nullopt, false}}) {
    file_written_by("r", generation);
    const RecoveryResponse r = run(StartSession{"r", 20, 5, true});
    EXPECT_EQ(std::holds_alternative<Ok>(r.value), resumes) << generation.value_or(0);
    if (!resumes) {
      EXPECT_EQ(std::get<Error>(r.value).message,
                fmt::format("persisted snapshot for resumed session r is older than this service's daemon "
                            "(generation {} of 7)",
                            generation.value_or(0)));
    }
    (void)run(EndSession{"r"});
  }

  // The handed sessions of a flush keep the daemon's files; the others are written.
  start("handed");
  start("kept");
  output("handed", "x", 1);
  output("kept", "y", 1);
  file_written_by("handed", 7);
  ASSERT_TRUE(std::holds_alternative<Ok>(run(FlushAndShutdown{std::vector<std::string>{"handed", "gone"}}).value));
  EXPECT_TRUE(service.stop);
  EXPECT_NE(read_file(file("handed")).find("theirs"), std::string::npos);
  EXPECT_NE(read_file(file("kept")).find("y"), std::string::npos);
}

// A writer that holds the directory's lock (stopped between its check and its
// rename) holds the service's writes up for the lock's bound at most: the
// write then fails and the session stays dirty, to be written later.
TEST_F(ServiceFixture, ALockHeldPastItsBoundLeavesTheWriteForLater) {
  service.generation = 7;
  start("s");
  output("s", "x", 1);
  std::expected<void, std::string> written;
  {
    // Another process's hold: a lock of the directory's own (a second open of it).
    fs::create_directories(service.snapshot_dir);
    const int held = ::open(service.snapshot_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    RecoverySnapshot snapshot{"s", "x", 20, 5, {}, {}, {}, 1, 1};
    written = publish_snapshot_file(service, snapshot);
    ::close(held);
  }
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("was locked by another writer for 2000ms"), std::string::npos) << written.error();
  EXPECT_FALSE(fs::exists(file("s")));
  EXPECT_EQ(std::distance(fs::directory_iterator(service.snapshot_dir), fs::directory_iterator()), 0)
      << "its temporary file stays behind";
  ASSERT_TRUE(std::holds_alternative<Ok>(persist_session(service, "s").value));
  EXPECT_EQ(file_generation(file("s")), 7u);
}

// The last writes (the end of input, FlushAndShutdown) and removals have no
// later: past a lock held throughout they go on without it, under the rule.
TEST_F(ServiceFixture, TheLastWritesGoOnPastALockHeldThroughout) {
  service.generation = 7;
  for (const char* id : {"s", "ended"}) {
    start(id);
    output(id, "x", 1);
  }
  fs::create_directories(service.snapshot_dir);
  const int held = ::open(service.snapshot_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  persist_all_dirty(service);
  EXPECT_EQ(file_generation(file("s")), 7u);
  ASSERT_TRUE(std::holds_alternative<Ok>(run(EndSession{"ended"}).value));
  EXPECT_FALSE(fs::exists(file("ended")));
  output("s", "y", 2);
  ASSERT_TRUE(std::holds_alternative<Ok>(run(FlushAndShutdown{}).value));
  EXPECT_NE(read_file(file("s")).find("y"), std::string::npos);
  ::close(held);
}

TEST_F(ServiceFixture, FailingWriteIsRetriedLaterNotEveryTurn) {
  // The snapshot directory cannot be created: a file stands where its parent should be.
  start("s");
  output("s", "x", 1);
  write_file(tmp / "blocker", "x");
  service.snapshot_dir = tmp / "blocker/snapshots";
  wait_ms(300000);
  EXPECT_EQ(next_persist_deadline(service), 0u);
  persist_due_sessions(service);
  ASSERT_TRUE(service.sessions.at("s").output_stamp.has_value());
  // Not due again at once: the next attempt waits.
  EXPECT_EQ(next_persist_deadline(service), persist_retry_delay_ms(1));
  EXPECT_GT(persist_retry_delay_ms(1), 0u);
  wait_ms(persist_retry_delay_ms(1));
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
  wait_ms(60000);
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

TEST(FilesTest, DirectoryAndLogOfOursArePrivateEvenWhenTheyExist) {
  TempDir tmp;
  const std::string dir = tmp / "data/Orvel/terminal-recovery";
  {
    const mode_t old = ::umask(0);
    auto log = open_recovery_log(dir);
    ::umask(old);
    ASSERT_TRUE(log) << log.error();
  }
  EXPECT_EQ(mode_of(tmp / "data"), 0755u);  // never 0777, whatever the umask
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/orvel-terminal-recovery.log"), 0600u);

  ::chmod(dir.c_str(), 0755);
  ::chmod((dir + "/orvel-terminal-recovery.log").c_str(), 0644);
  auto again = open_recovery_log(dir);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE((*again)->line("hello"));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/orvel-terminal-recovery.log"), 0600u);
  EXPECT_NE(read_file(dir + "/orvel-terminal-recovery.log").find("] hello\n"), std::string::npos);

  write_file(tmp / "f", "x");
  auto blocked = open_recovery_log(tmp / "f");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("failed to create snapshot dir " + (tmp / "f") + ": ", 0), 0u) << blocked.error();
}

}  // namespace
}  // namespace orvel::recovery
