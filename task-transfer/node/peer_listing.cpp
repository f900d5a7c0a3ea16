#include "task-transfer/node/peer_listing.h"

namespace orvel::transfer_node {

void PeerListingCache::watch(std::optional<std::string> registry_dir, std::string trusted_peers_file) {
  std::lock_guard lock(mu_);
  registry_dir_ = std::move(registry_dir);
  trusted_peers_file_ = std::move(trusted_peers_file);
  armed_ = false;
  kept_.reset();
  ++epoch_;
}

void PeerListingCache::look() {
  if (watch_ && watch_->changed()) {
    ++epoch_;
    kept_.reset();
    armed_ = false;  // a directory that went or came is watched again
  }
}

PeerListingCache::Lookup PeerListingCache::lookup(std::uint64_t sources) {
  std::lock_guard lock(mu_);
  look();
  if (kept_ && kept_sources_ == sources) return {kept_, epoch_};
  if (!armed_) {
    if (!watch_) {
      auto made = os::ChangeWatch::create();
      if (!made) return {nullptr, epoch_};  // no watch: every answer is built afresh
      watch_.emplace(std::move(*made));
    }
    armed_ = watch_->watch_file(trusted_peers_file_).has_value() &&
             (!registry_dir_ || watch_->watch_directory(*registry_dir_, ".json").has_value());
  }
  return {nullptr, epoch_};
}

void PeerListingCache::keep(std::uint64_t ticket, std::uint64_t sources, std::shared_ptr<const PeerListing> listing,
                            std::span<const pid_t> pids) {
  std::lock_guard lock(mu_);
  look();
  if (!armed_ || ticket != epoch_) return;
  watch_->forget_processes();
  kept_.reset();
  for (const pid_t pid : pids) {
    if (!watch_->watch_process(pid)) return;  // gone already: the next listing drops it
  }
  kept_ = std::move(listing);
  kept_sources_ = sources;
}

}  // namespace orvel::transfer_node
