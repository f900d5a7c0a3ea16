// Agent journals on a real directory: numbering, repairs at load (duplicate
// seqs, torn and unreadable lines), degraded appends, the provider session id
// and the replays.
#include "daemon/agent/journal.h"

#include "daemon/agent/agent_session.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>

#include "daemon/proc/test_support.h"
#include "testing/files.h"

namespace orvel::daemon::agent {
namespace {

namespace fs = std::filesystem;
namespace ap = orvel::agent_protocol;
using proc::testing::LogCapture;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

AgentEvent text_event(std::string text) { return AgentEvent::AssistantText{std::move(text), false}; }

std::string journal_line(std::uint64_t seq, std::string_view text) {
  return ap::seq_agent_event_to_json(SeqAgentEvent{seq, text_event(std::string(text))});
}

struct JournalDir {
  TempDir dir{"agent-journal"};
  std::string path(std::string_view name) const { return dir / (std::string(kJournalDirName) + "/" + std::string(name)); }
  void write(std::string_view name, std::string_view text) const {
    fs::create_directories(dir / std::string(kJournalDirName));
    write_file(path(name), text);
  }
  AgentJournal load(const std::string& id = "a1") const { return AgentJournal::load(dir.path(), id); }
};

std::vector<std::uint64_t> seqs(const AgentJournal& j) {
  std::vector<std::uint64_t> out;
  for (const auto& e : j.events()) out.push_back(e.seq);
  return out;
}

std::vector<std::string> texts(const AgentJournal& j) {
  std::vector<std::string> out;
  for (const auto& e : j.events()) {
    if (auto* t = e.event.get_if<AgentEvent::AssistantText>()) out.push_back(t->text);
  }
  return out;
}

TEST(AgentJournal, NumbersFromZeroAndContinuesAfterAReload) {
  JournalDir d;
  {
    AgentJournal j = d.load();
    EXPECT_FALSE(j.degraded());
    EXPECT_EQ(j.append(text_event("a")).seq, 0u);
    EXPECT_EQ(j.append(text_event("b")).seq, 1u);
    EXPECT_EQ(j.events_since(1).size(), 1u);
    EXPECT_TRUE(j.events_since(2).empty());
    EXPECT_TRUE(j.events_since(99).empty());
  }
  EXPECT_EQ(read_file(d.path("a1.ndjson")), journal_line(0, "a") + "\n" + journal_line(1, "b") + "\n");
  AgentJournal again = d.load();
  EXPECT_EQ(again.next_seq(), 2u);
  EXPECT_EQ(again.append(text_event("c")).seq, 2u);
}

TEST(AgentJournal, DuplicateSeqsAreRenumberedAndRewritten) {
  JournalDir d;
  d.write("a1.ndjson", journal_line(0, "a") + "\n" + journal_line(1, "b") + "\n" + journal_line(1, "c") + "\n" +
                           journal_line(2, "d") + "\n");
  LogCapture log;
  AgentJournal j = d.load();
  EXPECT_EQ(seqs(j), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(texts(j), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(log.contains("[agent] migrated 4 journal entries in " + d.path("a1.ndjson") +
                           " to a dense unique sequence"));
  EXPECT_EQ(read_file(d.path("a1.ndjson")), journal_line(0, "a") + "\n" + journal_line(1, "b") + "\n" +
                                                journal_line(2, "c") + "\n" + journal_line(3, "d") + "\n");
}

TEST(AgentJournal, ATornLastLineDoesNotSwallowTheNextEvent) {
  // A crash cut the last line short, and one before it ended without its line end.
  for (const std::string& tail : {journal_line(1, "b"), journal_line(1, "b").substr(0, 20)}) {
    JournalDir d;
    d.write("a1.ndjson", journal_line(0, "a") + "\n" + tail);
    {
      AgentJournal j = d.load();
      j.append(text_event("next"));
    }
    AgentJournal again = d.load();
    const bool whole = tail.back() == '}';
    EXPECT_EQ(texts(again), whole ? (std::vector<std::string>{"a", "b", "next"})
                                  : (std::vector<std::string>{"a", "next"}))
        << tail;
    EXPECT_EQ(seqs(again).back(), whole ? 2u : 1u);
  }
}

TEST(AgentJournal, LinesThatAreNotUtf8AreDroppedAndTheRestSurvivesRestarts) {
  JournalDir d;
  d.write("a1.ndjson", journal_line(0, "a") + "\n" + "{\"seq\":1,\"event\":\xff}\n" + journal_line(2, "c") + "\n");
  LogCapture log;
  {
    AgentJournal j = d.load();
    EXPECT_EQ(texts(j), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(seqs(j), (std::vector<std::uint64_t>{0, 1}));
    j.append(text_event("d"));
  }
  EXPECT_TRUE(log.contains("[agent] skipping journal line in " + d.path("a1.ndjson") + " that is not valid UTF-8"));
  for (int restart = 0; restart < 2; ++restart) {
    AgentJournal j = d.load();
    EXPECT_EQ(texts(j), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(seqs(j), (std::vector<std::uint64_t>{0, 1, 2}));
  }
}

TEST(AgentJournal, CorruptAndBlankLines) {
  JournalDir d;
  d.write("a1.ndjson", journal_line(0, "a") + "\n  \n{\"seq\":1,\"event\":{\"type\":\"nope\"}}\n" +
                           journal_line(2, "c") + "\n");
  LogCapture log;
  AgentJournal j = d.load();
  EXPECT_EQ(texts(j), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(log.contains_prefix("[agent] skipping corrupt journal line in " + d.path("a1.ndjson") + ": "));
  EXPECT_EQ(read_file(d.path("a1.ndjson")), journal_line(0, "a") + "\n" + journal_line(1, "c") + "\n");

  // Blank lines alone: an empty history, the file left as it is.
  JournalDir blank;
  blank.write("a1.ndjson", "\n   \n\n");
  EXPECT_EQ(blank.load().next_seq(), 0u);
  EXPECT_EQ(read_file(blank.path("a1.ndjson")), "\n   \n\n");
}

TEST(AgentJournal, ProviderSessionIdIsWrittenOnceAndReplacedAtomically) {
  JournalDir d;
  {
    AgentJournal j = d.load();
    j.record_provider_session_id("abc");
    const auto first = fs::last_write_time(d.path("a1.meta.json"));
    j.record_provider_session_id("abc");
    EXPECT_EQ(fs::last_write_time(d.path("a1.meta.json")), first);
    EXPECT_EQ(read_file(d.path("a1.meta.json")), R"({"provider_session_id":"abc"})");
    j.record_provider_session_id("def");
  }
  EXPECT_EQ(read_file(d.path("a1.meta.json")), R"({"provider_session_id":"def"})");
  EXPECT_EQ(d.load().provider_session_id(), "def");
  for (const auto& entry : fs::directory_iterator(d.dir / std::string(kJournalDirName))) {
    EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

TEST(AgentJournal, UnsafeIdsAndALinkedDirectoryRunMemoryOnly) {
  LogCapture log;
  JournalDir d;
  AgentJournal j = AgentJournal::load(d.dir.path(), "Upper");
  EXPECT_TRUE(j.memory_only_journal());
  EXPECT_EQ(j.append(text_event("a")).seq, 0u);
  j.record_provider_session_id("abc");
  EXPECT_FALSE(j.provider_session_id());
  EXPECT_TRUE(log.contains(
      "[agent] refusing to derive journal names from unsafe session id Upper; running memory-only"));
  EXPECT_TRUE(log.contains("[agent] failed to persist provider session id to : journal directory is unavailable "
                           "for durable metadata"));

  TempDir other("agent-journal-target");
  JournalDir linked;
  fs::create_symlink(other.path(), linked.dir / std::string(kJournalDirName));
  AgentJournal l = linked.load();
  EXPECT_TRUE(l.memory_only_journal());
  l.append(text_event("a"));
  EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST(AgentJournal, AFailedWriteDegradesUntilARepairRewritesEverything) {
  os::ManualClock clock;
  JournalDir d;
  AgentJournal j = AgentJournal::load(d.dir.path(), "a1", clock);
  j.append(text_event("a"));
  // Files of this process may not grow past 200 bytes: the next line is cut
  // short and the write fails.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  j.append(text_event(std::string(300, 'b')));
  EXPECT_TRUE(j.degraded());
  EXPECT_TRUE(j.repair_pending());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  // Within the back-off nothing is written; the events are kept.
  j.append(text_event("c"));
  EXPECT_TRUE(j.repair_pending());
  EXPECT_EQ(j.next_seq(), 3u);
  clock.advance(std::chrono::milliseconds(400));
  // The rewrite is handed out (its holder runs it outside the journal's lock);
  // an event appended meanwhile follows it into the file.
  auto appended = j.append(text_event("d"));
  ASSERT_TRUE(appended.repair);
  EXPECT_FALSE(j.append(text_event("e")).repair);
  j.finish_repair(AgentJournal::run_repair(*appended.repair), appended.repair->events);
  EXPECT_FALSE(j.degraded());
  EXPECT_FALSE(j.repair_pending());
  AgentJournal again = d.load();
  EXPECT_EQ(texts(again), (std::vector<std::string>{"a", std::string(300, 'b'), "c", "d", "e"}));
  EXPECT_EQ(seqs(again), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

TEST(AgentJournal, ReplaysOfPermissionsAndSnippets) {
  JournalDir d;
  AgentJournal j = d.load();
  j.append(AgentEvent::PermissionRequest{"r1", "Write", {}});
  j.append(AgentEvent::PermissionRequest{"r2", "Bash", {}});
  j.append(AgentEvent::PermissionResolved{"r1", ap::PermissionDecision::allow_session()});
  j.append(text_event("  first   answer\n"));
  j.append(text_event("   "));
  EXPECT_EQ(j.pending_permission_ids(), (std::set<std::string>{"r2"}));
  EXPECT_EQ(j.session_allowed_tools(), (std::set<std::string>{"Write"}));
  EXPECT_EQ(j.latest_assistant_text_snippet(), "first answer");
  EXPECT_EQ(j.permission_tool_name("r2"), "Bash");
  EXPECT_FALSE(j.permission_tool_name("r9"));
}

TEST(AgentJournal, PreviewText) {
  EXPECT_EQ(compact_preview_text(std::string(240, 'x')), std::string(240, 'x'));
  EXPECT_EQ(compact_preview_text(std::string(241, 'x')), std::string(239, 'x') + "\u2026");
  EXPECT_EQ(compact_preview_text("two  \n   words"), "two words");
  EXPECT_EQ(compact_preview_text(" \t\n "), std::nullopt);
  // Characters, not bytes, are counted.
  std::string accents;
  for (int i = 0; i < 241; ++i) accents += "\xc3\xa9";
  auto preview = compact_preview_text(accents);
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview, accents.substr(0, 239 * 2) + "\u2026");
}

TEST(AgentJournal, BackoffDoublesToThirtySeconds) {
  EXPECT_EQ(journal_backoff(1).count(), 400);
  EXPECT_EQ(journal_backoff(2).count(), 800);
  EXPECT_EQ(journal_backoff(7).count(), 25600);
  EXPECT_EQ(journal_backoff(8).count(), 30000);
  EXPECT_EQ(journal_backoff(UINT32_MAX).count(), 30000);
}

TEST(AgentJournal, ANewSessionOfAnEndedIdStartsFresh) {
  JournalDir d;
  d.write("a1.ndjson", journal_line(0, "old") + "\n");
  d.write("a1.meta.json", R"({"provider_session_id":"old-session"})");
  auto first = open_agent_journal(d.dir.path(), "a1");
  auto fresh = open_new_agent_journal(d.dir.path(), "a1");
  ASSERT_NE(first, fresh);
  EXPECT_EQ(fresh->journal.next_seq(), 0u);
  EXPECT_FALSE(fresh->journal.provider_session_id());
  fresh->journal.append(AgentEvent::UserMessage{"new prompt"});
  // The stale holder no longer writes to the session's files.
  first->journal.append(text_event("stale"));
  auto reloaded = AgentJournal::load(d.dir.path(), "a1");
  ASSERT_EQ(reloaded.next_seq(), 1u);
  EXPECT_EQ(reloaded.events()[0].event, AgentEvent(AgentEvent::UserMessage{"new prompt"}));
  EXPECT_FALSE(reloaded.provider_session_id());
  // The ended session's files are kept aside.
  EXPECT_EQ(read_file(d.dir / (std::string(kJournalDirName) + "/ended/a1.ndjson")), journal_line(0, "old") + "\n");
  // While a holder lives, opening the id finds the same journal.
  EXPECT_EQ(open_agent_journal(d.dir.path(), "a1"), fresh);
}

}  // namespace
}  // namespace orvel::daemon::agent

namespace orvel::daemon::agent {
namespace {

TEST(AgentEventLine, IsTheEventsOwnSerialisationBuiltFromTheJournalLine) {
  JournalDir d;
  AgentJournal j = d.load();
  j.append(text_event("first"));
  json::Value input = json::Value::object();
  input.set("command", json::Value("ls \"x\""));
  AgentEvent tool = AgentEvent::ToolCall{"c1", "Bash", input};
  const auto appended = j.append(tool);
  for (const std::string id : {"a1", "quote\"and\\back"}) {
    const Event event{Event::AgentEvent{id, appended.seq, tool}};
    EXPECT_EQ(agent_event_line(id, appended.line), event_to_json_string(event) + "\n");
  }
}

}  // namespace
}  // namespace orvel::daemon::agent
