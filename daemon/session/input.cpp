#include "daemon/session/input.h"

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
  if (!sender_.send(encode_logical_input(text, std::move(done), bracketed_paste.load(std::memory_order_acquire)))) {
    return std::unexpected(InputClosed{});
  }
  return std::move(wait);
}

std::expected<void, InputClosed> SessionInput::send_raw_input(std::string bytes) {
  SessionInputMessage m;
  m.payload = std::move(bytes);
  if (!sender_.send(std::move(m))) return std::unexpected(InputClosed{});
  return {};
}

std::expected<void, InputClosed> SessionInput::send_declared_input(std::string bytes, InputClass input_class,
                                                                  std::optional<Completion> completion) {
  SessionInputMessage m;
  if (completion) m.completion.emplace(std::move(*completion));
  std::lock_guard lock(mu_);
  switch (input_class) {
    case InputClass::Draft: {
      const std::uint64_t n = detection::count_draft_bytes(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      if (n > 0) {
        coordination_.draft_pending = true;
        coordination_.input_declared = true;
        ++coordination_.declared_inputs;
        if (coordination_.declared_draft_bytes) {
          coordination_.declared_draft_bytes = saturating_add(*coordination_.declared_draft_bytes, n);
        }
        m.counts_toward_draft = true;
      }
      break;
    }
    case InputClass::Submission:
      coordination_.declared_draft_bytes = 0;
      coordination_.draft_pending = false;
      coordination_.input_declared = true;
      break;
    case InputClass::Control:
      break;
  }
  m.payload = std::move(bytes);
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
