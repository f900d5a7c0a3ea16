#include "task-transfer/companion/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "task-transfer/companion/materialize.h"
#include "task-transfer/crypto/digest.h"
#include "testing/companion_fixture.h"

namespace orvel::transfer_companion {
namespace {

namespace fs = std::filesystem;
using test_support::CompanionWorkspace;
using test_support::DesktopDatabase;
using test_support::read_file;
using test_support::write_file;

std::string show(const Result<void>& r) { return r ? "ok" : r.error().text(); }

using transfer_crypto::sha256_hex;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Task "t1" whose workspace holds companion "c1" with one document.
class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.add_companion("c1");
    ws_.write_content("c1", "a.html", "<button>yes</button>");
    db_.add_task("t1", "branch-1", ws_.path());
    db_.exec("INSERT INTO pipeline_item (id, branch) VALUES ('t2', 'b2')");
    revision_ = current_revision();
  }

  std::string current_revision() {
    auto dir = open_workspace_dir(ws_.path());
    auto identity = current_companion_identity(dir->get());
    EXPECT_TRUE(identity && *identity);
    return identity && *identity ? (*identity)->revision : "";
  }

  CompanionEvent click(std::string id, std::string choice = "yes") const {
    return CompanionEvent{"c1", revision_, std::move(id), "click", std::move(choice), "", std::nullopt, 1700000000000};
  }
  Result<void> append(const CompanionEvent& event, std::string_view task = "t1") const {
    return append_companion_event(db_.path(), task, "c1", revision_, event);
  }

  std::string state(std::string_view name = "") const { return ws_.companion_dir("c1") + "/state/" + std::string(name); }
  std::string markers() const { return state("event-idempotency"); }
  std::vector<std::string> log_lines() const { return lines_of(read_file(state("events"))); }
  std::set<std::string> marker_files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(markers())) {
      const std::string name = e.path().filename();
      out.insert(name.starts_with("events-generation-") ? "generation" : name);
    }
    return out;
  }

  CompanionWorkspace ws_{"event-log"};
  DesktopDatabase db_{ws_.root() / "orvel-v2.db"};
  std::string revision_;
};

TEST_F(EventLog, AppendsEachEventOnce) {
  ASSERT_EQ(show(append(click("e1"))), "ok");
  ASSERT_EQ(show(append(click("e1"))), "ok");  // delivered again
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"({"session_id":"c1","revision":"descriptor-sha256:)")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"(","event_id":"e1","type":"click","choice":"yes","text":"","id":null,"timestamp":1700000000000})"))
      << lines[0];
  const std::string e1 = sha256_hex("e1");
  EXPECT_EQ(marker_files(), (std::set<std::string>{"generation", e1 + ".committed"}));
  EXPECT_EQ(read_file(markers() + "/" + e1 + ".committed"), "0\n" + lines[0] + "\n");

  // The same id with other content is refused, and writes nothing.
  EXPECT_EQ(show(append(click("e1", "no"))), "InvalidEvent");
  ASSERT_EQ(show(append(click("e2", "no"))), "ok");
  lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("event_id":"e2")"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(state("events").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(markers().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((markers() + "/" + e1 + ".committed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What the log makes is 0600 (files) and 0700 (its marker directory) even
// under a umask that takes the owner's own bits; the skill's directories
// around it keep the modes the skill gave them.
TEST_F(EventLog, WhatItMakesIsPrivateWhateverTheUmaskAndTheSkillsDirectoriesKeepTheirs) {
  ::chmod(state().c_str(), 0755);
  ::chmod(ws_.companion_dir("c1").c_str(), 0751);
  const mode_t old_mask = ::umask(0277);
  const auto appended = append(click("e1"));
  ::umask(old_mask);
  ASSERT_EQ(show(appended), "ok");
  const auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(state("events")), 0600u);
  EXPECT_EQ(mode(markers()), 0700u);
  for (const auto& e : fs::directory_iterator(markers())) EXPECT_EQ(mode(e.path()), 0600u) << e.path();
  EXPECT_EQ(mode(state()), 0755u);
  EXPECT_EQ(mode(ws_.companion_dir("c1")), 0751u);
}

