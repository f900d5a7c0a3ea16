// Conversions from buffered values into typed fields, with the reader's exact texts.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "json/read.h"

namespace orvel::json {

using detail::Node;

// ---- Texts -------------------------------------------------------------------

std::string name_list(NameList names) {
  std::string out;
  if (names.empty()) return out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

Error invalid_type(std::string_view found, std::string_view expected) {
  return Error{"invalid type: " + std::string(found) + ", expected " + std::string(expected)};
}
Error invalid_value(std::string_view found, std::string_view expected) {
  return Error{"invalid value: " + std::string(found) + ", expected " + std::string(expected)};
}
Error invalid_length(size_t n, std::string_view expected) {
  return Error{"invalid length " + std::to_string(n) + ", expected " + std::string(expected)};
}
Error missing_field(std::string_view name) { return Error{"missing field `" + std::string(name) + "`"}; }
Error duplicate_field(std::string_view name) { return Error{"duplicate field `" + std::string(name) + "`"}; }
Error unknown_variant(std::string_view name, NameList names) {
  if (names.empty()) return Error{"unknown variant `" + std::string(name) + "`, there are no variants"};
  return Error{"unknown variant `" + std::string(name) + "`, expected " + name_list(names)};
}
Error unknown_field(std::string_view name, NameList names) {
  if (names.empty()) return Error{"unknown field `" + std::string(name) + "`, there are no fields"};
  return Error{"unknown field `" + std::string(name) + "`, expected " + name_list(names)};
}

std::string elements_in_sequence(size_t n) {
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

std::string with_elements(std::string_view expecting, size_t n) {
  return std::string(expecting) + (n == 1 ? std::string(" with 1 element") : " with " + std::to_string(n) + " elements");
}

std::optional<size_t> match_name(std::string_view name, NameList names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == name.size() && std::memcmp(names[i].data(), name.data(), name.size()) == 0) return i;
  }
  return std::nullopt;
}

namespace {

// The same error, placed at an offset of the text when the document reads with positions.
Error place(const Document& doc, size_t offset, Error e) {
  if (!doc.direct()) return e;
  return doc.error_at(offset, std::move(e.message));
}

size_t skip_blanks(std::string_view t, size_t i) {
  while (i < t.size() && detail::is_blank(static_cast<unsigned char>(t[i]))) ++i;
  return i;
}

// Where the reader stands when a key turns out to be refused (repeated, unknown):
// past its closing quote, the blanks after it, and a closing brace right there (the
// object is closed before the error is reported).
size_t after_key(const Document& doc, uint32_t key_node) {
  std::string_view t = doc.text();
  size_t i = skip_blanks(t, doc.node(key_node).end);
  if (i < t.size() && t[i] == '}') ++i;
  return i;
}

// A positional form of a record or tuple read straight from a text, after its last
// field: only "]" may follow (surplus elements are "trailing characters", whatever
// they hold). `at` is the offset after the last field's value (or after "[").
Status end_of_positional(const Document& doc, size_t at) {
  std::string_view t = doc.text();
  size_t i = skip_blanks(t, at);
  if (i >= t.size()) return fail(doc.syntax_error_at(t.size(), text::kEofList));
  if (t[i] == ']') return {};
  if (t[i] == ',') {
    i = skip_blanks(t, i + 1);
    if (i < t.size() && t[i] == ']') return fail(doc.syntax_error_at(i + 1, text::kTrailingComma));
  }
  return fail(doc.syntax_error_at(i < t.size() ? i + 1 : t.size(), text::kTrailingCharacters));
}

template <class T>
Status decode_int(Content c, T& out, std::string_view name) {
  const Node& nd = c.n();
  if (nd.kind == Kind::U64) {
    if (nd.u <= uint64_t(std::numeric_limits<T>::max())) {
      out = T(nd.u);
      return {};
    }
    return fail(c.invalid_value(name));
  }
  if (nd.kind == Kind::I64) {
    if constexpr (std::is_signed_v<T>) {
      if (nd.i >= int64_t(std::numeric_limits<T>::min())) {
        out = T(nd.i);
        return {};
      }
    }
    return fail(c.invalid_value(name));
  }
  return fail(c.invalid_type(name));
}

}  // namespace

// ---- Conversions -------------------------------------------------------------

Status decode(Content c, bool& out) {
  if (!c.is_bool()) return fail(c.invalid_type("a boolean"));
  out = c.as_bool();
  return {};
}
Status decode(Content c, uint8_t& out) { return decode_int(c, out, "u8"); }
Status decode(Content c, uint16_t& out) { return decode_int(c, out, "u16"); }
Status decode(Content c, uint32_t& out) { return decode_int(c, out, "u32"); }
Status decode(Content c, uint64_t& out) { return decode_int(c, out, "u64"); }
Status decode(Content c, int32_t& out) { return decode_int(c, out, "i32"); }
Status decode(Content c, int64_t& out) { return decode_int(c, out, "i64"); }
Status decode_usize(Content c, uint64_t& out) { return decode_int(c, out, "usize"); }

Status decode(Content c, double& out) {
  switch (c.kind()) {
    case Kind::F64: out = c.as_f64(); return {};
    case Kind::U64: out = double(c.as_u64()); return {};
    case Kind::I64: out = double(c.as_i64()); return {};
    default: return fail(c.invalid_type("f64"));
  }
}

Status decode(Content c, std::string& out) {
  if (!c.is_string()) return fail(c.invalid_type("a string"));
  out.assign(c.as_string());
  return {};
}

Status decode_borrowed_string(Content c, std::string& out) {
  if (!c.is_string() || c.n().in_arena) return fail(c.invalid_type("a borrowed string"));
  out.assign(c.as_string());
  return {};
}

Status decode(Content c, Value& out) {
  if (c.is_missing() || c.is_truncated()) return fail(c.syntax_error());
  out = to_value(c);
  return {};
}

Status decode(Content c, std::vector<uint8_t>& out) {
  if (!c.is_array()) return fail(c.invalid_type("a sequence"));
  if (c.is_packed()) {
    std::span<const uint8_t> bytes = c.packed_bytes();
    const size_t skip = c.size() < bytes.size() ? 1 : 0;
    out.assign(bytes.begin() + skip, bytes.end());
    return {};
  }
  Content::Elements elems = c.elements();
  out.resize(elems.count);
  const Document& doc = c.document();
  uint32_t k = elems.first;
  for (uint32_t i = 0; i < elems.count; ++i) {
    const Node& nd = doc.node(k);
    if (nd.kind == Kind::U64 && nd.u <= 255) {
      out[i] = uint8_t(nd.u);
      k = nd.next;
      continue;
    }
    Content e(&doc, k);
    if (nd.kind == Kind::U64 || nd.kind == Kind::I64) return fail(e.invalid_value("u8"));
    return fail(e.invalid_type("u8"));
  }
  if (c.is_truncated()) return fail(c.syntax_error());
  return {};
}

Status read_tuple(Content c, size_t n, Status (*read)(Content, size_t, void*), void* context) {
  const std::string expect = n == 1 ? std::string("a tuple of size 1") : "a tuple of size " + std::to_string(n);
  if (!c.is_array()) return fail(c.invalid_type(expect));
  const Document& doc = c.document();
  size_t have = c.size();
  auto it = c.elements().begin();
  size_t after = c.n().start + 1;
  for (size_t i = 0; i < n; ++i) {
    if (i >= have) {
      if (c.is_truncated()) return fail(c.syntax_error());
      return fail(place(doc, c.n().end, invalid_length(i, expect)));
    }
    if (auto s = read(*it, i, context); !s) return s;
    after = (*it).n().end;
    ++it;
  }
  if (doc.direct()) return end_of_positional(doc, after);
  if (have > n) return fail(invalid_length(have, elements_in_sequence(n)));
  return {};
}

namespace {

Value scalar_value(Content c) {
  switch (c.kind()) {
    case Kind::Bool: return Value(c.as_bool());
    case Kind::U64: return Value(c.as_u64());
    case Kind::I64: return Value(c.as_i64());
    case Kind::F64: return Value(c.as_f64());
    case Kind::String: return Value(c.as_string());
    default: return Value();
  }
}

}  // namespace

// Built in document order straight from the document's nodes, from a stack of its own
// (the depth is the document's, never the call stack's). Each array and object gets
// its block at its final size at once, filled in place; an object is put in key order
// once its members are all there (their nested blocks do not move with them).
Value to_value(Content root) {
  if (!root.is_array() && !root.is_object()) return scalar_value(root);
  const Document& d = root.document();
  struct Frame {
    uint32_t next;     // node of the next element, or the next entry's key
    uint32_t left;     // elements or entries still to come (an omitted one included)
    uint32_t omit;     // key node of an entry left out (the root's tag), else kNone
    Value* values;     // the array's next slot, or
    Member* members;   // the object's next member
    Object* object;
  };
  std::vector<Frame> stack;
  auto scalar = [&d](const Node& nd, Value* slot) {
    switch (nd.kind) {
      case Kind::Bool: new (slot) Value(nd.b); break;
      case Kind::U64: new (slot) Value(nd.u); break;
      case Kind::I64: new (slot) Value(nd.i); break;
      case Kind::F64: new (slot) Value(nd.f); break;
      case Kind::String: new (slot) Value(d.string_of(nd)); break;
      default: break;  // null (or a value the text broke off in): the slot's own zeroes
    }
  };
  // Gives the null `slot` the container at node k (the first element or entry
  // skipped when `skip_first`, the entry keyed at node `omit` left out) and queues
  // its contents.
  auto open = [&stack, &d](uint32_t k, bool skip_first, uint32_t omit, Value& slot) {
    const Node& nd = d.node(k);
    if (nd.kind == Kind::Array) {
      const size_t n = nd.count - (skip_first && nd.count > 0 ? 1 : 0);
      slot = Value(Array(n));
      Value* out = slot.as_array().data();
      if (nd.packed) {
        const uint8_t* bytes = d.packed_data(nd) + (nd.count - n);
        for (size_t i = 0; i < n; ++i) new (out + i) Value(uint64_t{bytes[i]});
        return;
      }
      uint32_t first = k + 1;
      if (n < nd.count) first = d.node(first).next;
      if (n > 0) stack.push_back(Frame{first, uint32_t(n), detail::kNone, out, nullptr, nullptr});
      return;
    }
    const size_t n = nd.count - (omit != detail::kNone ? 1 : 0);
    Object o = Object::uninitialised(n);
    if (n > 0) std::memset(static_cast<void*>(o.begin()), 0, n * sizeof(Member));  // empty keys, nulls
    slot = Value(std::move(o));
    Object& object = slot.as_object();
    if (nd.count > 0) stack.push_back(Frame{k + 1, nd.count, omit, nullptr, object.begin(), &object});
  };
  Value out;
  open(root.node(), root.omitted() != detail::kNone, root.omitted(), out);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.left == 0) {
      if (f.object) f.object->sort_and_dedupe();
      stack.pop_back();
      continue;
    }
    --f.left;
    uint32_t k = f.next;
    Value* slot;
    if (f.members) {
      const uint32_t key = k++;
      f.next = d.node(k).next;
      if (key == f.omit) continue;
      Member& m = *f.members++;
      new (&m.first) Key(d.string_of(d.node(key)));
      slot = &m.second;
    } else {
      f.next = d.node(k).next;
      slot = f.values++;
    }
    const Node& nd = d.node(k);
    if (nd.kind == Kind::Array || nd.kind == Kind::Object) open(k, false, detail::kNone, *slot);  // f is stale now
    else scalar(nd, slot);
  }
  return out;
}

