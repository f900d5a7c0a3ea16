#pragma once
// Untyped JSON values: tool inputs and results, extra keys kept by a record, a line
// before it is typed. Objects hold each key once, sorted byte by byte (a repeated key
// keeps its last value); numbers are u64 (non-negative integer), i64 (negative
// integer) or f64 (a fraction, an exponent, "-0", or an integer outside 64 bits).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/error.h"

namespace orvel::json {

struct ReadOptions;

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;  // sorted by key, keys unique

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(uint64_t u) : v_(u) {}
  Value(int64_t i) : v_(i) { normalize_int(); }
  Value(unsigned long long u) : v_(uint64_t(u)) {}
  Value(long long i) : v_(int64_t(i)) { normalize_int(); }
  Value(unsigned u) : v_(uint64_t{u}) {}
  Value(int i) : v_(int64_t{i}) { normalize_int(); }
  Value(double f) : v_(f) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}

  // Copying, comparing and destroying walk nested arrays and objects without
  // recursion, so a value nested as deep as a reader's budget allows is safe.
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value() {
    if (is_array() || is_object()) release_nested();
  }

  static Value object() { Value v; v.v_ = Object{}; return v; }
  static Value array() { Value v; v.v_ = Array{}; return v; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_container() const { return is_array() || is_object(); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_u64() const { return kind() == Kind::U64; }
  bool is_i64() const { return kind() == Kind::I64; }
  bool is_f64() const { return kind() == Kind::F64; }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; calling one on the wrong kind is a programming error.
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Any number as a double (u64 and i64 converted).
  double number_as_f64() const;

  // Object access. find gives nullptr for a missing key or a non-object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Inserts or replaces, keeping the keys sorted. Turns null into an empty object first.
  Value& set(std::string_view key, Value v);
  // Returns the member, inserting null if absent (null becomes an object first).
  Value& operator[](std::string_view key);
  // Array append (null becomes an array first).
  void push_back(Value v);

  // Parses one JSON text (nesting budget from the options, 128 by default).
  static std::expected<Value, Error> parse(std::string_view text);
  static std::expected<Value, Error> parse(std::string_view text, const ReadOptions& options);

  friend bool operator==(const Value& a, const Value& b);

 private:
  void release_nested() noexcept;
  void copy_from(const Value& other);
  void normalize_int() {
    if (auto* i = std::get_if<int64_t>(&v_); i && *i >= 0) v_ = uint64_t(*i);
  }
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

}  // namespace orvel::json
