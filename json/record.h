#pragma once
// Records, tagged enumerations and small enumerations described once.
//
// A record names itself and lists its fields in declaration order in one field
// table; its reader (object and positional forms), writer and debug text all come
// from that table:
//
//   struct SubmitTransferPayload {
//     static constexpr std::string_view json_name = "SubmitTransferPayload";
//     std::string request_id;
//     std::string transfer_id;
//     bool admitted = false;
//     std::optional<std::string> refusal_reason;
//   };
//   template <class V>
//   void fields(SubmitTransferPayload& r, V& v) {   // in the record's namespace
//     v("request_id", r.request_id);
//     v("transfer_id", r.transfer_id);
//     v("admitted", r.admitted);
//     v("refusal_reason", r.refusal_reason, json::trailing, json::omit_absent);
//   }
//
//   json::from_text<SubmitTransferPayload>(text)   // a file or a line, positions on
//   decode(content, record)                        // a buffered value
//   encode(writer, record)                         // {"request_id":"r1",...}
//   json::debug_text(record)  // SubmitTransferPayload { request_id: "r1", transfer_id: "t1",
//                             //   admitted: false, refusal_reason: None }
//
// Field options (any order, after the member):
//   presence   json::required (default, but std::optional members default to
//              json::optional: absent or null is none, the positional form must
//              reach it), json::trailing (optional, and the positional form may
//              end before it), json::defaulted (absent keeps the member's preset
//              value; null is a wrong type)
//   writing    json::omit_absent (an empty optional or an empty list is left
//              out), json::omit_false (false is left out); by default an empty
//              optional is written as null
//   debug      the debug text names a field by its key in snake_case ("sessionId"
//              shows as session_id); json::debug_as("name") names it otherwise
//   preset     json::preset(+[](T& f) { f = ...; }) sets a defaulted field's
//              default before reading, when it is not the member's own
//   codec      json::with<C>: C::read(Content, T&) and C::write(Writer&, const T&)
//              in place of decode/encode (lifted over std::optional<T>)
//   by name    json::named_only: an optional member added after the record's
//              positional form was fixed: read and written by name only, no
//              position in the array form, left out of the debug text when
//              absent; it comes after every positional field
//
// Record options, a static member json_options of type json::RecordOptions:
// unknown keys refused (and a refused key placed just after its closing quote),
// how a short positional form is counted, and the long-array text of a record
// read from an untyped Value.
//
// A tagged enumeration is a struct holding a std::variant named value, with its
// name and its tagging:
//
//   struct PeerResponse {
//     static constexpr std::string_view json_name = "PeerResponse";
//     static constexpr json::Tagging json_tagging{.key = "type", .names = json::Case::Snake};
//     std::variant<SubmitTransferPayload, json::Unit<"Pong">> value;
//   };
//
// Each alternative names itself (json_name, also its debug name); its tag is that
// name in the tagging's case ("submit_transfer_payload"), or its own json_tag. An
// alternative without a field table is a unit variant; json::Unit<"Name"> is one.
// Variant indices are the alternatives' positions, names are checked unique at
// compile time. Reading a whole line: json::from_text<PeerResponse>(line) (the tag
// stage carries positions, the variant's fields do not); nested inside a record the
// tag may also be a variant index.
//
// A small enumeration without data is an enum whose wire names a function
// json_names(E) in its namespace gives, in declaration order:
//
//   enum class StreamKind : uint8_t { Stdout, Stderr };
//   inline json::NameList json_names(StreamKind) {
//     static constexpr std::string_view names[] = {"stdout", "stderr"};
//     return names;
//   }
//
// It is read from a string or a one-entry object, written as its name, and shown in
// debug texts in PascalCase ("Stdout"; or json_debug_names(E) when that differs).

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/document.h"
#include "json/read.h"
#include "json/value.h"
#include "json/writer.h"

