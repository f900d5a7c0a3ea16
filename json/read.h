#pragma once
// Typed reading from buffered values: conversions with the exact refusal texts,
// struct readers for the object and positional forms, small enumerations, nested
// tagged values and the expectation texts.
//
// Customisation: a type T becomes readable by defining, in T's namespace,
//   orvel::json::Status decode(orvel::json::Content c, T& out);
// It is then usable as a field, in std::vector<T> and std::optional<T>.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/document.h"
#include "json/value.h"

namespace orvel::json {

// ---- Texts -------------------------------------------------------------------

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (empty for no names).
std::string name_list(NameList names);

// "floating point `{}`" body: 80.0, 1.5, 1e+100 (or 1e100), NaN, inf, -inf.
std::string format_float_description(double v, FloatStyle style = FloatStyle::SignedExponent);
// A text in double quotes with backslash escapes (the found-value and debug form).
std::string debug_quote(std::string_view s);

// Found-value descriptions for values that are not buffered.
std::string describe_u64(uint64_t v);  // integer `5`
std::string describe_i64(int64_t v);   // integer `-1`
std::string describe_str(std::string_view s);  // string "x"

Error invalid_type(std::string_view found, std::string_view expected);    // "invalid type: {}, expected {}"
Error invalid_value(std::string_view found, std::string_view expected);   // "invalid value: {}, expected {}"
Error invalid_length(size_t n, std::string_view expected);                // "invalid length {}, expected {}"
Error missing_field(std::string_view name);                               // "missing field `{}`"
Error duplicate_field(std::string_view name);                             // "duplicate field `{}`"
Error unknown_variant(std::string_view name, NameList names);             // "... there are no variants" for none
Error unknown_field(std::string_view name, NameList names);               // "... there are no fields" for none

// "{} elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(size_t n);
// "struct variant Command::Resize" + " with 3 elements" / " with 1 element".
std::string with_elements(std::string_view expecting, size_t n);

// Exact name matching (length first, then bytes); the first equal name wins.
std::optional<size_t> match_name(std::string_view name, NameList names);

// ---- Conversions -------------------------------------------------------------

Status decode(Content c, bool& out);         // "a boolean"
Status decode(Content c, uint8_t& out);      // "u8"
Status decode(Content c, uint16_t& out);     // "u16"
Status decode(Content c, uint32_t& out);     // "u32"
Status decode(Content c, uint64_t& out);     // "u64"
Status decode(Content c, int32_t& out);      // "i32"
Status decode(Content c, int64_t& out);      // "i64"
Status decode(Content c, double& out);       // "f64": a float or an integer of either kind
Status decode(Content c, std::string& out);  // "a string"
Status decode(Content c, Value& out);        // any value, never refused
Status decode(Content c, std::vector<uint8_t>& out);  // byte list: "a sequence", elements "u8"

// A count: like u64 but the expectation is "usize".
Status decode_usize(Content c, uint64_t& out);
// A string taken as it stands in the text: escapes refused with "a borrowed string".
Status decode_borrowed_string(Content c, std::string& out);

// Untyped value of a buffered value: objects sorted by key, last repeat wins.
Value to_value(Content c);

template <class T>
Status decode(Content c, std::optional<T>& out) {
  if (c.is_null()) {
    out.reset();
    return {};
  }
  if (c.is_broken_null()) return std::unexpected(c.syntax_error());
  T v{};
  if (auto s = decode(c, v); !s) return s;
  out = std::move(v);
  return {};
}

// A positional tuple of n elements ("a tuple of size {n}"): each element is handed to
// read(element, index, context) in order; a short array fails after the elements
// present were read, a long one like a record's array form.
Status read_tuple(Content c, size_t n, Status (*read)(Content, size_t, void*), void* context);

template <class A, class B>
Status decode(Content c, std::pair<A, B>& out) {
  return read_tuple(c, 2, [](Content e, size_t i, void* p) -> Status {
    auto& pair = *static_cast<std::pair<A, B>*>(p);
    if (i == 0) return decode(e, pair.first);
    return decode(e, pair.second);
  }, &out);
}

// "a map"; a repeated key keeps its last value.
template <class T>
Status decode(Content c, std::map<std::string, T>& out) {
  if (!c.is_object()) return fail(c.invalid_type("a map"));
  out.clear();
  for (Entry e : c.entries()) {
    T v{};
    if (auto s = decode(e.value(), v); !s) return s;
    out.insert_or_assign(std::string(e.key), std::move(v));
  }
  if (c.is_truncated()) return fail(c.syntax_error());
  return {};
}

template <class T>
Status decode(Content c, std::vector<T>& out) {
  if (!c.is_array()) return fail(c.invalid_type("a sequence"));
  out.clear();
  out.reserve(c.size());
  for (Content e : c.elements()) {
    T v{};
    if (auto s = decode(e, v); !s) return s;
    out.push_back(std::move(v));
  }
  if (c.is_truncated()) return fail(c.syntax_error());
  return {};
}

// ---- Small enumerations ------------------------------------------------------

// How the one-entry object form of an enumeration may hold "no data".
enum class UnitForm : uint8_t {
  NullOrEmptyObject,  // buffered entries: null or {}
  NullOnly,           // read from an already parsed untyped value
};

// The name of an enumeration value given as a string or a one-entry object; value is
// the entry's value for the object form, nullopt for a bare string.
struct EnumEntry {
  size_t index;
  std::optional<Content> value;
};
// Buffered refusals: "invalid type: {}, expected string or map"; "invalid value: map,
// expected map with a single key"; "unknown variant `{}`, expected {names}".
// Read straight from a text (a document with positions), the reader's own steps: a
// string, or "{", a key ("invalid type: {}, expected variant identifier" for another
// value), ":" and the value; any other value is "expected value". After the caller has
// read the value, end_enum_entry checks that "}" follows ("expected value").
std::expected<EnumEntry, Error> read_enum_entry(Content c, NameList names);
Status end_enum_entry(Content c, const EnumEntry& entry);
// A value that carries no data: null or {} (or only null, as read straight from a
// text); else "... expected unit".
Status expect_unit(Content value, UnitForm form = UnitForm::NullOrEmptyObject);
// An enumeration without data: read_enum_entry + expect_unit + end_enum_entry.
std::expected<size_t, Error> read_unit_enum(Content c, NameList names, UnitForm form = UnitForm::NullOrEmptyObject);

// ---- Nested tagged values ----------------------------------------------------

// A tagged value inside buffered entries (AgentEvent inside an Event, PermissionDecision):
// an object (tag anywhere, once) or an array (tag first). The tag is a string naming a
// variant or an unsigned integer index ("variant index 0 <= i < N"). Anything else than
// an object or array: "invalid type: {}, expected {spec.expecting}".
std::expected<Tagged, Error> read_tagged(Content c, const TagSpec& spec);

// The body of a unit variant: entries of the named form are ignored; the positional
// form must have nothing after the tag ("invalid length {}, expected 0 elements in sequence").
Status read_unit_variant(const Tagged& t);

// ---- Struct reader -----------------------------------------------------------

enum class Presence : uint8_t {
  Required,          // missing: "missing field `x`"; null refused by the type
  Optional,          // missing or null: none; the positional form must reach it
  Defaulted,         // missing (or cut off the positional form): keeps the preset value
  OptionalTrailing,  // optional, and the positional form may end before it
};

// What a struct reader names itself in its errors: "struct SessionInfo" (kind
// "struct ", name) or "struct variant Command::Resize" (kind "struct variant ",
// outer "Command", name). Kept in pieces so that a read that succeeds builds no text.
struct Expecting {
  std::string_view kind;
  std::string_view outer;
  std::string_view name;
  std::string text() const;
};

// How a short positional form counts in "invalid length {}, expected ...".
enum class ShortArray : uint8_t {
  FieldPosition,  // the position of the first field that may not be left off
  Elements,       // the number of elements present (the detection rule file)
};

// How a long positional form is refused when the record is read from an untyped
// Value (Document::load): "{N} elements in sequence" as from buffered entries
// (a record inside a tagged enumeration), or "fewer elements in array" (a record
// read straight from the value: a sealed payload once opened).
enum class LongArray : uint8_t { InSequence, FewerElements };

// Reads a record or struct variant from an object (entries matched by key, unknown
// keys skipped, document order) or an array (fields by position). Records described
// by a field table (json/record.h) build one of these from their table; a reader of
// one's own can use it directly:
//
//   Status decode(Content c, Resize& r) {
//     return json::StructReader("struct variant Command::Resize")
//         .required("session_id", r.session_id)
//         .required("cols", r.cols)
//         .required("rows", r.rows)
//         .read(c);
//   }
//
// Texts: a value neither object nor array "invalid type: {}, expected {expecting}";
// a repeated key "duplicate field `x`" (before its value is looked at); the first
// absent required field in declaration order "missing field `x`"; a short array
// "invalid length {i}, expected {expecting} with {N} elements" (i by ShortArray); a
// long one "invalid length {n}, expected {N} elements in sequence" (read straight
// from a text: "trailing characters"/"trailing comma").
class StructReader {
 public:
  static constexpr size_t kMaxFields = 48;
  using Invoke = Status (*)(Content, void* target, void (*fn)());

