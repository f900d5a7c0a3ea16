#include "recovery-protocol/recovery_protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "recovery-protocol/recovery_files.h"
#include "os/files.h"
#include "testing/files.h"

namespace orvel::recovery_protocol {
namespace {

std::string error_of(const std::expected<RecoverySnapshot, json::Error>& r) {
  return r ? std::string("(accepted)") : r.error().text();
}

// ---- commands: the daemon writes them, the service reads them

TEST(RecoveryCommands, WrittenInFieldOrderAndReadBack) {
  struct Case {
    RecoveryCommand command;
    const char* text;
  };
  const Case cases[] = {
      {StartSession{"s1", 80, 24, false},
       R"({"type":"StartSession","sessionId":"s1","cols":80,"rows":24,"resumeFromDisk":false})"},
      {StartSession{"s1", 1, 2, true}, R"({"type":"StartSession","sessionId":"s1","cols":1,"rows":2,"resumeFromDisk":true})"},
      {WriteOutput{"s1", {27, 91, 255, 0}, 3}, R"({"type":"WriteOutput","sessionId":"s1","data":[27,91,255,0],"sequence":3})"},
      {WriteOutput{"s1", {}, 1}, R"({"type":"WriteOutput","sessionId":"s1","data":[],"sequence":1})"},
      {ResizeSession{"s1", 120, 40}, R"({"type":"ResizeSession","sessionId":"s1","cols":120,"rows":40})"},
      {EndSession{"s1"}, R"({"type":"EndSession","sessionId":"s1"})"},
      {GetSnapshot{"a\"b\n"}, R"({"type":"GetSnapshot","sessionId":"a\"b\n"})"},
      {FlushAndShutdown{}, R"({"type":"FlushAndShutdown"})"},
      {FlushAndShutdown{std::vector<std::string>{"s1", "s2"}}, R"({"type":"FlushAndShutdown","handedSessions":["s1","s2"]})"},
      {Flush{}, R"({"type":"Flush"})"},
      {SeedSession{"s1", "\u001b[1mhi", 80, 24, 3, 4, false, 7},
       R"({"type":"SeedSession","sessionId":"s1","serialized":"\u001b[1mhi","cols":80,"rows":24,"cursorRow":3,)"
       R"("cursorCol":4,"cursorVisible":false,"sequence":7})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recovery_command_line(c.command), c.text);
    auto back = parse_recovery_command(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.command);
  }
}

TEST(RecoveryCommands, ReadingTable) {
  struct Case {
    const char* line;
    const char* result;  // debug text, or the error
  };
  const Case cases[] = {
      {R"( {"cols":80,"type":"StartSession","sessionId":"s1","rows":24,"x":[1]} )",
       R"(StartSession { session_id: "s1", cols: 80, rows: 24, resume_from_disk: false })"},
      {"{\"type\":\"FlushAndShutdown\",\"extra\":1}\r\n", "FlushAndShutdown"},
      {R"(["FlushAndShutdown"])", "FlushAndShutdown"},
      {R"({"handedSessions":["s"],"type":"FlushAndShutdown"})", R"(FlushAndShutdown { handed_sessions: Some(["s"]) })"},
      {R"({"type":"SeedSession","sessionId":"s","serialized":"x","cols":2,"rows":1,"cursorRow":0,"cursorCol":1,)"
       R"("cursorVisible":true})",
       "Invalid JSON: missing field `sequence`"},
      {R"(["EndSession","s"])", R"(EndSession { session_id: "s" })"},
      {R"({"type":"StartSession","sessionId":"s","cols":70000,"rows":24})",
       "Invalid JSON: invalid value: integer `70000`, expected u16"},
      {R"({"type":"StartSession","sessionId":"s","cols":80})", "Invalid JSON: missing field `rows`"},
      {R"({"type":"StartSession","sessionId":"s","cols":80,"rows":24,"rows":25})",
       "Invalid JSON: duplicate field `rows`"},
      {R"({"type":"WriteOutput","sessionId":"s","data":[256],"sequence":1})",
       "Invalid JSON: invalid value: integer `256`, expected u8"},
      {R"({"type":"WriteOutput","sessionId":"s","data":"abc","sequence":1})",
       "Invalid JSON: invalid type: string \"abc\", expected a sequence"},
      {R"({"type":"WriteOutput","sessionId":"s","data":[1],"sequence":-1})",
       "Invalid JSON: invalid value: integer `-1`, expected u64"},
      {R"({"type":"WriteOutput","sessionId":"s","data":[1.5],"sequence":1})",
       "Invalid JSON: invalid type: floating point `1.5`, expected u8"},
      {R"({"type":"Bogus"})",
       "Invalid JSON: unknown variant `Bogus`, expected one of `StartSession`, `WriteOutput`, `ResizeSession`, "
       "`EndSession`, `GetSnapshot`, `FlushAndShutdown`, `SeedSession`, `Flush` at line 1 column 15"},
      {R"({"type":"EndSession","sessionId":"s"}{"type":"EndSession","sessionId":"s"})",
       "Invalid JSON: trailing characters at line 1 column 38"},
      {R"({"type":"EndSession","sessionId":"s"} x)", "Invalid JSON: trailing characters at line 1 column 39"},
      {R"({"sessionId":"s"})", "Invalid JSON: missing field `type` at line 1 column 17"},
      {"not json", "Invalid JSON: expected ident at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_recovery_command(c.line);
    EXPECT_EQ(r ? json::debug_text(*r) : r.error(), c.result);
  }
}

// ---- answers: the service writes them, the daemon reads them

TEST(RecoveryAnswers, Written) {
  EXPECT_EQ(*write_recovery_response(Ok{}), "{\"type\":\"Ok\"}\n");
  EXPECT_EQ(*write_recovery_response(NotFound{}), "{\"type\":\"NotFound\"}\n");
  EXPECT_EQ(*write_recovery_response(Error{"Unknown session: x"}),
            "{\"type\":\"Error\",\"message\":\"Unknown session: x\"}\n");
  EXPECT_EQ(*write_recovery_response(Error{"Unknown session: x", "ResizeSession", "x"}),
            "{\"type\":\"Error\",\"message\":\"Unknown session: x\",\"command\":\"ResizeSession\",\"sessionId\":\"x\"}\n");
  RecoverySnapshot snap{"s1", "\x1b[31mhi", 80, 24, std::nullopt, std::nullopt, std::nullopt, 1234, 9};
  EXPECT_EQ(*write_recovery_response(answer_of(snap)),
            "{\"type\":\"Snapshot\",\"sessionId\":\"s1\",\"serialized\":\"\\u001b[31mhi\",\"cols\":80,\"rows\":24,"
            "\"cursorRow\":0,\"cursorCol\":0,\"cursorVisible\":true,\"savedAt\":1234,\"sequence\":9}\n");
}

TEST(RecoveryAnswers, ReadingTable) {
  const std::string full =
      R"({"type":"Snapshot","sessionId":"s1","serialized":"\u001b[H","cols":80,"rows":24,"cursorRow":1,"cursorCol":2,"cursorVisible":false,"savedAt":5,"sequence":6,"foo":1})";
  struct Case {
    std::string input;
    const char* result;  // debug text, or the error
  };
  const Case cases[] = {
      {R"({"type":"Ok"})", "Ok"},
      {R"({"type":"Ok","note":1})", "Ok"},
      {R"({"type":"NotFound","sessionId":"a"})", "NotFound"},
      {R"(["NotFound"])", "NotFound"},
      {R"({"message":"Unknown session: s1","type":"Error"})", R"(Error { message: "Unknown session: s1" })"},
      {R"(["Error","x"])", R"(Error { message: "x" })"},
      {R"({"type":"Error","message":"m","command":"WriteOutput","sessionId":"s1"})",
       R"(Error { message: "m", command: Some("WriteOutput"), session_id: Some("s1") })"},
      {R"({"type":"Error","message":"m","sessionId":"s1"})", R"(Error { message: "m", session_id: Some("s1") })"},
      {full,
       R"(Snapshot { session_id: "s1", serialized: "\u{1b}[H", cols: 80, rows: 24, cursor_row: 1, cursor_col: 2, cursor_visible: false, saved_at: 5, sequence: 6 })"},
      {R"(["Snapshot","s",".",1,2,3,4,true,5,6])",
       R"(Snapshot { session_id: "s", serialized: ".", cols: 1, rows: 2, cursor_row: 3, cursor_col: 4, cursor_visible: true, saved_at: 5, sequence: 6 })"},
      {R"({"note":1})", "missing field `type` at line 1 column 10"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"type":"Ok","type":"Ok"})", "duplicate field `type` at line 1 column 19"},
      {R"({"type":"Fail"})", "unknown variant `Fail`, expected one of `Ok`, `Error`, `Snapshot`, `NotFound` at line 1 column 14"},
      {R"({"type":"ok"})", "unknown variant `ok`, expected one of `Ok`, `Error`, `Snapshot`, `NotFound` at line 1 column 12"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"("Ok")", "invalid type: string \"Ok\", expected internally tagged enum RecoveryResponse at line 1 column 4"},
      {R"({"type":"Error"})", "missing field `message`"},
      {R"({"type":"Error","message":null})", "invalid type: null, expected a string"},
      {R"({"type":"Error","message":"a","message":"b"})", "duplicate field `message`"},
      {R"(["Error"])", "invalid length 0, expected struct variant RecoveryResponse::Error with 1 element"},
      // The command and session of an Error travel by name only.
      {R"(["Error","m","WriteOutput"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["Error","x","EndSession","s"])", "invalid length 3, expected 1 element in sequence"},
      {R"(["NotFound",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["Snapshot","s",".",1,2,3,4,true,5])",
       "invalid length 8, expected struct variant RecoveryResponse::Snapshot with 9 elements"},
      {R"(["Snapshot","s",".",1,2,3,4,true,5,6,7])", "invalid length 10, expected 9 elements in sequence"},
      {R"({"type":"Snapshot","sessionId":"s1","serialized":"","cols":80,"rows":70000})",
       "invalid value: integer `70000`, expected u16"},
      // Unlike the file record, the answer needs every member.
      {R"({"type":"Snapshot","sessionId":"s1","serialized":"","cols":80,"rows":24,"cursorRow":1,"cursorCol":2,"savedAt":5,"sequence":6})",
       "missing field `cursorVisible`"},
      {R"({"type":"Snapshot","sessionId":"s1","serialized":"","rows":24})", "missing field `cols`"},
      {R"({"type":"Snapshot","cursorVisible":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"Ok"} x)", "trailing characters at line 1 column 15"},
      {R"({"type":"Ok"}   )", "Ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = read_recovery_response(c.input);
    EXPECT_EQ(r ? json::debug_text(*r) : r.error().text(), c.result);
  }
}

// ---- the snapshot file record: the service writes it, both read it

TEST(RecoverySnapshotFile, WrittenAndReadBack) {
  RecoverySnapshot full{"a.b", "x\r\n\x1b]8;;u\x1b\\", 10, 5, 3, 4, false, 99, 12};
  const std::string text = json::to_string(full);
  EXPECT_EQ(text,
            "{\"sessionId\":\"a.b\",\"serialized\":\"x\\r\\n\\u001b]8;;u\\u001b\\\\\",\"cols\":10,\"rows\":5,"
            "\"cursorRow\":3,\"cursorCol\":4,\"cursorVisible\":false,\"savedAt\":99,\"sequence\":12}");
  EXPECT_EQ(*json::from_text<RecoverySnapshot>(text), full);

  RecoverySnapshot bare{"s", "", 1, 1, std::nullopt, std::nullopt, std::nullopt, 0, 0};
  EXPECT_EQ(json::to_string(bare), R"({"sessionId":"s","serialized":"","cols":1,"rows":1,"savedAt":0,"sequence":0})");
  EXPECT_EQ(*json::from_text<RecoverySnapshot>(json::to_string(bare)), bare);
  EXPECT_EQ(answer_of(bare), (SnapshotAnswer{"s", "", 1, 1, 0, 0, true, 0, 0}));

  // Written into a buffer that held a longer record: the same text alone.
  std::string buffer;
  write_snapshot_record(full, buffer);
  EXPECT_EQ(buffer, text);
  write_snapshot_record(bare, buffer);
  EXPECT_EQ(buffer, json::to_string(bare));

  // Framed: the same text around the stream's written characters, whatever
  // the stream and the other members hold (an id that spells the key too).
  for (RecoverySnapshot r : {full, bare, RecoverySnapshot{R"(x","serialized":")", "\"\x1b", 2, 3, 1, std::nullopt,
                                                           true, 5, 6}}) {
    const SnapshotRecordFrame frame = snapshot_record_frame(r);
    std::string joined = frame.head;
    json::write_json_string_content(joined, r.serialized);
    joined += frame.tail;
    EXPECT_EQ(joined, json::to_string(r));
  }
}

TEST(RecoverySnapshotFile, CursorMembersMayBeMissingOrNull) {
  const char* minimal = R"({"sessionId":"s1","serialized":"x","cols":80,"rows":24,"savedAt":1,"sequence":2})";
  auto a = json::from_text<RecoverySnapshot>(minimal);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(*a, (RecoverySnapshot{"s1", "x", 80, 24, std::nullopt, std::nullopt, std::nullopt, 1, 2}));

  auto b = json::from_text<RecoverySnapshot>(
      R"({"sessionId":"s1","serialized":"x","cols":80,"rows":24,"cursorRow":null,"cursorCol":null,"cursorVisible":null,"savedAt":1,"sequence":2,"x":1})");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);

  // A snapshot answer stored as a file still reads: the "type" member is skipped.
  auto c = json::from_text<RecoverySnapshot>(
      "\n {\"type\":\"Snapshot\",\"sessionId\":\"s1\",\"serialized\":\"x\",\"cols\":80,\"rows\":24,"
      "\"cursorRow\":3,\"cursorCol\":4,\"cursorVisible\":false,\"savedAt\":1,\"sequence\":2}\n");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->cursor_row, 3);
  EXPECT_EQ(c->cursor_col, 4);
  EXPECT_EQ(c->cursor_visible, false);

  auto d = json::from_text<RecoverySnapshot>(R"(["s1","x",80,24,null,null,null,1,2])");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*a, *d);
}

TEST(RecoverySnapshotFile, RefusalsCarryPositions) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"sessionId":"s1","serialized":"x","cols":80,"rows":24,"sequence":2})",
       "missing field `savedAt` at line 1 column 68"},
      {R"({"sessionId":"s1","serialized":"x","rows":24,"sequence":2})", "missing field `cols` at line 1 column 58"},
      {R"({"sessionId":"s1","serialized":"x","cols":80,"rows":24,"cursorVisible":"yes","savedAt":1,"sequence":2})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 76"},
      {R"({"sessionId":"s1","sessionId":"s1"})", "duplicate field `sessionId` at line 1 column 29"},
      {R"(["s1","x",80,24])", "invalid length 7, expected struct PersistedRecoverySnapshot with 9 elements at line 1 column 16"},
      {R"(["s1","x"])", "invalid length 2, expected struct PersistedRecoverySnapshot with 9 elements at line 1 column 10"},
      {R"(["s1","x",80,24,null,null,null,1])",
       "invalid length 8, expected struct PersistedRecoverySnapshot with 9 elements at line 1 column 33"},
      {R"(["s1","x",80,24,null,null,null,1,2,3])", "trailing characters at line 1 column 36"},
      {R"("s1")", "invalid type: string \"s1\", expected struct PersistedRecoverySnapshot at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"sessionId":"s1","serialized":"x","cols":80,"rows":70000,"savedAt":1,"sequence":2})",
       "invalid value: integer `70000`, expected u16 at line 1 column 57"},
      {R"({"sessionId":"s","serialized":"","cols":1,"rows":1,"savedAt":0,"sequence":0} x)",
       "trailing characters at line 1 column 78"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of(json::from_text<RecoverySnapshot>(c.input)), c.error);
  }
}

