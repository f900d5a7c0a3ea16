#pragma once
// The JSON writer: compact (no white space) or indented (two spaces per level,
// ": " between key and value). Record writers open an object, write their entries in
// their fixed order and close it; no line end is ever added.
//
//   std::string line;
//   json::Writer w(line);
//   w.begin_object();
//   w.field("type", "Output");
//   w.field("session_id", id);
//   w.field("data", bytes);       // std::vector<uint8_t>: [104,105]
//   w.end_object();               // {"type":"Output","session_id":"s1","data":[104,105]}
//
// Records described by a field table (json/record.h) are written by encode(w, record).
//
// Targets: a caller's std::string (the usual), a byte counter (counts exactly the
// bytes the text would have, saturating) and a chunked sink (hands the text on in
// chunks of a fixed size; a failing sink stops the writer, see status()).
//
// Customisation: a type T becomes writable as a field value by defining, in T's
// namespace, void encode(orvel::json::Writer& w, const T& v).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/error.h"
#include "json/value.h"

namespace orvel::json {

enum class Layout : uint8_t { Compact, Indented };

// Appends one string literal: quotes, and escapes for '"', '\\' and 0x00-0x1F only.
void write_json_string(std::string& out, std::string_view s);
// The same without the quotes: the inside of a string literal, for a text
// written into a literal piece by piece.
void write_json_string_content(std::string& out, std::string_view s);
// The float rule: shortest round-trip digits, 1.0 / 0.5 / 1e+16 / 1e-6; "null" if not finite.
void write_f64(std::string& out, double v);
// Length of write_json_string's output for s.
size_t json_string_length(std::string_view s);
// Whether `content` is exactly what write_json_string_content writes for the
// string it stands for, so that it may be copied where that would be written.
bool is_written_string_content(std::string_view content);

class Writer {
 public:
  struct CountBytes {};
  using ChunkSink = std::function<Status(std::string_view chunk)>;

  explicit Writer(std::string& out, Layout layout = Layout::Compact);
  explicit Writer(CountBytes, Layout layout = Layout::Compact);
  Writer(ChunkSink sink, size_t chunk_size, Layout layout = Layout::Compact);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Structure. key() writes the separator, the key and ":" (": " indented).
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  // Values (as an array element, after key(), or at the top).
  void null();
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);  // float rule; NaN and infinities as null
  void string(std::string_view s);
  void bytes(std::span<const uint8_t> b);  // [27,91,65]
  void value(const Value& v);              // objects in key order
  // Text that is already JSON, copied as it is.
  void raw(std::string_view json_text);

  // Generic entry: key, then encode(*this, v).
  template <class T>
  void field(std::string_view k, const T& v);

  // Ok, or the failure of a chunked sink (the text is then incomplete).
  const Status& status() const { return status_; }
  bool failed() const { return !status_.has_value(); }
  // Bytes written so far (the byte counter's result), saturating at 2^64 - 1.
  uint64_t count() const;
  // Hands the last partial chunk to a chunked sink. Returns status().
  const Status& finish();

  Layout layout() const { return layout_; }
  std::string& buffer() { return *out_; }

 private:
  void before_value();
  void newline_indent();
  void after_write() {
    if (limit_ != 0 && out_->size() >= limit_) drain(false);
  }
  void drain(bool final);
  void write_scalar(const Value& v);

  std::string* out_;
  std::string own_;
  Layout layout_;
  bool need_comma_ = false;  // a value was written in the open container
  bool after_key_ = false;   // indented: the next value follows its key on the same line
  size_t base_ = 0;          // caller's string: its size when the writer started
  uint32_t depth_ = 0;
  size_t limit_ = 0;      // 0: plain string target
  size_t chunk_size_ = 0;  // chunked sink: bytes per chunk; 0 with a limit: counting
  uint64_t counted_ = 0;
  ChunkSink sink_;
  Status status_;
};

// encode() for the built-in value kinds.
inline void encode(Writer& w, bool v) { w.boolean(v); }
inline void encode(Writer& w, uint8_t v) { w.u64(v); }
inline void encode(Writer& w, uint16_t v) { w.u64(v); }
inline void encode(Writer& w, uint32_t v) { w.u64(v); }
inline void encode(Writer& w, uint64_t v) { w.u64(v); }
inline void encode(Writer& w, int32_t v) { w.i64(v); }
inline void encode(Writer& w, int64_t v) { w.i64(v); }
inline void encode(Writer& w, double v) { w.f64(v); }
inline void encode(Writer& w, std::string_view v) { w.string(v); }
inline void encode(Writer& w, const std::string& v) { w.string(v); }
inline void encode(Writer& w, const char* v) { w.string(v); }
inline void encode(Writer& w, const Value& v) { w.value(v); }
inline void encode(Writer& w, const std::vector<uint8_t>& v) { w.bytes(v); }
inline void encode(Writer& w, std::span<const uint8_t> v) { w.bytes(v); }
template <class A, class B>
void encode(Writer& w, const std::pair<A, B>& v) {
  w.begin_array();
  encode(w, v.first);
  encode(w, v.second);
  w.end_array();
}
template <class T>
void encode(Writer& w, const std::map<std::string, T>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    encode(w, v);
  }
  w.end_object();
}
template <class T>
void encode(Writer& w, const std::optional<T>& v) {
  if (v) encode(w, *v);
  else w.null();
}
template <class T>
void encode(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) encode(w, e);
  w.end_array();
}

template <class T>
void Writer::field(std::string_view k, const T& v) {
  key(k);
  encode(*this, v);
}

// The text of one writable value (a Value, a record, ...): compact, or indented.
template <class T>
std::string to_string(const T& v, Layout layout = Layout::Compact) {
  std::string out;
  out.reserve(128);
  Writer w(out, layout);
  encode(w, v);
  return out;
}

}  // namespace orvel::json
