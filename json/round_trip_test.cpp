// Random byte buffers, integers and floats written by the writer read back the same,
// typed and untyped, with and without blanks between the elements.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json/json.h"

namespace json = orvel::json;

namespace {

#ifdef NDEBUG
constexpr int kRounds = 2000;
#else
constexpr int kRounds = 150;  // the sanitizer builds
#endif

// A blank after a random comma: the rest of the array is read by the general reader.
std::string with_blank(std::string text, std::mt19937_64& rng) {
  std::vector<size_t> commas;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == ',') commas.push_back(i);
  if (commas.empty()) return text;
  text.insert(commas[rng() % commas.size()] + 1, rng() % 2 ? " " : "\n");
  return text;
}

template <class T>
void expect_round_trip(const std::vector<T>& values, const std::string& text, std::mt19937_64& rng) {
  for (const std::string& t : {text, with_blank(text, rng)}) {
    auto typed = json::from_text<std::vector<T>>(t);
    ASSERT_TRUE(typed) << typed.error().text() << "\n" << t;
    ASSERT_EQ(typed->size(), values.size()) << t;
    if constexpr (std::is_floating_point_v<T>) {
      for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(std::memcmp(&(*typed)[i], &values[i], sizeof(T)), 0) << (*typed)[i] << " " << values[i];
    } else {
      ASSERT_EQ(*typed, values) << t;
    }
    auto untyped = json::Value::parse(t);
    ASSERT_TRUE(untyped) << untyped.error().text();
    ASSERT_EQ(json::to_string(*untyped), text);
    auto again = json::from_value<std::vector<T>>(*untyped);
    ASSERT_TRUE(again) << again.error().text();
  }
}

}  // namespace

TEST(JsonRoundTrip, ByteBuffers) {
  std::mt19937_64 rng(36);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<uint8_t> bytes(rng() % 300);
    const uint64_t spread = round % 3 == 0 ? 10 : round % 3 == 1 ? 100 : 256;
    for (uint8_t& b : bytes) b = uint8_t(rng() % spread);
    const std::string text = json::to_string(bytes);
    expect_round_trip(bytes, text, rng);
    // Inside a record, as the protocols carry them.
    std::string line;
    json::Writer w(line);
    w.begin_object();
    w.field("data", bytes);
    w.field("n", bytes.size());
    w.end_object();
    auto v = json::Value::parse(line);
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_EQ(json::to_string(*v), line);
  }
}

TEST(JsonRoundTrip, Integers) {
  std::mt19937_64 rng(37);
  for (int round = 0; round < kRounds / 4; ++round) {
    std::vector<uint64_t> unsigned_values(1 + rng() % 40);
    for (uint64_t& u : unsigned_values) u = rng() >> (rng() % 64);
    expect_round_trip(unsigned_values, json::to_string(unsigned_values), rng);
    std::vector<int64_t> signed_values(1 + rng() % 40);
    for (int64_t& i : signed_values) i = int64_t(rng()) >> (rng() % 64);
    signed_values[0] = round % 2 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    expect_round_trip(signed_values, json::to_string(signed_values), rng);
  }
}

TEST(JsonRoundTrip, Floats) {
  std::mt19937_64 rng(38);
  for (int round = 0; round < kRounds / 4; ++round) {
    std::vector<double> values;
    while (values.size() < 1 + rng() % 40) {
      double d;
      if (rng() % 2) {
        uint64_t bits = rng();
        std::memcpy(&d, &bits, sizeof d);
      } else {
        d = double(int64_t(rng() % 2000000) - 1000000) / double(1 + rng() % 1000);
      }
      if (std::isfinite(d)) values.push_back(d);
    }
    expect_round_trip(values, json::to_string(values), rng);
  }
}

// Decimal texts of every length and exponent read, typed and untyped, as the nearest
// double, as the standard reader reads them.
TEST(JsonRoundTrip, DecimalTextsReadAsTheNearestDouble) {
  std::mt19937_64 rng(39);
  std::string text = "[";
  std::vector<double> expected;
  for (int round = 0; round < kRounds * 4; ++round) {
    std::string digits = std::to_string(rng() >> (rng() % 64));
    if (rng() % 4 == 0 && digits != "0") digits += std::string(rng() % 4, '0');
    std::string number = rng() % 2 ? "-" : "";
    const size_t point = rng() % (digits.size() + 1);
    if (point == 0 || point == digits.size()) number += digits;
    else number += digits.substr(0, point) + "." + digits.substr(point);
    if (rng() % 2) number += (rng() % 2 ? "e" : "E") + std::to_string(int(rng() % 61) - 30);
    double d = 0;
    const auto res = std::from_chars(number.data(), number.data() + number.size(), d);
    ASSERT_EQ(res.ptr, number.data() + number.size()) << number;
    if (number.find_first_of(".eE") == std::string::npos) number += ".0";
    text += (expected.empty() ? "" : ",") + number;
    expected.push_back(d);
  }
  text += "]";
  auto typed = json::from_text<std::vector<double>>(text);
  ASSERT_TRUE(typed) << typed.error().text();
  auto untyped = json::Value::parse(text);
  ASSERT_TRUE(untyped) << untyped.error().text();
  ASSERT_EQ(typed->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(std::memcmp(&(*typed)[i], &expected[i], sizeof(double)), 0) << i << ": " << expected[i];
    const json::Value& e = untyped->as_array()[i];
    ASSERT_TRUE(e.is_f64()) << i;
    const double u = e.as_f64();
    ASSERT_EQ(std::memcmp(&u, &expected[i], sizeof(double)), 0) << i << ": " << expected[i];
  }
}
