#include "recovery-protocol/recovery_protocol.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "recovery-protocol/recovery_files.h"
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
  EXPECT_EQ(claim_generation(dir, 1000), 1000u);
  EXPECT_EQ(claim_generation(dir, 1000), 1001u);
  EXPECT_EQ(claim_generation(dir, 900), 1002u);
  test_support::write_file(dir + "/generation", "{\"last\":");  // torn
  EXPECT_EQ(claim_generation(dir, 1500), 1500u);
  EXPECT_EQ(read_directory_state(dir).owner, 0u);
  ASSERT_TRUE(take_over_older_generations(dir, 1500));
  ASSERT_TRUE(take_over_older_generations(dir, 1200));
  EXPECT_EQ(read_directory_state(dir).owner, 1500u);
  EXPECT_EQ(claim_generation(dir, 1400), 1501u);
  EXPECT_EQ(read_directory_state(dir).owner, 1500u);
  // Nothing is left beside the file (its temporary names are renamed onto it).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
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
