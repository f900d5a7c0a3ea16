#pragma once

// NodeRuntime: the one record of a started node that every control handler
// and the peer listener work against. start_node creates it in a fixed order
// and returns the control side's handle: the node is released
// (release_node_state) when the last copy of that handle goes, after the
// control loop has drained its requests. The peer listener's tasks hold the
// record itself (`share()`), so a connection still being served keeps its
// tables alive after the release without holding the release back.
//
// A table joins the node in three steps: a field here, its creation in
// start_node, and, when release must empty it, a step in release_node_state.

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"
#include "os/async/blocking.h"
#include "os/async/bounded.h"
#include "os/async/limiter.h"
#include "os/async/mutex.h"
#include "os/async/notify.h"
#include "os/async/oneshot.h"
#include "os/async/task.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/discovery/external_peers.h"
#include "task-transfer/discovery/mdns.h"
#include "task-transfer/node/companion_observers.h"
#include "task-transfer/node/config.h"
#include "task-transfer/node/events.h"
#include "task-transfer/node/replay_table.h"
#include "task-transfer/node/peer_listing.h"
#include "task-transfer/node/session_inputs.h"
#include "task-transfer/node/session_observers.h"
#include "task-transfer/protocol/common.h"
#include "task-transfer/protocol/peers.h"
#include "task-transfer/protocol/stored.h"
#include "task-transfer/stores/replay_stores.h"

namespace orvel::transfer_node {

using transfer_protocol::ExternalPeer;
using transfer_protocol::PeerRegistryEntry;

// A map behind an asynchronous lock: held only for table work, never across
// peer traffic.
template <class Map>
struct LockedTable {
  async::Mutex lock;
  Map entries;
};

// A table of durable records whose files are written off its lock
// (write_claimed). A record being written is claimed: a change or removal of
// the same record waits for the write to end (lock_unclaimed), expiry passes
// it by, and the table takes the new record only once it is on disk, so no
// user of the table sees a change the disk does not hold yet.
template <class Map>
struct RecordTable : LockedTable<Map> {
  std::set<std::string> claimed;  // under `lock`
  async::Notify released;         // a claim ended
};

// The table's lock, once no write claims `key`.
template <class Map>
asio::awaitable<async::Mutex::Guard> lock_unclaimed(RecordTable<Map>& table, const std::string& key) {
  for (;;) {
    auto interest = table.released.prepare();
    auto guard = co_await table.lock.lock();
    if (!table.claimed.contains(key)) co_return guard;
    guard.unlock();
    co_await interest.wait();
  }
}

// Writes `entry` as the record of `key` without holding the table's lock:
// the caller's `guard` (from lock_unclaimed) goes while `store` writes the
// record on a blocking worker; then the entry goes into the table if its
// record is on disk (also when only the directory sync failed) and the key is
// free again. The write's failure is the result. The claim outlives the node
// only if the node ends during the write.
template <class Map, class Entry>
asio::awaitable<std::expected<void, transfer_protocol::TransferError>> write_claimed(
    RecordTable<Map>& table, async::Mutex::Guard guard, const std::string& key, Entry entry,
    const std::function<std::expected<void, transfer_stores::RecordWriteError>(Entry&)>& store) {
  table.claimed.insert(key);
  guard.unlock();
  // The job owns what it writes: nothing of this frame is left to it.
  auto job = [entry = std::make_shared<Entry>(std::move(entry)), store] {
    auto written = store(*entry);
    return std::pair{std::move(written), entry};
  };
  auto [written, stored] = co_await async::run_blocking(std::move(job));
  std::expected<void, transfer_protocol::TransferError> result;
  {
    auto relocked = co_await table.lock.lock();
    result = transfer_stores::put_written(table.entries, key, std::move(written), std::move(*stored));
    table.claimed.erase(key);
  }
  table.released.notify_waiters();
  co_return result;
}

// The service full name to the peer it announces (mDNS mode), and a count of
// its changes (what was made of it is current while the count stays).
struct DiscoveredPeerTable : LockedTable<std::map<std::string, PeerRegistryEntry>> {
  std::atomic<std::uint64_t> changes{0};
};

struct MdnsDiscovery {
  std::string full_name;
  std::unique_ptr<transfer_discovery::MdnsResponder> responder;
  std::shared_ptr<DiscoveredPeerTable> table;
  async::TaskHandle browse_task;
};

struct RegistryDiscovery {
  std::string dir;
};

using NodeDiscovery = std::variant<RegistryDiscovery, std::shared_ptr<MdnsDiscovery>>;

// A staged artifact of a transfer.
struct TransferArtifact {
  std::string path;
  bool managed = false;
  std::chrono::steady_clock::time_point added;
};

// The desktop's decision on a pairing. An accept carries where the pairing
// says what came of it (stored, or why not): the accept is answered by that.
struct PairingDecision {
  bool accept = false;
  std::unique_ptr<async::OneShotSender<std::expected<void, transfer_protocol::TransferError>>> outcome;
};

// A pairing another node asked for, waiting for its prompt, then for the
// desktop's decision once shown. It belongs to the initiator's id and key
// together, and to whether the initiator proved it holds that key.
struct PendingPairing {
  std::string peer_id;
  std::string public_key;
  bool proven = false;
  std::string display_name;
  std::string verification_code;
  async::OneShotSender<PairingDecision> decision;
  bool shown = false;  // its prompt went to the desktop
};

// The peers this node's user chose from its list to pair with lately
// (start_pairing), each under the key it was listed with: a pairing they ask
// for in turn is known, though anyone could have announced them.
class ChosenPeers {
 public:
  static constexpr std::chrono::minutes kChosenFor{5};
  static constexpr std::size_t kMost = 64;
  void choose(const std::string& peer_id, const std::string& public_key);
  bool chosen(const std::string& peer_id, const std::string& public_key);

