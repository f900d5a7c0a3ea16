#include "task-transfer/protocol/peers.h"

#include <gtest/gtest.h>

#include "task-transfer/protocol/base64.h"

namespace orvel::transfer_protocol {
namespace {

// 32 bytes of 0x01 in URL-safe base64 without padding.
const std::string kKey = base64_encode(std::vector<std::uint8_t>(32, 1), Base64Form::UrlSafeUnpadded);

ExternalPeer good_peer() { return ExternalPeer{"peer-a", "Laptop", "127.0.0.1:4455", kKey, 1, true}; }

TEST(ExternalPeerCheck, RefusesInOrder) {
  struct Case {
    const char* name;
    void (*edit)(ExternalPeer&);
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"good", [](ExternalPeer&) {}, nullptr},
      {"other loopback", [](ExternalPeer& p) { p.endpoint = "127.0.0.2:4455"; }, nullptr},
      {"v6 loopback", [](ExternalPeer& p) { p.endpoint = "[::1]:4455"; }, nullptr},
      {"blank id", [](ExternalPeer& p) { p.peer_id = " \t\u3000"; }, "external peer id must not be blank"},
      {"blank name", [](ExternalPeer& p) { p.display_name = ""; }, "external peer display name must not be blank"},
      {"lan address", [](ExternalPeer& p) { p.endpoint = "192.168.1.5:4455"; },
       "external peer endpoint must be loopback"},
      {"host name", [](ExternalPeer& p) { p.endpoint = "localhost:4455"; },
       "invalid external peer endpoint: invalid socket address syntax"},
      {"no port", [](ExternalPeer& p) { p.endpoint = "127.0.0.1"; },
       "invalid external peer endpoint: invalid socket address syntax"},
      {"port too large", [](ExternalPeer& p) { p.endpoint = "127.0.0.1:65536"; },
       "invalid external peer endpoint: invalid socket address syntax"},
      {"v6 without brackets", [](ExternalPeer& p) { p.endpoint = "::1:4455"; },
       "invalid external peer endpoint: invalid socket address syntax"},
      {"mapped v4 is not loopback", [](ExternalPeer& p) { p.endpoint = "[::ffff:127.0.0.1]:4455"; },
       "external peer endpoint must be loopback"},
      {"version 5", [](ExternalPeer& p) { p.protocol_version = 5; },
       "unsupported external peer protocol version: 5"},
      {"blank key", [](ExternalPeer& p) { p.public_key = "  "; }, "external peer public key must not be blank"},
      {"padded key", [](ExternalPeer& p) { p.public_key = base64_encode(std::vector<std::uint8_t>(32, 1), Base64Form::StandardPadded); },
       "base64 error: invalid symbol 61 at offset 43"},
      {"short key", [](ExternalPeer& p) { p.public_key = "AQID"; },
       "invalid public key length: expected 32 bytes, got 3"},
      // The first failing check wins.
      {"bad endpoint and version", [](ExternalPeer& p) { p.endpoint = "10.0.0.1:1"; p.protocol_version = 7; },
       "external peer endpoint must be loopback"},
  };
  for (const Case& c : cases) {
    ExternalPeer peer = good_peer();
    c.edit(peer);
    auto r = validate_external_peer(peer);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(Base64, BothFormsRoundTripAndRefuseForeignText) {
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = std::uint8_t(i * 37 + 250);
    for (Base64Form form : {Base64Form::StandardPadded, Base64Form::UrlSafeUnpadded}) {
      auto text = base64_encode(bytes, form);
      auto back = base64_decode(text, form);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, bytes);
    }
  }
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}, Base64Form::StandardPadded), "+/8=");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}, Base64Form::UrlSafeUnpadded), "-_8");
  EXPECT_EQ(base64_decode("+/8=", Base64Form::UrlSafeUnpadded).error().message, "invalid symbol 43 at offset 0");
  EXPECT_EQ(base64_decode("-_8", Base64Form::StandardPadded).error().message, "invalid input length 3");
  EXPECT_EQ(base64_decode("AB", Base64Form::UrlSafeUnpadded).error().message, "invalid last symbol 66 at offset 1");
  EXPECT_EQ(base64_decode("A", Base64Form::UrlSafeUnpadded).error().message, "invalid input length 1");
  EXPECT_EQ(base64_decode("A===", Base64Form::StandardPadded).error().message, "invalid symbol 61 at offset 1");
}

TEST(PeerRecordTimes, Rfc3339InUtc) {
  using namespace std::chrono;
  const sys_seconds base = sys_days(year(2025) / 1 / 31) + hours(23) + minutes(59) + seconds(58);
  EXPECT_EQ(rfc3339_utc(base), "2025-01-31T23:59:58+00:00");
  EXPECT_EQ(rfc3339_utc(base + milliseconds(250)), "2025-01-31T23:59:58.250+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds(1)), "2025-01-31T23:59:58.000001+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(7)), "2025-01-31T23:59:58.000000007+00:00");
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

TEST(WhiteSpace, TrimsUnicodeSpacesOnly) {
  EXPECT_EQ(trim_white_space(" \t\r\n x y \u00a0\u2003\u3000"), "x y");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero width space is no white space
  EXPECT_EQ(trim_white_space("\u3000"), "");
  EXPECT_EQ(trim_white_space("\xC2 x\xE3\x80"), "\xC2 x\xE3\x80");  // a broken lead is no space
  EXPECT_EQ(trim_white_space("\xe3\x80"), "\xe3\x80");  // cut character: kept
}

TEST(RequestIds, TakenFromWholeObjectsOnly) {
  EXPECT_EQ(extract_request_id(R"({"request_id":"ab"})"), "ab");
  EXPECT_EQ(extract_request_id(R"({"request_id":"a","request_id":"b","type":1})"), "b");
  EXPECT_EQ(extract_request_id(R"({"request_id":5})"), "");
  EXPECT_EQ(extract_request_id(R"(["request_id","x"])"), "");
  EXPECT_EQ(extract_request_id(R"({"request_id":"ab"} x)"), "");
  EXPECT_EQ(extract_request_id(R"({"request_id":"ab")"), "");
}

}  // namespace
}  // namespace orvel::transfer_protocol
