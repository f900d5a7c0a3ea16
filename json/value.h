#pragma once
// Untyped JSON values: tool inputs and results, extra keys kept by a record, a line
// before it is typed. Objects hold each key once, sorted byte by byte (a repeated key
// keeps its last value); numbers are u64 (non-negative integer), i64 (negative
// integer) or f64 (a fraction, an exponent, "-0", or an integer outside 64 bits).
//
// Compact: a value is 16 bytes. Numbers, booleans and strings of up to 14 bytes are
// held inline; a longer string is one heap block, an array one block of its values, an
// object one block of its members (a key of 16 bytes, inline up to 14, and a value), so
// a parsed text takes a small multiple of its own size.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/error.h"

namespace orvel::json {

struct ReadOptions;
class Value;

namespace detail {
// A text in 16 bytes: up to 14 bytes inline (byte 14 holds the length), else byte 14
// is kHeapText and bytes 0-7 point at a block of the length and the bytes. Byte 15 is
// left to the holder.
inline constexpr unsigned char kHeapText = 0xFF;
inline constexpr size_t kInlineText = 14;
void text_init(unsigned char* b, std::string_view s);
void text_free(unsigned char* b) noexcept;
inline std::string_view text_view(const unsigned char* b) {
  if (b[14] != kHeapText) return {reinterpret_cast<const char*>(b), b[14]};
  const char* block;
  std::memcpy(&block, b, sizeof block);
  size_t len;
  std::memcpy(&len, block, sizeof len);
  return {block + sizeof len, len};
}
}  // namespace detail

// An object member's key: a string of 16 bytes (inline up to 14).
class Key {
 public:
  Key() { std::memset(b_, 0, sizeof b_); }
  Key(std::string_view s) { detail::text_init(b_, s); }
  Key(const std::string& s) : Key(std::string_view(s)) {}
  Key(const char* s) : Key(std::string_view(s)) {}
  Key(const Key& o) : Key(o.view()) {}
  Key(Key&& o) noexcept {
    std::memcpy(b_, o.b_, sizeof b_);
    std::memset(o.b_, 0, sizeof o.b_);
  }
  Key& operator=(const Key& o) {
    if (this != &o) *this = Key(o);
    return *this;
  }
  Key& operator=(Key&& o) noexcept {
    if (this != &o) {
      detail::text_free(b_);
      std::memcpy(b_, o.b_, sizeof b_);
      std::memset(o.b_, 0, sizeof o.b_);
    }
    return *this;
  }
  ~Key() { detail::text_free(b_); }

  std::string_view view() const { return detail::text_view(b_); }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  const char* data() const { return view().data(); }

  friend bool operator==(const Key& a, const Key& b) { return a.view() == b.view(); }
  friend bool operator==(const Key& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Key& a, const char* b) { return a.view() == b; }
  friend bool operator==(const Key& a, const std::string& b) { return a.view() == b; }
  friend auto operator<=>(const Key& a, const Key& b) { return a.view() <=> b.view(); }
  friend auto operator<=>(const Key& a, std::string_view b) { return a.view() <=> b; }

 private:
  alignas(8) unsigned char b_[16];
};

struct Member;

// The values of an array: one block, grown by doubling. A moved-from or empty array
// holds no block.
class Array {
 public:
  using value_type = Value;
  using iterator = Value*;
  using const_iterator = const Value*;

  Array() = default;
  explicit Array(size_t n);  // n nulls
  Array(std::initializer_list<Value> values);
  explicit Array(std::vector<Value> values);
  template <class It>
    requires(!std::is_integral_v<It>)
  Array(It first, It last);
  Array(const Array& o);
  Array(Array&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Array& operator=(const Array& o);
  Array& operator=(Array&& o) noexcept;
  ~Array();

  size_t size() const;
  bool empty() const { return size() == 0; }
  Value* data();
  const Value* data() const;
  Value* begin() { return data(); }
  Value* end();
  const Value* begin() const { return data(); }
  const Value* end() const;
  Value& operator[](size_t i);
  const Value& operator[](size_t i) const;
  Value& front() { return (*this)[0]; }
  Value& back() { return (*this)[size() - 1]; }
  const Value& front() const { return (*this)[0]; }
  const Value& back() const { return (*this)[size() - 1]; }
  void reserve(size_t n);
  void push_back(Value v);
  void pop_back();
  Value* erase(Value* at);
  void clear();


 private:
  struct Block;
  Block* b_ = nullptr;
};

// The members of an object, sorted by key, keys unique; one block like an array.
class Object {
 public:
  using value_type = Member;
  using iterator = Member*;
  using const_iterator = const Member*;

