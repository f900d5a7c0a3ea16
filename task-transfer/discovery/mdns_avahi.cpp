// The mDNS responder on the embedded Avahi core (libavahi-core): the responder
// runs inside this process on Avahi's threaded poll, so it needs neither the
// system's avahi-daemon nor D-Bus, works in any network namespace, and shares
// port 5353 with other responders on the host (SO_REUSEADDR).
//
// Every call into Avahi happens on its poll thread (callbacks) or under the
// poll's lock (our methods).
//
// The host's addresses are published by us, one entry group each, and follow
// the interfaces while the node runs: an rtnetlink socket on the poll says
// when an address or a link changed, and a moment later the addresses are
// read again, new ones announced and those gone withdrawn (their goodbye
// sent), while the service's own records stay as they are.

#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "os/fd.h"
#include "task-transfer/discovery/mdns.h"

namespace orvel::transfer_discovery {

std::string service_full_name(std::string_view instance, std::string_view type) {
  return fmt::format("{}.{}", instance, type);
}

namespace {

// Avahi's own log lines would go to stderr; the node reports what matters itself.
void quiet_log(AvahiLogLevel, const char*) {}

// "_orvel-xfer._tcp.local." -> ("_orvel-xfer._tcp", "local").
std::pair<std::string, std::string> split_type(std::string_view full) {
  std::string t(full);
  if (!t.empty() && t.back() == '.') t.pop_back();
  const auto dot = t.rfind('.');
  if (dot == std::string::npos || t.substr(0, dot).find("._") == std::string::npos) return {t, "local"};
  return {t.substr(0, dot), t.substr(dot + 1)};
}

std::string strip_local(std::string_view host) {
  std::string h(host);
  if (h.ends_with('.')) h.pop_back();
  if (h.ends_with(".local")) h.resize(h.size() - 6);
  return h;
}

TxtProperties txt_from(AvahiStringList* list) {
  TxtProperties out;
  for (AvahiStringList* l = list; l; l = avahi_string_list_get_next(l)) {
    char* key = nullptr;
    char* value = nullptr;
    std::size_t size = 0;
    if (avahi_string_list_get_pair(l, &key, &value, &size) != 0) continue;
    // The first occurrence of a key counts, as DNS-SD says.
    out.try_emplace(key, value ? std::string(value, size) : std::string());
    avahi_free(key);
    avahi_free(value);
  }
  return out;
}

std::optional<asio::ip::address> address_from(const AvahiAddress* a, AvahiIfIndex interface) {
  if (!a) return std::nullopt;
  if (a->proto == AVAHI_PROTO_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a->data.ipv4.address, 4);
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (a->proto == AVAHI_PROTO_INET6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a->data.ipv6.address, 16);
    asio::ip::address_v6 v6(b);
    if (v6.is_link_local() && interface > 0) v6.scope_id(static_cast<unsigned long>(interface));
    return asio::ip::address(v6);
  }
  return std::nullopt;
}

class AvahiResponder final : public MdnsResponder {
 public:
  ~AvahiResponder() override { shutdown(); }

  std::expected<void, std::string> start(const std::string& host_label) {
    host_fqdn_ = host_label + ".local";
    avahi_set_log_function(quiet_log);
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return std::unexpected("cannot create the mDNS event loop");
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    avahi_free(config.host_name);
    config.host_name = avahi_strdup(host_label.c_str());
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.enable_wide_area = 0;
    config.disallow_other_stacks = 0;  // live beside another responder on port 5353
    // The host's addresses are published with the service, without reverse
    // (PTR) records: those are unique per address, so a second responder on
    // the host (another node, the system's avahi-daemon) would collide on them.
    config.publish_addresses = 0;
    int error = 0;
    server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config, &AvahiResponder::on_server, this, &error);
    avahi_server_config_free(&config);
    if (!server_) return std::unexpected(fmt::format("mDNS responder cannot start: {}", avahi_strerror(error)));
    watch_interfaces();
    if (avahi_threaded_poll_start(poll_) < 0) return std::unexpected("cannot start the mDNS event loop");
    running_ = true;
    return {};
  }

  std::expected<std::string, std::string> register_service(const MdnsService& service) override {
    std::lock_guard api(api_mu_);
    Locked lock(poll_);
    if (group_) return std::unexpected("a service is already registered");
    auto [type, domain] = split_type(service.type);
    service_ = service;
    service_type_ = type;
    service_domain_ = domain;
    service_name_ = service.instance;
    group_ = avahi_s_entry_group_new(server_, &AvahiResponder::on_group, this);
    if (!group_) return std::unexpected(server_error("cannot create the mDNS service entry"));
    if (avahi_server_get_state(server_) == AVAHI_SERVER_RUNNING) {
      if (auto added = add_service(); !added) return std::unexpected(added.error());
    }
    return service_full_name(service.instance, service.type);
  }

