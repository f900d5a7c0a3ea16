#include "task-transfer/companion/materialize.h"

#include <algorithm>
#include <span>

#include "json/json.h"
#include "os/number.h"
#include "os/utf8.h"
#include "task-transfer/companion/html_images.h"
#include "task-transfer/crypto/digest.h"
#include "task-transfer/protocol/base64.h"
#include "task-transfer/protocol/stored.h"

namespace orvel::transfer_companion {
namespace {

using Kind = VisualCompanionError::Kind;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint64_t size_of(const struct stat& st) { return st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size); }

// Whether the text, after leading white space, opens a whole HTML page.
bool is_full_document(std::string_view text) {
  const std::string_view start = os::trim_white_space_start(text);
  auto begins = [&](std::string_view prefix) {
    if (start.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = start[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return begins("<!doctype") || begins("<html");
}

// The skill server's origin from "state/server-info", and whether that outcome
// is stable. Never fails.
std::pair<std::optional<std::string>, bool> read_source_origin(int state_dir) {
  PassiveFile info = open_passive_file(state_dir, kServerInfo);
  if (!info.file) return {std::nullopt, info.stable};
  if (size_of(info.file->status) > kMaxServerInfoBytes) return {std::nullopt, true};
  auto bytes = read_at_most(info.file->fd.get(), kMaxServerInfoBytes + 1, size_of(info.file->status));
  if (!bytes) return {std::nullopt, is_stable_error(bytes.error().code)};
  if (bytes->size() > kMaxServerInfoBytes) return {std::nullopt, true};
  auto value = json::Value::parse(*bytes);
  if (!value) return {std::nullopt, true};
  const json::Value* url = value->find("url");
  if (url == nullptr || !url->is_string()) return {std::nullopt, true};
  return {parse_companion_server_url(url->as_string()), true};
}

// An empty text with room for `size` bytes: the smallest kept one that has it
// (kept sorted by room), or a new one.
std::string text_with_room(std::vector<std::string>& kept, std::size_t size) {
  auto it = std::lower_bound(kept.begin(), kept.end(), size,
                             [](const std::string& t, std::size_t n) { return t.capacity() < n; });
  if (it == kept.end()) return {};
  std::string text = std::move(*it);
  kept.erase(it);
  return text;
}

// The content's other files, in listing order, within their limits.
std::vector<CompanionAsset> collect_assets(const CompanionCandidate& candidate, bool& stable,
                                           MaterializationBudget* budget) {
  std::vector<std::string> kept;
  if (budget != nullptr) kept = budget->take_texts();
  std::vector<CompanionAsset> assets;
  std::uint64_t total = 0;
  std::string bytes;
  for (const std::string& name : candidate.content_listing) {
    if (assets.size() >= kMaxAssets) break;
    if (!os::is_valid_utf8(name) || !is_plain_entry_name(name)) continue;
    if (auto ext = file_extension(name); ext && (ascii_iequals(*ext, "htm") || ascii_iequals(*ext, "html"))) {
      continue;
    }
    PassiveFile file = open_passive_file(candidate.content_dir.get(), name);
    if (!file.file) {
      stable = stable && file.stable;
      continue;
    }
    const std::uint64_t size = size_of(file.file->status);
    if (size > kMaxAssetBytes || os::saturating_add(total, size) > kMaxAssetTotalBytes) continue;
    // One buffer for every file: only the encoded assets stay.
    if (auto ok = read_at_most_into(file.file->fd.get(), kMaxAssetBytes + 1, size, bytes); !ok) {
      stable = stable && is_stable_error(ok.error().code);
      continue;
    }
    if (bytes.size() > kMaxAssetBytes || os::saturating_add(total, bytes.size()) > kMaxAssetTotalBytes) continue;
    total += bytes.size();
    std::string text = text_with_room(kept, transfer_protocol::base64_encoded_length(
                                                bytes.size(), transfer_protocol::Base64Form::StandardPadded));
    transfer_protocol::base64_encode_append(text, as_bytes(bytes), transfer_protocol::Base64Form::StandardPadded);
    assets.push_back(CompanionAsset{name, std::string(companion_content_type(name)),
                                    transfer_crypto::sha256_hex(bytes), std::move(text)});
  }
  if (budget != nullptr && !kept.empty()) {
    std::vector<CompanionAsset> unused;
    for (std::string& text : kept) unused.push_back(CompanionAsset{{}, {}, {}, std::move(text)});
    budget->keep_texts(std::move(unused));
  }
  return assets;
}

}  // namespace

// ---------------------------------------------------------------- budget

MaterializationBudget::MaterializationBudget(std::uint64_t max_materializations, std::uint64_t max_bytes)
    : max_materializations_(std::max<std::uint64_t>(max_materializations, 1)),
      max_bytes_(std::max<std::uint64_t>(max_bytes, 1)) {}

std::shared_ptr<MaterializationBudget> MaterializationBudget::create(std::uint64_t max_materializations,
                                                                     std::uint64_t max_bytes) {
  return std::make_shared<MaterializationBudget>(max_materializations, max_bytes);
}

std::optional<MaterializationBudget::Reservation> MaterializationBudget::try_reserve(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (materializations_ >= max_materializations_ || os::saturating_add(bytes_, bytes) > max_bytes_) return std::nullopt;
  ++materializations_;
  bytes_ += bytes;
  return Reservation(shared_from_this(), bytes);
}

void MaterializationBudget::keep_texts(std::vector<CompanionAsset>&& assets) {
  // What the budget's materializations may hold of encoded assets together.
  const std::uint64_t limit = std::min<std::uint64_t>(
      max_bytes_, max_materializations_ * transfer_protocol::base64_encoded_length(
                                              kMaxAssetTotalBytes, transfer_protocol::Base64Form::StandardPadded));
  std::lock_guard lock(mutex_);
  for (CompanionAsset& asset : assets) {
    std::string& text = asset.data_b64;
    if (text.capacity() < 4096 || os::saturating_add(text_bytes_, text.capacity()) > limit) continue;
    text.clear();
    text_bytes_ += text.capacity();
    auto at = std::lower_bound(texts_.begin(), texts_.end(), text.capacity(),
                               [](const std::string& t, std::size_t n) { return t.capacity() < n; });
    texts_.insert(at, std::move(text));
  }
}

std::vector<std::string> MaterializationBudget::take_texts() {
  std::lock_guard lock(mutex_);
  text_bytes_ = 0;
  return std::exchange(texts_, {});
}

void MaterializationBudget::release_texts() { (void)take_texts(); }

MaterializationBudget::Reservation::~Reservation() {
  if (!budget_) return;
  std::lock_guard lock(budget_->mutex_);
  budget_->materializations_ -= 1;
  budget_->bytes_ -= bytes_;
}

// ---------------------------------------------------------------- revision

Result<std::string> companion_descriptor_revision(const CompanionCandidate& candidate) {
  RecordHasher h;
  h.bytes("orvel-companion-descriptor-revision-v1");
  h.text(candidate.companion_id);
  h.text(candidate.document_name);
  if (auto ok = h.directory_metadata(candidate.content_dir.get()); !ok) return std::unexpected(ok.error());
  h.name_list(candidate.content_listing);
  for (const std::string& name : candidate.content_listing) {
    if (auto ok = h.entry_metadata(candidate.content_dir.get(), name); !ok) return std::unexpected(ok.error());
  }
  return "descriptor-sha256:" + transfer_protocol::hex_encode_lower(h.finish());
}

Result<std::optional<CompanionIdentity>> current_companion_identity(int workspace_dir) {
  auto tree = fingerprint_companion_tree(workspace_dir);
  if (!tree) return std::unexpected(tree.error());
  if (!tree->candidate) return std::optional<CompanionIdentity>();
  auto revision = companion_descriptor_revision(*tree->candidate);
  if (!revision) return std::unexpected(revision.error());
  return CompanionIdentity{tree->candidate->companion_id, std::move(*revision)};
}

// ---------------------------------------------------------------- materialization

Result<std::optional<CompanionDescriptor>> materialize_companion_document(std::optional<CompanionCandidate> candidate,
                                                                         bool assets_wanted,
                                                                         MaterializationBudget* budget) {
  if (!candidate) return std::optional<CompanionDescriptor>();
  auto before = companion_descriptor_revision(*candidate);
  if (!before) return std::unexpected(before.error());

  if (candidate->document_size > kMaxDocumentBytes) return fail(Kind::ResourceLimit);
  auto text = read_at_most(candidate->document.get(), kMaxDocumentBytes + 1, candidate->document_size);
  if (!text) return fail("failed to read visual companion");
  if (text->size() > kMaxDocumentBytes) return fail(Kind::ResourceLimit);
  if (!os::is_valid_utf8(*text)) return fail(Kind::NotUtf8);

  CompanionDescriptor out;
  out.full_document = is_full_document(*text);

  bool images_stable = true;
  const int content = candidate->content_dir.get();
  const std::vector<std::string>& listing = candidate->content_listing;
  out.html = rewrite_companion_images(*text, [&](std::string_view name, std::uint64_t budget_left) -> ImageLoad {
    if (!std::binary_search(listing.begin(), listing.end(), name)) return kImageMissing;
    PassiveFile file = open_passive_file(content, name);
    if (!file.file) {
      images_stable = images_stable && file.stable;
      return kImageUnavailable;
    }
    const std::uint64_t size = size_of(file.file->status);
    if (size > budget_left) return kImageBudgetExhausted;
    auto bytes = read_at_most(file.file->fd.get(), budget_left + 1, size);
    if (!bytes) {
      images_stable = images_stable && is_stable_error(bytes.error().code);
      return kImageUnreadable;
    }
    if (bytes->size() > budget_left) return kImageBudgetExhausted;
    return std::move(*bytes);
  });
  text->clear();
  text->shrink_to_fit();

  auto [origin, origin_stable] = read_source_origin(candidate->state_dir.get());
  out.source_origin = std::move(origin);
  bool assets_stable = true;
  if (assets_wanted) out.assets = collect_assets(*candidate, assets_stable, budget);

  auto after = companion_descriptor_revision(*candidate);
  if (!after) return std::unexpected(after.error());
  if (*after != *before) return fail("visual companion changed during materialization");

  out.companion_id = std::move(candidate->companion_id);
  out.revision = std::move(*before);
  out.stable = images_stable && origin_stable && assets_stable;
  return std::optional<CompanionDescriptor>(std::move(out));
}

Result<MaterializeOutcome> materialize_companion_with_budget(CompanionScanState& state, std::string_view workspace,
                                                             bool assets_wanted) {
  auto dir = open_workspace_dir(workspace);
  if (!dir) {
    state.forget();
    return std::unexpected(dir.error());
  }
  auto tree = fingerprint_companion_tree(dir->get());
  if (!tree) {
    state.forget();
    return std::unexpected(tree.error());
  }
  if (state.remembered && state.remembered->first == assets_wanted && state.remembered->second == tree->fingerprint) {
    return Unchanged{};
  }
  std::optional<MaterializationBudget::Reservation> reservation;
  if (tree->candidate && state.budget) {
    reservation = state.budget->try_reserve(assets_wanted ? kReservationWithAssets : kReservationWithoutAssets);
    if (!reservation) {
      state.forget();
      return fail("visual companion materialization budget is busy");
    }
  }
  auto document = materialize_companion_document(std::move(tree->candidate), assets_wanted, state.budget.get());
  reservation.reset();
  if (!document) {
    state.forget();
    return std::unexpected(document.error());
  }
  if (!*document || (*document)->stable) {
    state.remembered.emplace(assets_wanted, tree->fingerprint);
  } else {
    state.forget();
  }
  if (!*document) return NoCompanion{};
  return MaterializeOutcome(std::move(**document));
}

}  // namespace orvel::transfer_companion
