#pragma once

// The clients attached to one agent session (AttachAgent), each with a bounded
// mailbox and a writer task of its own, so that publishing an event never
// waits for a socket: the event line is serialised once and queued for every
// client under the journal's mutex, and each writer task writes its client's
// lines in order under that connection's writer mutex.
//
// A client whose queued event lines would pass the mailbox limit (the
// subscribers' limit, ORVEL_DAEMON_TEST_SUBSCRIBER_MAILBOX_MAX_BYTES, default
// 8 MiB) is cut off: what it has queued still goes out, followed by an Error
// line with the code write_failed that names the seq to attach again from, and
// it is no longer attached. A client whose write fails is dropped at the next
// event. The snapshot a client attaches with does not count towards the limit.
//
// Not thread-safe: used under the session journal's mutex (SharedJournal).

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/async/oneshot.h"

namespace orvel::daemon {
class ConnectionWriter;
}

namespace orvel::daemon::agent {

// The mailbox limit in bytes: the subscribers' (session::mailbox_limit).
std::size_t attached_mailbox_limit();

struct Mailbox;

class AttachedClients {
 public:
  AttachedClients() = default;
  AttachedClients(const AttachedClients&) = delete;
  AttachedClients& operator=(const AttachedClients&) = delete;
  ~AttachedClients();

  // Attaches the connection (a second attach of the same connection replaces
  // the first). `first_line` (the snapshot, with its "\n") is written before
  // any later event; `written` gets whether it went out. The writer task runs
  // on its own strand of `executor`.
  void attach(const asio::any_io_executor& executor, std::shared_ptr<ConnectionWriter> writer,
              std::string session_id, std::string first_line, async::OneShotSender<bool> written);

  // Queues the line (compact event and "\n") of the event numbered `seq`.
  void deliver(const std::shared_ptr<const std::string>& line, std::uint64_t seq);

  // Detaches the connection: what it has queued is dropped, and once a reply
  // written after this call has gone out nothing more goes to it. False when
  // it was not attached.
  bool detach(const ConnectionWriter* key);
  // Ends every client's mailbox (the session has ended): what they have
  // queued still goes out.
  void clear();

  std::size_t size() const { return clients_.size(); }
  bool contains(const ConnectionWriter* key) const;

  std::size_t limit = attached_mailbox_limit();

 private:
  std::vector<std::shared_ptr<Mailbox>> clients_;
};

}  // namespace orvel::daemon::agent
