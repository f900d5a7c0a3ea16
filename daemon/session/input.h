#pragma once

// A PTY session's input side: every byte written to its PTY master goes
// through one unbounded queue whose only consumer is the session's output
// task. Client input, logical messages (a paste and its submitting "\r") and
// the headless terminal's answers to the child's queries are all queued here
// and written in queue order.
//
// Also here: the draft accounting that the senders, the output task and the
// handoff share (whether the agent's composer holds typed text), and the
// reader control through which a handoff or a kill parks or stops the output
// task.
//
// While the output task has nothing queued, in hand or paused, and is not
// parked, it leaves the PTY master open to the senders: client input is then
// written from the sender's own thread (no wake-up of the task's thread for a
// keystroke) and whatever does not go at once is queued, which closes that
// path until the task has written it all. Order is kept: a sender writes only
// while nothing is queued, and the task writes only what was queued.
//
// Lock order: the coordination lock is a plain lock held for a few field
// updates, the push onto the queue and the non-blocking write of the direct
// path; nothing is awaited under it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/protocol/enums.h"
#include "os/async/channel.h"
#include "os/async/notify.h"
#include "os/async/oneshot.h"

namespace orvel::daemon::session {

// Fired once a message has been written (for a logical message: after its
// submission), or once a committed handoff has handed it, unwritten, to the
// successor, which writes it; dropped unfired when the output task ends first.
struct Written {
  bool handed_on = false;
};
using Completion = async::OneShotSender<Written>;
using CompletionWait = async::OneShotReceiver<Written>;

enum class MessageKind : std::uint8_t {
  Raw = 0,         // bytes as they are
  Logical = 1,     // payload, then the submission boundary
  Submission = 2,  // the payload is the submit byte itself
};

struct SessionInputMessage {
  std::optional<Completion> completion;
  std::string payload;
  std::optional<std::string_view> submission_boundary;  // "\r" for a logical message
  bool counts_toward_draft = false;
  MessageKind kind = MessageKind::Raw;
  bool paste_wrapped = false;  // the payload is the text between bracketed-paste markers
};

// The text of a logical message none of which has been written (a bare
// submission gives ""); nothing for raw bytes or a message under way.
std::optional<std::string> unwritten_logical_text(const SessionInputMessage& message);

using InputSender = async::ChannelSender<SessionInputMessage>;
using InputReceiver = async::ChannelReceiver<SessionInputMessage>;

// An empty text is a bare submission "\r". Otherwise the text, wrapped in
// bracketed-paste markers when the child has bracketed paste on and the text
// holds a line break or is 256 bytes or longer, followed by "\r".
SessionInputMessage encode_logical_input(std::string_view text, std::optional<Completion> completion,
                                         bool bracketed_paste);

// The draft accounting (see the header comment).
struct InputCoordination {
  // Draft bytes typed since the draft was last known empty; absent after an
  // adoption whose state had no count, until a submission or re-base.
  std::optional<std::uint64_t> declared_draft_bytes = 0;
  std::uint64_t declared_inputs = 0;       // draft inputs queued that edited the draft
  std::uint64_t written_draft_inputs = 0;  // of those, written by the output task
  std::uint64_t draft_written_at_chunk = 0;
  bool draft_pending = false;
  bool input_declared = true;
  // Logical inputs a parked reader holds unwritten, in order: a handoff hands
  // them to the successor, which queues them again.
  std::vector<std::string> held_logical_inputs;
};

// Closed: the output task is gone, nothing was queued.
struct InputClosed {};

class SessionInput {
 public:
  // A new channel; the receiver goes to the output task. Pending logical inputs
  // of an adopted session are queued first, in their order.
  SessionInput(InputSender sender, bool bracketed_paste, InputCoordination coordination);
  static std::pair<std::unique_ptr<SessionInput>, InputReceiver> open(
      bool bracketed_paste, InputCoordination coordination = {},
      const std::vector<std::string>& pending_logical_inputs = {});

