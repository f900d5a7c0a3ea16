#pragma once

// The node's mDNS/DNS-SD responder and browser, behind one small interface so
// that nothing else sees the library (an embedded Avahi responder, running on
// a thread of its own inside this process: it needs no system daemon, works in
// any network namespace and shares port 5353 with other responders).
//
//   auto responder = MdnsResponder::create("orvel-a.local.");  // error: the stack cannot start
//   auto name = (*responder)->register_service(service); // "<instance>._orvel-xfer._tcp.local."
//   (*responder)->browse(kServiceType, [](MdnsBrowseEvent e) { ... });
//   (*responder)->unregister();                          // goodbye sent before it returns
//
// Browse events arrive on the responder's thread, one at a time, in order; the
// callback must not block and must not call back into the responder.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "task-transfer/discovery/records.h"

namespace orvel::transfer_discovery {

// What this node announces.
struct MdnsService {
  std::string instance;   // the instance name (the peer id)
  std::string type;       // kServiceType
  std::uint16_t port = 0;
  TxtProperties txt;
};

struct MdnsBrowseEvent {
  enum class Kind { Resolved, Removed };
  Kind kind = Kind::Resolved;
  std::string full_name;  // "<instance>.<type>"
  // Resolved: the whole service as now known, merged from its resolutions
  // (one per interface and protocol): the TXT and port of the latest one,
  // with the address of every one that agrees with it. A later event of the
  // same full name replaces it (also one after a resolution went away).
  ResolvedService service;
};

class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;

  // Starts a responder that answers to `host_name` ("orvel-<id>.local.") with
  // the host's own addresses. The error text says why the stack cannot run.
  static std::expected<std::unique_ptr<MdnsResponder>, std::string> create(std::string_view host_name);

  // Registers the service (and the host name with the host's addresses, which
  // follow the interfaces until it is withdrawn: an address that appears is
  // announced, one that goes withdrawn); returns its full name. One service
  // per responder.
  virtual std::expected<std::string, std::string> register_service(const MdnsService& service) = 0;

  // Browses one service type until shutdown; one browse per responder.
  virtual std::expected<void, std::string> browse(std::string_view type,
                                                  std::function<void(MdnsBrowseEvent)> on_event) = 0;

  // Withdraws the registered service, sending its goodbye; then stops.
  virtual void unregister() = 0;
  // Stops browsing and the responder; no callback runs after it returns.
  virtual void shutdown() = 0;
};

// "<instance>.<type>": the key a service is known by (the instance unescaped).
std::string service_full_name(std::string_view instance, std::string_view type);

}  // namespace orvel::transfer_discovery
