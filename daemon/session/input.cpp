#include "daemon/session/input.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "daemon/detection/classify.h"

namespace orvel::daemon::session {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::string_view kSubmit = "\r";
constexpr std::size_t kWrapAtLength = 256;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

SessionInputMessage encode_logical_input(std::string_view text, std::optional<Completion> completion,
                                         bool bracketed_paste) {
  SessionInputMessage m;
  if (completion) m.completion.emplace(std::move(*completion));
  if (text.empty()) {
    m.payload = std::string(kSubmit);
    m.kind = MessageKind::Submission;
    return m;
  }
  const bool line_break = text.find_first_of("\n\r") != std::string_view::npos;
  if (bracketed_paste && (line_break || text.size() >= kWrapAtLength)) {
    m.payload.reserve(text.size() + kPasteStart.size() + kPasteEnd.size());
    m.payload.append(kPasteStart).append(text).append(kPasteEnd);
    m.paste_wrapped = true;
  } else {
    m.payload = std::string(text);
  }
  m.submission_boundary = kSubmit;
  m.kind = MessageKind::Logical;
  return m;
}

std::optional<std::string> unwritten_logical_text(const SessionInputMessage& m) {
  if (m.kind == MessageKind::Submission && !m.submission_boundary) return std::string();
  if (m.kind != MessageKind::Logical) return std::nullopt;
  if (!m.paste_wrapped) return m.payload;
  return m.payload.substr(kPasteStart.size(), m.payload.size() - kPasteStart.size() - kPasteEnd.size());
}

SessionInput::SessionInput(InputSender sender, bool paste, InputCoordination coordination)
    : bracketed_paste(paste), sender_(std::move(sender)), coordination_(coordination) {}

std::pair<std::unique_ptr<SessionInput>, InputReceiver> SessionInput::open(
    bool paste, InputCoordination coordination, const std::vector<std::string>& pending_logical_inputs) {
  auto [tx, rx] = async::channel<SessionInputMessage>();
  // The receiver is held here, so none of these can find the channel closed.
  for (const auto& text : pending_logical_inputs) (void)tx.send(encode_logical_input(text, std::nullopt, paste));
  auto input = std::make_unique<SessionInput>(std::move(tx), paste, coordination);
  return {std::move(input), std::move(rx)};
}

std::expected<CompletionWait, InputClosed> SessionInput::submit_logical_input(std::string_view text) {
  auto [done, wait] = async::oneshot<Written>();
  std::lock_guard lock(mu_);
  direct_master_ = -1;  // queued: the task writes it, and what follows it
  if (!sender_.send(encode_logical_input(text, std::move(done), bracketed_paste.load(std::memory_order_acquire)))) {
    return std::unexpected(InputClosed{});
  }
  return std::move(wait);
}

std::expected<void, InputClosed> SessionInput::send_raw_input(std::string bytes) {
  SessionInputMessage m;
  m.payload = std::move(bytes);
  std::lock_guard lock(mu_);
  direct_master_ = -1;
  if (!sender_.send(std::move(m))) return std::unexpected(InputClosed{});
  return {};
}

bool SessionInput::account_locked(std::string_view bytes, InputClass input_class) {
  switch (input_class) {
    case InputClass::Draft: {
      const std::uint64_t n = detection::count_draft_bytes(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      if (n == 0) return false;
      coordination_.draft_pending = true;
      coordination_.input_declared = true;
      ++coordination_.declared_inputs;
      if (coordination_.declared_draft_bytes) {
        coordination_.declared_draft_bytes = saturating_add(*coordination_.declared_draft_bytes, n);
      }
      return true;
    }
    case InputClass::Submission:
      coordination_.declared_draft_bytes = 0;
      coordination_.draft_pending = false;
      coordination_.input_declared = true;
      return false;
    case InputClass::Control:
      return false;
  }
  return false;
}

std::expected<void, InputClosed> SessionInput::send_declared_input(std::string bytes, InputClass input_class,
                                                                  std::optional<Completion> completion) {
  SessionInputMessage m;
  if (completion) m.completion.emplace(std::move(*completion));
  std::lock_guard lock(mu_);
  m.counts_toward_draft = account_locked(bytes, input_class);
  m.payload = std::move(bytes);
  direct_master_ = -1;
  // Still under the lock: the accounting follows the queue order.
  if (!sender_.send(std::move(m))) return std::unexpected(InputClosed{});
  return {};
}

std::expected<CompletionWait, InputClosed> SessionInput::send_declared_input_acked(std::string bytes,
                                                                                  InputClass input_class) {
  auto [done, wait] = async::oneshot<Written>();
  if (!send_declared_input(std::move(bytes), input_class, std::move(done))) return std::unexpected(InputClosed{});
  return std::move(wait);
}

auto SessionInput::write_declared_input(std::string bytes, InputClass input_class, bool acked)
    -> std::expected<Declared, InputClosed> {
  std::lock_guard lock(mu_);
  const bool counts = account_locked(bytes, input_class);
  std::size_t out = 0;
  if (direct_master_ >= 0) {
    while (out < bytes.size()) {
      const ssize_t n = ::write(direct_master_, bytes.data() + out, bytes.size() - out);
      if (n > 0) {
        out += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // full, or failing: the task takes the rest and meets the failure itself
      }
    }
    if (out == bytes.size()) {
      // Read once the write has ended: a chunk mirrored before it is no
      // output that followed the draft.
      if (counts) note_draft_input_written_locked(output_chunks.load(std::memory_order_acquire));
      return Declared{.written = true, .some_written = out > 0, .wait = std::nullopt};
    }
  }
  SessionInputMessage m;
  m.counts_toward_draft = counts;
  m.payload = out == 0 ? std::move(bytes) : bytes.substr(out);
  Declared declared{.written = false, .some_written = out > 0, .wait = std::nullopt};
  if (acked) {
    auto [done, wait] = async::oneshot<Written>();
    m.completion.emplace(std::move(done));
    declared.wait.emplace(std::move(wait));
  }
  direct_master_ = -1;
  if (!sender_.send(std::move(m))) return std::unexpected(InputClosed{});
  return declared;
}

std::optional<SessionInputMessage> SessionInput::open_direct(int master, const void* owner, InputReceiver& queue) {
  std::lock_guard lock(mu_);
  // Senders queue under this lock: an empty queue now stays empty until the
  // path closes again.
  if (auto m = queue.try_recv()) {
    direct_master_ = -1;
    return std::move(*m);
  }
  direct_master_ = master;
  direct_owner_ = owner;
  return std::nullopt;
}

void SessionInput::close_direct(const void* owner) {
  std::lock_guard lock(mu_);
  if (direct_owner_ != owner) return;
  direct_master_ = -1;
  direct_owner_ = nullptr;
}

ComposerAttestation SessionInput::declared_composer_attestation() {
  std::lock_guard lock(mu_);
  if (!coordination_.input_declared || !coordination_.declared_draft_bytes) return ComposerAttestation::Unknown;
  return *coordination_.declared_draft_bytes > 0 ? ComposerAttestation::Typed : ComposerAttestation::NotTyped;
}

bool SessionInput::draft_may_be_pending() {
  std::lock_guard lock(mu_);
  return coordination_.input_declared ? coordination_.draft_pending : true;
}

void SessionInput::note_draft_input_written() {
  const std::uint64_t chunks = output_chunks.load(std::memory_order_acquire);
  std::lock_guard lock(mu_);
  note_draft_input_written_locked(chunks);
}

void SessionInput::note_draft_input_written_locked(std::uint64_t chunks) {
  ++coordination_.written_draft_inputs;
  coordination_.draft_written_at_chunk = chunks;
}

void SessionInput::rebase_after_attestation(std::uint64_t chunks_read) {
  std::lock_guard lock(mu_);
  InputCoordination& c = coordination_;
  const bool settled = c.draft_pending && c.written_draft_inputs == c.declared_inputs &&
                       chunks_read > c.draft_written_at_chunk;
  if (!c.input_declared || settled) {
    c.declared_draft_bytes = 0;
    c.draft_pending = false;
    c.input_declared = true;
  }
}

InputCoordination SessionInput::coordination() {
  std::lock_guard lock(mu_);
  return coordination_;
}

void SessionInput::hold_logical_inputs(std::vector<std::string> texts) {
  std::lock_guard lock(mu_);
  coordination_.held_logical_inputs = std::move(texts);
}

void mark_reader_stopped(const ReaderControl& control) {
  control->stopped = true;
  control->quiesced = false;
  control->stopped_notify->notify_waiters();
  control->wake->notify_waiters();
}

asio::awaitable<void> wait_reader_stopped(ReaderControl control) {
  for (;;) {
    auto interest = control->stopped_notify->prepare();
    if (control->stopped) co_return;
    co_await interest.wait();
  }
}

}  // namespace orvel::daemon::session