// ---- the recovery directory's generations

// Each claim is greater than the last and than the clock; a generation file
// that was damaged still gives one greater than every earlier claim (they
// follow the clock); the owner only grows.
TEST(RecoveryFiles, GenerationsOnlyGrow) {
  test_support::TempDir tmp;
  const std::string dir = tmp / "recovery";
  const auto claimed = [&](std::uint64_t now) { return claim_generation(dir, now).value_or(Claim{}).generation; };
  EXPECT_EQ(claimed(1000), 1000u);
  EXPECT_EQ(claimed(1000), 1001u);
  EXPECT_EQ(claimed(900), 1002u);
  test_support::write_file(dir + "/generation", "{\"last\":");  // torn
  EXPECT_EQ(claimed(1500), 1500u);
  EXPECT_EQ(read_directory_state(dir).owner, 0u);
  ASSERT_TRUE(take_over_older_generations(dir, 1500));
  ASSERT_TRUE(take_over_older_generations(dir, 1200));
  EXPECT_EQ(read_directory_state(dir).owner, 1500u);
  EXPECT_EQ(claimed(1400), 1501u);
  EXPECT_EQ(read_directory_state(dir).owner, 1500u);
  // Nothing is left beside the file (its temporary names are renamed onto it).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

// Whatever stands at the generation file's name, a claim gives a generation
// above the clock and the one before, and a take-over is recorded. What no
// writer could have left is refused (said, and the file rebuilt): a number
// that leaves no room to grow, an owner above the last generation, anything
// but a record in a regular file. A link's target is never written, a FIFO
// never waited on, a directory moved aside with what it holds.
TEST(RecoveryFiles, DamagedGenerationFilesAreRefusedAndRebuilt) {
  namespace fs = std::filesystem;
  constexpr std::uint64_t kNow = 1'800'000'000'000;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // given the file's path
    std::string refused;                            // the start of the refusal; empty: none
  };
  const auto text = [](std::string content) {
    return [content](const std::string& path) { test_support::write_file(path, content); };
  };
  test_support::TempDir tmp;
  const std::string target = tmp / "target";
  const Case cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"sound, 0644", [](const std::string& path) {
         test_support::write_file(path, R"({"last":1700000000000,"owner":1600000000000})");
         ::chmod(path.c_str(), 0644);
       }, ""},
      {"empty", text(""), "not a generation record"},
      {"garbage", text("garbage"), "not a generation record"},
      {"negative", text(R"({"last":-5})"), "not a generation record"},
      {"1 MB", text(std::string(1 << 20, ' ')), "unreadable"},
      {"a number that cannot grow", text(R"({"last":18446744073709551614})"), "last 18446744073709551614 leaves no room"},
      {"the largest last and owner", text(R"({"last":18446744073709551615,"owner":18446744073709551615})"),
       "last 18446744073709551615 leaves no room to grow; owner 18446744073709551615 above"},
      {"an owner a day ahead", text(R"({"last":1800000000000,"owner":1800086400000})"), "owner 1800086400000 above"},
      {"a symlink", [&](const std::string& path) {
         test_support::write_file(target, R"({"last":5})");
         fs::create_symlink(target, path);
       }, "not a regular file"},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"an empty directory", [](const std::string& path) { fs::create_directory(path); }, "a directory (removed)"},
      {"a directory", [](const std::string& path) {
         fs::create_directory(path);
         test_support::write_file(path + "/kept", "x");
       }, "a directory (moved aside to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp / c.name;
    fs::create_directory(dir);
    c.make(dir + "/generation");
    const auto first = claim_generation(dir, kNow);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->refused.starts_with(c.refused) && first->refused.empty() == c.refused.empty())
        << first->refused;
    EXPECT_GE(first->generation, kNow);
    EXPECT_LE(first->generation, kMaxGeneration);
    const auto second = claim_generation(dir, kNow);
    ASSERT_TRUE(second);
    EXPECT_GT(second->generation, first->generation);
    EXPECT_EQ(second->refused, "");
    ASSERT_TRUE(take_over_older_generations(dir, second->generation));
    const DirectoryState state = read_directory_state(dir);
    EXPECT_EQ(state.owner, second->generation);
    EXPECT_EQ(state.last, second->generation);
    EXPECT_EQ(state.damage, "");
    struct stat st {};
    ASSERT_EQ(::lstat((dir + "/generation").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(test_support::read_file(target), R"({"last":5})");
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(tmp / "a directory")) {
    if (entry.path().filename().string().starts_with("generation.damaged-")) {
      ++aside;
      EXPECT_TRUE(fs::exists(entry.path() / "kept"));
    }
  }
  EXPECT_EQ(aside, 1u);

  // A take-over refuses damage as a claim does.
  const std::string dir = tmp / "take-over";
  fs::create_directories(dir + "/generation");
  std::string refused;
  ASSERT_TRUE(take_over_older_generations(dir, kNow, kDirectoryLockBound, &refused));
  EXPECT_EQ(refused, "a directory (removed)");
  EXPECT_EQ(read_directory_state(dir).owner, kNow);
}