// ---- Small enumerations ------------------------------------------------------

namespace {

// Read straight from a text: the steps of a one-pass reader.
std::expected<EnumEntry, Error> read_enum_entry_direct(Content c, NameList names) {
  const Document& doc = c.document();
  std::string_view t = doc.text();
  if (c.is_missing()) {
    // The value broke off: only a string (or an object) would have been read.
    size_t at = c.n().start;
    if (at == detail::kNone || at >= t.size() || t[at] == '"' || t[at] == '{') return fail(c.syntax_error());
    return fail(doc.syntax_error_at(at + 1, text::kExpectedValue));
  }
  if (c.is_string()) {
    auto idx = match_name(c.as_string(), names);
    if (!idx) return fail(doc.error_at(c.n().end, unknown_variant(c.as_string(), names).message));
    return EnumEntry{*idx, std::nullopt};
  }
  if (!c.is_object()) return fail(doc.syntax_error_at(c.n().start + 1, text::kExpectedValue));
  if (c.size() == 0) {
    size_t at = skip_blanks(t, c.n().start + 1);
    if (!c.is_truncated()) return fail(doc.syntax_error_at(at + 1, text::kExpectedValue));
    // What stands where the key should: the key is read as a variant identifier.
    if (at >= t.size() || t[at] == '"') return fail(c.syntax_error());
    if (t[at] != '[' && t[at] != '{' && t[at] != '-' && t[at] != 'n' && t[at] != 't' && t[at] != 'f' &&
        (t[at] < '0' || t[at] > '9'))
      return fail(doc.syntax_error_at(at + 1, text::kExpectedValue));
    auto found = doc.value_at(at);
    if (!found) return fail(std::move(found.error()));
    return fail(doc.error_at(found->end, invalid_type(found->description, "variant identifier").message));
  }
  Entry e = *c.entries().begin();
  auto idx = match_name(e.key, names);
  if (!idx) return fail(doc.error_at(doc.node(e.key_node).end, unknown_variant(e.key, names).message));
  return EnumEntry{*idx, e.value()};
}

}  // namespace

