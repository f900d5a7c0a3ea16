#pragma once

// The list_peers answer kept between requests: building it reads the registry
// directory and the trusted-peers file and writes some kilobytes of JSON, while
// it changes only when a peer comes or goes. It is kept until something it was
// made of changes: an entry of the registry directory, the trusted-peers file,
// the end of a listed peer's process (each seen by the first look after the
// change, whoever made it), or the in-memory sources (external peers, the mDNS
// table) whose change counts the caller passes. Nothing in it expires by time.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "os/watch.h"

namespace orvel::transfer_node {

// The answer line around its request id: head + the id as JSON + tail.
struct PeerListing {
  std::string head;
  std::string tail;  // ends with the newline
};

class PeerListingCache {
 public:
  // What the listing is read from: the registry directory's "*.json" entries
  // (none in mDNS mode), the trusted-peers file.
  void watch(std::optional<std::string> registry_dir, std::string trusted_peers_file);

  struct Lookup {
    std::shared_ptr<const PeerListing> kept;  // null: build one, then keep() it
    std::uint64_t ticket = 0;
  };
  // `sources`: the in-memory sources' change count, read before anything else.
  Lookup lookup(std::uint64_t sources);
  // Keeps `listing`, built after lookup() gave `ticket` from sources of count
  // `sources`, unless something changed since; `pids` are the listed processes.
  void keep(std::uint64_t ticket, std::uint64_t sources, std::shared_ptr<const PeerListing> listing,
            std::span<const pid_t> pids);

 private:
  // Under mu_: notes a change seen by the watch (the kept listing goes).
  void look();

  std::mutex mu_;
  std::optional<std::string> registry_dir_;
  std::string trusted_peers_file_;
  std::optional<os::ChangeWatch> watch_;
  bool armed_ = false;  // every path watched since the last change
  std::uint64_t epoch_ = 0;
  std::shared_ptr<const PeerListing> kept_;
  std::uint64_t kept_sources_ = 0;
};

}  // namespace orvel::transfer_node