  explicit StructReader(std::string_view expecting) : expecting_{expecting, {}, {}} {}
  explicit StructReader(Expecting expecting) : expecting_(expecting) {}

  template <class T>
  StructReader& required(std::string_view key, T& out) {
    return add(key, Presence::Required, &invoke_decode<T>, &out, nullptr);
  }
  template <class T>
  StructReader& optional(std::string_view key, std::optional<T>& out) {
    return add(key, Presence::Optional, &invoke_decode<std::optional<T>>, &out, nullptr, &reset_opt<T>);
  }
  template <class T>
  StructReader& optional_trailing(std::string_view key, std::optional<T>& out) {
    return add(key, Presence::OptionalTrailing, &invoke_decode<std::optional<T>>, &out, nullptr, &reset_opt<T>);
  }
  // The preset value of out is the default.
  template <class T>
  StructReader& defaulted(std::string_view key, T& out) {
    return add(key, Presence::Defaulted, &invoke_decode<T>, &out, nullptr);
  }
  // A field read by a function of one's own: Status fn(Content, T&). For the
  // optional presences T is a std::optional, emptied when the field is absent.
  template <class T>
  StructReader& field(std::string_view key, Presence presence, T& out, Status (*fn)(Content, T&)) {
    return add(key, presence, &invoke_fn<T>, &out, reinterpret_cast<void (*)()>(fn), reset_for<T>());
  }
  // A field whose value is skipped (read nothing, but the key is known).
  StructReader& ignored(std::string_view key);