std::expected<EnumEntry, Error> read_enum_entry(Content c, NameList names) {
  const Document& doc = c.document();
  if (doc.direct()) return read_enum_entry_direct(c, names);
  if (c.is_string()) {
    auto idx = match_name(c.as_string(), names);
    if (!idx) return fail(unknown_variant(c.as_string(), names));
    return EnumEntry{*idx, std::nullopt};
  }
  if (!c.is_object()) return fail(c.invalid_type("string or map"));
  if (c.size() != 1) return fail(invalid_value("map", "map with a single key"));
  Entry e = *c.entries().begin();
  auto idx = match_name(e.key, names);
  if (!idx) return fail(unknown_variant(e.key, names));
  return EnumEntry{*idx, e.value()};
}

Status end_enum_entry(Content c, const EnumEntry& entry) {
  const Document& doc = c.document();
  if (!doc.direct() || !entry.value) return {};
  std::string_view t = doc.text();
  size_t at = skip_blanks(t, entry.value->n().end);
  if (at >= t.size()) return fail(doc.syntax_error_at(at, text::kEofObject));
  if (t[at] != '}') return fail(doc.syntax_error_at(at, text::kExpectedValue));
  return {};
}

Status expect_unit(Content value, UnitForm form) {
  if (value.is_null()) return {};
  if (form == UnitForm::NullOrEmptyObject && !value.document().direct() && value.is_object() && value.size() == 0)
    return {};
  return fail(value.invalid_type("unit"));
}