TEST_F(EventLog, RefusesEventsThatDoNotFit) {
  const std::string long_text(4096, 't');
  struct Case {
    std::string what;
    CompanionEvent event;
    std::string expected;
  };
  auto with = [&](auto change) {
    CompanionEvent e = click("v");
    change(e);
    return e;
  };
  const Case cases[] = {
      {"type", with([](auto& e) { e.type = "tap"; }), "InvalidEvent"},
      {"empty choice", with([](auto& e) { e.choice = ""; }), "InvalidEvent"},
      {"choice 257", with([](auto& e) { e.choice = std::string(257, 'c'); }), "InvalidEvent"},
      {"id 257", with([](auto& e) { e.id = std::string(257, 'i'); }), "InvalidEvent"},
      {"text 4097", with([](auto& e) { e.text = std::string(4097, 't'); }), "InvalidEvent"},
      {"event id 129", with([](auto& e) { e.event_id = std::string(129, 'e'); }), "InvalidEvent"},
      {"empty event id", with([](auto& e) { e.event_id = ""; }), "InvalidEvent"},
      {"record over 8192", with([](auto& e) { e.text = std::string(2000, '\x01'); }), "InvalidEvent"},
      {"other session", with([](auto& e) { e.session_id = "c2"; }), "InvalidEvent"},
      {"at the limits", with([&](auto& e) {
         e.text = long_text;
         e.id = std::string(256, 'i');
         e.event_id = std::string(128, 'e');
       }),
       "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(append(c.event)), c.expected) << c.what;

  // Stale or unknown addresses.
  EXPECT_EQ(show(append_companion_event(db_.path(), "t1", "c1", revision_ + "0", click("s"))), "NotCurrent");
  EXPECT_EQ(show(append_companion_event(db_.path(), "t1", "../c1", revision_, click("s"))), "NotCurrent");
  EXPECT_EQ(show(append(click("s"), "t9")), "TaskMissing");
  EXPECT_EQ(show(append(click("s"), "t2")), "WorkspaceUnavailable");
  EXPECT_EQ(show(append_companion_event(ws_.root() / "missing.db", "t1", "c1", revision_, click("s"))),
            "failed to open Orvel database");
  ws_.write_content("c1", "b.html", "<p>newer</p>");
  EXPECT_EQ(show(append(click("s"))), "NotCurrent");
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(EventLog, CompletesWhatACrashLeftPending) {
  ASSERT_EQ(show(append(click("e1"))), "ok");
  // Killed after flushing e2's pending marker and half of its line.
  auto record = encode_companion_event_record(click("e2"));
  ASSERT_TRUE(record);
  const std::string log = read_file(state("events"));
  write_file(markers() + "/" + sha256_hex("e2") + ".pending", std::to_string(log.size()) + "\n" + *record + "\n");
  write_file(state("events"), log + record->substr(0, 10));

  ASSERT_EQ(show(append(click("e3"))), "ok");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], *record);
  EXPECT_NE(lines[2].find(R"("event_id":"e3")"), std::string::npos);
  EXPECT_EQ(marker_files(), (std::set<std::string>{"generation", sha256_hex("e1") + ".committed",
                                                   sha256_hex("e2") + ".committed", sha256_hex("e3") + ".committed"}));
  ASSERT_EQ(show(append(click("e2"))), "ok");  // and it counts as delivered
  EXPECT_EQ(log_lines().size(), 3u);

  // A corrupt pending marker is dropped; a torn last line is cut off.
  write_file(markers() + "/" + sha256_hex("e9") + ".pending", "junk");
  write_file(state("events"), read_file(state("events")) + R"({"session_id":"c1")");
  ASSERT_EQ(show(append(click("e4"))), "ok");
  lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find(R"("event_id":"e4")"), std::string::npos);
  EXPECT_EQ(marker_files().count(sha256_hex("e9") + ".pending"), 0u);
}

TEST_F(EventLog, ANewLogStartsANewGeneration) {
  ASSERT_EQ(show(append(click("e1"))), "ok");
  // Replaced by another file (made first, so it cannot reuse the inode).
  write_file(state("events.new"), "");
  fs::rename(state("events.new"), state("events"));
  ASSERT_EQ(show(append(click("e1"))), "ok");  // seen by the old log only
  EXPECT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(marker_files(), (std::set<std::string>{"generation", sha256_hex("e1") + ".committed"}));

  // A legacy log whose last 9000 bytes hold no line end cannot be repaired.
  fs::remove_all(markers());
  write_file(state("events"), std::string(9000, 'x'));
  EXPECT_EQ(show(append(click("e2"))), "visual companion events contains an oversized legacy tail");
  write_file(state("events"), std::string(8000, 'x'));
  ASSERT_EQ(show(append(click("e2"))), "ok");
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(EventLog, RefusesUnsafeFilesAndABusyLock) {
  const std::string outside = ws_.root().write("outside", "");
  fs::create_symlink(outside, state("events"));
  EXPECT_EQ(show(append(click("e1"))),
            "failed to open visual companion events: Too many levels of symbolic links (os error 40)");
  fs::remove(state("events"));
  write_file(state("events"), "");
  fs::create_hard_link(state("events"), ws_.root() / "second-link");
  EXPECT_EQ(show(append(click("e1"))), "visual companion events has an unsafe identity");
  fs::remove(ws_.root() / "second-link");
  EXPECT_EQ(read_file(outside), "");

  // Another holder of the lock: the append gives up after 250 ms.
  const int held = ::open(state("events").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(show(append(click("e1"))), "timed out locking visual companion events");
  ::close(held);
  EXPECT_EQ(show(append(click("e1"))), "ok");
}

TEST_F(EventLog, AtMost2048EventIdentities) {
  ASSERT_EQ(show(append(click("e0"))), "ok");
  for (int i = 1; i < 2048; ++i) write_file(markers() + "/" + std::to_string(i) + ".committed", "");
  EXPECT_EQ(show(append(click("e0"))), "ok");
  EXPECT_EQ(show(append(click("e1"))), "visual companion event identity limit reached");
}

TEST_F(EventLog, TwoProcessesAppendAtOnce) {
  constexpr int kEach = 12;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        const CompanionEvent event = click("p" + std::to_string(p) + "-" + std::to_string(i));
        // A machine busy enough may keep the other process's lock past 250 ms.
        for (int attempt = 0;; ++attempt) {
          auto r = append(event);
          if (r) break;
          if (r.error().text() != "timed out locking visual companion events" || attempt == 100) {
            ++failures;
            break;
          }
        }
      }
      ::_exit(failures);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::set<std::string> ids;
  for (const std::string& line : log_lines()) {
    auto event = transfer_protocol::deserialize_companion_event(line);
    ASSERT_TRUE(event.has_value()) << line;
    ids.insert(event->event_id);
  }
  EXPECT_EQ(ids.size(), 2u * kEach);
  // Every marker points at its own line: delivering each event again finds it.
  for (const std::string& id : ids) EXPECT_EQ(show(append(click(id))), "ok") << id;
  EXPECT_EQ(log_lines().size(), 2u * kEach);
}

}  // namespace
}  // namespace orvel::transfer_companion
