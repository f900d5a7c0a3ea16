#include "task-transfer/protocol/peers.h"

#include <gtest/gtest.h>

#include "task-transfer/protocol/base64.h"

namespace orvel::transfer_protocol {
namespace {

TEST(Capabilities, TheDocumentAndTheAuthenticatedRequestTest) {
  EXPECT_EQ(local_capabilities_json(),
            "{\"authenticatedTaskRequestVersion\":1,\"authenticatedTaskRequests\":true,"
            "\"companionCapabilityVersion\":1,\"protocolVersion\":5,\"transferCapabilityVersion\":1}");
  struct Case {
    std::uint32_t version;
    std::string caps;
    bool supported;
  };
  const std::string own(local_capabilities_json());
  const Case cases[] = {
      {5, own, true},
      {2, R"({"authenticatedTaskRequests":true,"authenticatedTaskRequestVersion":7})", true},
      {1, own, false},
      {5, "not json", false},
      {5, "[1]", false},
      {5, R"({"authenticatedTaskRequestVersion":1})", false},
      {5, R"({"authenticatedTaskRequests":"true","authenticatedTaskRequestVersion":1})", false},
      {5, R"({"authenticatedTaskRequests":true,"authenticatedTaskRequestVersion":0})", false},
      {5, R"({"authenticatedTaskRequests":true,"authenticatedTaskRequestVersion":-1})", false},
      {5, R"({"authenticatedTaskRequests":true,"authenticatedTaskRequestVersion":1.5})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_supports_authenticated_requests(c.version, c.caps), c.supported) << c.caps;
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
  // A foreign symbol, or a padding one, after whole groups is named where it stands.
  EXPECT_EQ(base64_decode("QUJDQUJD*UJD", Base64Form::StandardPadded).error().message, "invalid symbol 42 at offset 8");
  EXPECT_EQ(base64_decode("QUJDQUJDQU=D", Base64Form::StandardPadded).error().message, "invalid symbol 61 at offset 10");
  EXPECT_EQ(base64_decode("QUJDQUJDQUJ", Base64Form::UrlSafeUnpadded).error().message, "invalid last symbol 74 at offset 10");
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
