#include "daemon/protocol/protocol.h"

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "os/fd.h"

namespace orvel::daemon {

// ---------------------------------------------------------------- writing

std::string command_to_json_string(const Command& command) { return json::to_string(command); }

Event error_event(std::optional<ErrorCode> code, std::string message) {
  return Event{Event::Error{code, std::move(message)}};
}

std::string event_to_json_string(const Event& event) { return json::to_string(event); }

std::vector<std::string_view> handoff_ready_line(std::span<const std::string> records) {
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * records.size() + 2);
  pieces.emplace_back(R"({"type":"HandoffReady","sessions":[)");
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) pieces.emplace_back(",");
    pieces.emplace_back(records[i]);
  }
  pieces.emplace_back("]}\n");
  return pieces;
}

std::expected<void, std::string> write_event_line(int fd, const Event& event) {
  std::string line = event_to_json_string(event);
  line.push_back('\n');
  if (auto written = os::write_all(fd, line); !written) return std::unexpected(written.error().text());
  return {};
}

// ---------------------------------------------------------------- reading

std::expected<Command, json::Error> json_deserialize_command(json::Document& doc, std::string_view line) {
  auto command = json::read_tagged_text<Command>(doc, line);
  // The reader's buffers grow with the line (about 16 bytes per byte of a byte array):
  // after an outsized line they are given back, so a connection keeps at most
  // json::kKeptReaderBytes between lines while ordinary lines reuse warm buffers.
  doc.trim();
  return command;
}

std::expected<Command, json::Error> json_deserialize_command(std::string_view line) {
  return json::read_tagged_text<Command>(line, json::ReadOptions{});
}

std::expected<Event, json::Error> json_deserialize_event(std::string_view text, std::uint32_t depth_budget) {
  json::Document doc(json::ReadOptions{.depth_budget = depth_budget});
  return json::read_tagged_text<Event>(doc, text);
}

namespace {

// Reads the records side by side (a line of whole screens takes long on one
// thread); nothing when one of them fails.
std::optional<std::vector<HandoffSession>> read_records_side_by_side(std::span<const std::string_view> texts) {
  std::vector<HandoffSession> records(texts.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    // Inside the line a record stands two levels deep (the event, its list).
    json::Document doc(json::ReadOptions{.depth_budget = 126});
    for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < texts.size();) {
      const bool ok = doc.parse(texts[i]) && json::decode(doc.root(), records[i]) && doc.end();
      if (!ok) failed.store(true, std::memory_order_relaxed);
    }
  };
  std::size_t bytes = 0;
  for (std::string_view t : texts) bytes += t.size();
  // Small lines are not worth a thread.
  const std::size_t threads =
      bytes < (std::size_t(1) << 20) ? 1 : std::min<std::size_t>(texts.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  if (failed.load()) return std::nullopt;
  return records;
}

}  // namespace

std::expected<std::vector<HandoffSession>, HandoffResponseError> read_handoff_response(std::string_view line) {
  return HandoffResponseReader().finish(line);
}

// The records of a HandoffReady line as this daemon writes it: the fixed head,
// records separated by commas (blanks allowed around them), the fixed tail.
// Any other shape is read as a whole Event at the end, which gives the exact
// error.
void HandoffResponseReader::scan(std::string_view line) {
  constexpr std::string_view kHead = R"({"type":"HandoffReady","sessions":[)";
  const auto skip_blanks = [&] {
    while (at_ < line.size() && json::detail::is_blank(static_cast<unsigned char>(line[at_]))) ++at_;
    return at_ < line.size();
  };
  for (;;) {
    switch (expect_) {
      case Expect::Head:
        if (line.size() < kHead.size()) {
          if (!kHead.starts_with(line)) expect_ = Expect::Other;
          return;
        }
        if (!line.starts_with(kHead)) {
          expect_ = Expect::Other;
          return;
        }
        at_ = kHead.size();
        expect_ = Expect::FirstRecord;
        break;
      case Expect::FirstRecord:
        if (!skip_blanks()) return;
        if (line[at_] == ']') {
          ++at_;
          expect_ = Expect::Close;
        } else {
          expect_ = Expect::Record;
        }
        break;
      case Expect::Record: {
        // One record: an object, read up to its matching brace; strings are
        // skipped whole (a quote is escaped by an odd run of backslashes).
        if (!in_record_) {
          if (!skip_blanks()) return;
          if (line[at_] != '{') {
            expect_ = Expect::Other;
            return;
          }
          in_record_ = true;
          record_start_ = at_;
          depth_ = 0;
        }
        for (;;) {
          if (in_string_) {
            const void* quote = std::memchr(line.data() + at_, '"', line.size() - at_);
            if (quote == nullptr) {
              at_ = line.size();
              return;
            }
            const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(quote) - line.data());
            std::size_t slashes = 0;
            while (q - slashes > string_from_ && line[q - slashes - 1] == '\\') ++slashes;
            at_ = q + 1;
            string_from_ = at_;
            if (slashes % 2 == 0) in_string_ = false;
            continue;
          }
          if (at_ >= line.size()) return;
          const char c = line[at_++];
          if (c == '{' || c == '[') {
            ++depth_;
          } else if (c == '}' || c == ']') {
            if (--depth_ == 0) break;
          } else if (c == '"') {
            in_string_ = true;
            string_from_ = at_;
          }
        }
        in_record_ = false;
        pending_.emplace_back(record_start_, at_ - record_start_);
        expect_ = Expect::CommaOrEnd;
        break;
      }
      case Expect::CommaOrEnd:
        if (!skip_blanks()) return;
        if (line[at_] == ',') {
          ++at_;
          expect_ = Expect::Record;
        } else if (line[at_] == ']') {
          ++at_;
          expect_ = Expect::Close;
        } else {
          expect_ = Expect::Other;
        }
        break;
      case Expect::Close:
        if (!skip_blanks()) return;
        if (line[at_] != '}') {
          expect_ = Expect::Other;
          return;
        }
        ++at_;
        expect_ = Expect::Done;
        break;
      case Expect::Done:
        if (skip_blanks()) expect_ = Expect::Other;
        return;
      case Expect::Other:
        return;
    }
  }
}