namespace orvel::json {

// ---- Names as template arguments ---------------------------------------------

template <size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A variant without fields.
template <Name N>
struct Unit {
  static constexpr std::string_view json_name = N.view();
  bool operator==(const Unit&) const = default;
};

// ---- Options -----------------------------------------------------------------

enum class Omit : uint8_t { Never, WhenAbsent, WhenFalse };
enum class Case : uint8_t {
  AsIs,   // names as they stand
  Snake,  // PascalCase or camelCase to snake_case: "SubmitTransferPayload" -> "submit_transfer_payload"
};

inline constexpr Presence required = Presence::Required;
inline constexpr Presence optional = Presence::Optional;
inline constexpr Presence trailing = Presence::OptionalTrailing;
inline constexpr Presence defaulted = Presence::Defaulted;
inline constexpr Omit omit_absent = Omit::WhenAbsent;
inline constexpr Omit omit_false = Omit::WhenFalse;

struct NamedOnly {};
inline constexpr NamedOnly named_only{};

struct DebugAs {
  std::string_view name;
};
constexpr DebugAs debug_as(std::string_view name) { return {name}; }

template <class T>
struct Preset {
  void (*fn)(T&);
};
template <class T>
constexpr Preset<T> preset(void (*fn)(T&)) {
  return {fn};
}

template <class C>
struct With {};
template <class C>
inline constexpr With<C> with{};

// Counts ("usize" in the refusal texts) held in a uint64_t.
struct AsUsize {
  static Status read(Content c, uint64_t& out) { return decode_usize(c, out); }
  static void write(Writer& w, uint64_t v) { w.u64(v); }
};

struct RecordOptions {
  bool deny_unknown_fields = false;
  // A refused key (unknown or repeated) placed just after its closing quote.
  bool key_faults_at_key_end = false;
  ShortArray short_array = ShortArray::FieldPosition;
  LongArray long_array = LongArray::InSequence;
};

struct Tagging {
  std::string_view key = "type";
  Case names = Case::AsIs;
};

// "SubmitTransferPayload" or "sessionId" -> "submit_transfer_payload", "session_id".
std::string snake_case(std::string_view name);
void append_snake_case(std::string& out, std::string_view name);
// "quota-rejection", "not_typed", "opencode" -> "QuotaRejection", "NotTyped", "Opencode".
std::string pascal_case(std::string_view name);

// ---- Kinds of described types ------------------------------------------------

namespace detail {
struct FieldProbe {
  template <class T, class... O>
  void operator()(std::string_view, T&, O...) {}
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};
}  // namespace detail

template <class T>
concept HasFields = requires(T& t, detail::FieldProbe& p) { fields(t, p); };
template <class T>
concept Named = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
};
template <class T>
concept TaggedEnum = Named<T> && requires(T& t) {
  { T::json_tagging } -> std::convertible_to<Tagging>;
  requires detail::IsVariant<std::remove_cvref_t<decltype(t.value)>>::value;
};
template <class T>
concept Record = Named<T> && HasFields<T> && !TaggedEnum<T>;
template <class E>
concept UnitEnum = std::is_enum_v<E> && requires(E e) {
  { json_names(e) } -> std::convertible_to<NameList>;
};

// ---- Small enumerations --------------------------------------------------------

namespace detail {
[[noreturn]] void bad_enum_value(size_t index, size_t count);
const std::string* pascal_names(NameList wire, size_t count);  // kept for the process
}  // namespace detail

template <UnitEnum E>
NameList enum_names() {
  return json_names(E{});
}

template <UnitEnum E>
std::string_view wire_name(E v) {
  NameList names = enum_names<E>();
  size_t i = static_cast<size_t>(v);
  if (i >= names.size()) detail::bad_enum_value(i, names.size());
  return names[i];
}

// The debug (and log) spelling.
template <UnitEnum E>
std::string_view debug_name(E v) {
  size_t i = static_cast<size_t>(v);
  if constexpr (requires { { json_debug_names(v) } -> std::convertible_to<NameList>; }) {
    NameList names = json_debug_names(v);
    if (i >= names.size()) detail::bad_enum_value(i, names.size());
    return names[i];
  } else {
    NameList wire = enum_names<E>();
    if (i >= wire.size()) detail::bad_enum_value(i, wire.size());
    static const std::string* pascal = detail::pascal_names(wire, wire.size());
    return pascal[i];
  }
}

template <UnitEnum E>
Status decode(Content c, E& out) {
  auto idx = read_unit_enum(c, enum_names<E>());
  if (!idx) return fail(std::move(idx.error()));
  out = static_cast<E>(*idx);
  return {};
}

template <UnitEnum E>
void encode(Writer& w, E v) {
  w.string(wire_name(v));
}

// ---- Debug texts ---------------------------------------------------------------

// serde_json's debug form of an untyped value: Null, Bool(true), Number(1),
// String("x"), Array [..], Object {"k": ..}.
std::string debug_value_text(const Value& v);

template <class T>
void append_debug(std::string& out, const T& v);

template <Record R>
std::string debug_text(const R& r);
template <TaggedEnum E>
std::string debug_text(const E& e);
template <UnitEnum E>
std::string debug_text(E v) {
  return std::string(debug_name(v));
}

// ---- Field tables ----------------------------------------------------------------

