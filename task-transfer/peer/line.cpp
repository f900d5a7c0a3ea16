#include "task-transfer/peer/line.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>

#include <fmt/format.h>

#include "json/value.h"
#include "os/utf8.h"

namespace orvel::transfer_peer {

namespace {

// A pairing request waits for the user outside the request line budget (up
// to 256 of them): it holds no more than a companion event does.
constexpr std::array<TypeLimit, 4> kRequestLimits{{
    {"submit_transfer_payload", 67'108'864},
    {"observe_companion", 65'536},
    {"send_companion_event", 65'536},
    {"start_pairing", 65'536},
}};

constexpr LineBounds kRequestBounds{"peer request", 65'536, 8'388'608, kRequestLimits};

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}


// A JSON string literal (quotes included) decoded; nothing when it is not one.
std::optional<std::string> decode_string(std::string_view quoted) {
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  const bool plain = std::all_of(inner.begin(), inner.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '\\';
  });
  if (plain) return std::string(inner);
  auto value = json::Value::parse(quoted);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

}  // namespace

// ---------------------------------------------------------------- bounds

std::size_t LineBounds::ceiling() const {
  std::size_t most = other;
  for (const auto& entry : by_type) most = std::max(most, entry.limit);
  return most;
}

std::size_t LineBounds::limit_for(std::optional<std::string_view> type) const {
  if (!type) return untyped;
  for (const auto& entry : by_type) {
    if (entry.type == *type) return entry.limit;
  }
  return other;
}

const LineBounds& peer_request_bounds() { return kRequestBounds; }

// ---------------------------------------------------------------- the type scan

// The index of the quote that closes the string opening at `open`, npos when
// the text ends first. The search of a string the prefix cut off goes on where
// it stopped, so a long string that arrives a few bytes at a time is looked
// at once, not again with every chunk.
std::size_t TypeScan::closing_quote(std::string_view s, std::size_t open) {
  std::size_t i = open == cut_open_ ? cut_at_ : open + 1;
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  cut_open_ = open;
  cut_at_ = i;  // past the end when the prefix ends in a backslash
  return std::string_view::npos;
}

std::optional<std::string_view> TypeScan::scan(std::string_view s) {
  if (state_ == State::Found) return std::string_view(type_);
  if (state_ == State::Never) return std::nullopt;
  if (state_ == State::Start) {
    const std::size_t i = skip_blanks(s, 0);
    if (i == s.size()) return std::nullopt;
    if (s[i] != '{') {
      state_ = State::Never;
      return std::nullopt;
    }
    state_ = State::Body;
    pos_ = i + 1;
    depth_ = 1;
    name_expected_ = true;
  }
  // pos_ is always where a token begins; a token the prefix cuts off is read
  // again from its start once more bytes have come.
  while (pos_ < s.size()) {
    const char c = s[pos_];
    if (c != '"') {
      if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (depth_ > 0) --depth_;
      } else if (c == ',' && depth_ == 1) {
        name_expected_ = true;
      }
      ++pos_;
      continue;
    }
    const std::size_t close = closing_quote(s, pos_);
    if (close == std::string_view::npos) return std::nullopt;
    if (depth_ != 1 || !name_expected_) {
      pos_ = close + 1;
      continue;
    }
    auto name = decode_string(s.substr(pos_, close + 1 - pos_));
    if (!name) {
      state_ = State::Never;
      return std::nullopt;
    }
    std::size_t i = skip_blanks(s, close + 1);
    if (i == s.size()) return std::nullopt;
    if (s[i] != ':') {
      state_ = State::Never;
      return std::nullopt;
    }
    i = skip_blanks(s, i + 1);
    if (i == s.size()) return std::nullopt;
    if (*name != "type") {
      name_expected_ = false;
      pos_ = i;
      continue;
    }
    if (s[i] != '"') {
      state_ = State::Never;
      return std::nullopt;
    }
    const std::size_t value_close = closing_quote(s, i);
    if (value_close == std::string_view::npos) return std::nullopt;
    auto type = decode_string(s.substr(i, value_close + 1 - i));
    if (!type) {
      state_ = State::Never;
      return std::nullopt;
    }
    type_ = std::move(*type);
    state_ = State::Found;
    return std::string_view(type_);
  }
  return std::nullopt;
}

std::optional<std::string> peek_request_type(std::string_view prefix) {
  TypeScan scan;
  auto type = scan.scan(prefix);
  if (!type) return std::nullopt;
  return std::string(*type);
}

// ---------------------------------------------------------------- the byte budget

bool ByteBudget::try_take(std::uint64_t n) {
  std::uint64_t now = held_.load();
  do {
    if (n > limit_ || now > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(now, now + n));
  return true;
}

// ---------------------------------------------------------------- one line

LineBlock::LineBlock() {
  void* mapped = ::mmap(nullptr, kLineBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(mapped);
}

LineBlock::~LineBlock() {
  if (data_ != nullptr) ::munmap(data_, kLineBlock);
}

LineBlock::LineBlock(LineBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LineBlock& LineBlock::operator=(LineBlock&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, kLineBlock);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void LineBlock::append(std::string_view bytes) {
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

LineAssembler::LineAssembler(const LineBounds& bounds, LineBudget* budget)
    : bounds_(bounds),
      budget_(budget),
      first_block_(std::max(kLineBlock, saturating_add(bounds.untyped, 2))),
      limit_(bounds.untyped) {
  first_.reserve(std::min(bounds.untyped, kLineFirstRoom));
}

LineAssembler::~LineAssembler() {
  if (budget_ != nullptr && taken_from_budget_ != 0) budget_->give_back(taken_from_budget_);
}

TransferError LineAssembler::exceeds(std::size_t limit) const {
  return TransferError::Protocol{fmt::format("{} exceeds {} bytes", bounds_.label, limit)};
}

void LineAssembler::append(std::string_view bytes) {
  size_ += bytes.size();
  if (rest_.empty()) {
    const std::size_t n = std::min(first_block_ - first_.size(), bytes.size());
    first_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  while (!bytes.empty()) {
    if (rest_.empty() || rest_.back().room() == 0) rest_.emplace_back();
    const std::size_t n = std::min(rest_.back().room(), bytes.size());
    rest_.back().append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

std::expected<std::size_t, TransferError> LineAssembler::feed(std::string_view available) {
  const std::size_t newline = available.find('\n');
  const bool found = newline != std::string_view::npos;
  const std::string_view taken = found ? available.substr(0, newline) : available;
  const std::size_t ceiling = bounds_.ceiling();
  if (saturating_add(size_, taken.size()) > saturating_add(ceiling, 1)) {
    return std::unexpected(exceeds(ceiling));
  }
  if (budget_ != nullptr && (found || !taken.empty())) {
    if (!(found ? budget_->try_take_last(taken.size()) : budget_->try_take(taken.size()))) {
      return std::unexpected(TransferError::Protocol{
          fmt::format("{} lines of all connections would pass {} bytes", bounds_.label, budget_->limit())});
    }
    taken_from_budget_ += taken.size();
  }
  append(taken);
  // The untyped limit holds for the bytes as they came, whatever the size of
  // the reads: judged as if they had come one at a time, the type must show
  // within the first untyped + 2 of them (the limit, a "\r", and one byte
  // that completes the type). Those are all in the first block; so is the
  // whole line while its type is not known.
  const std::string_view head(first_);
  const std::size_t untyped_room = saturating_add(bounds_.untyped, 2);
  if (size_ >= untyped_room && !scan_.scan(head.substr(0, untyped_room))) {
    return std::unexpected(exceeds(bounds_.untyped));
  }
  limit_ = bounds_.limit_for(scan_.scan(head));
  if (size_ > saturating_add(limit_, 1)) return std::unexpected(exceeds(limit_));
  complete_ = found;
  return taken.size() + (found ? 1 : 0);
}

std::expected<std::optional<std::string>, TransferError> LineAssembler::end_of_stream() const {
  if (size_ == 0) return std::optional<std::string>();
  return std::unexpected(TransferError::Protocol{fmt::format("{} is missing newline", bounds_.label)});
}

std::expected<HeldLine, TransferError> LineAssembler::hand_over() {
  if (size_ != 0 && (rest_.empty() ? first_.back() : rest_.back().view().back()) == '\r') {
    if (rest_.empty()) {
      first_.pop_back();
    } else {
      rest_.back().pop_back();
    }
    --size_;
  }
  if (size_ > limit_) return std::unexpected(exceeds(limit_));
  HeldLine held;
  held.label_ = std::string(bounds_.label);
  held.first_ = std::move(first_);
  held.rest_ = std::move(rest_);
  held.size_ = size_;
  first_ = std::string();
  rest_.clear();
  size_ = 0;
  return held;
}

std::expected<std::string, TransferError> LineAssembler::take() {
  auto held = hand_over();
  if (!held) return std::unexpected(std::move(held.error()));
  return std::move(*held).join();
}

std::expected<std::string, TransferError> HeldLine::join() && {
  std::string line;
  if (rest_.empty()) {
    line = std::move(first_);
  } else {
    // Each block goes as soon as it is copied: the line is held about once.
    line.reserve(size_);
    line.append(first_);
    std::string().swap(first_);
    for (LineBlock& block : rest_) {
      line.append(block.view());
      { const LineBlock gone = std::move(block); }
    }
  }
  rest_.clear();
  if (!os::is_valid_utf8(line)) {
    return std::unexpected(TransferError::Protocol{fmt::format("{} is not valid UTF-8", label_)});
  }
  return line;
}

}  // namespace orvel::transfer_peer