 private:
  struct Choice {
    std::string public_key;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex mutex_;  // held only for the map
  std::map<std::string, Choice> choices_;
};

// What the source's desktop decided on a finalization the destination asked
// for: the payload and whether its own copy was finalized cleanly, or the
// failure text the destination is told.
struct FinalizationResult {
  json::Value payload;
  bool finalized_cleanly = false;
};
using FinalizationOutcome = std::expected<FinalizationResult, std::string>;

// A finalization of one transfer: pending (the destination's requests wait
// on their senders) until the desktop answers, then done (the outcome is kept
// so a repeated request is answered at once).
struct PendingFinalization {
  std::vector<async::OneShotSender<FinalizationOutcome>> waiters;
  std::optional<FinalizationOutcome> outcome;
};

// A task pull another node asked for, waiting for the desktop.
struct PendingTaskPull {
  std::string pull_request_id;
  std::chrono::steady_clock::time_point added;
};

struct NodeRuntime;
// The peer listener's accept loop, spawned by start_node on the node's record.
using PeerListenerBody = std::function<asio::awaitable<void>(std::shared_ptr<NodeRuntime>)>;

struct NodeRuntime {
  NodeRuntime() = default;
  NodeRuntime(const NodeRuntime&) = delete;
  NodeRuntime& operator=(const NodeRuntime&) = delete;
  ~NodeRuntime();  // release_node_state, unless it ran already
  // release_node_state: runs once (the control handle's end calls it).
  void release();
  // The record itself, for tasks that serve peers past a control request.
  std::shared_ptr<NodeRuntime> share() const { return self.lock(); }

  asio::any_io_executor executor;
  RuntimeConfig config;
  std::string instance_token;
  NodeDiscovery discovery;
  std::optional<std::string> own_registry_entry;

  // Peers reached through a loopback endpoint, configured by the desktop; in memory only.
  transfer_discovery::ExternalPeerTable external_peers;
  // The list_peers answer while nothing it is made of changes.
  PeerListingCache peer_listing;
  // The replay stores' settings and their tables, loaded at start; every
  // change goes through the stores' writers, which keep table and files equal.
  transfer_stores::ReplayStoreSettings replay_store;
  std::shared_ptr<LockedTable<transfer_stores::OutgoingReservationTable>> outgoing_reservations =
      std::make_shared<LockedTable<transfer_stores::OutgoingReservationTable>>();
  std::shared_ptr<RecordTable<transfer_stores::ReceiptTable>> receipts =
      std::make_shared<RecordTable<transfer_stores::ReceiptTable>>();
  std::shared_ptr<RecordTable<transfer_stores::IncomingReservationTable>> incoming_reservations =
      std::make_shared<RecordTable<transfer_stores::IncomingReservationTable>>();
  // By source, the sealed payloads it delivered that this node took: kept
  // apart from the reservations, so they outlive the transfers they went to.
  std::shared_ptr<RecordTable<transfer_stores::AcceptedPayloadTable>> accepted_payloads =
      std::make_shared<RecordTable<transfer_stores::AcceptedPayloadTable>>();
  // The peer listener's share: replay keys of authenticated peer requests
  // accepted within their window.
  std::shared_ptr<LockedTable<ReplayTable>> authenticated_requests = std::make_shared<LockedTable<ReplayTable>>();
  std::shared_ptr<LockedTable<std::map<std::string, std::map<std::string, TransferArtifact>>>> transfer_artifacts =
      std::make_shared<LockedTable<std::map<std::string, std::map<std::string, TransferArtifact>>>>();
  LockedTable<std::optional<json::Value>> task_snapshot;

  std::shared_ptr<async::Limiter> legacy_artifact_memory;
  std::shared_ptr<async::Limiter> peer_request_capacity;
  std::shared_ptr<async::Limiter> artifact_peer_request_capacity;
  std::shared_ptr<async::Limiter> mark_read_peer_request_capacity;
  // Companion frame lines decoded at once, node-wide.
  std::shared_ptr<async::Limiter> companion_relay_capacity;
  // Frame text buffered by every companion relay together.
  std::shared_ptr<ByteAdmission> byte_admission = ByteAdmission::create(83900696);

  std::optional<RuntimeEventSender> events;
  std::atomic<std::uint64_t> request_counter{1};
  // Numbers incoming pairing ids and pull ids, one for every id drawn.
  std::atomic<std::uint64_t> id_sequence{1};