namespace detail {

template <class T>
struct FieldSpec {
  Presence presence = IsOptional<T>::value ? Presence::Optional : Presence::Required;
  Omit omit = Omit::Never;
  std::string_view debug_name;
  void (*preset)(T&) = nullptr;
  bool named_only = false;
};

template <class T>
constexpr void apply(FieldSpec<T>& f, Presence p) {
  f.presence = p;
}
template <class T>
constexpr void apply(FieldSpec<T>& f, Omit o) {
  f.omit = o;
}
template <class T>
constexpr void apply(FieldSpec<T>& f, DebugAs d) {
  f.debug_name = d.name;
}
template <class T, class U>
constexpr void apply(FieldSpec<T>& f, Preset<U> p) {
  static_assert(std::is_same_v<T, U>, "json::preset: the function takes the field's own type");
  f.preset = p.fn;
}
template <class T, class C>
constexpr void apply(FieldSpec<T>&, With<C>) {}
template <class T>
constexpr void apply(FieldSpec<T>& f, NamedOnly) {
  static_assert(IsOptional<T>::value, "json::named_only: the member must be optional");
  f.named_only = true;
}

template <class T, class... Opts>
constexpr FieldSpec<T> field_spec(const Opts&... opts) {
  FieldSpec<T> f;
  (apply(f, opts), ...);
  return f;
}

template <class... Opts>
struct CodecOf {
  using type = void;
};
template <class C, class... Rest>
struct CodecOf<With<C>, Rest...> {
  using type = C;
};
template <class O, class... Rest>
struct CodecOf<O, Rest...> : CodecOf<Rest...> {};

template <class T, class C>
Status read_field(Content c, T& out) {
  if constexpr (std::is_void_v<C>) {
    return decode(c, out);
  } else if constexpr (requires { C::read(c, out); }) {
    return C::read(c, out);
  } else {
    static_assert(IsOptional<T>::value, "json::with: the codec reads neither the field nor its value type");
    if (c.is_null()) {
      out.reset();
      return {};
    }
    if (c.is_broken_null()) return std::unexpected(c.syntax_error());
    typename T::value_type v{};
    if (auto s = C::read(c, v); !s) return s;
    out = std::move(v);
    return {};
  }
}

template <class T, class C>
void write_field(Writer& w, const T& v) {
  if constexpr (std::is_void_v<C>) {
    encode(w, v);
  } else if constexpr (requires { C::write(w, v); }) {
    C::write(w, v);
  } else {
    if (v) C::write(w, *v);
    else w.null();
  }
}

template <class T>
constexpr RecordOptions options_of() {
  if constexpr (requires { { T::json_options } -> std::convertible_to<RecordOptions>; }) return T::json_options;
  else return RecordOptions{};
}

// Builds the struct reader of one record or variant from its table.
class ReadVisitor {
 public:
  explicit ReadVisitor(StructReader& r) : r_(r) {}
  template <class T, class... Opts>
  void operator()(std::string_view key, T& ref, const Opts&... opts) {
    FieldSpec<T> f = field_spec<T>(opts...);
    if (f.preset) f.preset(ref);
    if (f.named_only && !named_only_) {
      r_.end_of_positions();
      named_only_ = true;
    } else if (!f.named_only && named_only_) {
      std::fputs("orvel::json: a positional field follows a named-only field\n", stderr);
      std::abort();
    }
    r_.field(key, f.presence, ref, &read_field<T, typename CodecOf<Opts...>::type>);
  }

 private:
  StructReader& r_;
  bool named_only_ = false;
};

class WriteVisitor {
 public:
  explicit WriteVisitor(Writer& w) : w_(w) {}
  template <class T, class... Opts>
  void operator()(std::string_view key, const T& ref, const Opts&... opts) {
    FieldSpec<T> f = field_spec<T>(opts...);
    if (f.omit == Omit::WhenAbsent || f.named_only) {
      if constexpr (IsOptional<T>::value) {
        if (!ref) return;
      } else if constexpr (requires { ref.empty(); }) {
        if (ref.empty()) return;
      }
    } else if (f.omit == Omit::WhenFalse) {
      if constexpr (std::is_same_v<T, bool>) {
        if (!ref) return;
      }
    }
    w_.key(key);
    write_field<T, typename CodecOf<Opts...>::type>(w_, ref);
  }

