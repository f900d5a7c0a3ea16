#pragma once

// How the transfer service reads and writes its JSON texts (used by the codec's
// own sources): a nesting budget of 128 levels, floats described as "1e100",
// and the thread's warm document for the lines read most often.

#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/record.h"

namespace orvel::transfer_protocol {

// A line of a channel: the tag stage carries positions, a kind's fields not.
inline constexpr json::ReadOptions kLineOptions{
    .depth_budget = 128, .positions = false, .float_style = json::FloatStyle::PlainExponent};
// A record read straight from its text (files, strict records): every error
// carries its position.
inline constexpr json::ReadOptions kTextOptions{
    .depth_budget = 128, .positions = true, .float_style = json::FloatStyle::PlainExponent};

// `values_limit`: what the line's values may take to read (a line from the
// network: the limit of its kind).
template <json::TaggedEnum E>
std::expected<E, json::Error> read_tagged_line(std::string_view line,
                                               std::size_t values_limit = kLineOptions.values_limit) {
  json::ReadOptions options = kLineOptions;
  options.values_limit = values_limit;
  return json::read_tagged_text<E>(line, options);
}

template <class T>
std::expected<T, json::Error> read_text(std::string_view text) {
  return json::from_text<T>(text, kTextOptions);
}

template <class T>
std::string compact_text(const T& value, std::size_t reserve = 128) {
  std::string out;
  out.reserve(reserve);
  json::Writer w(out);
  encode(w, value);
  return out;
}

// The value of a record or message as an untyped value: its text read back,
// so objects list their members by name (the form that is sealed).
template <class T>
json::Value to_untyped_value(const T& value) {
  // Held values nest at most 127 levels; the record around them adds a few.
  auto parsed = json::Value::parse(compact_text(value), json::ReadOptions{.depth_budget = 1024});
  if (!parsed) std::abort();  // our own text always reads back
  return std::move(*parsed);
}

}  // namespace orvel::transfer_protocol