namespace {

// The characters of the record's snapshot's `vt` string in the text it was
// read from (quotes excluded).
std::string_view written_vt(const json::Document& doc) {
  const auto snapshot = doc.root().find("snapshot");
  if (!snapshot || !snapshot->is_object()) return {};
  const auto vt = snapshot->find("vt");
  if (!vt || !vt->is_string()) return {};
  const json::detail::Node n = vt->n();
  if (n.end < n.start + 2 || n.end > doc.text().size()) return {};
  return doc.text().substr(n.start + 1, n.end - n.start - 2);
}

}  // namespace

// The records read on worker threads, in the line's order.
struct HandoffResponseReader::Work {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<HandoffSession> records;                      // one a complete record
  std::deque<std::string_view> written_vts;                // of each record, as read
  struct Job {
    std::string_view text;
    HandoffSession* record;
    std::string_view* written_vt;
  };
  std::deque<Job> queue;  // not taken yet
  bool closing = false;
  bool failed = false;
  std::vector<std::thread> threads;

  void run() {
    // Inside the line a record stands two levels deep (the event, its list).
    json::Document doc(json::ReadOptions{.depth_budget = 126});
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return closing || !queue.empty(); });
      if (queue.empty()) return;
      const Job job = queue.front();
      queue.pop_front();
      if (failed) continue;
      lock.unlock();
      const bool ok = doc.parse(job.text) && json::decode(doc.root(), *job.record) && doc.end();
      const std::string_view written = ok && job.record->snapshot ? written_vt(doc) : std::string_view();
      lock.lock();
      *job.written_vt = written;
      if (!ok) failed = true;
    }
  }

  void add(std::string_view text) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(Job{text, &records.emplace_back(), &written_vts.emplace_back()});
    }
    wake.notify_one();
    // A reader more for each record that came, up to one a core: the old
    // daemon's snapshots run only a few records ahead of its writes.
    const std::size_t most = std::max(1u, std::thread::hardware_concurrency());
    if (threads.size() < most) threads.emplace_back([this] { run(); });
  }

  // Waits for every record; false when one could not be read.
  bool join() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
    return !failed;
  }
};

HandoffResponseReader::HandoffResponseReader() : work_(std::make_unique<Work>()) {}

HandoffResponseReader::~HandoffResponseReader() { (void)work_->join(); }

void HandoffResponseReader::feed(std::string_view line) {
  scan(line);
  if (expect_ == Expect::Other) return;
  for (const auto& [start, size] : pending_) work_->add(line.substr(start, size));
  pending_.clear();
}

std::expected<std::vector<HandoffSession>, HandoffResponseError> HandoffResponseReader::finish(std::string_view line) {
  scan(line);
  if (expect_ == Expect::Done) {
    // What is left is read side by side: all of it when nothing was fed.
    std::vector<std::string_view> texts;
    texts.reserve(pending_.size());
    for (const auto& [start, size] : pending_) texts.push_back(line.substr(start, size));
    const bool fed_ok = work_->join();
    auto rest = read_records_side_by_side(texts);
    if (fed_ok && rest) {
      std::vector<HandoffSession> records;
      records.reserve(work_->records.size() + rest->size());
      for (HandoffSession& r : work_->records) records.push_back(std::move(r));
      for (HandoffSession& r : *rest) records.push_back(std::move(r));
      written_vts_.assign(work_->written_vts.begin(), work_->written_vts.end());
      written_vts_.resize(records.size());
      return records;
    }
  }
  (void)work_->join();
  auto event = json_deserialize_event(line, 128);
  if (!event) {
    return std::unexpected(HandoffResponseError::other(fmt::format("invalid handoff response: {}", event.error().text())));
  }
  if (auto* ready = std::get_if<Event::HandoffReady>(&event->value)) return std::move(ready->sessions);
  if (auto* error = std::get_if<Event::Error>(&event->value)) {
    if (error->code == ErrorCode::HandoffVersionMismatch) {
      return std::unexpected(HandoffResponseError::version_mismatch(error->message));
    }
    return std::unexpected(HandoffResponseError::refused(error->message));
  }
  return std::unexpected(
      HandoffResponseError::other(fmt::format("unexpected handoff response: {}", debug_text(*event))));
}

}  // namespace orvel::daemon