  // Unknown keys fail with "unknown field `x`, expected {names}".
  StructReader& deny_unknown_fields() {
    deny_unknown_ = true;
    return *this;
  }
  // An unknown or repeated key is placed just after its closing quote, not past
  // the blanks that follow it.
  StructReader& key_faults_at_key_end() {
    key_faults_at_key_end_ = true;
    return *this;
  }
  // Only the fields added so far have a position in the array form; those added
  // later are read by name only (they must be optional).
  StructReader& end_of_positions() {
    positions_ = count_;
    return *this;
  }
  StructReader& short_array(ShortArray rule) {
    short_array_ = rule;
    return *this;
  }
  StructReader& long_array(LongArray rule) {
    long_array_ = rule;
    return *this;
  }

  Status read(Content c) const;
  Status read(const Tagged& t) const { return read(t.body); }

  size_t field_count() const { return count_; }
  const Expecting& expecting() const { return expecting_; }

 private:
  struct Binding {
    std::string_view key;
    Presence presence;
    Invoke invoke;
    void* target;
    void (*fn)();
    void (*reset)(void*);
  };
  StructReader& add(std::string_view key, Presence p, Invoke inv, void* target, void (*fn)(),
                    void (*reset)(void*) = nullptr);
  template <class T>
  static void reset_opt(void* target) {
    static_cast<std::optional<T>*>(target)->reset();
  }
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};
  template <class T>
  static constexpr void (*reset_for())(void*) {
    if constexpr (IsOptional<T>::value) return &reset_opt<typename T::value_type>;
    else return nullptr;
  }
  template <class T>
  static Status invoke_decode(Content c, void* target, void (*)()) {
    return decode(c, *static_cast<T*>(target));
  }
  template <class T>
  static Status invoke_fn(Content c, void* target, void (*fn)()) {
    return reinterpret_cast<Status (*)(Content, T&)>(fn)(c, *static_cast<T*>(target));
  }
  Status read_object(Content c) const;
  Status read_array(Content c) const;
  size_t key_fault_at(const Document& doc, uint32_t key_node) const;

  Expecting expecting_;
  ShortArray short_array_ = ShortArray::FieldPosition;
  LongArray long_array_ = LongArray::InSequence;
  bool deny_unknown_ = false;
  bool key_faults_at_key_end_ = false;
  size_t count_ = 0;
  size_t positions_ = kMaxFields;  // fields with a position in the array form (the first ones)
  std::array<Binding, kMaxFields> fields_;
};

}  // namespace orvel::json
