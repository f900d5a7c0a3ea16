// Transfer artifacts: serving an artifact of a transfer this node offered to
// the peer that asks for it, and fetching one from the node that offered a
// transfer to this one.

#include "task-transfer/peer/artifacts.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stop_token>

#include <fmt/format.h>

#include "os/async/blocking.h"
#include "os/async/task.h"
#include "os/fd.h"
#include "os/files.h"
#include "os/utf8.h"
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/crypto/stream.h"
#include "task-transfer/peer/auth.h"
#include "task-transfer/peer/client.h"
#include "task-transfer/peer/handlers.h"
#include "task-transfer/peer/wire.h"
#include "task-transfer/protocol/base64.h"
#include "task-transfer/protocol/binding.h"
#include "task-transfer/stores/artifacts.h"
#include "task-transfer/stores/pending.h"
#include "task-transfer/stores/replay_stores.h"
#include "task-transfer/transfer/owner.h"
#include "task-transfer/protocol/missing.h"

namespace orvel::transfer_peer {

namespace {

using asio::ip::tcp;
using transfer_protocol::ArtifactFraming;
using transfer_protocol::IoError;

using transfer_protocol::protocol_error;

IoError os_error(const os::Error& e) { return IoError::from_errno(e.code); }

using Bytes = std::vector<std::uint8_t>;

// The outgoing reservation's target peer, expired reservations dropped first.
asio::awaitable<std::expected<transfer_stores::OutgoingReservation, TransferError>> reservation_of(
    NodeRuntime& node, const std::string& transfer_id) {
  auto& table = *node.outgoing_reservations;
  auto guard = co_await table.lock.lock();
  const auto expired = transfer_stores::expire_pending_entries(
      table.entries, node.config.replay_store_duration_a, [](const auto& r) { return r.added_at; });
  for (const auto& id : expired) transfer_stores::delete_outgoing_reservation(node.replay_store, id);
  auto found = table.entries.find(transfer_id);
  if (found == table.entries.end() || !found->second.stored.target_peer) {
    co_return std::unexpected(protocol_error(fmt::format("missing target peer for artifact fetch {}", transfer_id)));
  }
  co_return found->second;
}

// The framing the requester gets: what it asked for, or by its version.
std::expected<ArtifactFraming, TransferError> negotiate_framing(const json::Value& payload, std::uint32_t version) {
  const ArtifactFraming by_version = version >= 3 ? ArtifactFraming::StreamedV3 : ArtifactFraming::LegacySealedV1;
  const json::Value* asked = payload.find("artifact_framing");
  if (!asked) return by_version;
  if (!asked->is_string()) return std::unexpected(protocol_error("artifact fetch request has invalid artifact_framing"));
  auto framing = transfer_protocol::parse_artifact_framing(asked->as_string());
  if (!framing) return std::unexpected(protocol_error(std::move(framing.error())));
  if (*framing == ArtifactFraming::LegacySealedV1 && by_version == ArtifactFraming::StreamedV3) {
    return std::unexpected(protocol_error(fmt::format("requested artifact framing {} does not match negotiated {} framing",
                                                      transfer_protocol::framing_name(*framing),
                                                      transfer_protocol::framing_name(by_version))));
  }
  return *framing;
}

// A present "request_id" or "transfer_id" of the payload names the request's.
std::expected<void, TransferError> bind_if_present(const json::Value& payload, std::string_view name,
                                                   const std::string& value) {
  if (!payload.find(name)) return {};
  return transfer_protocol::bind_member(payload, name, value);
}

// A descriptor of the same connection for a thread that works it blocking.
std::expected<os::Fd, TransferError> dup_descriptor(int fd) {
  os::Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(TransferError(IoError::from_errno(errno)));
  return copy;
}

// Waits until the socket is ready for `events`, at most `idle`.
std::expected<void, TransferError> wait_ready(int fd, short events, transfer_node::Duration idle,
                                              const std::string& peer_id) {
  const int timeout = idle >= std::chrono::hours(24) ? -1 : static_cast<int>(idle.count());
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return {};
    if (n == 0) return std::unexpected(TransferError::PeerRequestTimeout{peer_id, transfer_node::duration_ms(idle)});
    if (errno != EINTR) return std::unexpected(TransferError(IoError::from_errno(errno)));
  }
}

// Sends all of `bytes`, each write making progress within `idle`.
std::expected<void, TransferError> send_within(int fd, std::string_view bytes, transfer_node::Duration idle,
                                               const std::string& peer_id) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = wait_ready(fd, POLLOUT, idle, peer_id); !ready) return ready;
    } else if (n < 0 && errno != EINTR) {
      return std::unexpected(TransferError(IoError::from_errno(errno)));
    }
  }
  return {};
}

