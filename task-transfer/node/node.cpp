#include "task-transfer/node/node.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "os/async/channel.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/discovery/records.h"
#include "task-transfer/discovery/registry.h"
#include "task-transfer/node/peers.h"
#include "task-transfer/protocol/base64.h"
#include "task-transfer/stores/artifacts.h"
#include "task-transfer/stores/files.h"
#include "task-transfer/stores/identity.h"
#include "task-transfer/stores/trusted_peers.h"

namespace orvel::transfer_node {

namespace {

using transfer_protocol::IoError;
using namespace transfer_discovery;
using transfer_protocol::DiscoveryError;

constexpr std::uint32_t kAnnouncedProtocolVersion = kPeerProtocolVersion;

std::string random_token() {
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return transfer_protocol::base64_encode(bytes, transfer_protocol::Base64Form::UrlSafeUnpadded);
}

TransferError io_error(const std::error_code& ec) { return IoError{ec.value(), ec.message()}; }

// Binds the peer listener: all interfaces for mDNS, loopback for the registry.
std::expected<asio::ip::tcp::acceptor, TransferError> bind_listener(const asio::any_io_executor& executor,
                                                                    DiscoveryMode mode, std::uint16_t port) {
  const auto host = mode == DiscoveryMode::Mdns ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
  asio::ip::tcp::acceptor acceptor(executor);
  const asio::ip::tcp::endpoint endpoint(host, port);
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(io_error(ec));
  return acceptor;
}

// Best first: LAN IPv4, IPv6, IPv6 link-local, IPv4 link-local or no address, loopback.
int address_class(const std::string& endpoint) {
  std::string host = endpoint;
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return 3;
  if (address.is_loopback()) return 4;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254 ? 3 : 0;
  }
  return address.to_v6().is_link_local() ? 2 : 1;
}

// Turns every resolved service into a discovered peer, drops removed ones.
// It starts before the node's record is complete: of the record it uses the
// external peers alone.
asio::awaitable<void> run_discovery_browse(std::weak_ptr<const NodeRuntime> node, std::string state_dir,
                                           std::string peer_id,
                                           async::ChannelReceiver<transfer_discovery::MdnsBrowseEvent> events,
                                           std::shared_ptr<DiscoveredPeerTable> table) {
  while (auto event = co_await events.recv()) {
    const auto held = node.lock();
    if (!held) co_return;
    const TrustedKeyCheck trusted = [&](const PeerRegistryEntry& peer) {
      return carries_trusted_key(state_dir, peer_id, held->external_peers, peer);
    };
    co_await apply_browse_event(*table, std::move(*event), trusted);
  }
}

// Among entries of one peer id (adjacent), those with the trusted key first.
void prefer_trusted_keys(const NodeRuntime& node, std::vector<PeerRegistryEntry>& peers) {
  std::optional<std::vector<transfer_protocol::PeerRecord>> trusted;  // read at the first shared id
  for (auto first = peers.begin(); first != peers.end();) {
    const std::string id = first->peer_id;
    const auto last = std::find_if(first, peers.end(), [&](const PeerRegistryEntry& p) { return p.peer_id != id; });
    if (last - first > 1) {
      if (!trusted) {
        auto read = read_trusted_peer_records(node);
        trusted = read ? std::move(*read) : std::vector<transfer_protocol::PeerRecord>();
      }
      const auto external = node.external_peers.get(id);
      std::stable_partition(first, last, [&](const PeerRegistryEntry& p) {
        return carries_trusted_key(*trusted, external ? &*external : nullptr, p);
      });
    }
    first = last;
  }
}

// Offers every receipt's commit event again, until the channel is closed.
asio::awaitable<void> run_maintenance_tick(Duration interval,
                                           std::shared_ptr<RecordTable<transfer_stores::ReceiptTable>> receipts,
                                           async::BoundedSender<CommitReceiptEvent> commits) {
  for (;;) {
    {
      auto guard = co_await receipts->lock.lock();
      for (auto& [transfer_id, receipt] : receipts->entries) {
        if (!queue_commit_receipt_event(receipt, transfer_id, commits)) co_return;
      }
    }
    co_await async::sleep_for(interval);
  }
}

}  // namespace