 private:
  Writer& w_;
};

class DebugVisitor {
 public:
  explicit DebugVisitor(std::string& out) : out_(out) {}
  template <class T, class... Opts>
  void operator()(std::string_view key, const T& ref, const Opts&... opts) {
    FieldSpec<T> f = field_spec<T>(opts...);
    if constexpr (IsOptional<T>::value) {
      if (f.named_only && !ref) return;
    }
    out_.append(first_ ? " { " : ", ");
    first_ = false;
    if (!f.debug_name.empty()) out_.append(f.debug_name);
    else append_snake_case(out_, key);
    out_.append(": ");
    append_debug(out_, ref);
  }
  bool any() const { return !first_; }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class T>
Status read_fields(Content c, T& out, Expecting expecting) {
  constexpr RecordOptions options = options_of<T>();
  StructReader r(expecting);
  if (options.deny_unknown_fields) r.deny_unknown_fields();
  if (options.key_faults_at_key_end) r.key_faults_at_key_end();
  r.short_array(options.short_array);
  r.long_array(options.long_array);
  ReadVisitor v(r);
  fields(out, v);
  return r.read(c);
}

template <class T>
void write_fields(Writer& w, const T& value) {
  WriteVisitor v(w);
  fields(const_cast<T&>(value), v);
}

template <class T>
void append_fields_debug(std::string& out, const T& value) {
  DebugVisitor v(out);
  fields(const_cast<T&>(value), v);
  if (v.any()) out.append(" }");
}

}  // namespace detail

template <Record R>
Status decode(Content c, R& out) {
  out = R{};
  return detail::read_fields(c, out, Expecting{"struct ", {}, R::json_name});
}

template <Record R>
void encode(Writer& w, const R& r) {
  w.begin_object();
  detail::write_fields(w, r);
  w.end_object();
}

template <Record R>
std::string debug_text(const R& r) {
  std::string out(R::json_name);
  detail::append_fields_debug(out, r);
  return out;
}

// ---- Tagged enumerations ---------------------------------------------------------

namespace detail {

template <class V>
struct Alternatives;
template <class... A>
struct Alternatives<std::variant<A...>> {
  static constexpr size_t count = sizeof...(A);
  static constexpr std::array<std::string_view, count> names = {A::json_name...};
  static constexpr bool unique = [] {
    for (size_t i = 0; i < count; ++i)
      for (size_t j = i + 1; j < count; ++j)
        if (names[i] == names[j]) return false;
    return true;
  }();
};

template <class A>
constexpr std::string_view own_tag() {
  if constexpr (requires { { A::json_tag } -> std::convertible_to<std::string_view>; }) return A::json_tag;
  else return {};
}

// The tag table of an enumeration, built once in place: tags in variant order, and
// the "internally tagged enum X" text.
class TagTable {
 public:
  TagTable(std::string_view enum_name, const Tagging& tagging, std::span<const std::string_view> names,
           std::span<const std::string_view> own_tags);
  TagTable(const TagTable&) = delete;
  TagTable& operator=(const TagTable&) = delete;
  const TagSpec& spec() const { return spec_; }