// What the socket gives next, waiting at most `idle`; 0 at its end.
std::expected<std::size_t, TransferError> receive_within(int fd, std::span<std::uint8_t> out,
                                                         transfer_node::Duration idle, const std::string& peer_id) {
  for (;;) {
    const ssize_t n = ::recv(fd, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait_ready(fd, POLLIN, idle, peer_id); !ready) return std::unexpected(std::move(ready.error()));
    } else if (errno != EINTR) {
      return std::unexpected(TransferError(IoError::from_errno(errno)));
    }
  }
}

// The end of a stream job whose task went (the node's stop): nobody reads it.
TransferError stream_stopped() { return TransferError(IoError::from_errno(ECANCELED)); }

// Shuts the connection down once `stop` is requested, so that a job blocked
// on a peer that trickles or stalls returns at once instead of at the peer's
// pace. Lives in the job, which owns the descriptor.
class CutOnStop {
 public:
  CutOnStop(std::stop_token stop, int fd) : cut_(std::move(stop), Shutdown{fd}) {}

 private:
  struct Shutdown {
    int fd;
    void operator()() const { ::shutdown(fd, SHUT_RDWR); }
  };
  std::stop_callback<Shutdown> cut_;
};

// Frames of the artifact stream written to a socket in blocks of up to 16
// full pieces: few thread hops and writes for a large file.
constexpr std::size_t kPiecesPerBlock = 16;

void append_frame(std::string& out, std::uint8_t flag, const Bytes& ciphertext) {
  const auto n = static_cast<std::uint32_t>(ciphertext.size());
  const char head[5] = {static_cast<char>(flag), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(head, 5);
  out.append(reinterpret_cast<const char*>(ciphertext.data()), ciphertext.size());
}

// The serving side's file and encryptor, used by one block job at a time.
struct StreamSource {
  StreamSource(os::Fd f, transfer_crypto::ArtifactStreamEncryptor e) : file(std::move(f)), encryptor(std::move(e)) {}
  os::Fd file;
  transfer_crypto::ArtifactStreamEncryptor encryptor;
  Bytes plaintext = Bytes(transfer_crypto::kArtifactChunkBytes * kPiecesPerBlock);
  Bytes ciphertext;
  bool done = false;

  std::string block;  // kept: fresh pages cost more than the copy into them

  // The next block's frames into `block`: full pieces as the file gives
  // them, the last one shorter, then (at the end of the file) the empty final piece.
  std::expected<void, TransferError> next_block() {
    std::size_t got = 0;
    bool at_end = false;
    while (got < plaintext.size()) {
      auto n = os::read_some(file.get(), {reinterpret_cast<char*>(plaintext.data() + got), plaintext.size() - got});
      if (!n) return std::unexpected(TransferError(os_error(n.error())));
      if (*n == 0) {
        at_end = true;
        break;
      }
      got += *n;
    }
    block.clear();
    block.reserve(plaintext.size() + (kPiecesPerBlock + 1) * (5 + transfer_crypto::kTagBytes));
    for (std::size_t at = 0; at < got; at += transfer_crypto::kArtifactChunkBytes) {
      const std::size_t n = std::min(got - at, transfer_crypto::kArtifactChunkBytes);
      if (auto sealed = encryptor.encrypt_chunk({plaintext.data() + at, n}, false, ciphertext); !sealed) {
        return std::unexpected(TransferError(std::move(sealed.error())));
      }
      append_frame(block, 0, ciphertext);
    }
    if (at_end) {
      if (auto sealed = encryptor.encrypt_chunk({}, true, ciphertext); !sealed) {
        return std::unexpected(TransferError(std::move(sealed.error())));
      }
      append_frame(block, 1, ciphertext);
      done = true;
    }
    return {};
  }
};

// The legacy answer: the whole file in one sealed line ("\n" included). It
// holds the file, its sealed text and the line, at most a few hundred MiB,
// which is why one node builds one at a time.
std::expected<std::string, TransferError> legacy_answer(const os::Fd& file, std::uint64_t size,
                                                        const transfer_crypto::NodeKeyPair& identity,
                                                        const transfer_crypto::PublicKey& key,
                                                        const std::string& request_id, const std::string& transfer_id,
                                                        const std::string& artifact_id, const std::string& filename) {
  // Read to its end, which may be past the size read before (the file grew).
  Bytes content(std::min(size, kMaxArtifactBytes) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == content.size()) {
      if (got > kMaxArtifactBytes) {
        return std::unexpected(
            protocol_error(fmt::format("transfer artifact exceeds maximum size of {} bytes", kMaxArtifactBytes)));
      }
      content.resize(std::min<std::size_t>(got * 2, kMaxArtifactBytes + 1));
    }
    auto n = os::read_some(file.get(), {reinterpret_cast<char*>(content.data() + got), content.size() - got});
    if (!n) return std::unexpected(TransferError(os_error(n.error())));
    if (*n == 0) break;
    got += *n;
  }
  content.resize(got);
  std::string plaintext =
      transfer_protocol::legacy_artifact_metadata_text(request_id, transfer_id, artifact_id, filename, content);
  Bytes().swap(content);
  if (plaintext.size() > transfer_protocol::kMaxLegacyPlaintext) {
    return std::unexpected(TransferError(transfer_crypto::CryptoError::plaintext_too_large(
        plaintext.size(), transfer_protocol::kMaxLegacyPlaintext)));
  }
  auto sealed = transfer_crypto::seal_json_text(identity, key, std::move(plaintext));
  if (!sealed) return std::unexpected(TransferError(std::move(sealed.error())));
  std::string line = transfer_protocol::legacy_artifact_answer_line(request_id, transfer_id, *sealed);
  if (line.size() > transfer_protocol::kMaxLegacyAnswer) {
    return std::unexpected(protocol_error(
        fmt::format("legacy artifact response exceeds maximum size of {} bytes", transfer_protocol::kMaxLegacyAnswer)));
  }
  line += '\n';
  return line;
}