std::expected<std::shared_ptr<NodeRuntime>, TransferError> start_node(RuntimeConfig config,
                                                                     asio::any_io_executor executor,
                                                                     PeerListenerBody listener_body) {
  if (!is_valid_peer_id(config.peer_id)) return std::unexpected(TransferError::InvalidConfig{"invalid peer_id"});
  const std::string dir = config.state_dir;
  const std::string peer_id = config.peer_id;

  // Keys and the peers they admit are read from the state directory: only a
  // directory nobody else can change is taken.
  if (auto trusted = transfer_stores::check_state_dir(dir); !trusted) return std::unexpected(std::move(trusted.error()));

  // Staged artifacts of an earlier run are scratch. A clean-up that fails is
  // reported and the start goes on: what is left goes at the next clean-up.
  if (auto cleaned = transfer_stores::cleanup_managed_artifacts(dir, peer_id); !cleaned) {
    std::fprintf(stderr, "[task-transfer] failed clearing staged artifacts: %s\n",
                 TransferError(cleaned.error()).message().c_str());
  }

  // From here on a failed start releases what it made (the node's release).
  auto node = std::make_shared<NodeRuntime>();
  node->self = node;
  node->executor = executor;
  node->config.state_dir = dir;
  node->config.peer_id = peer_id;

  auto listener = bind_listener(executor, config.discovery, config.transfer_port);
  if (!listener) return std::unexpected(std::move(listener.error()));
  std::error_code ec;
  const auto local = listener->local_endpoint(ec);
  if (ec) return std::unexpected(io_error(ec));
  config.transfer_port = local.port();
  node->listener.emplace(std::move(*listener));

  auto identity = transfer_stores::load_or_create_transfer_identity(dir, peer_id);
  if (!identity) return std::unexpected(std::move(identity.error()));
  node->identity = std::move(*identity);
  node->public_key_text = transfer_crypto::encode_public_key(node->identity.public_key);

  auto txt = mdns_txt_properties(peer_id, config.display_name, node->public_key_text, kAnnouncedProtocolVersion, true);
  if (!txt) return std::unexpected(TransferError::InvalidConfig{txt.error().message()});

  if (config.discovery == DiscoveryMode::Mdns) {
    auto host = mdns_host_name(peer_id);
    if (!host) return std::unexpected(TransferError::InvalidConfig{host.error().message()});
    auto responder = transfer_discovery::MdnsResponder::create(*host);
    if (!responder) return std::unexpected(TransferError::Discovery{DiscoveryError::responder(responder.error())});
    transfer_discovery::MdnsService service{peer_id, std::string(kServiceType),
                                            config.transfer_port, std::move(*txt)};
    auto mdns = std::make_shared<MdnsDiscovery>();
    mdns->responder = std::move(*responder);
    node->discovery = mdns;
    auto full_name = mdns->responder->register_service(service);
    if (!full_name) return std::unexpected(TransferError::Discovery{DiscoveryError::responder(full_name.error())});
    mdns->full_name = std::move(*full_name);
    mdns->table = std::make_shared<DiscoveredPeerTable>();
    auto [tx, rx] = async::channel<transfer_discovery::MdnsBrowseEvent>();
    auto browsing = mdns->responder->browse(
        kServiceType,
        [tx = std::make_shared<async::ChannelSender<transfer_discovery::MdnsBrowseEvent>>(std::move(tx))](
            transfer_discovery::MdnsBrowseEvent e) { (void)tx->send(std::move(e)); });
    if (!browsing) return std::unexpected(TransferError::Discovery{DiscoveryError::responder(browsing.error())});
    mdns->browse_task = async::spawn(
        executor, run_discovery_browse(std::weak_ptr<const NodeRuntime>(node), dir, peer_id, std::move(rx), mdns->table));
  } else {
    PeerRegistryEntry own{peer_id,
                          config.display_name,
                          fmt::format("127.0.0.1:{}", config.transfer_port),
                          static_cast<std::uint32_t>(::getpid()),
                          node->public_key_text,
                          kAnnouncedProtocolVersion,
                          true};
    if (auto published = publish_peer_registry_entry(dir, own); !published) {
      return std::unexpected(std::move(published.error()));
    }
    node->own_registry_entry = registry_entry_path(dir, peer_id);
    node->discovery = RegistryDiscovery{dir};
  }
  node->peer_listing.watch(config.discovery == DiscoveryMode::Mdns ? std::nullopt : std::optional<std::string>(dir),
                           transfer_stores::trusted_peers_path(dir, peer_id));

  auto state = new_runtime_event_state(config.event_channel_capacity);
  auto [commit_tx, commit_rx] =
      async::bounded_channel<CommitReceiptEvent>(std::max<std::uint64_t>(config.unapplied_receipt_maximum, 1));

  // The replay stores, and what their records still owe the desktop.
  node->replay_store = transfer_stores::replay_store_paths(
      dir, peer_id, config.replay_store_duration_a, config.replay_store_duration_b, config.unapplied_receipt_maximum,
      config.replay_store_count_b, config.replay_store_count_c);
  const auto& settings = node->replay_store;
  auto reservations = transfer_stores::open_outgoing_reservation_store(settings);
  if (!reservations) return std::unexpected(std::move(reservations.error()));
  auto receipts = transfer_stores::open_receipt_store(settings);
  if (!receipts) return std::unexpected(std::move(receipts.error()));
  for (auto& [transfer_id, receipt] : *receipts) {
    // An acknowledged import needs its reservation no more.
    reservations->erase(transfer_id);
    transfer_stores::delete_outgoing_reservation(settings, transfer_id);
    if (auto queued = queue_commit_receipt_event(receipt, transfer_id, commit_tx); !queued) {
      return std::unexpected(std::move(queued.error()));
    }
  }
  node->outgoing_reservations->entries = std::move(*reservations);
  node->receipts->entries = std::move(*receipts);

  auto incoming = transfer_stores::open_incoming_reservation_store(settings);
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  for (const auto& [transfer_id, reservation] : *incoming) {
    if (!reservation.committed || reservation.event_recorded || !reservation.event) continue;
    // Raised again at every start until the desktop marks it recorded.
    if (!state.sender.emit(RuntimeEvent{*reservation.event})) {
      return std::unexpected(TransferError::IncomingEventChannelClosed{});
    }
  }
  node->incoming_reservations->entries = std::move(*incoming);

  auto authenticated = transfer_stores::open_authenticated_request_store(settings);
  if (!authenticated) return std::unexpected(std::move(authenticated.error()));
  if (auto fits = transfer_stores::check_authenticated_request_count(*authenticated,
                                                                     config.authenticated_request_maximum);
      !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  node->authenticated_requests->entries = ReplayTable(std::move(*authenticated));

  node->replay_store.max_accepted_payloads_per_source = config.accepted_payloads_per_source;
  auto accepted = transfer_stores::open_accepted_payload_store(settings);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  // Nonces a reservation's own record still holds join its source's record.
  for (const auto& [transfer_id, reservation] : node->incoming_reservations->entries) {
    if (!reservation.payload_nonces) continue;
    auto& record = (*accepted)[reservation.source_peer_id];
    bool added = false;
    for (const std::string& nonce : *reservation.payload_nonces) {
      if (transfer_stores::find_accepted_payload(record, nonce) != nullptr) continue;
      transfer_stores::add_accepted_payload(record, {nonce, transfer_id}, settings.max_accepted_payloads_per_source);
      added = true;
    }
    if (!added) continue;
    if (auto written = transfer_stores::store_accepted_payloads(settings, reservation.source_peer_id, record);
        !written) {
      return std::unexpected(std::move(written.error().error));
    }
  }
  node->accepted_payloads->entries = std::move(*accepted);

  node->owner_epoch = random_token();

  node->legacy_artifact_memory = std::make_shared<async::Limiter>(1);
  node->peer_request_capacity = std::make_shared<async::Limiter>(config.peer_request_capacity);
  node->artifact_peer_request_capacity = std::make_shared<async::Limiter>(1);
  node->mark_read_peer_request_capacity = std::make_shared<async::Limiter>(config.mark_read_capacity);
  node->companion_relay_capacity = std::make_shared<async::Limiter>(2);
  node->instance_token = random_token();
  {
    // A session's order is kept for as long as a request of it could still
    // come late: its window either way of the requester's clock.
    SessionInputs::Limits limits;
    limits.forget_after = 2 * config.authenticated_request_window;
    node->session_inputs = std::make_shared<SessionInputs>(limits);
  }

  const Duration interval = std::max(config.maintenance_interval, Duration(1));
  node->maintenance_task = async::spawn(executor, run_maintenance_tick(interval, node->receipts, commit_tx));
  node->commit_sender.emplace(std::move(commit_tx));
  node->events.emplace(std::move(state.sender));
  node->event_receiver.entries.emplace(std::move(state.receiver));
  node->commit_receiver.entries.emplace(std::move(commit_rx));
  node->config = std::move(config);
  if (listener_body) {
    node->accept_task = async::spawn(executor, [listener_body, node]() -> asio::awaitable<void> {
      co_await listener_body(node);
    });
  }
  // The control side's handle: its last copy releases the node; the record
  // itself goes when the listener's tasks have let go of it too.
  return std::shared_ptr<NodeRuntime>(node.get(), [record = node](NodeRuntime* n) mutable {
    n->release();
    record.reset();
  });
}

asio::awaitable<std::expected<std::vector<PeerRegistryEntry>, TransferError>> list_discovered_peers(
    const NodeRuntime& node) {
  if (const auto* registry = std::get_if<RegistryDiscovery>(&node.discovery)) {
    auto peers = read_peer_registry(registry->dir, node.config.peer_id);
    if (!peers) co_return std::unexpected(std::move(peers.error()));
    prefer_trusted_keys(node, *peers);
    co_return std::move(*peers);
  }
  const auto& mdns = std::get<std::shared_ptr<MdnsDiscovery>>(node.discovery);
  std::vector<PeerRegistryEntry> peers;
  {
    auto guard = co_await mdns->table->lock.lock();
    for (const auto& [name, peer] : mdns->table->entries) {
      if (peer.peer_id != node.config.peer_id) peers.push_back(peer);
    }
  }
  std::stable_sort(peers.begin(), peers.end(), [](const PeerRegistryEntry& a, const PeerRegistryEntry& b) {
    if (a.peer_id != b.peer_id) return a.peer_id < b.peer_id;
    const int ca = address_class(a.endpoint), cb = address_class(b.endpoint);
    if (ca != cb) return ca < cb;
    return a.endpoint < b.endpoint;
  });
  prefer_trusted_keys(node, peers);
  co_return peers;
}

asio::awaitable<void> apply_browse_event(DiscoveredPeerTable& table, transfer_discovery::MdnsBrowseEvent event,
                                         const TrustedKeyCheck& trusted) {
  std::optional<PeerRegistryEntry> peer;
  if (event.kind == transfer_discovery::MdnsBrowseEvent::Kind::Resolved) {
    if (auto made = peer_from_resolved_service(event.service)) peer = std::move(*made);
  }
  std::optional<PeerRegistryEntry> displaced;  // an entry of another id or key
  {
    auto guard = co_await table.lock.lock();
    const auto it = table.entries.find(event.full_name);
    if (it == table.entries.end() && !peer) co_return;
    if (it != table.entries.end() && peer) {
      if (it->second == *peer) co_return;
      if (it->second.peer_id != peer->peer_id || it->second.public_key != peer->public_key) displaced = it->second;
    }
  }
  // The store is read outside the lock; the entry stays meanwhile (this
  // task alone writes the table).
  if (displaced && trusted(*displaced)) co_return;
  auto guard = co_await table.lock.lock();
  if (peer) table.entries.insert_or_assign(event.full_name, std::move(*peer));
  else table.entries.erase(event.full_name);
  table.changes.fetch_add(1, std::memory_order_release);
}

std::uint64_t peer_listing_sources(const NodeRuntime& node) {
  std::uint64_t count = node.external_peers.changes();
  if (const auto* mdns = std::get_if<std::shared_ptr<MdnsDiscovery>>(&node.discovery); mdns && *mdns && (*mdns)->table) {
    count += (*mdns)->table->changes.load(std::memory_order_acquire);
  }
  return count;
}

asio::awaitable<void> stop_peer_listener(NodeRuntime& node) {
  node.accept_task.abort();
  co_await node.accept_task.join();
  co_await node.peer_connections.stop();
}

void ChosenPeers::choose(const std::string& peer_id, const std::string& public_key) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(choices_, [now](const auto& entry) { return entry.second.until <= now; });
  if (!choices_.contains(peer_id) && choices_.size() >= kMost) {
    // Full: the choice made the longest ago goes.
    auto oldest = choices_.begin();
    for (auto it = choices_.begin(); it != choices_.end(); ++it) {
      if (it->second.until < oldest->second.until) oldest = it;
    }
    choices_.erase(oldest);
  }
  choices_[peer_id] = Choice{public_key, now + kChosenFor};
}

