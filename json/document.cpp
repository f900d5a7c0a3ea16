// The buffered value tree: its storage, rebuilding it from an untyped value, and the
// views (Content, entries, elements) the typed readers walk. The reader that fills
// it is parser.cpp.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "json/document.h"
#include "json/read.h"
#include "json/value.h"
#include "os/utf8.h"

namespace orvel::json {

using detail::Node;

std::string Error::text() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

Position position_of(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  uint32_t line = 1;
  size_t line_start = 0;
  const char* base = text.data();
  const char* p = base;
  const char* stop = base + offset;
  while (p < stop) {
    const void* nl = std::memchr(p, '\n', size_t(stop - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = size_t(p - base);
  }
  return {line, uint32_t(offset - line_start)};
}

Error Document::syntax_error_at(size_t offset, std::string_view message) const {
  Position pos = position_of(text_, offset);
  return Error{std::string(message), pos.line, pos.column};
}

Error Document::error_at(size_t offset, std::string message) const {
  if (!options_.positions || !from_text_) return Error{std::move(message)};
  Position pos = position_of(text_, offset);
  return Error{std::move(message), pos.line, pos.column};
}

Error Document::too_long(size_t size) {
  return Error{"JSON text of " + std::to_string(size) + " bytes is over the reader's limit of " +
               std::to_string(kMaxTextBytes) + " bytes"};
}

size_t Document::node_limit() const {
  return std::min<size_t>(options_.values_limit / sizeof(Node), 0xfffffff0u);
}

Error Document::values_over_limit(size_t offset) const {
  return syntax_error_at(offset, std::string(text::kValuesOverLimit) + std::to_string(options_.values_limit) + " bytes");
}

void Document::grow_nodes(size_t at_least) {
  // Only a text's own nodes count (a loaded value is the caller's).
  const size_t most = from_text_ ? node_limit() : 0xfffffff0u;
  if (at_least > most) throw detail::ValuesOverLimit{};
  size_t cap = std::max<size_t>({at_least, size_t(node_capacity_) * 2, 16});
  if (cap > most) cap = most;
  static_assert(std::is_trivially_copyable_v<Node>);
  void* bigger = std::realloc(nodes_.get(), cap * sizeof(Node));
  if (bigger == nullptr) throw std::bad_alloc();
  (void)nodes_.release();
  nodes_.reset(static_cast<Node*>(bigger));
  node_capacity_ = uint32_t(cap);
}

// A text of n bytes holds at most n / 2 + 1 values; reserve that up front, but never
// more than 1 MiB of nodes ahead of what the text really holds.
void Document::reserve_nodes_for(size_t text_size) {
  constexpr size_t kMaxAhead = (size_t(1) << 20) / sizeof(Node);
  size_t want = std::min({text_size / 2 + 2, kMaxAhead, node_limit()});
  if (want > node_capacity_) grow_nodes(want);
}

void Document::reserve_arena_for(size_t text_size) {
  // Unescaped strings never take more bytes than their text. Reserving a long
  // text's size at once spares the copies of a growing arena (and touching
  // fresh memory twice); untouched reserved pages cost nothing.
  constexpr size_t kLongText = size_t(1) << 20;
  if (text_size >= kLongText && arena_.capacity() < text_size) arena_.reserve(text_size);
}

void Document::trim(size_t limit) {
  if (retained_bytes() <= limit) return;
  clear();
  nodes_.reset();
  node_capacity_ = 0;
  std::string().swap(arena_);
}

DocumentLoan::DocumentLoan(const ReadOptions& options) {
  struct Kept {
    Document doc;
    bool lent = false;
  };
  thread_local Kept kept;
  if (kept.lent) {
    own_.emplace(options);
    doc_ = &*own_;
    return;
  }
  kept.lent = true;
  kept.doc.options() = options;
  doc_ = &kept.doc;
  lent_ = &kept.lent;
}

DocumentLoan::~DocumentLoan() {
  doc_->trim();
  if (lent_ != nullptr) *lent_ = false;
}

void Document::clear() {
  node_count_ = 0;
  arena_.clear();
  text_ = {};
  from_text_ = false;
  partial_ = false;
  value_end_ = 0;
}

Status Document::end() const {
  if (!from_text_) return {};
  size_t i = value_end_;
  while (i < text_.size() && detail::is_blank(static_cast<unsigned char>(text_[i]))) ++i;
  if (i < text_.size()) return fail(syntax_error_at(i + 1, text::kTrailingCharacters));
  return {};
}

void Document::load(const Value& value) {
  clear();
  // Nodes in document order, from a stack of their own (no recursion).
  struct Frame {
    const Value* v;
    uint32_t node;
    size_t next;
  };
  std::vector<Frame> stack;
  auto push = [&](const Value& v) {
    uint32_t at = add_node();
    Node& nd = nodes_[at];
    nd = Node{};
    nd.next = at + 1;
    switch (v.kind()) {
      case Value::Kind::Null: nd.kind = Kind::Null; break;
      case Value::Kind::Bool: nd.kind = Kind::Bool; nd.b = v.as_bool(); break;
      case Value::Kind::U64: nd.kind = Kind::U64; nd.u = v.as_u64(); break;
      case Value::Kind::I64: nd.kind = Kind::I64; nd.i = v.as_i64(); break;
      case Value::Kind::F64: nd.kind = Kind::F64; nd.f = v.as_f64(); break;
      case Value::Kind::String:
        nd.kind = Kind::String;
        nd.in_arena = 1;
        nd.str = arena_.size();
        nd.count = uint32_t(v.as_string().size());
        arena_ += v.as_string();
        break;
      case Value::Kind::Array:
        nd.kind = Kind::Array;
        nd.count = uint32_t(v.as_array().size());
        stack.push_back({&v, at, 0});
        break;
      case Value::Kind::Object:
        nd.kind = Kind::Object;
        nd.count = uint32_t(v.as_object().size());
        stack.push_back({&v, at, 0});
        break;
    }
  };
  push(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value* child;
    if (f.v->is_array()) {
      const Value::Array& a = f.v->as_array();
      if (f.next == a.size()) {
        nodes_[f.node].next = node_count_;
        stack.pop_back();
        continue;
      }
      child = &a[f.next++];
    } else {
      const Value::Object& o = f.v->as_object();
      if (f.next == o.size()) {
        nodes_[f.node].next = node_count_;
        stack.pop_back();
        continue;
      }
      const Value::Member& m = o[f.next++];
      uint32_t k = add_node();
      Node& key = nodes_[k];
      key = Node{};
      key.kind = Kind::String;
      key.in_arena = 1;
      key.str = arena_.size();
      key.count = uint32_t(m.first.size());
      key.next = k + 1;
      arena_ += m.first;
      child = &m.second;
    }
    push(*child);  // may grow the stack: f is not used after this
  }
}

// ---- Content -------------------------------------------------------------------

size_t Content::size() const {
  if (elem_ != detail::kNone) return 0;
  const Node& nd = node_ref();
  if (nd.kind != Kind::Array && nd.kind != Kind::Object) return 0;
  return nd.count - (omit_ != detail::kNone ? 1 : 0);
}

Content::Elements Content::elements() const {
  const Node& nd = node_ref();
  uint32_t first = node_ + 1;
  uint32_t count = nd.count;
  const bool skip = omit_ != detail::kNone && count > 0;
  if (nd.packed) {
    // No blanks in a packed array: each element starts after the previous one's comma.
    uint32_t at = nd.start + 1;
    if (skip) at += detail::byte_digits(doc_->packed_data(nd)[0]) + 1;
    return Elements{doc_, node_, count - skip, uint32_t(skip), at};
  }
  if (skip) {
    first = doc_->node(first).next;
    --count;
  }
  return Elements{doc_, first, count};
}

Content::Entries Content::entries() const { return Entries{doc_, node_ + 1, node_ref().count, omit_}; }

Content::ElementIterator Content::Elements::begin() const { return ElementIterator(doc, first, count, skip, at); }
Content::ElementIterator Content::Elements::end() const { return ElementIterator(doc, 0, 0); }
Content::EntryIterator Content::Entries::begin() const { return EntryIterator(doc, first, count, omit); }
Content::EntryIterator Content::Entries::end() const { return EntryIterator(doc, 0, 0, detail::kNone); }

Content::ElementIterator& Content::ElementIterator::operator++() {
  if (elem_ == detail::kNone) {
    node_ = doc_->node(node_).next;
  } else {
    at_ += detail::byte_digits(doc_->packed_data(doc_->node(node_))[elem_]) + 1;
    ++elem_;
  }
  --left_;
  return *this;
}

Content::EntryIterator::EntryIterator(const Document* doc, uint32_t key, uint32_t left, uint32_t omit)
    : doc_(doc), key_(key), left_(left), omit_(omit) {
  skip_omitted();
}

void Content::EntryIterator::skip_omitted() {
  if (left_ > 0 && key_ == omit_) {
    key_ = doc_->node(key_ + 1).next;
    --left_;
  }
}

Entry Content::EntryIterator::operator*() const { return Entry{doc_->string_of(doc_->node(key_)), doc_, key_}; }

Content::EntryIterator& Content::EntryIterator::operator++() {
  key_ = doc_->node(key_ + 1).next;
  --left_;
  skip_omitted();
  return *this;
}

std::optional<Content> Content::find(std::string_view key) const {
  for (Entry e : entries())
    if (e.key == key) return e.value();
  return std::nullopt;
}

bool Content::is_broken_null() const {
  const Node& nd = n();
  if (nd.kind != Kind::Missing || nd.start == detail::kNone) return false;
  std::string_view text = doc_->text();
  return nd.start < text.size() && text[nd.start] == 'n';
}

Error Content::error(std::string message) const {
  if (is_missing()) return syntax_error();
  return doc_->error_at(n().end, std::move(message));
}

Error Content::invalid_type(std::string_view expected) const {
  const Node& nd = n();
  if (nd.kind == Kind::Missing) return syntax_error();
  std::string msg = "invalid type: " + describe() + ", expected " + std::string(expected);
  bool container = nd.kind == Kind::Array || nd.kind == Kind::Object;
  return doc_->error_at(container ? nd.start : nd.end, std::move(msg));
}

Error Content::invalid_value(std::string_view expected) const {
  if (is_missing()) return syntax_error();
  std::string msg = "invalid value: " + describe() + ", expected " + std::string(expected);
  return doc_->error_at(n().end, std::move(msg));
}

std::string Content::describe() const {
  const Node& nd = n();
  switch (nd.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return nd.b ? "boolean `true`" : "boolean `false`";
    case Kind::U64: return describe_u64(nd.u);
    case Kind::I64: return describe_i64(nd.i);
    case Kind::F64: return "floating point `" + format_float_description(nd.f, doc_->options().float_style) + "`";
    case Kind::String: return describe_str(as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    case Kind::Missing: return "value";
  }
  return "null";
}

}  // namespace orvel::json
