#include "daemon/agent/attached.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "daemon/log.h"
#include "daemon/protocol/protocol.h"
#include "daemon/server/connection.h"
#include "daemon/session/fanout.h"
#include "os/async/notify.h"
#include "os/async/task.h"

namespace orvel::daemon::agent {

std::size_t attached_mailbox_limit() { return static_cast<std::size_t>(session::mailbox_limit()); }

struct Mailbox {
  struct Item {
    std::shared_ptr<const std::string> line;
    std::size_t counted = 0;  // bytes counted against the limit
    std::optional<async::OneShotSender<bool>> written;
  };

  Mailbox(const ConnectionWriter* k, std::string id) : key(k), session_id(std::move(id)) {}

  const ConnectionWriter* const key;
  const std::string session_id;
  async::Notify wake;
  std::mutex mu;
  std::deque<Item> queue;   // under mu
  std::size_t pending = 0;  // under mu: counted bytes not yet written
  bool closing = false;     // under mu: nothing more is queued; the writer ends once it is empty
  bool stopped = false;     // under mu: the writer has ended
  // The client has left (Detach, attached again, connection gone): nothing
  // more is written to it. Read by the writer under the connection's mutex,
  // so nothing of the session follows the reply to a Detach.
  std::atomic<bool> detached{false};

  void push(Item item) {
    bool was_empty;
    {
      std::lock_guard lock(mu);
      was_empty = queue.empty();
      pending += item.counted;
      queue.push_back(std::move(item));
    }
    // The writer looks at the queue again after each write: only an empty
    // queue can have it waiting.
    if (was_empty) wake.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    wake.notify_one();
  }
  // What is queued is dropped; a batch in hand is dropped by the writer.
  void detach() {
    std::deque<Item> dropped;
    {
      std::lock_guard lock(mu);
      detached.store(true, std::memory_order_release);
      closing = true;
      dropped.swap(queue);
      pending = 0;
    }
    for (auto& d : dropped) {
      if (d.written) d.written->send(false);
    }
    wake.notify_one();
  }
};

namespace {

// Lines waiting together go out in one write (at most this many bytes, or one
// longer line), so that a burst of events costs few system calls.
constexpr std::size_t kWriteBatchBytes = 256 * 1024;

asio::awaitable<void> run_mailbox_writer(std::shared_ptr<Mailbox> box, std::shared_ptr<ConnectionWriter> writer) {
  std::vector<Mailbox::Item> batch;
  std::string bytes;
  for (;;) {
    auto interest = box->wake.prepare();
    batch.clear();
    {
      std::lock_guard lock(box->mu);
      std::size_t size = 0;
      while (!box->queue.empty() && (batch.empty() || size + box->queue.front().line->size() <= kWriteBatchBytes)) {
        size += box->queue.front().line->size();
        batch.push_back(std::move(box->queue.front()));
        box->queue.pop_front();
      }
      if (batch.empty() && box->closing) {
        box->stopped = true;
        co_return;
      }
    }
    if (batch.empty()) {
      co_await interest.wait();
      continue;
    }
    std::string_view out;
    if (batch.size() == 1) {
      out = *batch.front().line;
    } else {
      bytes.clear();
      for (const auto& item : batch) bytes += *item.line;
      out = bytes;
    }
    std::error_code ec;
    {
      auto guard = co_await writer->mutex().lock();
      if (box->detached.load(std::memory_order_acquire)) {
        ec = std::make_error_code(std::errc::operation_canceled);
      } else {
        ec = co_await writer->write_all(out);
      }
    }
    std::deque<Mailbox::Item> dropped;
    {
      std::lock_guard lock(box->mu);
      for (const auto& item : batch) box->pending -= item.counted;
      if (ec) {
        box->stopped = box->closing = true;
        dropped.swap(box->queue);
        box->pending = 0;
      }
    }
    for (auto& item : batch) {
      if (item.written) item.written->send(!ec);
    }
    for (auto& d : dropped) {
      if (d.written) d.written->send(false);
    }
    if (ec) co_return;
  }
}

}  // namespace

AttachedClients::~AttachedClients() { clear(); }

void AttachedClients::attach(const asio::any_io_executor& executor, std::shared_ptr<ConnectionWriter> writer,
                             std::string session_id, std::string first_line, async::OneShotSender<bool> written) {
  detach(writer->key());
  auto box = std::make_shared<Mailbox>(writer->key(), std::move(session_id));
  box->push(Mailbox::Item{std::make_shared<const std::string>(std::move(first_line)), 0, std::move(written)});
  clients_.push_back(box);
  async::spawn(executor, run_mailbox_writer(std::move(box), std::move(writer)));
}

void AttachedClients::deliver(const std::shared_ptr<const std::string>& line, std::uint64_t seq) {
  std::erase_if(clients_, [&](const std::shared_ptr<Mailbox>& box) {
    std::unique_lock lock(box->mu);
    if (box->stopped || box->closing) return true;
    if (box->pending + line->size() <= limit) {
      lock.unlock();
      box->push(Mailbox::Item{line, line->size(), std::nullopt});
      return false;
    }
    const std::size_t behind = box->pending;
    lock.unlock();
    log_warn(log_target::agent_runtime,
             "[agent] client of session {} fell {} bytes behind (limit {}); detaching it before seq {}",
             box->session_id, behind, limit, seq);
    std::string notice = event_to_json_string(error_event(
        ErrorCode::WriteFailed,
        fmt::format("agent session {} detached this client: more than {} bytes of events were waiting for it; "
                    "attach again with from_seq {}",
                    box->session_id, limit, seq)));
    notice += '\n';
    box->push(Mailbox::Item{std::make_shared<const std::string>(std::move(notice)), 0, std::nullopt});
    box->close();
    return true;
  });
}

bool AttachedClients::detach(const ConnectionWriter* key) {
  bool found = false;
  std::erase_if(clients_, [&](const std::shared_ptr<Mailbox>& box) {
    if (box->key != key) return false;
    box->detach();
    found = true;
    return true;
  });
  return found;
}

void AttachedClients::clear() {
  for (auto& box : clients_) box->close();
  clients_.clear();
}

bool AttachedClients::contains(const ConnectionWriter* key) const {
  for (const auto& box : clients_) {
    if (box->key == key) return true;
  }
  return false;
}

}  // namespace orvel::daemon::agent
