#include <gtest/gtest.h>

#include "daemon/protocol/files.h"

namespace orvel::daemon {
namespace {

template <typename T>
std::string error_of(const std::expected<T, json::Error>& r) {
  return r ? std::string("(accepted)") : r.error().text();
}

TEST(AttemptArchiveFile, WrittenArchiveReadsBack) {
  TerminalAttemptArchive archive;
  archive.binding = {"t", "r"};
  archive.session_id = "s";
  archive.cwd = "/w";
  const std::string bare = attempt_archive_file_text(archive);
  EXPECT_EQ(bare,
            R"({"binding":{"task_id":"t","spawned_run_id":"r"},"session_id":"s","cwd":"/w","snapshot":null,"unavailable_reason":null,"observed_exit_code":null})");
  auto back = read_attempt_archive_file(bare);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, archive);

  archive.snapshot = TerminalSnapshot{};
  archive.snapshot->rows = 24;
  archive.snapshot->cols = 80;
  archive.snapshot->vt = "\x1b[2J";
  archive.unavailable_reason = "partial";
  archive.observed_exit_code = -1;
  const std::string full = attempt_archive_file_text(archive);
  auto full_back = read_attempt_archive_file(full + "\n");
  ASSERT_TRUE(full_back.has_value()) << full_back.error().text();
  EXPECT_EQ(*full_back, archive);

  EXPECT_EQ(error_of(read_attempt_archive_file(full + "{}")), "trailing characters at line 1 column 272");
  EXPECT_EQ(error_of(read_attempt_archive_file(R"([{"task_id":"t","spawned_run_id":"r"},"s","/w",null,null,null,1])")),
            "trailing characters at line 1 column 63");
  EXPECT_EQ(error_of(read_attempt_archive_file(R"({"binding":{"task_id":"t"},"session_id":"s","cwd":"/w"})")),
            "missing field `spawned_run_id` at line 1 column 26");
  EXPECT_EQ(error_of(read_attempt_archive_file(R"({"binding":["t","r"],"session_id":"s","cwd":"/w","snapshot":[1,2,3,4,5,true,0,0]})")),
            "invalid length 8, expected struct TerminalSnapshot with 9 elements at line 1 column 80");
}

TEST(AgentJournalMetadataFile, ReadsAndWrites) {
  struct Case {
    const char* input;
    std::optional<std::string> id;
    const char* error;
  };
  const Case cases[] = {
      {"{}", std::nullopt, nullptr},
      {"[]", std::nullopt, nullptr},
      {R"({"provider_session_id":"abc"})", "abc", nullptr},
      {R"({"provider_session_id":null,"other":1})", std::nullopt, nullptr},
      {R"(["abc"])", "abc", nullptr},
      {R"(["abc","d"])", std::nullopt, "trailing characters at line 1 column 8"},
      {R"({"provider_session_id":"a","provider_session_id":"b"})", std::nullopt,
       "duplicate field `provider_session_id` at line 1 column 48"},
      {R"(5)", std::nullopt, "invalid type: integer `5`, expected struct AgentJournalMetadata at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = read_agent_journal_metadata(c.input);
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->provider_session_id, c.id);
    }
  }
  EXPECT_EQ(agent_journal_metadata_text({"abc"}), R"({"provider_session_id":"abc"})");
  EXPECT_EQ(agent_journal_metadata_text({}), R"({"provider_session_id":null})");
}

// ---------------------------------------------------------------- process inventory

TEST(ProcessInventoryFile, WrittenIndentedWithoutFinalLineEnd) {
  ProcessInventory inv;
  inv.resources = {{InventoryProcess{7, "orvel-terminal-recovery", "Sun Dec 13 13:24:19 2026"}},
                   {InventoryTmuxServer{"orvel", std::string("/tmp/tmux-0/orvel")}}};
  auto text = serialize_process_inventory(inv);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"resources\": [\n"
            "    {\n"
            "      \"kind\": \"process\",\n"
            "      \"pid\": 7,\n"
            "      \"label\": \"orvel-terminal-recovery\",\n"
            "      \"identity\": \"Sun Dec 13 13:24:19 2026\"\n"
            "    },\n"
            "    {\n"
            "      \"kind\": \"tmux-server\",\n"
            "      \"socket\": \"orvel\",\n"
            "      \"socketPath\": \"/tmp/tmux-0/orvel\"\n"
            "    }\n"
            "  ]\n"
            "}");
  auto back = read_process_inventory(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, inv);

  auto empty = serialize_process_inventory(ProcessInventory{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "{\n  \"version\": 1,\n  \"resources\": []\n}");
}