asio::awaitable<std::expected<void, TransferError>> write_all(tcp::socket& socket, const std::string& bytes) {
  auto [ec, written] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
  (void)written;
  if (ec) co_return std::unexpected(io_error(ec));
  co_return std::expected<void, TransferError>{};
}

}  // namespace

// ---------------------------------------------------------------- the node's table

std::vector<std::string> expire_transfer_artifacts(TransferArtifactMap& table, transfer_node::Duration lifetime,
                                                   std::chrono::steady_clock::time_point now) {
  std::vector<std::string> managed;
  for (auto transfer = table.begin(); transfer != table.end();) {
    auto& artifacts = transfer->second;
    for (auto artifact = artifacts.begin(); artifact != artifacts.end();) {
      if (now - artifact->second.added >= lifetime) {
        if (artifact->second.managed) managed.push_back(artifact->second.path);
        artifact = artifacts.erase(artifact);
      } else {
        ++artifact;
      }
    }
    transfer = artifacts.empty() ? table.erase(transfer) : std::next(transfer);
  }
  return managed;
}

asio::awaitable<std::optional<std::string>> transfer_artifact_path(NodeRuntime& node, const std::string& transfer_id,
                                                                  const std::string& artifact_id) {
  std::optional<std::string> path;
  std::vector<std::string> expired;
  {
    auto& table = *node.transfer_artifacts;
    auto guard = co_await table.lock.lock();
    expired = expire_transfer_artifacts(table.entries, node.config.replay_store_duration_a);
    if (auto transfer = table.entries.find(transfer_id); transfer != table.entries.end()) {
      if (auto artifact = transfer->second.find(artifact_id); artifact != transfer->second.end()) {
        path = artifact->second.path;
      }
    }
  }
  transfer_moves::remove_managed_paths(node, std::move(expired));
  co_return path;
}

asio::awaitable<void> put_transfer_artifact(NodeRuntime& node, const std::string& transfer_id,
                                            const std::string& artifact_id, transfer_node::TransferArtifact entry,
                                            bool remove_replaced) {
  std::vector<std::string> removed;
  {
    auto& table = *node.transfer_artifacts;
    auto guard = co_await table.lock.lock();
    removed = expire_transfer_artifacts(table.entries, node.config.replay_store_duration_a);
    const std::string path = entry.path;
    auto& slot = table.entries[transfer_id][artifact_id];
    // Staged again at the same managed place: that file is the new entry's.
    if (remove_replaced && slot.managed && !slot.path.empty() && slot.path != path) removed.push_back(slot.path);
    slot = std::move(entry);
  }
  transfer_moves::remove_managed_paths(node, std::move(removed));
}

// ---------------------------------------------------------------- serving