  std::expected<void, std::string> browse(std::string_view type,
                                          std::function<void(MdnsBrowseEvent)> on_event) override {
    std::lock_guard api(api_mu_);
    Locked lock(poll_);
    if (browser_) return std::unexpected("already browsing");
    on_event_ = std::move(on_event);
    auto [t, domain] = split_type(type);
    browse_suffix_ = std::string(type);
    if (!browse_suffix_.ends_with('.')) browse_suffix_ += '.';
    browser_ = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, t.c_str(),
                                           domain.c_str(), AvahiLookupFlags(0), &AvahiResponder::on_browse, this);
    if (!browser_) return std::unexpected(server_error("cannot browse for mDNS services"));
    return {};
  }

  void unregister() override {
    std::lock_guard api(api_mu_);
    if (!running_) return;
    {
      Locked lock(poll_);
      if (!group_) return;
      avahi_s_entry_group_free(group_);
      group_ = nullptr;
      withdraw_addresses();
      service_name_.clear();
    }
    // The goodbye goes out from the poll thread; give it a moment to leave.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  void shutdown() override {
    std::lock_guard api(api_mu_);
    if (!poll_) return;
    if (running_) avahi_threaded_poll_stop(poll_);
    running_ = false;
    for (auto& [key, r] : resolvers_) avahi_s_service_resolver_free(r);
    resolvers_.clear();
    if (browser_) avahi_s_service_browser_free(browser_);
    browser_ = nullptr;
    if (group_) avahi_s_entry_group_free(group_);
    group_ = nullptr;
    withdraw_addresses();
    if (server_) avahi_server_free(server_);
    server_ = nullptr;
    const AvahiPoll* poll_api = avahi_threaded_poll_get(poll_);
    if (netlink_watch_) poll_api->watch_free(netlink_watch_);
    netlink_watch_ = nullptr;
    if (reread_) poll_api->timeout_free(reread_);
    reread_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
    netlink_.reset();
    on_event_ = nullptr;
  }

 private:
  struct Locked {
    explicit Locked(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
    ~Locked() { avahi_threaded_poll_unlock(p_); }
    AvahiThreadedPoll* p_;
  };
  // One way a service was seen: interface, protocol, instance name.
  using PathKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;
  struct PathInfo {
    std::optional<asio::ip::address> address;
    std::uint16_t port = 0;
    TxtProperties txt;
    std::uint64_t resolved = 0;  // when, in resolution order
  };
  struct Known {
    std::map<PathKey, PathInfo> paths;
    bool announced = false;
  };

  std::string server_error(std::string_view what) {
    return fmt::format("{}: {}", what, avahi_strerror(avahi_server_errno(server_)));
  }

  // One address of ours as published: interface, protocol, address bytes.
  using AddressKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::array<std::uint8_t, 16>>;

  // The addresses of each interface that is up (loopback aside), as they are now.
  static std::map<AddressKey, AvahiAddress> host_addresses() {
    std::map<AddressKey, AvahiAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
      // An IPv4 address's label ("eth0:1") names its interface before the colon.
      const std::string name(i->ifa_name, ::strcspn(i->ifa_name, ":"));
      const unsigned index = ::if_nametoindex(name.c_str());
      if (index == 0) continue;
      AvahiAddress a{};
      std::array<std::uint8_t, 16> bytes{};
      if (i->ifa_addr->sa_family == AF_INET) {
        a.proto = AVAHI_PROTO_INET;
        std::memcpy(&a.data.ipv4.address, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        std::memcpy(bytes.data(), &a.data.ipv4.address, 4);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        a.proto = AVAHI_PROTO_INET6;
        std::memcpy(a.data.ipv6.address, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
        std::memcpy(bytes.data(), a.data.ipv6.address, 16);
      } else {
        continue;
      }
      out.emplace(AddressKey{static_cast<AvahiIfIndex>(index), a.proto, bytes}, a);
    }
    ::freeifaddrs(list);
    return out;
  }

  // Poll thread or poll lock held: A and AAAA records of our host name, one
  // per address of each interface that is up, announced on that interface
  // only; brought in line with the interfaces as they are now (a record whose
  // address went is withdrawn, one that stays is left alone).
  void publish_addresses() {
    if (!group_ || service_name_.empty() || avahi_server_get_state(server_) != AVAHI_SERVER_RUNNING) return;
    const auto now = host_addresses();
    for (auto it = address_groups_.begin(); it != address_groups_.end();) {
      if (now.contains(it->first)) {
        ++it;
        continue;
      }
      avahi_s_entry_group_free(it->second);  // its goodbye goes out
      it = address_groups_.erase(it);
    }
    for (auto [key, a] : now) {
      if (address_groups_.contains(key)) continue;
      AvahiSEntryGroup* g = avahi_s_entry_group_new(server_, &AvahiResponder::on_group, this);
      if (!g) continue;
      // One address failing (a duplicate) does not keep the others back.
      if (avahi_server_add_address(server_, g, std::get<0>(key), a.proto, AVAHI_PUBLISH_NO_REVERSE,
                                   host_fqdn_.c_str(), &a) < 0 ||
          avahi_s_entry_group_commit(g) < 0) {
        avahi_s_entry_group_free(g);
        continue;
      }
      address_groups_.emplace(key, g);
    }
  }

  // Poll thread or poll lock held: every address record withdrawn.
  void withdraw_addresses() {
    for (auto& [key, g] : address_groups_) avahi_s_entry_group_free(g);
    address_groups_.clear();
  }

  // Before the poll runs: an rtnetlink socket for address and link changes
  // on the poll, and the timer that reads the addresses again after one. The
  // socket belongs to the network namespace the responder starts in. Without
  // it (the kernel refuses) the addresses are read again on a short tick.
  void watch_interfaces() {
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    reread_ = api->timeout_new(api, nullptr, &AvahiResponder::on_reread, this);
    netlink_ = os::Fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (netlink_ && ::bind(netlink_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
      netlink_watch_ = api->watch_new(api, netlink_.get(), AVAHI_WATCH_IN, &AvahiResponder::on_netlink, this);
    }
    if (!netlink_watch_) {
      netlink_.reset();
      reread_soon(kRereadTick);
    }
  }

  static constexpr unsigned kRereadDelay = 250;   // ms: a burst of changes is read once
  static constexpr unsigned kRereadTick = 2000;   // ms: without the socket

  void reread_soon(unsigned ms) {
    if (!reread_ || reread_pending_) return;
    timeval when{};
    avahi_threaded_poll_get(poll_)->timeout_update(reread_, avahi_elapse_time(&when, ms, 0));
    reread_pending_ = true;
  }

  static void on_netlink(AvahiWatch*, int fd, AvahiWatchEvent, void* self_ptr) {
    auto* self = static_cast<AvahiResponder*>(self_ptr);
    // What changed is not needed: the addresses are read whole. A queue that
    // overflowed (ENOBUFS) lost changes, which that read covers too.
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
      break;
    }
    self->reread_soon(kRereadDelay);
  }

  static void on_reread(AvahiTimeout*, void* self_ptr) {
    auto* self = static_cast<AvahiResponder*>(self_ptr);
    self->reread_pending_ = false;
    self->publish_addresses();
    if (!self->netlink_watch_) self->reread_soon(kRereadTick);
  }

  // Poll thread or poll lock held.
  std::expected<void, std::string> add_service() {
    if (!group_ || service_name_.empty()) return {};
    AvahiStringList* txt = nullptr;
    for (const auto& [k, v] : service_.txt) {
      txt = avahi_string_list_add_pair_arbitrary(txt, k.c_str(), reinterpret_cast<const uint8_t*>(v.data()),
                                                 v.size());
    }
    txt = avahi_string_list_reverse(txt);
    int r = avahi_server_add_service_strlst(server_, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            AvahiPublishFlags(0), service_name_.c_str(), service_type_.c_str(),
                                            service_domain_.c_str(), host_fqdn_.c_str(), service_.port, txt);
    avahi_string_list_free(txt);
    if (r < 0) return std::unexpected(fmt::format("cannot register the mDNS service: {}", avahi_strerror(r)));
    if ((r = avahi_s_entry_group_commit(group_)) < 0) {
      return std::unexpected(fmt::format("cannot register the mDNS service: {}", avahi_strerror(r)));
    }
    publish_addresses();
    return {};
  }

  static void on_server(AvahiServer* s, AvahiServerState state, void* self_ptr) {
    auto* self = static_cast<AvahiResponder*>(self_ptr);
    if (!self->server_) self->server_ = s;  // called from inside avahi_server_new
    if (state == AVAHI_SERVER_RUNNING) {
      if (self->group_ && avahi_s_entry_group_is_empty(self->group_)) (void)self->add_service();
    }
  }

  static void on_group(AvahiServer*, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* self_ptr) {
    auto* self = static_cast<AvahiResponder*>(self_ptr);
    if (state != AVAHI_ENTRY_GROUP_COLLISION || !self->group_) return;
    const bool ours = g == self->group_ || std::any_of(self->address_groups_.begin(), self->address_groups_.end(),
                                                       [g](const auto& entry) { return entry.second == g; });
    if (!ours) return;
    // Another node announces our instance or host name: publish under the
    // next free ones (peers know a node by its TXT peer_id, not these names).
    char* next = avahi_alternative_service_name(self->service_name_.c_str());
    self->service_name_ = next;
    avahi_free(next);
    std::string label = self->host_fqdn_.substr(0, self->host_fqdn_.size() - 6);
    char* host = avahi_alternative_host_name(label.c_str());
    self->host_fqdn_ = std::string(host) + ".local";
    avahi_free(host);
    self->withdraw_addresses();
    avahi_s_entry_group_reset(self->group_);
    (void)self->add_service();
  }

  std::string full_name_of(const std::string& name) const {
    return service_full_name(name, browse_suffix_);
  }

  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* self_ptr) {
    auto* self = static_cast<AvahiResponder*>(self_ptr);
    if (!name) return;
    PathKey key{interface, protocol, name};
    if (event == AVAHI_BROWSER_NEW) {
      if (self->resolvers_.contains(key)) return;
      auto* r = avahi_s_service_resolver_new(self->server_, interface, protocol, name, type, domain, protocol,
                                             AvahiLookupFlags(0), &AvahiResponder::on_resolve, self);
      if (r) self->resolvers_.emplace(key, r);
    } else if (event == AVAHI_BROWSER_REMOVE) {
      if (auto it = self->resolvers_.find(key); it != self->resolvers_.end()) {
        avahi_s_service_resolver_free(it->second);
        self->resolvers_.erase(it);
      }
      self->forget_path(key);
    }
  }

  static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char*, const char*,
                         const char*, const AvahiAddress* a, uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* self_ptr) {
    auto* self = static_cast<AvahiResponder*>(self_ptr);
    if (!name) return;
    PathKey key{interface, protocol, name};
    if (event != AVAHI_RESOLVER_FOUND) {
      // Not (or no longer) resolvable this way; the browser may find it again.
      self->forget_path(key);
      return;
    }
    Known& known = self->known_[name];
    known.paths[key] = PathInfo{address_from(a, interface), port, txt_from(txt), ++self->resolutions_};
    self->announce(name, known);
  }

  // The service as its resolutions (one per interface and protocol) now show
  // it: the latest one says what it announces (TXT, port), and every one that
  // still says the same adds its address. A resolution that says otherwise is
  // left over from before (the service restarted, a goodbye that never came
  // on that path) and would give an address nothing listens on.
  void announce(const std::string& name, Known& known) {
    const PathInfo* latest = nullptr;
    for (const auto& [key, info] : known.paths) {
      if (!latest || info.resolved > latest->resolved) latest = &info;
    }
    MdnsBrowseEvent event;
    event.kind = MdnsBrowseEvent::Kind::Resolved;
    event.full_name = full_name_of(name);
    event.service.port = latest->port;
    event.service.txt = latest->txt;
    for (const auto& [key, info] : known.paths) {
      if (!info.address || info.port != latest->port || info.txt != latest->txt) continue;
      auto& addresses = event.service.addresses;
      if (std::find(addresses.begin(), addresses.end(), *info.address) == addresses.end()) {
        addresses.push_back(*info.address);
      }
    }
    known.announced = true;
    if (on_event_) on_event_(std::move(event));
  }

  void forget_path(const PathKey& key) {
    const std::string& name = std::get<2>(key);
    auto it = known_.find(name);
    if (it == known_.end()) return;
    it->second.paths.erase(key);
    if (!it->second.paths.empty()) {
      announce(name, it->second);
      return;
    }
    const bool announced = it->second.announced;
    known_.erase(it);
    if (announced && on_event_) {
      MdnsBrowseEvent event;
      event.kind = MdnsBrowseEvent::Kind::Removed;
      event.full_name = full_name_of(name);
      on_event_(std::move(event));
    }
  }

  std::string host_fqdn_;
  std::mutex api_mu_;  // one public call at a time
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  bool running_ = false;
  AvahiSEntryGroup* group_ = nullptr;  // the service's records
  std::map<AddressKey, AvahiSEntryGroup*> address_groups_;
  os::Fd netlink_;
  AvahiWatch* netlink_watch_ = nullptr;
  AvahiTimeout* reread_ = nullptr;
  bool reread_pending_ = false;
  MdnsService service_;
  std::string service_type_, service_domain_, service_name_;
  AvahiSServiceBrowser* browser_ = nullptr;
  std::string browse_suffix_;
  std::function<void(MdnsBrowseEvent)> on_event_;
  std::map<PathKey, AvahiSServiceResolver*> resolvers_;
  std::map<std::string, Known> known_;
  std::uint64_t resolutions_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<MdnsResponder>, std::string> MdnsResponder::create(std::string_view host_name) {
  auto responder = std::make_unique<AvahiResponder>();
  if (auto started = responder->start(strip_local(host_name)); !started) return std::unexpected(started.error());
  return responder;
}

}  // namespace orvel::transfer_discovery