  // A logical message with a completion to await.
  std::expected<CompletionWait, InputClosed> submit_logical_input(std::string_view text);
  // Raw bytes without accounting (the terminal's replies).
  std::expected<void, InputClosed> send_raw_input(std::string bytes);
  // Client input of a class: accounted and queued under the coordination lock.
  std::expected<void, InputClosed> send_declared_input(std::string bytes, InputClass input_class,
                                                      std::optional<Completion> completion);
  std::expected<CompletionWait, InputClosed> send_declared_input_acked(std::string bytes, InputClass input_class);
  // The same, written at once when the output task leaves the master open and
  // the PTY takes it all (`written`); otherwise queued, with `wait` when asked.
  struct Declared {
    bool written = false;  // all of it is out
    bool some_written = false;
    std::optional<CompletionWait> wait;
  };
  std::expected<Declared, InputClosed> write_declared_input(std::string bytes, InputClass input_class, bool acked);

  // The output task `owner`, idle, opens the direct path to `master` unless a
  // message was queued meanwhile: that one is returned instead (taken from
  // `queue`) and the path stays closed.
  std::optional<SessionInputMessage> open_direct(int master, const void* owner, InputReceiver& queue);
  // Closes it (the task parks, ends, or has work in hand).
  void close_direct(const void* owner);

  // typed / not-typed from the declared count; unknown while it is absent.
  ComposerAttestation declared_composer_attestation();
  // Whether the screen should be attested again.
  bool draft_may_be_pending();
  // The output task wrote a draft message whole.
  void note_draft_input_written();
  // The output task's re-base after the screen attested the composer: resets
  // the count when no draft is in flight and output was mirrored since the last
  // draft input was written. `chunks_read` is output_chunks read before attesting.
  void rebase_after_attestation(std::uint64_t chunks_read);
  InputCoordination coordination();
  // Set by a parked reader (the texts it holds), cleared when it reads again.
  void hold_logical_inputs(std::vector<std::string> texts);

  // Whether the child has bracketed paste on (stored by the output path).
  std::atomic<bool> bracketed_paste{false};
  // Output chunks mirrored (the session's output generation counter).
  std::atomic<std::uint64_t> output_chunks{0};

 private:
  // Under mu_: the draft accounting of a declared input; whether it counts.
  bool account_locked(std::string_view bytes, InputClass input_class);
  void note_draft_input_written_locked(std::uint64_t chunks);

  InputSender sender_;
  std::mutex mu_;
  InputCoordination coordination_;
  int direct_master_ = -1;  // open direct path (see the header comment)
  const void* direct_owner_ = nullptr;
};

// The flags and notifications shared by an output task and those who park or
// stop it. One per run of an output task; identity names the current reader.
struct ReaderControlState {
  std::atomic<bool> retire_requested{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> quiesce_requested{false};
  std::atomic<bool> quiesced{false};
  // Set before the retire that follows a committed handoff: what the parked
  // reader holds has gone to the successor.
  std::atomic<bool> handed_over{false};
  // Woken (every waiter) when the reader stops.
  std::shared_ptr<async::Notify> stopped_notify = std::make_shared<async::Notify>();
  // Requesters wake the reader (notify_one) after changing a request; the
  // reader wakes every waiter after changing quiesced or stopped.
  std::shared_ptr<async::Notify> wake = std::make_shared<async::Notify>();

  void request_retire() {
    retire_requested = true;
    wake->notify_one();
  }
  void request_quiesce(bool on) {
    quiesce_requested = on;
    wake->notify_one();
  }
};
using ReaderControl = std::shared_ptr<ReaderControlState>;

inline ReaderControl new_reader_control() { return std::make_shared<ReaderControlState>(); }

// Sets stopped, clears quiesced, wakes the stop waiters and the wake waiters.
void mark_reader_stopped(const ReaderControl& control);

// Completes once the reader of this control has stopped (no time bound).
asio::awaitable<void> wait_reader_stopped(ReaderControl control);

}  // namespace orvel::daemon::session
