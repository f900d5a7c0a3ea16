// The parts of the field-table mechanism that are not templates.

#include "json/record.h"

#include <cstdio>
#include <cstdlib>

namespace orvel::json {

std::string snake_case(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  append_snake_case(out, name);
  return out;
}

void append_snake_case(std::string& out, std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i != 0) out += '_';
      out += char(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
}

std::string pascal_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper = true;
  for (char c : name) {
    if (c == '-' || c == '_') {
      upper = true;
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    upper = false;
    out += c;
  }
  return out;
}

namespace detail {

void bad_enum_value(size_t index, size_t count) {
  // An enumeration value outside its declared names: a programming error.
  std::fprintf(stderr, "orvel::json: enumeration value %zu outside its %zu names\n", index, count);
  std::abort();
}

const std::string* pascal_names(NameList wire, size_t count) {
  auto* names = new std::string[count];  // lives as long as the process, like the names
  for (size_t i = 0; i < count; ++i) names[i] = pascal_case(wire[i]);
  return names;
}

TagTable::TagTable(std::string_view enum_name, const Tagging& tagging, std::span<const std::string_view> names,
                   std::span<const std::string_view> own_tags) {
  storage_.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (!own_tags[i].empty()) storage_.emplace_back(own_tags[i]);
    else if (tagging.names == Case::Snake) storage_.push_back(snake_case(names[i]));
    else storage_.emplace_back(names[i]);
  }
  for (const std::string& t : storage_) tags_.emplace_back(t);
  for (size_t i = 0; i < tags_.size(); ++i) {
    for (size_t j = i + 1; j < tags_.size(); ++j) {
      if (tags_[i] == tags_[j]) {
        std::fprintf(stderr, "orvel::json: enumeration %.*s has the tag %s twice\n", int(enum_name.size()),
                     enum_name.data(), storage_[i].c_str());
        std::abort();
      }
    }
  }
  expecting_ = "internally tagged enum " + std::string(enum_name);
  spec_ = TagSpec{expecting_, tags_, tagging.key};
}

}  // namespace detail

namespace {
void append_debug_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "Null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case Value::Kind::U64: out += "Number(" + std::to_string(v.as_u64()) + ")"; return;
    case Value::Kind::I64: out += "Number(" + std::to_string(v.as_i64()) + ")"; return;
    case Value::Kind::F64: out += "Number(" + format_float_description(v.as_f64()) + ")"; return;
    case Value::Kind::String: out += "String(" + debug_quote(v.as_string()) + ")"; return;
    case Value::Kind::Array:
    case Value::Kind::Object: return;
  }
}
}  // namespace

// From a stack of its own, like the writer: no recursion on the depth.
std::string debug_value_text(const Value& root) {
  std::string out;
  struct Frame {
    const Value* v;
    size_t next;
  };
  std::vector<Frame> stack;
  auto visit = [&](const Value& v) {
    if (v.is_array()) {
      out += "Array [";
      stack.push_back({&v, 0});
    } else if (v.is_object()) {
      out += "Object {";
      stack.push_back({&v, 0});
    } else {
      append_debug_scalar(out, v);
    }
  };
  visit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool array = f.v->is_array();
    const size_t size = array ? f.v->as_array().size() : f.v->as_object().size();
    if (f.next == size) {
      out += array ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (f.next != 0) out += ", ";
    const size_t i = f.next++;
    if (array) {
      visit(f.v->as_array()[i]);
    } else {
      const Value::Member& m = f.v->as_object()[i];
      out += debug_quote(m.first);
      out += ": ";
      visit(m.second);
    }
  }
  return out;
}

}  // namespace orvel::json