std::expected<size_t, Error> read_unit_enum(Content c, NameList names, UnitForm form) {
  auto e = read_enum_entry(c, names);
  if (!e) return fail(std::move(e.error()));
  if (e->value) {
    if (auto s = expect_unit(*e->value, form); !s) return fail(std::move(s.error()));
    if (auto s = end_enum_entry(c, *e); !s) return fail(std::move(s.error()));
  }
  return e->index;
}

// ---- Nested tagged values ----------------------------------------------------

namespace {
std::expected<size_t, Error> read_tag_value(Content v, const TagSpec& spec) {
  if (v.is_string()) {
    auto idx = match_name(v.as_string(), spec.names);
    if (!idx) return fail(place(v.document(), v.n().end, unknown_variant(v.as_string(), spec.names)));
    return *idx;
  }
  // Read straight from a text, a tag is a name; inside buffered values it may be an index.
  if (v.kind() == Kind::U64 && !v.document().direct()) {
    if (v.as_u64() < spec.names.size()) return size_t(v.as_u64());
    return fail(v.invalid_value("variant index 0 <= i < " + std::to_string(spec.names.size())));
  }
  return fail(v.invalid_type("variant identifier"));
}
}  // namespace

std::expected<Tagged, Error> read_tagged(Content c, const TagSpec& spec) {
  const Document& doc = c.document();
  if (c.is_object()) {
    std::optional<size_t> tag;
    uint32_t tag_key = detail::kNone;
    for (Entry e : c.entries()) {
      if (e.key != spec.key) continue;
      if (tag) return fail(place(doc, after_key(doc, e.key_node), duplicate_field(spec.key)));
      auto t = read_tag_value(e.value(), spec);
      if (!t) return fail(std::move(t.error()));
      tag = *t;
      tag_key = e.key_node;
    }
    // The whole tagged value is read before its variant.
    if (c.is_truncated()) return fail(c.syntax_error());
    if (!tag) return fail(place(doc, c.n().end, missing_field(spec.key)));
    return Tagged{*tag, Content(&doc, c.node(), tag_key)};
  }
  if (c.is_array()) {
    if (c.size() == 0) {
      if (c.is_truncated()) return fail(c.syntax_error());
      return fail(place(doc, c.n().end, missing_field(spec.key)));
    }
    auto t = read_tag_value(*c.elements().begin(), spec);
    if (!t) return fail(std::move(t.error()));
    if (c.is_truncated()) return fail(c.syntax_error());
    return Tagged{*t, Content(&doc, c.node(), c.node() + 1)};
  }
  return fail(c.invalid_type(spec.expecting));
}

Status read_unit_variant(const Tagged& t) {
  if (t.body.is_array() && t.body.size() > 0) {
    const Document& doc = t.body.document();
    if (doc.direct()) return fail(doc.error_at((*t.body.elements().begin()).n().start + 1, std::string(text::kTrailingCharacters)));
    return fail(invalid_length(t.body.size(), elements_in_sequence(0)));
  }
  return {};
}

