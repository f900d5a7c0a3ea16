#include "task-transfer/protocol/companion.h"

#include "task-transfer/protocol/reading.h"

#include <memory>
#include <vector>

#include <fmt/format.h>

namespace orvel::transfer_protocol {

// ---------------------------------------------------------------- proofs

std::expected<CompanionProof, json::Error> companion_proof_from_json(const json::Value& value) {
  return json::from_value<CompanionProof>(value, kLineOptions);
}

json::Value companion_proof_to_json(const CompanionProof& proof) { return to_untyped_value(proof); }

// ---------------------------------------------------------------- companion stream lines

namespace {

constexpr std::string_view kSealedNames[] = {"sealed"};
constexpr std::string_view kSealedVariant = "struct variant PeerCompanionEvent::Sealed";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the line's externally tagged form by hand, one piece after the other,
// so that the first fault in the text is the one reported; the values inside
// are parsed by the JSON reader from where they start.
class CompanionLineReader {
 public:
  explicit CompanionLineReader(std::string_view line) : text_(line) {}

  std::expected<PeerCompanionEvent, json::Error> read() {
    skip_blanks();
    if (at_end()) return fail_at(pos_, json::text::kEofValue);
    if (text_[pos_] == '"') {
      auto name = read_value(128);
      if (!name) return std::unexpected(std::move(name.error()));
      const std::string_view s = (*name)->root().as_string();
      if (s == "sealed") return fail_after(json::invalid_type("unit variant", "struct variant"));
      return fail_after(json::unknown_variant(s, kSealedNames));
    }
    if (text_[pos_] != '{') return fail_at(pos_ + 1, json::text::kExpectedValue);
    ++pos_;
    skip_blanks();
    if (at_end()) return fail_at(pos_, json::text::kEofValue);
    if (text_[pos_] != '"') return fail_at(pos_ + 1, json::text::kExpectedValue);
    auto key = read_value(127);
    if (!key) return std::unexpected(std::move(key.error()));
    if ((*key)->root().as_string() != "sealed") {
      return fail_after(json::unknown_variant((*key)->root().as_string(), kSealedNames));
    }
    skip_blanks();
    if (at_end()) return fail_at(pos_, json::text::kEofObject);
    if (text_[pos_] != ':') return fail_at(pos_ + 1, json::text::kExpectedColon);
    ++pos_;
    skip_blanks();
    if (at_end()) return fail_at(pos_, json::text::kEofValue);

    PeerCompanionEvent out;
    auto content = read_value(127);
    if (!content) return std::unexpected(std::move(content.error()));
    const json::Content root = (*content)->root();
    if (!root.is_object() && !root.is_array()) {
      return fail_after(json::invalid_type(root.describe(), kSealedVariant));
    }
    auto status = json::StructReader(kSealedVariant).required("sealed_payload", out.sealed_payload).read(root);
    if (!status) return std::unexpected(shift(std::move(status.error())));

    skip_blanks();
    if (at_end()) return fail_at(pos_, json::text::kEofObject);
    if (text_[pos_] != '}') return fail_at(pos_ + 1, json::text::kExpectedValue);
    ++pos_;
    skip_blanks();
    if (!at_end()) return fail_at(pos_ + 1, json::text::kTrailingCharacters);
    return out;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  void skip_blanks() {
    while (!at_end() && is_blank(text_[pos_])) ++pos_;
  }

  // Parses the one value that starts at pos_ and moves past it. Its errors,
  // syntax and conversion alike, carry positions in the whole line.
  std::expected<json::Document*, json::Error> read_value(std::uint32_t depth_budget) {
    doc_.emplace_back(std::make_unique<json::Document>(json::ReadOptions{
        .depth_budget = depth_budget, .positions = true, .float_style = json::FloatStyle::PlainExponent}));
    json::Document& doc = *doc_.back();
    base_ = pos_;
    if (auto s = doc.parse(text_.substr(pos_)); !s) return std::unexpected(shift(std::move(s.error())));
    pos_ += doc.root().n().end;
    return &doc;
  }

  json::Error shift(json::Error e) const {
    if (!e.has_position()) return e;
    const json::Position base = json::position_of(text_, base_);
    if (e.line == 1) e.column += base.column;
    e.line += base.line - 1;
    return e;
  }
  std::unexpected<json::Error> fail_at(std::size_t offset, std::string_view message) const {
    const json::Position p = json::position_of(text_, offset);
    return std::unexpected(json::Error{std::string(message), p.line, p.column});
  }
  // An error about the value just read, placed where it ends.
  std::unexpected<json::Error> fail_after(json::Error e) const {
    const json::Position p = json::position_of(text_, pos_);
    e.line = p.line;
    e.column = p.column;
    return std::unexpected(std::move(e));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t base_ = 0;
  std::vector<std::unique_ptr<json::Document>> doc_;
};

}  // namespace

std::expected<PeerCompanionEvent, json::Error> parse_peer_companion_event(std::string_view line) {
  return CompanionLineReader(line).read();
}

std::string peer_companion_event_to_json(const PeerCompanionEvent& event) {
  std::string out;
  out.reserve(event.sealed_payload.size() + 40);
  json::Writer w(out);
  w.begin_object();
  w.key("sealed");
  w.begin_object();
  w.field("sealed_payload", event.sealed_payload);
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace orvel::transfer_protocol
