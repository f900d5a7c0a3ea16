#pragma once
// The reader and its buffered value tree.
//
// A Document parses one JSON text into a flat tree of buffered values in document
// order: objects keep every entry in text order, repeats included, so typed readers
// can report "duplicate field `x`". Strings without escapes stay views into the text,
// which must outlive the Document. A Document may be reused for many texts; it keeps
// its buffers, so reading a line allocates nothing once warm.
//
// Reading a tagged message runs in two stages: parse_tagged() reads the whole text,
// takes the tag out wherever it stands (or as the first array element) and keeps the
// other entries as the body; the variant's reader then converts the body (read.h).
// Errors of the first stage carry a position; errors of the second carry one only if
// ReadOptions::positions is set (values read straight from the text of a file).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"

namespace orvel::json {

class Value;
class Document;

// How "floating point `{}`" spells exponents: 1e+100 (daemon protocol, the writer's
// own rule) or 1e100 (task transfer service).
enum class FloatStyle : uint8_t { SignedExponent, PlainExponent };

struct ReadOptions {
  // Arrays and objects open at once, the outermost included, is at most budget - 1
  // (0 and 1 allow none). Nothing recurses on the depth: the reader, untyped values
  // (to_value, copying, comparing, destroying) and the writers keep stacks of their own.
  uint32_t depth_budget = 128;
  // Conversion errors carry the position where the value stands in the text
  // (records read straight from a file or journal line). Off for buffered entries.
  bool positions = false;
  FloatStyle float_style = FloatStyle::SignedExponent;
  // The most bytes the reader builds for the text's values: a buffered tree's nodes,
  // an untyped value's blocks and stacks (not the bytes of its strings, which the
  // text's length bounds). A text that needs more is refused (text::kValuesOverLimit),
  // so that a channel which bounds its lines' length bounds what they cost to read.
  size_t values_limit = std::numeric_limits<size_t>::max();
};

// What a reader keeps for its next text: storage past this is given back once a
// text is read, so that one large text does not pin its buffers for good while
// ordinary ones find theirs warm.
inline constexpr size_t kKeptReaderBytes = size_t(2) << 20;

// The kinds of buffered values. Numbers: U64 for a non-negative integer that fits,
// I64 for a negative one that fits, F64 for everything else ("-0" included).
// Missing stands for a value the text broke off in (a partly read document only).
enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object, Missing };

using NameList = std::span<const std::string_view>;

namespace detail {
struct Node {
  Kind kind;
  uint8_t in_arena;   // string bytes live in the document's arena, not the text
  uint8_t truncated;  // a container the text broke off in: holds what was read of it
  uint8_t packed;     // an array of integers 0-255 written without blanks ([27,91,65]):
                      // its elements are bytes in the arena (str), not nodes
  uint32_t count;     // containers: elements or entries; strings: byte length
  uint32_t next;     // index of the first node after this subtree
  uint32_t start;    // byte offset of the value's first byte in the text (Missing:
                     // where it began, or kNone when its key's ":" never came)
  uint32_t end;      // byte offset just past the value (keys: past the closing quote)
  union {
    bool b;
    uint64_t u;
    int64_t i;
    double f;
    uint64_t str;  // offset of the string bytes (text or arena)
  };
};
inline constexpr uint32_t kNone = 0xffffffffu;
// Thrown when a text's nodes would pass its values' limit; the parse that meets it
// fails where it stands.
struct ValuesOverLimit {};
// Digits of a byte value as text: 1, 2 or 3.
inline uint32_t byte_digits(uint8_t b) { return 1 + (b >= 10) + (b >= 100); }
// JSON's white space between tokens.
inline bool is_blank(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
}  // namespace detail

class Content;

// One entry of a buffered object: the key (escapes resolved) and its value.
struct Entry {
  std::string_view key;
  Content value() const;
  const Document* doc;
  uint32_t key_node;
};

// A view of one buffered value. Cheap to copy; valid while its Document lives and is
// not reused. An object view may omit one entry (the tag of a nested tagged value) and
// an array view its first element (the tag of the positional form).
class Content {
 public:
  Content() = default;
  Content(const Document* doc, uint32_t node, uint32_t omit = detail::kNone) : doc_(doc), node_(node), omit_(omit) {}
  // Element `index` of the packed array `node`, whose text starts at offset `at`.
  struct PackedElement {
    uint32_t index, at;
  };
  Content(const Document* doc, uint32_t node, PackedElement e) : doc_(doc), node_(node), omit_(e.at), elem_(e.index) {}