bool ChosenPeers::chosen(const std::string& peer_id, const std::string& public_key) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  const auto it = choices_.find(peer_id);
  return it != choices_.end() && it->second.until > now && it->second.public_key == public_key;
}

NodeRuntime::~NodeRuntime() { release(); }

// release_node_state: runs once, when the control side's last handle goes
// (also after a failed start, for what that start made). Never waits for a
// table lock: a table locked now is left as it is.
void NodeRuntime::release() {
  if (released.exchange(true)) return;
  accept_task.abort();
  peer_connections.abort();
  maintenance_task.abort();
  if (auto* mdns = std::get_if<std::shared_ptr<MdnsDiscovery>>(&discovery); mdns && *mdns) {
    (*mdns)->browse_task.abort();
    if ((*mdns)->responder) {
      (*mdns)->responder->unregister();
      (*mdns)->responder->shutdown();
    }
  }
  if (own_registry_entry) ::unlink(own_registry_entry->c_str());
  if (auto guard = incoming_reservations->lock.try_lock()) incoming_reservations->entries.clear();
  if (auto guard = pending_pairings.lock.try_lock()) pending_pairings.entries.clear();
  if (auto guard = session_observers.lock.try_lock()) session_observers.entries.clear();
  if (auto guard = companion_observers->lock.try_lock()) {
    for (auto& [key, entry] : companion_observers->entries) entry.stream_task.abort();
    companion_observers->entries.clear();
  }
  if (auto guard = transfer_artifacts->lock.try_lock()) {
    auto taken = std::exchange(transfer_artifacts->entries, {});
    for (const auto& [transfer_id, artifacts] : taken) {
      for (const auto& [artifact_id, artifact] : artifacts) {
        if (artifact.managed) ::unlink(artifact.path.c_str());
      }
    }
  }
  if (!config.state_dir.empty()) (void)transfer_stores::cleanup_managed_artifacts(config.state_dir, config.peer_id);
  if (auto guard = task_snapshot.lock.try_lock()) task_snapshot.entries.reset();
}

}  // namespace orvel::transfer_node
