#include "task-transfer/companion/discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/companion_fixture.h"

namespace orvel::transfer_companion {
namespace {

namespace fs = std::filesystem;
using test_support::CompanionWorkspace;
using test_support::set_modified;

TEST(CompanionNames, PlainNamesExtensionsAndTypes) {
  for (const char* plain : {"a", "a/", "a//", "a/.", "é", "a.b", "..a", "a b"}) EXPECT_TRUE(is_plain_entry_name(plain)) << plain;
  for (const char* odd : {"", ".", "..", "/a", "./a", "a/b", "../a", "a/.."}) EXPECT_FALSE(is_plain_entry_name(odd)) << odd;
  EXPECT_FALSE(is_plain_entry_name(std::string_view("a\0b", 3)));

  const std::pair<const char*, const char*> types[] = {
      {"p.png", "image/png"},   {"P.PnG", "image/png"},         {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"}, {"a.gif", "image/gif"},         {"a.webp", "image/webp"},
      {"a.avif", "image/avif"}, {"s.css", "text/css"},          {"t.txt", "text/plain"},
      {"f.ico", "image/x-icon"}, {"f.woff", "font/woff"},       {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},    {"f.otf", "font/otf"},          {".png", "application/octet-stream"},
      {"png", "application/octet-stream"}, {"a.html", "application/octet-stream"},
      {"a.b.png", "image/png"}, {"a.\xff", "application/octet-stream"},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(companion_content_type(name), type) << name;
}

TEST(CompanionNames, ServerOrigin) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://LOCALHOST:03000/?x", "http://localhost:3000"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"http://127.0.0.1:65535/", "http://127.0.0.1:65535"},
      {"http://localhost:1/#top", "http://localhost:1"},
      {"https://localhost:3000", ""},
      {"http://user@localhost:3000", ""},
      {"http://localhost:0", ""},
      {"http://localhost:65536", ""},
      {"http://localhost:+80", ""},
      {"http://localhost", ""},
      {"http://localhost:", ""},
      {"http://127.0.0.2:3000", ""},
      {"http://[::1]", ""},
      {"http://example.com:3000", ""},
      {"http://localhost:3000/app", ""},
      {"http://localhost:3000?x", ""},
      {"localhost:3000", ""},
  };
  for (const auto& [url, origin] : cases) {
    EXPECT_EQ(parse_companion_server_url(url).value_or(""), origin) << url;
  }
}

struct Walk {
  Digest fingerprint{};
  std::string chosen;  // "id/document", or "" for none
};

Walk walk(const CompanionWorkspace& ws) {
  auto dir = open_workspace_dir(ws.path());
  EXPECT_TRUE(dir.has_value());
  auto tree = fingerprint_companion_tree(dir->get());
  EXPECT_TRUE(tree.has_value()) << tree.error().text();
  if (!tree) return {};
  Walk out{tree->fingerprint, ""};
  if (tree->candidate) out.chosen = tree->candidate->companion_id + "/" + tree->candidate->document_name;
  return out;
}

TEST(CompanionWalk, FingerprintFollowsTheTreeNotTheContents) {
  CompanionWorkspace ws;
  const Walk empty = walk(ws);
  EXPECT_EQ(empty.chosen, "");
  EXPECT_EQ(walk(ws).fingerprint, empty.fingerprint);
  fs::create_directory(ws.path() + "/.superpowers");
  const Walk superpowers = walk(ws);
  EXPECT_NE(superpowers.fingerprint, empty.fingerprint);

  ws.add_companion("c1");
  const std::string doc = ws.write_content("c1", "a.html", "<p>1</p>");
  const Walk one = walk(ws);
  EXPECT_EQ(one.chosen, "c1/a.html");
  EXPECT_EQ(walk(ws).fingerprint, one.fingerprint);

  // Touching a document (or any content entry) changes it.
  set_modified(doc, 1000);
  EXPECT_NE(walk(ws).fingerprint, one.fingerprint);

  // A stopped server: never chosen, but its state files count.
  const Walk before_stop = walk(ws);
  ws.write_state("c1", "server-stopped", "");
  const Walk stopped = walk(ws);
  EXPECT_EQ(stopped.chosen, "");
  EXPECT_NE(stopped.fingerprint, before_stop.fingerprint);
  fs::remove(ws.companion_dir("c1") + "/state/server-stopped");
  EXPECT_EQ(walk(ws).chosen, "c1/a.html");
  fs::remove(ws.companion_dir("c1") + "/state/server-info");
  EXPECT_EQ(walk(ws).chosen, "");
}

TEST(CompanionWalk, ChoosesTheNewestDocumentThenTheGreaterName) {
  CompanionWorkspace ws;
  ws.add_companion("c1");
  ws.add_companion("c2");
  set_modified(ws.write_content("c1", "a.html", "x"), 100, 5);
  set_modified(ws.write_content("c1", "b.html", "x"), 100, 5);
  set_modified(ws.write_content("c2", "z.html", "x"), 100, 5);
  EXPECT_EQ(walk(ws).chosen, "c2/z.html");  // equal times: the greater id
  set_modified(ws.companion_dir("c1") + "/content/a.html", 100, 6);
  EXPECT_EQ(walk(ws).chosen, "c1/a.html");  // newer by a nanosecond
  set_modified(ws.companion_dir("c1") + "/content/a.html", 100, 5);
  set_modified(ws.companion_dir("c2") + "/content/z.html", 99, 0);
  EXPECT_EQ(walk(ws).chosen, "c1/b.html");  // equal times within c1: b beats a

  // Not documents: upper-case extensions, ".html" alone; a.b.html is one.
  CompanionWorkspace names;
  names.add_companion("c");
  set_modified(names.write_content("c", "A.HTML", "x"), 300);
  set_modified(names.write_content("c", ".html", "x"), 300);
  set_modified(names.write_content("c", "a.b.html", "x"), 200);
  EXPECT_EQ(walk(names).chosen, "c/a.b.html");
}

TEST(CompanionWalk, SkipsWhatIsNotSafeToRead) {
  CompanionWorkspace ws;
  ws.add_companion("c");
  set_modified(ws.write_content("c", "a.html", "x"), 100);
  const std::string outside = ws.root().write("outside.html", "secret");
  fs::create_symlink(outside, ws.companion_dir("c") + "/content/link.html");
  set_modified(ws.companion_dir("c") + "/content/link.html", 500);
  set_modified(ws.write_content("c", "linked.html", "x"), 500);
  fs::create_hard_link(ws.companion_dir("c") + "/content/linked.html", ws.root() / "second-link");
  if (::geteuid() == 0) {
    set_modified(ws.write_content("c", "foreign.html", "x"), 500);
    ASSERT_EQ(::chown((ws.companion_dir("c") + "/content/foreign.html").c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(walk(ws).chosen, "c/a.html");

  // A linked companion directory or ".superpowers" is not followed.
  CompanionWorkspace linked;
  fs::create_directory_symlink(ws.path() + "/.superpowers", linked.path() + "/.superpowers");
  EXPECT_EQ(walk(linked).chosen, "");
  CompanionWorkspace linked_companion;
  fs::create_directories(linked_companion.path() + "/.superpowers/brainstorm");
  fs::create_directory_symlink(ws.companion_dir("c"), linked_companion.companion_dir("c"));
  EXPECT_EQ(walk(linked_companion).chosen, "");
  // A workspace path that is itself a link is refused.
  fs::create_directory_symlink(ws.path(), ws.root() / "link-ws");
  EXPECT_FALSE(open_workspace_dir(ws.root() / "link-ws").has_value());
  EXPECT_FALSE(open_workspace_dir("relative").has_value());
}

TEST(CompanionWalk, OneWalkListsAtMost4096Entries) {
  CompanionWorkspace ws;
  ws.add_companion("c");  // "brainstorm" lists 1 entry
  for (int i = 0; i < 4094; ++i) ws.write_content("c", "f" + std::to_string(i), "");
  EXPECT_EQ(walk(ws).chosen, "");
  ws.write_content("c", "a.html", "");  // 4096 in all
  EXPECT_EQ(walk(ws).chosen, "c/a.html");
  ws.write_content("c", "b.html", "");
  auto dir = open_workspace_dir(ws.path());
  auto tree = fingerprint_companion_tree(dir->get());
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().kind, VisualCompanionError::Kind::ResourceLimit);
}

}  // namespace
}  // namespace orvel::transfer_companion