  Object() = default;
  Object(const Object& o);
  Object(Object&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Object& operator=(const Object& o);
  Object& operator=(Object&& o) noexcept;
  ~Object();

  size_t size() const;
  bool empty() const { return size() == 0; }
  Member* begin();
  Member* end();
  const Member* begin() const;
  const Member* end() const;
  Member& operator[](size_t i);
  const Member& operator[](size_t i) const;
  Member& at(size_t i) { return (*this)[i]; }
  const Member& at(size_t i) const { return (*this)[i]; }
  Member& front() { return (*this)[0]; }
  const Member& front() const { return (*this)[0]; }
  Member& back() { return (*this)[size() - 1]; }
  const Member& back() const { return (*this)[size() - 1]; }
  Member* erase(Member* at);
  Member* insert(Member* at, Member m);
  // Appends without regard to order (a reader then calls sort_and_dedupe).
  Member& push_back(Member m);
  void reserve(size_t n);
  void clear();

  static Object uninitialised(size_t n);
  // Sorts the members by key, a repeated key keeping its last value.
  void sort_and_dedupe();

 private:
  struct Block;
  Block* b_ = nullptr;
};

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  using Array = json::Array;
  using Object = json::Object;
  using Member = json::Member;

  Value() { std::memset(b_, 0, sizeof b_); }
  Value(std::nullptr_t) : Value() {}
  Value(bool b) : Value() { set_word(Kind::Bool, uint64_t(b)); }
  Value(uint64_t u) : Value() { set_word(Kind::U64, u); }
  Value(int64_t i) : Value() { set_int(i); }
  Value(unsigned long long u) : Value(uint64_t(u)) {}
  Value(long long i) : Value(int64_t(i)) {}
  Value(unsigned u) : Value(uint64_t{u}) {}
  Value(int i) : Value(int64_t{i}) {}
  Value(double f) : Value() {
    uint64_t w;
    std::memcpy(&w, &f, sizeof w);
    set_word(Kind::F64, w);
  }
  Value(std::string_view s) : Value() {
    detail::text_init(b_, s);
    b_[15] = uint8_t(Kind::String);
  }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(json::Array a) : Value() {
    new (b_) json::Array(std::move(a));
    b_[15] = uint8_t(Kind::Array);
  }
  Value(json::Object o) : Value() {
    new (b_) json::Object(std::move(o));
    b_[15] = uint8_t(Kind::Object);
  }

  // Copying, comparing and destroying walk nested arrays and objects without
  // recursion, so a value nested as deep as a reader's budget allows is safe.
  Value(const Value& other);
  Value(Value&& o) noexcept {
    std::memcpy(b_, o.b_, sizeof b_);
    std::memset(o.b_, 0, sizeof o.b_);
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Value old(std::move(*this));
      std::memcpy(b_, o.b_, sizeof b_);
      std::memset(o.b_, 0, sizeof o.b_);
    }
    return *this;
  }
  ~Value() {
    if (kind() >= Kind::String) release();
  }

  static Value object() { return Value(json::Object()); }
  static Value array() { return Value(json::Array()); }

  Kind kind() const { return static_cast<Kind>(b_[15]); }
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
  bool as_bool() const { return word() != 0; }
  uint64_t as_u64() const { return word(); }
  int64_t as_i64() const { return int64_t(word()); }
  double as_f64() const {
    double f;
    uint64_t w = word();
    std::memcpy(&f, &w, sizeof f);
    return f;
  }
  std::string_view as_string() const { return detail::text_view(b_); }
  const json::Array& as_array() const { return *std::launder(reinterpret_cast<const json::Array*>(b_)); }
  json::Array& as_array() { return *std::launder(reinterpret_cast<json::Array*>(b_)); }
  const json::Object& as_object() const { return *std::launder(reinterpret_cast<const json::Object*>(b_)); }
  json::Object& as_object() { return *std::launder(reinterpret_cast<json::Object*>(b_)); }

  // Any number as a double (u64 and i64 converted).
  double number_as_f64() const;

  // Object access. find gives nullptr for a missing key or a non-object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Inserts or replaces, keeping the keys sorted. Turns null into an empty object first.
  Value& set(std::string_view key, Value v);
  // Removes a member; false when there was none (or this is no object).
  bool erase(std::string_view key);
  // Returns the member, inserting null if absent (null becomes an object first).
  Value& operator[](std::string_view key);
  // Array append (null becomes an array first).
  void push_back(Value v);

  // Parses one JSON text (nesting budget from the options, 128 by default).
  static std::expected<Value, Error> parse(std::string_view text);
  static std::expected<Value, Error> parse(std::string_view text, const ReadOptions& options);

  friend bool operator==(const Value& a, const Value& b);

 private:
  uint64_t word() const {
    uint64_t w;
    std::memcpy(&w, b_, sizeof w);
    return w;
  }
  void set_word(Kind k, uint64_t w) {
    std::memcpy(b_, &w, sizeof w);
    b_[15] = uint8_t(k);
  }
  void set_int(int64_t i) {
    if (i >= 0) set_word(Kind::U64, uint64_t(i));
    else set_word(Kind::I64, uint64_t(i));
  }
  void release() noexcept;
  void copy_from(const Value& other);
  alignas(8) unsigned char b_[16];
};

struct Member {
  Key first;
  Value second;
};

static_assert(sizeof(Value) == 16 && sizeof(Member) == 32);

inline Member& Object::operator[](size_t i) { return begin()[i]; }
inline const Member& Object::operator[](size_t i) const { return begin()[i]; }

template <class It>
  requires(!std::is_integral_v<It>)
Array::Array(It first, It last) {
  if constexpr (std::forward_iterator<It>) reserve(size_t(std::distance(first, last)));
  for (; first != last; ++first) push_back(Value(*first));
}

}  // namespace orvel::json
