#include "daemon/protocol/protocol.h"

#include <atomic>
#include <cstring>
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

// The records of a HandoffReady line as this daemon writes it: the fixed head,
// records separated by commas (blanks allowed around them), the fixed tail.
// Nothing when the line has another shape; then the whole line is read as an
// Event, which gives the exact error.
std::optional<std::vector<std::string_view>> split_handoff_ready(std::string_view line) {
  constexpr std::string_view kHead = R"({"type":"HandoffReady","sessions":[)";
  if (!line.starts_with(kHead)) return std::nullopt;
  std::vector<std::string_view> records;
  std::size_t at = kHead.size();
  const auto skip_blanks = [&] {
    while (at < line.size() && json::detail::is_blank(static_cast<unsigned char>(line[at]))) ++at;
  };
  skip_blanks();
  if (at < line.size() && line[at] == ']') {
    ++at;
  } else {
    for (;;) {
      // One record: an object, read up to its matching brace; strings are
      // skipped whole (a quote is escaped by an odd run of backslashes).
      if (at >= line.size() || line[at] != '{') return std::nullopt;
      const std::size_t start = at;
      std::size_t depth = 0;
      for (;;) {
        if (at >= line.size()) return std::nullopt;
        const char c = line[at++];
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) break;
        } else if (c == '"') {
          for (;;) {
            const void* quote = std::memchr(line.data() + at, '"', line.size() - at);
            if (quote == nullptr) return std::nullopt;
            const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(quote) - line.data());
            std::size_t slashes = 0;
            while (q - slashes > at && line[q - slashes - 1] == '\\') ++slashes;
            at = q + 1;
            if (slashes % 2 == 0) break;
          }
        }
      }
      records.push_back(line.substr(start, at - start));
      skip_blanks();
      if (at < line.size() && line[at] == ',') {
        ++at;
        skip_blanks();
        continue;
      }
      if (at < line.size() && line[at] == ']') {
        ++at;
        break;
      }
      return std::nullopt;
    }
  }
  skip_blanks();
  if (at >= line.size() || line[at] != '}') return std::nullopt;
  ++at;
  skip_blanks();
  if (at != line.size()) return std::nullopt;
  return records;
}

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
  if (auto texts = split_handoff_ready(line)) {
    if (auto records = read_records_side_by_side(*texts)) return std::move(*records);
  }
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