// A lock held throughout its bound (another process stopped in the middle):
// a writer that gives up is told so; one that goes on (its last writes)
// places and removes files under the rule all the same, as do claims and
// take-overs.
TEST(RecoveryFiles, PastALockHeldThroughoutTheRuleStillHolds) {
  test_support::TempDir tmp;
  const std::string dir = tmp / "recovery";
  ASSERT_TRUE(claim_generation(dir, 1000));
  const auto stage = [&](const std::string& id, std::uint64_t generation) {
    RecoverySnapshot snapshot{id, "x", 80, 24, {}, {}, {}, 1, 1};
    snapshot.generation = generation;
    std::string text;
    write_snapshot_record(snapshot, text);
    auto staged = os::stage_file(dir + "/" + id + ".json", text);
    EXPECT_TRUE(staged);
    return std::move(*staged);
  };
  auto newer = stage("newer", 9);
  ASSERT_EQ(place_file(FileWriter{.dir = dir, .generation = 9}, newer), Placed::Done);
  // Another process's hold: a lock of the directory's own (a second open of it).
  const int held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::vector<std::string> told;
  const FileWriter giving_up{.dir = dir, .generation = 7, .lock_bound = std::chrono::milliseconds(50)};
  FileWriter going_on = giving_up;
  going_on.past_lock = PastLock::Proceed;
  going_on.unlocked = [&](const std::string& why) { told.push_back(why); };

  auto given_up = stage("mine", 7);
  const auto refused = place_file(giving_up, given_up);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("was locked by another writer for 50ms"), std::string::npos) << refused.error();
  auto mine = stage("mine", 7);
  auto over_newer = stage("newer", 7);
  EXPECT_EQ(place_file(going_on, mine), Placed::Done);
  EXPECT_EQ(place_file(going_on, over_newer), Placed::Newer);
  EXPECT_EQ(file_generation(dir + "/mine.json"), 7u);
  EXPECT_EQ(file_generation(dir + "/newer.json"), 9u);
  EXPECT_EQ(remove_file(going_on, dir + "/newer.json"), Placed::Newer);
  EXPECT_EQ(remove_file(going_on, dir + "/mine.json"), Placed::Done);
  EXPECT_FALSE(std::filesystem::exists(dir + "/mine.json"));
  EXPECT_EQ(told.size(), 4u);
  const auto claimed = claim_generation(dir, 1000, std::chrono::milliseconds(50));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->generation, 1001u);
  ASSERT_TRUE(take_over_older_generations(dir, 1001, std::chrono::milliseconds(50)));
  EXPECT_EQ(read_directory_state(dir).owner, 1001u);
  ::close(held);
}

