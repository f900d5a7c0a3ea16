#include "task-transfer/stores/replay_stores.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "os/files.h"
#include "task-transfer/crypto/digest.h"
#include "testing/files.h"

namespace orvel::transfer_stores {
namespace {

using namespace std::chrono_literals;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace tp = transfer_protocol;
namespace fs = std::filesystem;

constexpr std::uint64_t kDayMs = 86'400'000;

struct Fixture {
  TempDir tmp{"replay"};
  os::ManualClock clock;
  ReplayStoreSettings settings = [this] {
    ReplayStoreSettings s = replay_store_paths(tmp / "state", "node-a", 900s, 2592000s, 256, 4096, 256);
    s.clock = &clock;
    return s;
  }();
  std::uint64_t now() const { return clock.wall_ms(); }
  std::string dir(std::string_view store) const { return settings.store_dir + "/" + std::string(store); }
  std::string path(std::string_view store, std::string_view key) const {
    return dir(store) + "/" + replay_record_file_name(key);
  }
  // A record file put in place directly (fast; no sync).
  template <class Record>
  void put(std::string_view store, std::string_view key, const Record& r) const {
    fs::create_directories(dir(store));
    write_file(path(store, key), tp::record_file_text(r));
  }
};

tp::StoredImportCommitReceipt receipt(std::string id, std::uint64_t created, bool applied) {
  return tp::StoredImportCommitReceipt{std::move(id), "peer-b", std::nullopt, std::nullopt, "src", "dst",
                                       std::nullopt,  std::nullopt, created, applied};
}

std::size_t files_in(const std::string& dir) {
  return fs::exists(dir) ? std::size_t(std::distance(fs::directory_iterator(dir), {})) : 0;
}

TEST(ReplayStores, AReceiptIsWrittenPrettyUnderItsDigestPrivately) {
  Fixture f;
  EXPECT_EQ(f.settings.store_dir, f.tmp / "state/transfer-replay/bm9kZS1h");
  ReceiptTable table;
  ASSERT_TRUE(write_import_commit_receipt(f.settings, table, "t1", {receipt("t1", 5, false)}).has_value());
  const std::string path = f.settings.store_dir + "/receipts/" + transfer_crypto::sha256_hex("t1") + ".json";
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"transfer_id\": \"t1\",\n"
            "  \"target_peer_id\": \"peer-b\",\n"
            "  \"target_peer\": null,\n"
            "  \"transport\": null,\n"
            "  \"source_task_id\": \"src\",\n"
            "  \"destination_local_task_id\": \"dst\",\n"
            "  \"content_commitment\": null,\n"
            "  \"destination_repo_id\": null,\n"
            "  \"created_at_unix_ms\": 5,\n"
            "  \"applied\": false\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.dir("receipts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(table.contains("t1"));
  EXPECT_EQ(files_in(f.dir("receipts")), 1u);  // no temporary file left

  auto reopened = open_receipt_store(f.settings);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(reopened->at("t1").receipt, receipt("t1", 5, false));
  EXPECT_FALSE(reopened->at("t1").event_queued);
}

TEST(ReplayStores, OpeningAMissingStoreCreatesNothing) {
  Fixture f;
  EXPECT_TRUE(open_receipt_store(f.settings).value().empty());
  EXPECT_TRUE(open_outgoing_reservation_store(f.settings).value().empty());
  EXPECT_TRUE(open_incoming_reservation_store(f.settings).value().empty());
  EXPECT_TRUE(open_authenticated_request_store(f.settings).value().empty());
  EXPECT_TRUE(open_accepted_payload_store(f.settings).value().empty());
  EXPECT_FALSE(fs::exists(f.tmp / "state"));
}

TEST(ReplayStores, TooManyUnappliedReceiptsRefuseTheStart) {
  Fixture f;
  for (int i = 0; i < 256; ++i) f.put("receipts", fmt::format("u{}", i), receipt(fmt::format("u{}", i), 1, false));
  EXPECT_EQ(open_receipt_store(f.settings).value().size(), 256u);
  f.put("receipts", "u256", receipt("u256", 1, false));
  auto refused = open_receipt_store(f.settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid runtime config: replay store contains 257 unapplied receipts, exceeding configured maximum 256");
  EXPECT_EQ(files_in(f.dir("receipts")), 257u);
}

TEST(ReplayStores, AppliedReceiptsKeepTheNewest4096WithinThirtyDays) {
  Fixture f;
  const std::uint64_t now = f.now();
  for (int i = 0; i < 5000; ++i) {
    f.put("receipts", fmt::format("a{}", i), receipt(fmt::format("a{}", i), now - 1000 - std::uint64_t(i), true));
  }
  f.put("receipts", "exactly-30-days", receipt("exactly-30-days", now - 30 * kDayMs, true));
  f.put("receipts", "future", receipt("future", now + kDayMs, true));
  f.put("receipts", "old-unapplied", receipt("old-unapplied", 1, false));
  auto table = open_receipt_store(f.settings);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_EQ(table->size(), 4096u + 1);  // the newest applied (the future one among them) and the unapplied
  EXPECT_TRUE(table->contains("future"));
  EXPECT_TRUE(table->contains("a0"));
  EXPECT_TRUE(table->contains("a4094"));
  EXPECT_FALSE(table->contains("a4095"));
  EXPECT_TRUE(table->contains("old-unapplied"));
  EXPECT_FALSE(fs::exists(f.path("receipts", "exactly-30-days")));
  EXPECT_FALSE(fs::exists(f.path("receipts", "a4999")));
  EXPECT_EQ(files_in(f.dir("receipts")), 4097u);

  // Pruning: a day later, the one a millisecond short of 30 days is kept until it is not.
  ReceiptTable small;
  small["young"] = {receipt("young", now - 30 * kDayMs + 1, true)};
  small["edge"] = {receipt("edge", now - 30 * kDayMs, true)};
  small["pending"] = {receipt("pending", 1, false)};
  prune_receipts(f.settings, small);
  EXPECT_TRUE(small.contains("young"));
  EXPECT_FALSE(small.contains("edge"));
  EXPECT_TRUE(small.contains("pending"));
  f.clock.advance(1ms);
  prune_receipts(f.settings, small);
  EXPECT_FALSE(small.contains("young"));
  EXPECT_TRUE(small.contains("pending"));
}

TEST(ReplayStores, PruningKeepsTheRetainedCountOfApplied) {
  Fixture f;
  f.settings.max_retained_applied_receipts = 2;
  ReceiptTable table;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(write_import_commit_receipt(f.settings, table, fmt::format("r{}", i),
                                            {receipt("", f.now() - std::uint64_t(i), true)})
                    .has_value());
  }
  prune_receipts(f.settings, table);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.contains("r0") && table.contains("r1"));
  EXPECT_EQ(files_in(f.dir("receipts")), 2u);
}

TEST(ReplayStores, ReservationsAndRequestsExpireByTheirRules) {
  Fixture f;
  const std::uint64_t now = f.now();
  auto incoming = [](std::string id, std::uint64_t created, bool committed) {
    return tp::StoredIncomingTransferReservation{id, "peer-b", "t", std::nullopt, created, committed, std::nullopt,
                                                 false, std::nullopt};
  };
  f.put("incoming-reservations", "old-committed", incoming("old-committed", now - 10 * kDayMs, true));
  f.put("incoming-reservations", "edge", incoming("edge", now - 900'000, false));
  f.put("incoming-reservations", "young", incoming("young", now - 899'999, false));
  auto in = open_incoming_reservation_store(f.settings).value();
  EXPECT_TRUE(in.contains("old-committed"));
  EXPECT_FALSE(in.contains("edge"));
  EXPECT_FALSE(fs::exists(f.path("incoming-reservations", "edge")));
  ASSERT_TRUE(in.contains("young"));
  f.clock.advance(1ms);
  expire_incoming_reservations(f.settings, in);
  EXPECT_FALSE(in.contains("young"));
  EXPECT_FALSE(fs::exists(f.path("incoming-reservations", "young")));
  EXPECT_TRUE(in.contains("old-committed"));

  auto outgoing = [](std::string id, std::uint64_t created) {
    return tp::StoredOutgoingTransferReservation{id, "peer-b", "t", std::nullopt, tp::TransferTransport::Lan, created};
  };
  f.put("reservations", "edge", outgoing("edge", f.now() - 900'000));
  f.put("reservations", "ten-seconds", outgoing("ten-seconds", f.now() - 10'000));
  auto out = open_outgoing_reservation_store(f.settings).value();
  EXPECT_FALSE(out.contains("edge"));
  ASSERT_TRUE(out.contains("ten-seconds"));
  EXPECT_EQ(f.clock.steady() - out.at("ten-seconds").added_at, 10s);
  EXPECT_EQ(out.at("ten-seconds").stored.transport, tp::TransferTransport::Lan);

  f.put("authenticated-peer-requests", "now", tp::StoredAuthenticatedPeerRequest{"now", f.now()});
  f.put("authenticated-peer-requests", "past", tp::StoredAuthenticatedPeerRequest{"past", f.now() - 1});
  auto auth = open_authenticated_request_store(f.settings).value();
  ASSERT_TRUE(auth.contains("now"));
  EXPECT_TRUE(auth.at("now").persisted);
  EXPECT_FALSE(auth.contains("past"));
  EXPECT_FALSE(fs::exists(f.path("authenticated-peer-requests", "past")));
  EXPECT_TRUE(check_authenticated_request_count(auth, 1).has_value());
  EXPECT_EQ(check_authenticated_request_count(auth, 0).error().message(),
            "invalid runtime config: replay store contains 1 authenticated requests, exceeding configured maximum 0");
}

TEST(ReplayStores, OpeningDeletesOnlyWhatReadsAndIsWrong) {
  Fixture f;
  const std::string dir = f.dir("authenticated-peer-requests");
  const tp::StoredAuthenticatedPeerRequest good{"a\nb", f.now() + 5};
  ASSERT_TRUE(record_authenticated_request(f.settings, good.replay_key, good.expires_at_unix_ms).has_value());
  const std::string corrupt = f.path("authenticated-peer-requests", "x");
  write_file(corrupt, "{\"replay_key\":");
  const std::string misnamed = f.path("authenticated-peer-requests", "y");
  write_file(misnamed, tp::record_file_text(tp::StoredAuthenticatedPeerRequest{"z", f.now() + 5}));
  const std::string leftover = dir + "/." + replay_record_file_name("w") + ".1.2.tmp";
  write_file(leftover, "{");
  write_file(dir + "/README", "kept");
  // A record file that cannot be read: the opening fails and deletes nothing.
  const std::string unreadable = f.path("authenticated-peer-requests", "v");
  ASSERT_TRUE(fs::create_directory(unreadable));

  auto failed = open_authenticated_request_store(f.settings);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("i/o error: reading " + unreadable)) << failed.error().message();
  EXPECT_TRUE(fs::exists(f.path("authenticated-peer-requests", good.replay_key)));
  EXPECT_TRUE(fs::exists(unreadable));

  fs::remove(unreadable);
  auto opened = open_authenticated_request_store(f.settings);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_EQ(opened->size(), 1u);
  EXPECT_EQ(opened->at(good.replay_key).expires_at_unix_ms, good.expires_at_unix_ms);
  EXPECT_FALSE(fs::exists(corrupt));
  EXPECT_FALSE(fs::exists(misnamed));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(dir + "/README"));

  // A file this user may not read (checked as another user when run as root).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0) {
      if (::chown(f.tmp.path().c_str(), 65534, 65534) != 0) ::_exit(2);
      for (const auto& e : fs::recursive_directory_iterator(f.tmp.path())) {
        if (::lchown(e.path().c_str(), 65534, 65534) != 0) ::_exit(2);
      }
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    }
    const std::string denied = f.path("authenticated-peer-requests", good.replay_key);
    if (::chmod(denied.c_str(), 0) != 0) ::_exit(3);
    auto r = open_authenticated_request_store(f.settings);
    const bool kept = fs::exists(denied);
    ::_exit(!r.has_value() && r.error().message().find("Permission denied") != std::string::npos && kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_EQ(::chmod(f.path("authenticated-peer-requests", good.replay_key).c_str(), 0600), 0);
  delete_authenticated_request(f.settings, good.replay_key);
  delete_authenticated_request(f.settings, good.replay_key);  // already gone
  EXPECT_TRUE(remove_outgoing_reservation_checked(f.settings, "never-written").has_value());
}

// A source's accepted payloads: one file named by the source, oldest first,
// the oldest dropped beyond the maximum when a payload is added and when the
// store is opened with a smaller maximum.
TEST(ReplayStores, AcceptedPayloadsAreKeptBySourceUpToTheNewestMaximum) {
  Fixture f;
  f.settings.max_accepted_payloads_per_source = 3;
  tp::StoredAcceptedPayloads alpha;
  for (int n = 1; n <= 4; ++n) {
    add_accepted_payload(alpha, {fmt::format("n{}", n), fmt::format("t{}", n)}, f.settings.max_accepted_payloads_per_source);
  }
  EXPECT_EQ(find_accepted_payload(alpha, "n1"), nullptr);
  ASSERT_NE(find_accepted_payload(alpha, "n4"), nullptr);
  EXPECT_EQ(find_accepted_payload(alpha, "n4")->transfer_id, "t4");
  ASSERT_TRUE(store_accepted_payloads(f.settings, "alpha", alpha).has_value());
  EXPECT_EQ(read_file(f.path("accepted-payloads", "alpha")),
            "{\n"
            "  \"source_peer_id\": \"alpha\",\n"
            "  \"payloads\": [\n"
            "    {\n"
            "      \"nonce\": \"n2\",\n"
            "      \"transfer_id\": \"t2\"\n"
            "    },\n"
            "    {\n"
            "      \"nonce\": \"n3\",\n"
            "      \"transfer_id\": \"t3\"\n"
            "    },\n"
            "    {\n"
            "      \"nonce\": \"n4\",\n"
            "      \"transfer_id\": \"t4\"\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(f.path("accepted-payloads", "alpha").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  tp::StoredAcceptedPayloads beta{"ignored", {{"b1", "t9"}}};
  ASSERT_TRUE(store_accepted_payloads(f.settings, "beta", beta).has_value());
  // Under another source's name: not a record of that source.
  f.put("accepted-payloads", "gamma", tp::StoredAcceptedPayloads{"delta", {{"d1", "t1"}}});

  auto opened = open_accepted_payload_store(f.settings);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->size(), 2u);
  EXPECT_EQ(opened->at("alpha"), alpha);
  EXPECT_EQ(opened->at("beta"), (tp::StoredAcceptedPayloads{"beta", {{"b1", "t9"}}}));
  EXPECT_FALSE(fs::exists(f.path("accepted-payloads", "gamma")));

  f.settings.max_accepted_payloads_per_source = 2;
  opened = open_accepted_payload_store(f.settings);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->at("alpha").payloads, (std::vector<tp::AcceptedPayload>{{"n3", "t3"}, {"n4", "t4"}}));
}

// The directory sync after the rename fails: the new record is on disk, so the
// table takes it too, and the caller still learns of the failure.
TEST(ReplayStores, AFailedDirectorySyncLeavesTableAndDiskAgreeing) {
  Fixture f;
  IncomingReservationTable table;
  tp::StoredIncomingTransferReservation r{"t", "peer-b", "s", std::nullopt, 1, false, std::nullopt, false, std::nullopt};
  ASSERT_TRUE(write_incoming_reservation(f.settings, table, "t", r).has_value());
  r.committed = true;
  const auto previous = os::detail::replace_dir_sync([](int) {
    errno = EIO;
    return -1;
  });
  auto written = write_incoming_reservation(f.settings, table, "t", r);
  os::detail::replace_dir_sync(previous);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().message().find("Input/output error"), std::string::npos) << written.error().message();
  EXPECT_TRUE(table.at("t").committed);
  EXPECT_TRUE(open_incoming_reservation_store(f.settings).value().at("t").committed);

  auto auth = [&] {
    const auto prev = os::detail::replace_dir_sync([](int) {
      errno = EIO;
      return -1;
    });
    auto w = record_authenticated_request(f.settings, "k", 9);
    os::detail::replace_dir_sync(prev);
    return w;
  }();
  ASSERT_FALSE(auth.has_value());
  EXPECT_TRUE(auth.error().record_in_place);

  // A write that fails before the rename changes neither.
  ASSERT_EQ(::chmod(f.dir("incoming-reservations").c_str(), 0500), 0);
  r.committed = false;
  if (::geteuid() != 0) {
    EXPECT_FALSE(write_incoming_reservation(f.settings, table, "t", r).has_value());
    EXPECT_TRUE(table.at("t").committed);
  }
  ASSERT_EQ(::chmod(f.dir("incoming-reservations").c_str(), 0700), 0);
}

}  // namespace
}  // namespace orvel::transfer_stores
