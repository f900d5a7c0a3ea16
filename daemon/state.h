#pragma once

// The daemon's shared state, created by start-up and shared by every task for
// the life of the process. Each element has its own lock.
//
// Lock order, the one list for the whole daemon (outermost first; a lock may
// be taken while only locks above it are held):
//   1. the handoff gate (HandoffGate::lock): shared by commands that create,
//      feed, classify or kill sessions, exclusive by the old side of a handoff;
//   2. the session table's mutex, only to obtain a registration lock;
//   3. a session id's registration lock;
//   4. one at a time: the session table's mutex, the client registry, the
//      viewer registry, the fan-out registry, the lost-session map, the agent
//      session map;
//   5. a fan-out entry's mutex;
//   6. a PTY session's own locks (PTY, state, queue slot), never two together
//      and never under the session table's mutex; an agent session's adapter
//      lock or journal mutex, under the agent map's mutex at most;
//   7. plain locks held for a few field updates (a session's input
//      coordination, the operator and server trust roots: server before
//      operator), under which nothing is awaited;
//   8. a connection's writer mutex, which guards that connection's writes alone.
// I/O under a lock: none. No lock of this list is held while a client is read
// or written (replies are decided under the locks and written after them,
// subscribers have mailboxes), while a file is written or synced, or while a
// blocking call runs (those go to threads of their own, after the locks); the
// writer mutex is held only for its own connection's write. Plain (blocking) mutexes are never held
// across an await.

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/agent/agent_session.h"
#include "daemon/handoff/trust.h"
#include "daemon/server/client_limits.h"
#include "daemon/server/authority.h"
#include "daemon/session/fanout.h"
#include "daemon/session/session.h"
#include "daemon/session/viewers.h"
#include "os/async/broadcast.h"
#include "os/async/mutex.h"
#include "os/async/rwlock.h"

namespace orvel::daemon {

class ConnectionWriter;
// A connection is known to every registry by the address of its writer.
using ConnectionKey = const ConnectionWriter*;

// Whether a handoff has committed; commands that create, feed, classify or
// kill sessions hold the lock shared for their whole run, the old side of a
// handoff holds it exclusively.
struct HandoffGate {
  async::RwLock lock;
  bool committed = false;  // read and written under `lock`

  // The lock (exclusive or shared) within `limit`, or nothing: SIGTERM and a
  // handoff never wait for it without bound.
  asio::awaitable<std::optional<async::RwLock::Guard>> lock_within(bool exclusive,
                                                                  std::chrono::steady_clock::duration limit);
};

// Session id -> connections attached with emulate_terminal.
class ClientRegistry {
 public:
  asio::awaitable<void> register_client(const std::string& session_id, ConnectionKey key);
  asio::awaitable<void> unregister_client(const std::string& session_id, ConnectionKey key);
  asio::awaitable<void> remove_connection(ConnectionKey key);
  asio::awaitable<void> remove_session(const std::string& session_id);
  asio::awaitable<bool> has_clients(const std::string& session_id);

 private:
  async::Mutex mu_;
  std::map<std::string, std::set<ConnectionKey>> sessions_;
};

inline constexpr std::size_t kEventBroadcastCapacity = 256;


namespace recovery {
class RecoveryClient;
}

// Session id -> the error text to report for a session a handoff lost. A spawn
// of the id removes its entry.
class LostSessionMap {
 public:
  asio::awaitable<void> insert(const std::string& session_id, std::string text) {
    auto guard = co_await mu_.lock();
    lost_.insert_or_assign(session_id, std::move(text));
  }
  asio::awaitable<std::optional<std::string>> find(const std::string& session_id) {
    auto guard = co_await mu_.lock();
    auto it = lost_.find(session_id);
    co_return it == lost_.end() ? std::nullopt : std::optional(it->second);
  }
  asio::awaitable<void> remove(const std::string& session_id) {
    auto guard = co_await mu_.lock();
    lost_.erase(session_id);
  }

 private:
  async::Mutex mu_;
  std::map<std::string, std::string> lost_;
};

struct DaemonState {
  DaemonState(std::string dir, std::string pid, std::string socket,
              std::shared_ptr<OperatorTrustRoot> op, SuccessorTrustRoot successor)
      : daemon_dir(std::move(dir)),
        pid_path(std::move(pid)),
        socket_path(std::move(socket)),
        operator_root(std::move(op)),
        successor_root(std::move(successor)) {}

  const std::string daemon_dir;
  const std::string pid_path;
  const std::string socket_path;
  const std::shared_ptr<OperatorTrustRoot> operator_root;
  const SuccessorTrustRoot successor_root;

  // Client connections: how many are open (bounded), and the bytes of the
  // command lines they are reading (bounded across all of them).
  ConnectionCount connections{connection_limit()};
  LineBudget line_budget{command_line_budget()};
  // Descriptors left for the operator and the authorised server.
  DescriptorReserve descriptors;
  // Serialised events for every connection that sent Subscribe.
  async::Broadcast<std::string> events{kEventBroadcastCapacity};
  ClientRegistry clients;
  HandoffGate handoff_gate;
  session::SessionTable sessions;
  session::FanoutRegistry fanout;
  session::ViewerRegistry viewers;
  LostSessionMap lost_sessions;
  // The terminal recovery client; null while there is none.
  recovery::RecoveryClient* recovery = nullptr;
  agent::AgentSessionMap agents;
  // The runtime's executor: tasks started by commands get their own strand of it.
  asio::any_io_executor executor;

  // The ids of the PTY and agent sessions, in table order (empty until the
  // session tables exist).
  asio::awaitable<std::vector<std::string>> pty_session_ids() { return sessions.ids(); }
  asio::awaitable<std::vector<std::string>> agent_session_ids() { return agent::agent_session_ids(*this); }
};

}  // namespace orvel::daemon