PeerHandlerResult handle(PeerRequest::FetchTransferArtifact request, PeerContext& ctx) {
  NodeRuntime& node = ctx.node;
  auto reservation = co_await reservation_of(node, request.transfer_id);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  const PeerRegistryEntry& target = *reservation->stored.target_peer;
  if (request.requester_peer_id != target.peer_id) {
    co_return std::unexpected(protocol_error(fmt::format("unexpected artifact fetch requester {} for transfer {}",
                                                         request.requester_peer_id, request.transfer_id)));
  }
  auto admitted = co_await admit_requesting_peer(node, request.requester_peer_id, reservation->stored.target_peer,
                                                 reservation->stored.transport);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  auto key = transfer_crypto::decode_public_key(admitted->public_key);
  if (!key) co_return std::unexpected(TransferError(std::move(key.error())));
  auto payload = transfer_crypto::open_sealed_json(node.identity, *key, request.sealed_payload);
  if (!payload) co_return std::unexpected(TransferError(std::move(payload.error())));
  const auto artifact_id_of = [](const json::Value& sealed) {
    const json::Value* member = sealed.is_object() ? sealed.find("artifact_id") : nullptr;
    return transfer_protocol::error_artifact_fetch_missing_artifact_id(
        member && member->is_string() ? std::optional(std::string(member->as_string())) : std::nullopt);
  };
  // Not an object: refused before its bindings are read.
  if (!payload->is_object()) co_return std::unexpected(artifact_id_of(*payload).error());
  if (auto bound = bind_if_present(*payload, "request_id", request.request_id); !bound) {
    co_return std::unexpected(std::move(bound.error()));
  }
  if (auto bound = bind_if_present(*payload, "transfer_id", request.transfer_id); !bound) {
    co_return std::unexpected(std::move(bound.error()));
  }
  auto artifact = artifact_id_of(*payload);
  if (!artifact) co_return std::unexpected(std::move(artifact.error()));
  const std::string artifact_id = std::move(*artifact);
  auto framing = negotiate_framing(*payload, admitted->protocol_version);
  if (!framing) co_return std::unexpected(std::move(framing.error()));

  auto path = co_await transfer_artifact_path(node, request.transfer_id, artifact_id);
  if (!path) {
    co_return std::unexpected(
        protocol_error(fmt::format("missing transfer artifact {} for transfer {}", artifact_id, request.transfer_id)));
  }
  // Opened once (following links, as a desktop's file may be one); its size
  // now is what the metadata declares.
  // (Named jobs throughout: g++ 12 mishandles a capturing lambda made inside the co_await.)
  auto open_file = [p = *path]() -> std::expected<std::pair<os::Fd, std::uint64_t>, IoError> {
    auto fd = os::open(p, O_RDONLY);
    if (!fd) return std::unexpected(os_error(fd.error()));
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    return std::pair{std::move(*fd), static_cast<std::uint64_t>(st.st_size)};
  };
  auto opened = co_await async::run_blocking(std::move(open_file));
  if (!opened) co_return std::unexpected(TransferError(std::move(opened.error())));
  const std::uint64_t size = opened->second;
  if (size > kMaxArtifactBytes) {
    co_return std::unexpected(
        protocol_error(fmt::format("transfer artifact exceeds maximum size of {} bytes", kMaxArtifactBytes)));
  }
  const std::string filename_part = std::filesystem::path(*path).filename().string();
  const std::string filename = !filename_part.empty() && os::is_valid_utf8(filename_part) ? filename_part : "artifact";
  if (*framing == ArtifactFraming::LegacySealedV1) {
    auto permit = node.legacy_artifact_memory->try_acquire();
    if (!permit) {
      co_return std::unexpected(TransferError::Backpressure{"legacy artifact response materialization capacity is exhausted"});
    }
    auto build = [file = std::make_shared<os::Fd>(std::move(opened->first)), identity = node.identity, key = *key,
                  request_id = request.request_id, transfer_id = request.transfer_id, artifact_id,
                  filename, size]() { return legacy_answer(*file, size, identity, key, request_id, transfer_id, artifact_id, filename); };
    auto line = co_await async::run_blocking(std::move(build));
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (auto sent = co_await write_all(ctx.stream, *line); !sent) co_return std::unexpected(std::move(sent.error()));
    ctx.answered = true;
    co_return std::nullopt;
  }

  json::Value metadata = json::Value::object();
  metadata.set("request_id", json::Value(request.request_id));
  metadata.set("transfer_id", json::Value(request.transfer_id));
  metadata.set("artifact_id", json::Value(artifact_id));
  metadata.set("artifact_framing", json::Value(transfer_protocol::framing_name(*framing)));
  metadata.set("filename", json::Value(filename));
  metadata.set("plaintext_size", json::Value(size));
  auto sealed = transfer_crypto::seal_json(node.identity, *key, metadata);
  if (!sealed) co_return std::unexpected(TransferError(std::move(sealed.error())));
  const auto binding =
      transfer_crypto::artifact_stream_binding(request.request_id, request.transfer_id, artifact_id, size);
  auto encryptor = transfer_crypto::encrypt_artifact_stream(node.identity, *key, binding);
  if (!encryptor) co_return std::unexpected(TransferError(std::move(encryptor.error())));

  const PeerResponse answer{PeerResponse::FetchTransferArtifact{request.request_id, request.transfer_id,
                                                                std::move(*sealed), encryptor->header()}};
  if (auto written = co_await write_peer_response_line(ctx.stream, answer); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  ctx.answered = true;
  // The file is read, encrypted and sent by one thread of its own on a copy
  // of the connection's descriptor: no hop between threads per block.
  auto connection = dup_descriptor(ctx.stream.native_handle());
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto send = [stream = std::make_shared<StreamSource>(std::move(opened->first), std::move(*encryptor)),
               fd = std::make_shared<os::Fd>(std::move(*connection)), idle = node.config.peer_request_timeout,
               peer = request.requester_peer_id](std::stop_token stop) -> std::expected<void, TransferError> {
    const CutOnStop cut(stop, fd->get());
    for (;;) {
      if (stop.stop_requested()) return std::unexpected(stream_stopped());
      if (auto block = stream->next_block(); !block) return block;
      if (auto sent = send_within(fd->get(), stream->block, idle, peer); !sent) return sent;
      if (stream->done) return {};
    }
  };
  if (auto sent = co_await async::run_blocking_stoppable(std::move(send)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return std::nullopt;
}

// ---------------------------------------------------------------- fetching

namespace {

// The partial file of a fetch: removed when it goes, unless committed.
class PartialFile {
 public:
  // In `dir`, open at `dir_fd`: 0600, never through a link.
  static std::expected<PartialFile, IoError> create(int dir_fd, const std::string& dir) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::array<std::uint8_t, 16> token{};
      transfer_crypto::random_bytes(token);
      PartialFile file;
      const std::string name = fmt::format(
          ".artifact-{}.part", transfer_protocol::base64_encode(token, transfer_protocol::Base64Form::UrlSafeUnpadded));
      file.path_ = dir + "/" + name;
      auto fd = os::open_private_file_at(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL);
      if (fd) {
        file.fd_ = std::make_shared<os::Fd>(std::move(*fd));
        return file;
      }
      file.path_.clear();
      if (fd.error().code != EEXIST) return std::unexpected(os_error(fd.error()));
    }
    return std::unexpected(IoError{EEXIST, "could not allocate a unique artifact partial file"});
  }
  PartialFile() = default;
  PartialFile(PartialFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})) {}
  PartialFile& operator=(PartialFile&& o) noexcept {
    if (this != &o) {
      discard();
      fd_ = std::move(o.fd_);
      path_ = std::exchange(o.path_, {});
    }
    return *this;
  }
  ~PartialFile() { discard(); }

  const std::shared_ptr<os::Fd>& fd() const { return fd_; }

  // Appends the bytes, off the runtime's threads.
  asio::awaitable<std::expected<void, TransferError>> write(Bytes bytes) {
    auto append = [fd = fd_, bytes = std::move(bytes)]() -> std::expected<void, TransferError> {
      auto written = os::write_all(fd->get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      if (!written) return std::unexpected(TransferError(os_error(written.error().error)));
      return {};
    };
    co_return co_await async::run_blocking(std::move(append));
  }

  // Closed and renamed onto `final_path`; then it stays. Not synced to disk:
  // the area is emptied whenever the node starts, so a fetched file never
  // outlives a crash anyway, and syncing 128 MiB costs seconds.
  asio::awaitable<std::expected<void, TransferError>> commit(const std::string& final_path) {
    auto put_in_place = [fd = fd_, from = path_, final_path]() -> std::expected<void, TransferError> {
      if (auto closed = fd->close(); !closed) return std::unexpected(TransferError(os_error(closed.error())));
      if (::rename(from.c_str(), final_path.c_str()) != 0) return std::unexpected(TransferError(IoError::from_errno(errno)));
      return {};
    };
    auto done = co_await async::run_blocking(std::move(put_in_place));
    if (done) path_.clear();
    co_return done;
  }

 private:
  void discard() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  std::shared_ptr<os::Fd> fd_;
  std::string path_;
};

// The fetching side's decryptor and partial file, used by one batch job at a time.
constexpr std::size_t kFetchBatch = 1 << 20;
struct StreamSink {
  StreamSink(transfer_crypto::ArtifactStreamDecryptor d, std::shared_ptr<os::Fd> f, std::uint64_t declared,
             std::uint64_t max)
      : decryptor(std::move(d)), file(std::move(f)), size(declared), max_size(max) {}
  transfer_crypto::ArtifactStreamDecryptor decryptor;
  std::shared_ptr<os::Fd> file;
  std::uint64_t size, max_size, total = 0, sequence = 0;
  Bytes plaintext, batch;
  bool done = false;

  // Whole frames (their lengths already checked): each opened in turn, the
  // plaintext of all appended to the file; `done` once the final one checked out.
  std::expected<void, TransferError> take(std::span<const std::uint8_t> frames) {
    batch.clear();
    for (std::size_t at = 0; at < frames.size() && !done;) {
      const std::uint8_t* head = frames.data() + at;
      const bool last = head[0] != 0;
      const std::size_t length = (std::size_t{head[1]} << 24) | (std::size_t{head[2]} << 16) |
                                 (std::size_t{head[3]} << 8) | std::size_t{head[4]};
      if (sequence == UINT64_MAX) return std::unexpected(protocol_error("artifact chunk sequence exhausted"));
      if (auto opened = decryptor.decrypt_chunk(sequence, frames.subspan(at + 5, length), last, plaintext); !opened) {
        return std::unexpected(TransferError(std::move(opened.error())));
      }
      ++sequence;
      at += 5 + length;
      if (last) {
        if (!plaintext.empty() || total != size) return std::unexpected(protocol_error("artifact stream ended with a size mismatch"));
        done = true;
        break;
      }
      total += plaintext.size();
      if (total > size || total > max_size) return std::unexpected(protocol_error("artifact stream exceeded its declared size"));
      batch.insert(batch.end(), plaintext.begin(), plaintext.end());
    }
    auto written = os::write_all(file->get(), {reinterpret_cast<const char*>(batch.data()), batch.size()});
    if (!written) return std::unexpected(TransferError(os_error(written.error().error)));
    return {};
  }

  // The whole stream from the socket (after the `buffered` bytes): whole
  // frames gathered (a frame's length refused as soon as its head is in) and
  // taken a batch at a time, until the final one checked out.
  std::expected<void, TransferError> receive(int fd, std::string_view buffered, transfer_node::Duration idle,
                                             const std::string& peer_id, const std::stop_token& stop) {
    const CutOnStop cut(stop, fd);
    Bytes pending(2 * kFetchBatch + buffered.size());
    std::memcpy(pending.data(), buffered.data(), buffered.size());
    std::size_t end = buffered.size(), complete = 0;
    bool final_seen = false;
    for (;;) {
      if (stop.stop_requested()) return std::unexpected(stream_stopped());
      while (!final_seen && end - complete >= 5) {
        const std::uint8_t* head = pending.data() + complete;
        const std::uint32_t length = (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
                                     (std::uint32_t{head[3]} << 8) | std::uint32_t{head[4]};
        if (length > kMaxArtifactFrameBytes) {
          return std::unexpected(protocol_error(
              fmt::format("artifact chunk exceeds maximum encrypted size of {} bytes", kMaxArtifactFrameBytes)));
        }
        if (end - complete - 5 < length) break;
        final_seen = head[0] != 0;
        complete += 5 + length;
      }
      bool at_end = false;
      if (!final_seen && complete < kFetchBatch) {
        auto got = receive_within(fd, std::span(pending.data() + end, pending.size() - end), idle, peer_id);
        if (!got) return std::unexpected(std::move(got.error()));
        end += *got;
        at_end = *got == 0;
        if (!at_end) continue;
      }
      if (complete > 0) {
        if (auto taken = take(std::span<const std::uint8_t>(pending.data(), complete)); !taken) return taken;
        std::memmove(pending.data(), pending.data() + complete, end - complete);
        end -= complete;
        complete = 0;
      }
      if (done) return {};
      if (at_end) return std::unexpected(TransferError(IoError{0, "failed to fill whole buffer"}));
    }
  }
};

// Each step on the connection must end within the idle time-out.
template <class T>
asio::awaitable<std::expected<T, TransferError>> within(asio::awaitable<std::expected<T, TransferError>> step,
                                                        transfer_node::Duration idle, const std::string& peer_id) {
  auto done = co_await async::with_deadline(std::move(step), idle);
  if (!done) co_return std::unexpected(TransferError::PeerRequestTimeout{peer_id, transfer_node::duration_ms(idle)});
  co_return std::move(*done);
}

struct Connection {
  tcp::socket& socket;
  BufferedReader reader;
  transfer_node::Duration idle;
  std::string peer_id;

  asio::awaitable<std::expected<std::string_view, TransferError>> fill() {
    co_return co_await within(reader.fill(), idle, peer_id);
  }

  // The answer line ("\n" included), at most `limit` bytes.
  asio::awaitable<std::expected<std::string, TransferError>> answer_line(std::uint64_t limit) {
    std::string line;
    for (;;) {
      auto got = co_await fill();
      if (!got) co_return std::unexpected(std::move(got.error()));
      if (got->empty()) {
        co_return std::unexpected(protocol_error(fmt::format(
            "artifact response ended before newline after {} bytes (negotiated limit {} bytes)", line.size(), limit)));
      }
      const std::size_t newline = got->find('\n');
      const std::size_t take = newline == std::string_view::npos ? got->size() : newline + 1;
      if (line.size() + take > limit) {
        co_return std::unexpected(
            protocol_error(fmt::format("artifact response exceeded the negotiated framing limit of {} bytes", limit)));
      }
      line.append(got->substr(0, take));
      reader.consume(take);
      if (newline != std::string_view::npos) co_return line;
    }
  }
};

// The artifact of a legacy answer: its envelope opened within the budget,
// the metadata checked against the request, the payload decoded.
std::expected<Bytes, TransferError> open_legacy_answer(const transfer_crypto::NodeKeyPair& identity,
                                                       const transfer_crypto::PublicKey& key,
                                                       const transfer_protocol::ArtifactFetch& fetch,
                                                       const transfer_protocol::ArtifactFetchWireResponse& answer,
                                                       std::uint64_t max_size) {
  namespace tp = transfer_protocol;
  const std::string& sealed = *answer.sealed_payload;
  if (sealed.size() > tp::kMaxLegacySealedPayload) {
    return std::unexpected(protocol_error(
        fmt::format("legacy artifact sealed envelope exceeds maximum size of {} bytes", tp::kMaxLegacySealedPayload)));
  }
  auto plain = transfer_crypto::open_sealed_json_bounded(
      identity, key, sealed,
      transfer_crypto::OpenBounds{tp::kMaxLegacyCiphertextB64, tp::kMaxLegacyPlaintext, sealed.size(),
                                  tp::kLegacyMemoryBudget});
  if (!plain) return std::unexpected(TransferError(std::move(plain.error())));
  auto metadata = tp::read_legacy_artifact_metadata(
      std::string_view(reinterpret_cast<const char*>(plain->buffer.data()), plain->plaintext_len));
  if (!metadata) return std::unexpected(TransferError::Json{std::move(metadata.error())});
  if (auto checked = tp::check_legacy_metadata(fetch, *metadata, answer); !checked) {
    return std::unexpected(protocol_error(std::move(checked.error())));
  }
  auto content = tp::decode_legacy_artifact_payload(metadata->payload_b64, max_size,
                                                    sealed.size() + plain->buffer.size() + metadata->payload_b64.size());
  if (!content) return std::unexpected(protocol_error(std::move(content.error())));
  return std::move(*content);
}

}  // namespace

asio::awaitable<std::expected<std::string, TransferError>> fetch_transfer_artifact_to_file(
    NodeRuntime& node, const PeerRegistryEntry& source, const PeerRequest& request,
    const transfer_protocol::ArtifactFetch& fetch, std::uint64_t max_size, transfer_node::Duration idle_timeout) {
  const bool legacy = fetch.framing == ArtifactFraming::LegacySealedV1;
  auto socket = co_await within(connect_peer(source), idle_timeout, source.peer_id);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  if (auto written = co_await within(write_peer_request_line(*socket, request), idle_timeout, source.peer_id); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  Connection conn{*socket, BufferedReader(*socket), idle_timeout, source.peer_id};
  const std::uint64_t limit = legacy ? std::min<std::uint64_t>(node.config.artifact_answer_frame_limit,
                                                                transfer_protocol::kMaxLegacyAnswer + 1)
                                     : node.config.peer_answer_frame_limit;
  auto line = co_await conn.answer_line(limit);
  if (!line) co_return std::unexpected(std::move(line.error()));
  if (!os::is_valid_utf8(*line)) {
    co_return std::unexpected(protocol_error("artifact response was not valid UTF-8: invalid utf-8 sequence"));
  }
  auto answer = transfer_protocol::check_artifact_fetch_answer(fetch, os::trim_white_space(*line));
  if (!answer) co_return std::unexpected(protocol_error(std::move(answer.error())));

  std::string().swap(*line);
  auto key = transfer_crypto::decode_public_key(source.public_key);
  if (!key) co_return std::unexpected(TransferError(std::move(key.error())));
  const std::string dir = transfer_stores::artifact_path(node.config.state_dir, node.config.peer_id, fetch.transfer_id);
  const std::string final_path = dir + "/" + transfer_stores::digest_suffixed_name(fetch.artifact_id);
  // The node's state directory and everything down to the artifact are the
  // node's alone (0700), the file too (0600).
  auto create = [state_dir = node.config.state_dir, dir]() -> std::expected<PartialFile, IoError> {
    auto made = os::make_private_dirs(state_dir, dir);
    if (!made) return std::unexpected(os_error(made.error()));
    return PartialFile::create(made->get(), dir);
  };
  if (legacy) {
    auto open = [identity = node.identity, key = *key, fetch, answer = std::move(*answer), max_size] {
      return open_legacy_answer(identity, key, fetch, answer, max_size);
    };
    auto content = co_await async::run_blocking(std::move(open));
    if (!content) co_return std::unexpected(std::move(content.error()));
    auto partial = co_await async::run_blocking(std::move(create));
    if (!partial) co_return std::unexpected(TransferError(std::move(partial.error())));
    if (auto written = co_await partial->write(std::move(*content)); !written) {
      co_return std::unexpected(std::move(written.error()));
    }
    if (auto committed = co_await partial->commit(final_path); !committed) {
      co_return std::unexpected(std::move(committed.error()));
    }
    co_return final_path;
  }
  auto opened = transfer_crypto::open_sealed_json_envelope(node.identity, *key, *answer->sealed_payload);
  if (!opened) co_return std::unexpected(TransferError(std::move(opened.error())));
  auto metadata = transfer_protocol::read_streamed_artifact_metadata(
      std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  if (!metadata) co_return std::unexpected(TransferError::Json{std::move(metadata.error())});
  if (auto checked = transfer_protocol::check_streamed_metadata(fetch, *metadata, *answer); !checked) {
    co_return std::unexpected(protocol_error(std::move(checked.error())));
  }
  const std::uint64_t size = metadata->plaintext_size;
  if (size > max_size) {
    co_return std::unexpected(protocol_error(fmt::format("transfer artifact exceeds maximum size of {} bytes", max_size)));
  }
  const auto& h = *answer->stream_header;
  if (h.ephemeral_public_key.size() > 64 || h.nonce_prefix_b64.size() > 64) {
    co_return std::unexpected(protocol_error("artifact stream header field exceeds maximum size"));
  }
  const transfer_protocol::SealedStreamHeader header{h.version, h.ephemeral_public_key, h.nonce_prefix_b64};
  const auto binding = transfer_crypto::artifact_stream_binding(fetch.request_id, fetch.transfer_id, fetch.artifact_id, size);
  auto decryptor = transfer_crypto::decrypt_artifact_stream(node.identity, *key, header, binding);
  if (!decryptor) co_return std::unexpected(TransferError(std::move(decryptor.error())));

  auto partial = co_await async::run_blocking(std::move(create));
  if (!partial) co_return std::unexpected(TransferError(std::move(partial.error())));

  // The frames are received, opened and written by one thread of its own on
  // a copy of the connection's descriptor, the bytes already buffered first.
  auto connection = dup_descriptor(socket->native_handle());
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto receive = [sink = std::make_shared<StreamSink>(std::move(*decryptor), partial->fd(), size, max_size),
                  fd = std::make_shared<os::Fd>(std::move(*connection)), buffered = std::string(conn.reader.buffered()),
                  idle = idle_timeout, peer = source.peer_id](std::stop_token stop) {
    return sink->receive(fd->get(), buffered, idle, peer, stop);
  };
  if (auto received = co_await async::run_blocking_stoppable(std::move(receive)); !received) {
    co_return std::unexpected(std::move(received.error()));
  }
  if (auto committed = co_await partial->commit(final_path); !committed) {
    co_return std::unexpected(std::move(committed.error()));
  }
  co_return final_path;
}

}  // namespace orvel::transfer_peer