TEST(ProcessInventoryFile, ReadsEveryAcceptedForm) {
  struct Case {
    const char* input;
    const char* rewritten;  // the compact summary below
  };
  auto summary = [](const ProcessInventory& inv) {
    std::string out = "v" + std::to_string(inv.version);
    for (const auto& r : inv.resources) {
      if (const auto* p = std::get_if<InventoryProcess>(&r.value)) {
        out += " process(" + std::to_string(p->pid) + "," + p->label + "," + p->identity + ")";
      } else {
        const auto& t = std::get<InventoryTmuxServer>(r.value);
        out += " tmux(" + t.socket + "," + t.socket_path.value_or("-") + ")";
      }
    }
    return out;
  };
  const Case cases[] = {
      {R"({"resources":[],"version":1})", "v1"},
      {R"([1,[]])", "v1"},
      {R"({"version":2,"resources":[],"extra":{"a":[1,{}]}})", "v2"},
      {R"({"version":1,"resources":[{"pid":7,"kind":"process","label":"a","identity":"b","x":1}]})",
       "v1 process(7,a,b)"},
      {R"({"version":1,"resources":[["process",7,"a","b"],["tmux-server","s",null],{"kind":"tmux-server","socket":"t","socketPath":null}]})",
       "v1 process(7,a,b) tmux(s,-) tmux(t,-)"},
      {R"({"version":1,"resources":[{"kind":"tmux-server","socket":"t"}]})", "v1 tmux(t,-)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = read_process_inventory(c.input);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(summary(*r), c.rewritten);
  }
  // A null socket path is left out when written back.
  auto t = read_process_inventory(R"({"version":1,"resources":[["tmux-server","s",null]]})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(serialize_process_inventory(*t).value(),
            "{\n  \"version\": 1,\n  \"resources\": [\n    {\n      \"kind\": \"tmux-server\",\n"
            "      \"socket\": \"s\"\n    }\n  ]\n}");
}

TEST(ProcessInventoryFile, RefusesMalformedFiles) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({})", "missing field `version` at line 1 column 2"},
      {R"({"version":1})", "missing field `resources` at line 1 column 13"},
      {R"({"version":1,"version":1,"resources":[]})", "duplicate field `version` at line 1 column 22"},
      {R"([])", "invalid length 0, expected struct ProcessInventory with 2 elements at line 1 column 2"},
      {R"([1])", "invalid length 1, expected struct ProcessInventory with 2 elements at line 1 column 3"},
      {R"([1,[],3])", "trailing characters at line 1 column 7"},
      {R"({"version":256,"resources":[]})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"version":1.0,"resources":[]})", "invalid type: floating point `1.0`, expected u8 at line 1 column 14"},
      {R"({"version":null,"resources":[]})", "invalid type: null, expected u8 at line 1 column 15"},
      {R"({"version":1,"resources":{}})", "invalid type: map, expected a sequence at line 1 column 25"},
      {R"("x")", "invalid type: string \"x\", expected struct ProcessInventory at line 1 column 3"},
      {R"({"version":1,"resources":[]} x)", "trailing characters at line 1 column 30"},
      {R"({"version":1,"resources":[{"kind":"Process","pid":1}]})",
       "unknown variant `Process`, expected `process` or `tmux-server` at line 1 column 43"},
      {R"({"version":1,"resources":[{"kind":1}]})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 35"},
      {R"({"version":1,"resources":[{"pid":1}]})", "missing field `kind` at line 1 column 35"},
      {R"({"version":1,"resources":[[]]})", "missing field `kind` at line 1 column 28"},
      {R"({"version":1,"resources":[{"kind":"process","kind":"process"}]})",
       "duplicate field `kind` at line 1 column 50"},
      {R"({"version":1,"resources":[5]})",
       "invalid type: integer `5`, expected internally tagged enum InventoryResource at line 1 column 27"},
      {R"({"version":1,"resources":[{"kind":"process","pid":-1,"label":"a","identity":"b"}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 52"},
      {R"({"version":1,"resources":[{"kind":"process","pid":4294967296,"label":"a","identity":"b"}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 60"},
      {R"({"version":1,"resources":[{"kind":"process","pid":1,"identity":"b"}]})",
       "missing field `label` at line 1 column 67"},
      {R"({"version":1,"resources":[{"kind":"process","pid":1,"pid":1}]})", "duplicate field `pid` at line 1 column 57"},
      {R"({"version":1,"resources":[["process",7,"a"]]})",
       "invalid length 2, expected struct variant InventoryResource::Process with 3 elements at line 1 column 43"},
      {R"({"version":1,"resources":[["process",7,"a","b","c"]]})",
       "invalid length 4, expected 3 elements in sequence at line 1 column 51"},
      {R"({"version":1,"resources":[["tmux-server","s"]]})",
       "invalid length 1, expected struct variant InventoryResource::TmuxServer with 2 elements at line 1 column 45"},
      {R"({"version":1,"resources":[{"kind":"tmux-server","socketPath":"p"}]})",
       "missing field `socket` at line 1 column 65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of(read_process_inventory(c.input)), c.error);
  }
}

}  // namespace
}  // namespace orvel::daemon
