#pragma once

// Materializing the active companion: one self-contained document another
// machine can show without this machine's files or the skill's server. The
// HTML with its images inlined, the companion's other files as assets, the
// skill server's origin, the kind of document, and a revision that changes
// whenever the content's names, sizes, modes or times change.
//
// A scan state remembers the fingerprint of its last cacheable outcome, so an
// idle companion is scanned without reading any file. A node-wide budget
// bounds how many materializations run at once and the memory they hold.
// Blocking work.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "task-transfer/companion/discovery.h"
#include "task-transfer/protocol/server_frame.h"

namespace orvel::transfer_companion {

using transfer_protocol::CompanionAsset;

// Limits of one materialization.
inline constexpr std::uint64_t kMaxDocumentBytes = 1048576;
inline constexpr std::uint64_t kMaxServerInfoBytes = 16384;
inline constexpr std::size_t kMaxAssets = 32;
inline constexpr std::uint64_t kMaxAssetBytes = 4194304;
inline constexpr std::uint64_t kMaxAssetTotalBytes = 16777216;
// What one materialization reserves of the budget, with and without assets.
inline constexpr std::uint64_t kReservationWithAssets = 25515350;
inline constexpr std::uint64_t kReservationWithoutAssets = 3932160;

// A materialized companion.
struct CompanionDescriptor {
  std::string companion_id;  // also the session id of its events
  std::string revision;      // "descriptor-sha256:" and 64 hex digits
  std::string html;
  std::vector<CompanionAsset> assets;
  std::optional<std::string> source_origin;
  bool full_document = false;
  // False when a file could not be used for a reason that may pass (an unusual
  // system error, a file refused for its type, links or owner): the outcome
  // must not be cached.
  bool stable = true;
};

// Concurrent materializations and the bytes they hold, node-wide.
class MaterializationBudget : public std::enable_shared_from_this<MaterializationBudget> {
 public:
  // Values below 1 are taken as 1.
  static std::shared_ptr<MaterializationBudget> create(std::uint64_t max_materializations, std::uint64_t max_bytes);

  // One materialization's slot and bytes, given back when it goes.
  class Reservation {
   public:
    Reservation(std::shared_ptr<MaterializationBudget> budget, std::uint64_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}
    Reservation(Reservation&&) noexcept = default;
    Reservation& operator=(Reservation&&) noexcept = default;
    ~Reservation();

   private:
    std::shared_ptr<MaterializationBudget> budget_;
    std::uint64_t bytes_ = 0;
  };
  // None when every slot is taken or the bytes do not fit.
  std::optional<Reservation> try_reserve(std::uint64_t bytes);

  // Asset texts no frame needs any more, kept (emptied, their room and pages
  // kept) for the next materializations to encode into: a changing companion
  // is not faulted into fresh pages on every scan. At most what the budget's
  // materializations may hold together; the rest is freed.
  void keep_texts(std::vector<CompanionAsset>&& assets);
  std::vector<std::string> take_texts();
  // Frees every kept text.
  void release_texts();

  MaterializationBudget(std::uint64_t max_materializations, std::uint64_t max_bytes);

 private:
  const std::uint64_t max_materializations_;
  const std::uint64_t max_bytes_;
  std::mutex mutex_;
  std::uint64_t materializations_ = 0;
  std::uint64_t bytes_ = 0;
  std::vector<std::string> texts_;
  std::uint64_t text_bytes_ = 0;
};

inline std::shared_ptr<MaterializationBudget> new_materialization_budget(std::uint64_t max_materializations,
                                                                         std::uint64_t max_bytes) {
  return MaterializationBudget::create(max_materializations, max_bytes);
}

// What one scan loop remembers between scans.
struct CompanionScanState {
  std::shared_ptr<MaterializationBudget> budget;
  // (assets wanted, fingerprint) of the last outcome that may be reused.
  std::optional<std::pair<bool, Digest>> remembered;

  void forget() { remembered.reset(); }
};

inline CompanionScanState new_companion_scan_state(std::shared_ptr<MaterializationBudget> budget = {}) {
  return CompanionScanState{std::move(budget), std::nullopt};
}

struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
struct NoCompanion {
  bool operator==(const NoCompanion&) const = default;
};
using MaterializeOutcome = std::variant<Unchanged, NoCompanion, CompanionDescriptor>;

// Unchanged when the tree's fingerprint (and the assets flag) equals the
// remembered one; otherwise the active companion materialized, or none.
Result<MaterializeOutcome> materialize_companion_with_budget(CompanionScanState& state, std::string_view workspace,
                                                             bool assets_wanted);
// With assets: what the scan worker sends.
inline Result<MaterializeOutcome> materialize_visual_companion(CompanionScanState& state,
                                                               std::string_view workspace) {
  return materialize_companion_with_budget(state, workspace, true);
}

// The candidate's document and files; none without a candidate. Fails with
// "visual companion changed during materialization" when the content changed
// meanwhile. Closes the candidate's descriptors. Asset texts are encoded
// into those the budget (when given) kept.
Result<std::optional<CompanionDescriptor>> materialize_companion_document(std::optional<CompanionCandidate> candidate,
                                                                         bool assets_wanted,
                                                                         MaterializationBudget* budget = nullptr);

// "descriptor-sha256:<hex>" over the companion id, the document name and the
// content directory's metadata, listing and entries.
Result<std::string> companion_descriptor_revision(const CompanionCandidate& candidate);

// The active companion's id and revision, or none.
struct CompanionIdentity {
  std::string companion_id;
  std::string revision;
  bool operator==(const CompanionIdentity&) const = default;
};
Result<std::optional<CompanionIdentity>> current_companion_identity(int workspace_dir);

}  // namespace orvel::transfer_companion