// ---- Struct reader -----------------------------------------------------------

std::string Expecting::text() const {
  std::string out;
  out.reserve(kind.size() + outer.size() + name.size() + 2);
  out += kind;
  if (!outer.empty()) {
    out += outer;
    out += "::";
  }
  out += name;
  return out;
}

StructReader& StructReader::add(std::string_view key, Presence p, Invoke inv, void* target, void (*fn)(),
                                void (*reset)(void*)) {
  if (count_ >= kMaxFields) {
    // More fields than the reader holds: a programming error.
    std::fputs("orvel::json::StructReader: too many fields\n", stderr);
    std::abort();
  }
  fields_[count_++] = Binding{key, p, inv, target, fn, reset};
  return *this;
}

StructReader& StructReader::ignored(std::string_view key) { return add(key, Presence::Defaulted, nullptr, nullptr, nullptr); }

Status StructReader::read(Content c) const {
  if (c.is_object()) return read_object(c);
  if (c.is_array()) return read_array(c);
  return fail(c.invalid_type(expecting_.text()));
}

size_t StructReader::key_fault_at(const Document& doc, uint32_t key_node) const {
  return key_faults_at_key_end_ ? doc.node(key_node).end : after_key(doc, key_node);
}

Status StructReader::read_object(Content c) const {
  const Document& doc = c.document();
  uint64_t seen = 0;
  for (Entry e : c.entries()) {
    size_t idx = count_;
    for (size_t i = 0; i < count_; ++i) {
      const std::string_view k = fields_[i].key;
      if (k.size() == e.key.size() && std::memcmp(k.data(), e.key.data(), k.size()) == 0) {
        idx = i;
        break;
      }
    }
    if (idx == count_) {
      if (deny_unknown_) {
        std::vector<std::string_view> names;
        for (size_t i = 0; i < count_; ++i) names.push_back(fields_[i].key);
        return fail(place(doc, key_fault_at(doc, e.key_node), unknown_field(e.key, names)));
      }
      continue;
    }
    const Binding& b = fields_[idx];
    if (seen & (uint64_t(1) << idx)) return fail(place(doc, key_fault_at(doc, e.key_node), duplicate_field(b.key)));
    seen |= uint64_t(1) << idx;
    if (!b.invoke) continue;
    if (auto s = b.invoke(e.value(), b.target, b.fn); !s) return s;
  }
  if (c.is_truncated()) return fail(c.syntax_error());
  for (size_t i = 0; i < count_; ++i) {
    if (seen & (uint64_t(1) << i)) continue;
    const Binding& b = fields_[i];
    switch (b.presence) {
      case Presence::Required:
        return fail(place(doc, c.n().end, missing_field(b.key)));
      case Presence::Optional:
      case Presence::OptionalTrailing:
        if (b.reset) b.reset(b.target);
        break;
      case Presence::Defaulted:
        break;
    }
  }
  return {};
}

Status StructReader::read_array(Content c) const {
  const Document& doc = c.document();
  const size_t count = std::min(count_, positions_);
  for (size_t i = count; i < count_; ++i) {
    if (fields_[i].reset) fields_[i].reset(fields_[i].target);
  }
  size_t n = c.size();
  auto it = c.elements().begin();
  size_t after = c.n().start + 1;  // where the reader stands after the last field
  for (size_t i = 0; i < count; ++i) {
    const Binding& b = fields_[i];
    if (i < n) {
      Content e = *it;
      if (b.invoke) {
        if (auto s = b.invoke(e, b.target, b.fn); !s) return s;
      }
      if (e.is_truncated() || e.is_missing()) return fail(c.syntax_error());
      after = e.n().end;
      ++it;
      continue;
    }
    // The text broke off before this field: reading on meets the break.
    if (c.is_truncated()) return fail(c.syntax_error());
    if (b.presence == Presence::Defaulted) continue;
    if (b.presence == Presence::OptionalTrailing) {
      if (b.reset) b.reset(b.target);
      continue;
    }
    size_t found = short_array_ == ShortArray::Elements ? n : i;
    return fail(place(doc, c.n().end, invalid_length(found, with_elements(expecting_.text(), count))));
  }
  if (doc.direct()) {
    if (n < count) return {};  // the rest was defaulted: the array ended there
    return end_of_positional(doc, after);
  }
  if (n > count) {
    if (long_array_ == LongArray::FewerElements && !doc.from_text()) {
      return fail(invalid_length(n, "fewer elements in array"));
    }
    return fail(invalid_length(n, elements_in_sequence(count)));
  }
  return {};
}

}  // namespace orvel::json