  Kind kind() const { return elem_ == detail::kNone ? node_ref().kind : Kind::U64; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_integer() const { return kind() == Kind::U64 || kind() == Kind::I64; }
  // Partly read documents: a value the text broke off in, and a container holding
  // only what came before the break. Every reader reports the document's syntax
  // error when it gets there (Document::parse, one-pass reading).
  bool is_missing() const { return kind() == Kind::Missing; }
  bool is_truncated() const { return n().truncated != 0; }
  // A value the text broke off in that began as `null`: an optional reports the
  // broken literal itself, before its inner type would look at the value.
  bool is_broken_null() const;
  Error syntax_error() const;

  bool as_bool() const { return node_ref().b; }
  uint64_t as_u64() const;
  int64_t as_i64() const { return node_ref().i; }
  double as_f64() const { return node_ref().f; }
  std::string_view as_string() const;

  // Elements of an array or entries of an object, omitted tag excluded.
  size_t size() const;

  class ElementIterator;
  class EntryIterator;
  struct Elements {
    const Document* doc;
    uint32_t first, count;
    // A packed array: first is the array's node; its elements from index `skip` on,
    // the first of them at text offset `at`.
    uint32_t skip = detail::kNone, at = 0;
    ElementIterator begin() const;
    ElementIterator end() const;
  };
  struct Entries {
    const Document* doc;
    uint32_t first, count, omit;
    EntryIterator begin() const;
    EntryIterator end() const;
  };
  Elements elements() const;  // array only
  Entries entries() const;    // object only

  // First entry with this key (object only).
  std::optional<Content> find(std::string_view key) const;

  // "integer `5`", "string \"x\"", "map", ... as the error texts name this value.
  std::string describe() const;

  // An error about this value: with the position where the value ends if the
  // document reads with positions (where it starts for arrays and objects met in the
  // place of another kind), else without.
  Error error(std::string message) const;
  Error invalid_type(std::string_view expected) const;
  Error invalid_value(std::string_view expected) const;

  const Document& document() const { return *doc_; }
  uint32_t node() const { return node_; }
  uint32_t omitted() const { return elem_ == detail::kNone ? omit_ : detail::kNone; }
  // The value's node (for an element of a packed array, one made up for it).
  detail::Node n() const;
  // An array whose elements are bytes (decode of a byte buffer copies them at once).
  bool is_packed() const { return elem_ == detail::kNone && node_ref().packed; }
  std::span<const uint8_t> packed_bytes() const;

 private:
  const detail::Node& node_ref() const;
  const Document* doc_ = nullptr;
  uint32_t node_ = 0;
  uint32_t omit_ = detail::kNone;  // element of a packed array: its text offset
  uint32_t elem_ = detail::kNone;  // element of a packed array: its index
};

class Content::ElementIterator {
 public:
  ElementIterator(const Document* doc, uint32_t node, uint32_t left, uint32_t elem = detail::kNone, uint32_t at = 0)
      : doc_(doc), node_(node), left_(left), elem_(elem), at_(at) {}
  Content operator*() const {
    return elem_ == detail::kNone ? Content(doc_, node_) : Content(doc_, node_, Content::PackedElement{elem_, at_});
  }
  ElementIterator& operator++();
  bool operator==(const ElementIterator& o) const { return left_ == o.left_; }

 private:
  const Document* doc_;
  uint32_t node_, left_, elem_, at_;
};

class Content::EntryIterator {
 public:
  EntryIterator(const Document* doc, uint32_t key, uint32_t left, uint32_t omit);
  Entry operator*() const;
  EntryIterator& operator++();
  bool operator==(const EntryIterator& o) const { return left_ == o.left_; }

 private:
  void skip_omitted();
  const Document* doc_;
  uint32_t key_, left_, omit_;
};

// What identifies a tagged enumeration: its tag key, the names of its variants in
// declaration order, and its expecting text.
struct TagSpec {
  std::string_view expecting;  // "internally tagged enum Command"
  NameList names;              // variant names, declaration order
  std::string_view key = "type";
};

// The chosen variant and the entries beside the tag: an object (named form) or an
// array of the elements after the tag (positional form).
struct Tagged {
  size_t variant;
  Content body;
};

class Document {
 public:
  // Offsets are 32 bits: a longer text is refused before it is read.
  static constexpr size_t kMaxTextBytes = 0xffffffefu;

  explicit Document(ReadOptions options = {}) : options_(options) {}
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses one JSON value from the start of the text. Text after the value is left
  // for end(), so that conversion errors are reported before "trailing characters".
  // When the text breaks off inside an array or object, the document keeps what was
  // read (partial()): a typed reader then fails on an earlier value of its own, or
  // with this syntax error when it reaches the break, as a one-pass reader would.
  Status parse(std::string_view text);
  bool partial() const { return partial_; }
  const Error& syntax_error() const { return syntax_error_; }

  // The value that starts at a text offset, as the error texts name it ("integer
  // `1`", "sequence"), and the offset after it; or the syntax error reading it.
  // Containers are named without being read.
  struct Found {
    std::string description;
    size_t end;
  };
  std::expected<Found, Error> value_at(size_t offset) const;

  // First stage of reading a tagged message: the text must be an object or an array;
  // the tag is checked as soon as it is read. Everything but the tag is buffered.
  std::expected<Tagged, Error> parse_tagged(std::string_view text, const TagSpec& spec);

