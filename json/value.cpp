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

Value::Value(const Value& other) { copy_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Value::copy_from(const Value& src) {
  struct Task {
    const Value* from;
    Value* to;
  };
  std::vector<Task> tasks;
  auto copy_one = [&tasks](const Value& from, Value& to) {
    if (from.is_array()) {
      const Array& a = from.as_array();
      to.v_ = Array(a.size());
      Array& out = to.as_array();
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].is_container()) tasks.push_back({&a[i], &out[i]});
        else out[i].v_ = a[i].v_;
      }
    } else if (from.is_object()) {
      const Object& o = from.as_object();
      to.v_ = Object(o.size());
      Object& out = to.as_object();
      for (size_t i = 0; i < o.size(); ++i) {
        out[i].first = o[i].first;
        if (o[i].second.is_container()) tasks.push_back({&o[i].second, &out[i].second});
        else out[i].second.v_ = o[i].second.v_;
      }
    } else {
      to.v_ = from.v_;
    }
  };
  copy_one(src, *this);
  while (!tasks.empty()) {
    Task t = tasks.back();
    tasks.pop_back();
    copy_one(*t.from, *t.to);
  }
}

void Value::release_nested() noexcept {
  // Nested containers are moved out and taken apart one at a time, so destroying a
  // deep value never recurses.
  std::vector<Value> pending;
  auto take = [&pending](Value& v) {
    if (v.is_array()) {
      for (Value& e : v.as_array())
        if (e.is_container()) pending.push_back(std::move(e));
    } else if (v.is_object()) {
      for (Member& m : v.as_object())
        if (m.second.is_container()) pending.push_back(std::move(m.second));
    }
  };
  take(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

bool operator==(const Value& a, const Value& b) {
  if (!a.is_container() || !b.is_container()) return a.kind() == b.kind() && a.v_ == b.v_;
  std::vector<std::pair<const Value*, const Value*>> pairs{{&a, &b}};
  while (!pairs.empty()) {
    auto [x, y] = pairs.back();
    pairs.pop_back();
    if (x->kind() != y->kind()) return false;
    if (x->is_array()) {
      const Value::Array& p = x->as_array();
      const Value::Array& q = y->as_array();
      if (p.size() != q.size()) return false;
      for (size_t i = 0; i < p.size(); ++i) pairs.push_back({&p[i], &q[i]});
    } else if (x->is_object()) {
      const Value::Object& p = x->as_object();
      const Value::Object& q = y->as_object();
      if (p.size() != q.size()) return false;
      for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].first != q[i].first) return false;
        pairs.push_back({&p[i].second, &q[i].second});
      }
    } else if (!(x->v_ == y->v_)) {
      return false;
    }
  }
  return true;
}

}  // namespace orvel::json
