// Untyped JSON values.

#include "json/value.h"

#include <algorithm>

#include "json/document.h"
#include "json/read.h"
#include "json/writer.h"

namespace orvel::json {

double Value::number_as_f64() const {
  switch (kind()) {
    case Kind::U64: return double(as_u64());
    case Kind::I64: return double(as_i64());
    case Kind::F64: return as_f64();
    default: return 0;
  }
}

namespace {
template <class Obj>
auto lower(Obj& o, std::string_view key) {
  return std::lower_bound(o.begin(), o.end(), key, [](const Value::Member& m, std::string_view k) { return m.first < k; });
}
}  // namespace

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = lower(o, key);
  if (it == o.end() || it->first != key) return nullptr;
  return &it->second;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

Value& Value::set(std::string_view key, Value v) {
  if (is_null()) v_ = Object{};
  Object& o = as_object();
  auto it = lower(o, key);
  if (it != o.end() && it->first == key) {
    it->second = std::move(v);
    return it->second;
  }
  auto at = o.insert(it, Member(std::string(key), std::move(v)));
  return at->second;
}

Value& Value::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return set(key, Value());
}

void Value::push_back(Value v) {
  if (is_null()) v_ = Array{};
  as_array().push_back(std::move(v));
}

std::expected<Value, Error> Value::parse(std::string_view text) { return parse(text, ReadOptions{}); }

std::expected<Value, Error> Value::parse(std::string_view text, const ReadOptions& options) {
  Document doc(options);
  if (auto s = doc.parse(text); !s) return fail(std::move(s.error()));
  if (auto s = doc.end(); !s) return fail(std::move(s.error()));
  return to_value(doc.root());
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace orvel::json