  // After parse: only white space may follow the value, else "trailing characters".
  Status end() const;

  // Rebuilds an untyped value as a buffered tree (members in key order), so that the
  // typed readers can read it. Its errors never carry a position.
  void load(const Value& value);

  // Bytes of node and string storage kept for the next text.
  size_t retained_bytes() const { return size_t(node_capacity_) * sizeof(detail::Node) + arena_.capacity(); }
  // Gives the storage back when it holds more than `limit` bytes, so that one huge
  // text does not pin its buffers for good; smaller ones stay warm.
  void trim(size_t limit = kKeptReaderBytes);

  Content root() const { return Content(this, 0); }
  const ReadOptions& options() const { return options_; }
  ReadOptions& options() { return options_; }
  std::string_view text() const { return text_; }
  // Parsed from a text (not loaded from a Value): offsets are meaningful.
  bool from_text() const { return from_text_; }
  // Conversion errors carry positions: reading with positions, from a text.
  bool direct() const { return options_.positions && from_text_; }

  // An error at a byte offset of the text (position only if the document reads with
  // positions and was parsed from text).
  Error error_at(size_t offset, std::string message) const;
  // An error that always carries the position of the offset.
  Error syntax_error_at(size_t offset, std::string_view message) const;
  // The refusal of a text whose values would take more than options().values_limit.
  Error values_over_limit(size_t offset) const;

  const detail::Node& node(uint32_t i) const { return nodes_[i]; }
  uint32_t node_count() const { return node_count_; }
  std::string_view string_of(const detail::Node& n) const {
    return n.in_arena ? std::string_view(arena_).substr(n.str, n.count) : text_.substr(n.str, n.count);
  }
  const uint8_t* packed_data(const detail::Node& n) const {
    return reinterpret_cast<const uint8_t*>(arena_.data()) + n.str;
  }

 private:
  friend class Parser;
  void clear();
  static Error too_long(size_t size);
  // Appends an uninitialised node; the storage grows only when full and is kept
  // for the next text, so a warm Document reads a line without allocating.
  uint32_t add_node() {
    if (node_count_ == node_capacity_) grow_nodes(size_t(node_capacity_) + 1);
    return node_count_++;
  }
  void grow_nodes(size_t at_least);
  size_t node_limit() const;
  void reserve_nodes_for(size_t text_size);
  void reserve_arena_for(size_t text_size);
  ReadOptions options_;
  std::string_view text_;
  bool from_text_ = false;
  bool partial_ = false;
  Error syntax_error_;
  size_t value_end_ = 0;  // offset just past the parsed value
  // Nodes are plain bytes: their block grows with realloc, which moves a large one by
  // remapping its pages instead of copying them.
  struct FreeNodes {
    void operator()(detail::Node* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<detail::Node[], FreeNodes> nodes_;
  uint32_t node_count_ = 0;
  uint32_t node_capacity_ = 0;
  std::string arena_;
};

inline const detail::Node& Content::node_ref() const { return doc_->node(node_); }
inline std::string_view Content::as_string() const { return doc_->string_of(node_ref()); }
inline std::span<const uint8_t> Content::packed_bytes() const {
  const detail::Node& nd = node_ref();
  return {doc_->packed_data(nd), nd.count};
}
inline uint64_t Content::as_u64() const {
  if (elem_ == detail::kNone) return node_ref().u;
  return doc_->packed_data(node_ref())[elem_];
}
inline detail::Node Content::n() const {
  if (elem_ == detail::kNone) return node_ref();
  detail::Node nd{};
  nd.kind = Kind::U64;
  nd.u = as_u64();
  nd.next = node_ + 1;
  nd.start = omit_;
  nd.end = omit_ + detail::byte_digits(uint8_t(nd.u));
  return nd;
}
inline Error Content::syntax_error() const { return doc_->syntax_error(); }
inline Content Entry::value() const { return Content(doc, key_node + 1); }

// This thread's warm document, lent for one text at a time: the storage of its last
// text stays for the next (a line then costs no allocation for its tree), and what
// passes kKeptReaderBytes is given back when the loan ends. A loan asked for while
// another is out on the same thread gets a document of its own.
class DocumentLoan {
 public:
  explicit DocumentLoan(const ReadOptions& options);
  ~DocumentLoan();
  DocumentLoan(const DocumentLoan&) = delete;
  DocumentLoan& operator=(const DocumentLoan&) = delete;
  Document& operator*() { return *doc_; }
  Document* operator->() { return doc_; }

 private:
  Document* doc_;
  bool* lent_ = nullptr;  // the thread's document is out
  std::optional<Document> own_;
};

// Position of a byte offset: line from 1, column = bytes of that line before the offset.
struct Position {
  uint32_t line, column;
};
Position position_of(std::string_view text, size_t offset);

}  // namespace orvel::json