// A file's generation is its last member, read from its end; a file of a
// writer without one (or not of ours) counts as 0.
TEST(RecoveryFiles, AFilesGenerationIsReadFromItsEnd) {
  test_support::TempDir tmp;
  RecoverySnapshot stamped{"s", std::string(5000, 'x') + ",\"generation\":5}", 80, 24, 1, 2, true, 3, 4};
  stamped.generation = 1797499482637;
  std::string text;
  write_snapshot_record(stamped, text);
  EXPECT_TRUE(text.ends_with(R"(,"savedAt":3,"sequence":4,"generation":1797499482637})")) << text.substr(5000);
  EXPECT_EQ(json::from_text<RecoverySnapshot>(text), stamped);
  struct Case {
    std::string content;
    std::optional<std::uint64_t> generation;
  } cases[] = {
      {text, 1797499482637},
      {R"({"sessionId":"s","serialized":"","cols":1,"rows":1,"savedAt":0,"sequence":0})", 0},
      // One no daemon could have had (a damaged generation file's).
      {R"({"sessionId":"s","serialized":"","cols":1,"rows":1,"savedAt":0,"sequence":0,"generation":18446744073709551615})", 0},
      {R"({"sessionId":"s","serialized":",\"generation\":9}","cols":1,"rows":1,"savedAt":0,"sequence":0})", 0},
      {R"({"generation":9,"sessionId":"s"})", 0},
      {R"(,"generation":})", 0},
      {"", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = tmp / std::to_string(n++);
    test_support::write_file(path, c.content);
    EXPECT_EQ(file_generation(path), c.generation) << c.content.substr(0, 80);
  }
  EXPECT_EQ(file_generation(tmp / "missing"), std::nullopt);
}

}  // namespace
}  // namespace orvel::recovery_protocol