  // The owner's side of remote typing: each (requester, session)'s input
  // queue, whose writers run on the peer connections' task group.
  std::shared_ptr<SessionInputs> session_inputs = std::make_shared<SessionInputs>();

  // Remote sessions relayed to the desktop, by (peer, session) and lease;
  // their relays are stopped at release.
  LockedTable<SessionObserverTable> session_observers;

  // Remote companions relayed to the desktop: the current observation of each
  // (peer, task), then its running stream (taken in this order); their
  // streams are stopped at release.
  std::shared_ptr<LockedTable<CompanionRegistrationTable>> companion_registrations =
      std::make_shared<LockedTable<CompanionRegistrationTable>>();
  std::shared_ptr<LockedTable<CompanionObserverTable>> companion_observers =
      std::make_shared<LockedTable<CompanionObserverTable>>();

  // Pairing id to the pairing waiting for the desktop; emptied at release.
  LockedTable<std::map<std::string, PendingPairing>> pending_pairings;
  ChosenPeers chosen_peers;

  // Transfer id to its finalization (the source's side).
  std::shared_ptr<LockedTable<std::map<std::string, PendingFinalization>>> pending_finalizations =
      std::make_shared<LockedTable<std::map<std::string, PendingFinalization>>>();
  // (requester peer id, source task id) to the pull waiting for the desktop.
  std::shared_ptr<LockedTable<std::map<std::pair<std::string, std::string>, PendingTaskPull>>> pending_pulls =
      std::make_shared<LockedTable<std::map<std::pair<std::string, std::string>, PendingTaskPull>>>();

  // The epoch authenticated peer requests must name: a new one at every start.
  std::string owner_epoch;

  // The bound peer listener socket (served by the peer listener's accept loop).
  std::optional<asio::ip::tcp::acceptor> listener;
  async::TaskHandle accept_task;
  // The peer listener's connection tasks (observations and pairings waiting
  // for the user among them): ended with the node, none outlives the loops.
  async::TaskGroup peer_connections;
  async::TaskHandle maintenance_task;

  // The node's x25519 key pair (the secret wiped when it goes).
  transfer_crypto::NodeKeyPair identity;
  std::string public_key_text;  // URL-safe base64 without padding, 43 characters

  // The commit receipt channel's sender (for the peer listener) and the two
  // receivers the event pump takes, each behind its own lock.
  std::optional<async::BoundedSender<CommitReceiptEvent>> commit_sender;
  LockedTable<std::optional<RuntimeEventReceiver>> event_receiver;
  LockedTable<std::optional<async::BoundedReceiver<CommitReceiptEvent>>> commit_receiver;

 private:
  friend std::expected<std::shared_ptr<NodeRuntime>, TransferError> start_node(RuntimeConfig,
                                                                              asio::any_io_executor,
                                                                              PeerListenerBody);
  std::weak_ptr<NodeRuntime> self;
  std::atomic<bool> released{false};
};

// Starts the node, its own tasks on `executor` (a loop of a runtime; the peer
// connections are spread over the runtime's loops); called
// from a thread outside the runtime, it blocks until the node is up. The peer
// listener is served by `listener` (none: the socket is bound, nobody accepts).
// Returns the control side's handle (see above).
std::expected<std::shared_ptr<NodeRuntime>, TransferError> start_node(RuntimeConfig config,
                                                                     asio::any_io_executor executor,
                                                                     PeerListenerBody listener = nullptr);

// Stops serving peers and waits until every connection task has ended: the
// accept loop, then each connection wherever it waits. Called before the
// runtime's loops stop.
asio::awaitable<void> stop_peer_listener(NodeRuntime& node);

// The other nodes found so far: the registry's live entries, or the mDNS
// table sorted by peer id, address class and endpoint; the own node never.
// Where several entries carry one peer id, those with the key this node
// trusts for it come first (anyone can announce any id): resolution, which
// takes the first, finds the trusted peer.
asio::awaitable<std::expected<std::vector<PeerRegistryEntry>, TransferError>> list_discovered_peers(
    const NodeRuntime& node);

// Whether a discovered peer carries the key this node trusts for its id.
using TrustedKeyCheck = std::function<bool(const PeerRegistryEntry&)>;

// One event of the mDNS browser into `table` (the browse task's step; the
// task is the table's only writer). A resolved service that makes a peer
// takes its full name's entry, unless that entry carries the trusted key for
// its id and the new one another id or key: a trusted peer is not replaced by
// what anyone else announces under its name. A resolved service that makes
// no peer (no IPv4 address left, a bad TXT) and a removed one take the entry
// out.
asio::awaitable<void> apply_browse_event(DiscoveredPeerTable& table, transfer_discovery::MdnsBrowseEvent event,
                                         const TrustedKeyCheck& trusted);

// The change count of the in-memory sources of a peer listing (the external
// peers, the mDNS table); read before them.
std::uint64_t peer_listing_sources(const NodeRuntime& node);

}  // namespace orvel::transfer_node