 private:
  std::vector<std::string> storage_;
  std::vector<std::string_view> tags_;
  std::string expecting_;
  TagSpec spec_;
};

template <class V>
struct OwnTags;
template <class... A>
struct OwnTags<std::variant<A...>> {
  static constexpr std::array<std::string_view, sizeof...(A)> tags = {own_tag<A>()...};
};

template <TaggedEnum E>
using VariantOf = std::remove_cvref_t<decltype(std::declval<E&>().value)>;

template <TaggedEnum E, size_t I>
Status read_alternative(const Tagged& t, E& out) {
  using Alt = std::variant_alternative_t<I, VariantOf<E>>;
  Alt value{};
  if constexpr (HasFields<Alt>) {
    if (auto s = read_fields(t.body, value, Expecting{"struct variant ", E::json_name, Alt::json_name}); !s) return s;
  } else {
    if (auto s = read_unit_variant(t); !s) return s;
  }
  out.value.template emplace<I>(std::move(value));
  return {};
}

template <TaggedEnum E, size_t... I>
Status read_variant(const Tagged& t, E& out, std::index_sequence<I...>) {
  using Reader = Status (*)(const Tagged&, E&);
  static constexpr Reader readers[] = {&read_alternative<E, I>...};
  return readers[t.variant](t, out);
}

}  // namespace detail

// The enumeration's tags (variant order) and reading spec.
template <TaggedEnum E>
const TagSpec& tag_spec() {
  using Alts = detail::Alternatives<detail::VariantOf<E>>;
  static_assert(Alts::unique, "two alternatives of one tagged enumeration share a name");
  static const detail::TagTable table(E::json_name, E::json_tagging, Alts::names,
                                      detail::OwnTags<detail::VariantOf<E>>::tags);
  return table.spec();
}

// Reads the variant that the first stage chose.
template <TaggedEnum E>
Status read_variant(const Tagged& t, E& out) {
  return detail::read_variant(t, out, std::make_index_sequence<std::variant_size_v<detail::VariantOf<E>>>{});
}

// A tagged value inside a buffered value: object or array, tag string or index.
template <TaggedEnum E>
Status decode(Content c, E& out) {
  auto t = read_tagged(c, tag_spec<E>());
  if (!t) return fail(std::move(t.error()));
  return read_variant(*t, out);
}

// Reads one whole tagged text with a caller's document (kept warm across lines).
template <TaggedEnum E>
std::expected<E, Error> read_tagged_text(Document& doc, std::string_view text) {
  auto t = doc.parse_tagged(text, tag_spec<E>());
  if (!t) return fail(std::move(t.error()));
  E out;
  if (auto s = read_variant(*t, out); !s) return fail(std::move(s.error()));
  if (auto s = doc.end(); !s) return fail(std::move(s.error()));
  return out;
}

// The same with this thread's warm document (DocumentLoan): what the text needed past
// kKeptReaderBytes is given back once it is read.
template <TaggedEnum E>
std::expected<E, Error> read_tagged_text(std::string_view text, const ReadOptions& options) {
  DocumentLoan doc(options);
  return read_tagged_text<E>(*doc, text);
}

// {"type":"Name", fields...}
template <TaggedEnum E>
void encode(Writer& w, const E& e) {
  w.begin_object();
  w.key(E::json_tagging.key);
  w.string(tag_spec<E>().names[e.value.index()]);
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (HasFields<Alt>) detail::write_fields(w, alt);
      },
      e.value);
  w.end_object();
}

template <TaggedEnum E>
std::string debug_text(const E& e) {
  return std::visit(
      [](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        std::string out(Alt::json_name);
        if constexpr (HasFields<Alt>) detail::append_fields_debug(out, alt);
        return out;
      },
      e.value);
}

// ---- Debug texts of field values ------------------------------------------------

template <class T>
void append_debug(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    out += debug_quote(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += format_float_description(double(v));
  } else if constexpr (UnitEnum<T>) {
    out += debug_name(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      append_debug(out, *v);
      out += ')';
    }
  } else if constexpr (requires { v.first; v.second; }) {
    out += '(';
    append_debug(out, v.first);
    out += ", ";
    append_debug(out, v.second);
    out += ')';
  } else if constexpr (requires { typename T::mapped_type; }) {
    out += '{';
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, k);
      out += ": ";
      append_debug(out, val);
    }
    out += '}';
  } else if constexpr (requires { v.begin(); v.end(); typename T::value_type; }) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, e);
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, Value>) {
    out += debug_value_text(v);
  } else if constexpr (Record<T> || TaggedEnum<T>) {
    out += debug_text(v);
  } else if constexpr (requires { { debug_text(v) } -> std::convertible_to<std::string>; }) {
    out += debug_text(v);
  } else {
    // The agent protocol's records spell it debug_string.
    out += debug_string(v);
  }
}

// ---- Whole texts -------------------------------------------------------------------

// Reads one whole text. Records and other values are read in one pass, as they
// stand in the text: the first failure in text order wins (a field out of range
// before a syntax error further on), positions on by default. Tagged enumerations
// are taken in whole first: the tag stage carries positions, the variant's fields
// do not.
template <class T>
std::expected<T, Error> from_text(std::string_view text, ReadOptions options = {.positions = true}) {
  if constexpr (TaggedEnum<T>) {
    options.positions = false;
    Document doc(options);
    return read_tagged_text<T>(doc, text);
  } else {
    Document doc(options);
    auto parsed = doc.parse(text);
    if (!parsed && !doc.partial()) return fail(std::move(parsed.error()));
    T out{};
    // A partly read text: the reader stops at its own first failure, or at the break.
    if (auto s = decode(doc.root(), out); !s) return fail(std::move(s.error()));
    if (!parsed) return fail(std::move(parsed.error()));
    if (auto s = doc.end(); !s) return fail(std::move(s.error()));
    return out;
  }
}

// Converts an untyped value; errors carry no position.
template <class T>
std::expected<T, Error> from_value(const Value& v, ReadOptions options = {}) {
  Document doc(options);
  doc.load(v);
  T out{};
  if (auto s = decode(doc.root(), out); !s) return fail(std::move(s.error()));
  return out;
}

}  // namespace orvel::json
