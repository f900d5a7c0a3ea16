#include "task-transfer/protocol/companion.h"

#include <gtest/gtest.h>

namespace orvel::transfer_protocol {
namespace {

TEST(CompanionStreamLine, ReadsTheSealedForms) {
  const char* good[] = {
      R"({"sealed":{"sealed_payload":"abc"}})",
      R"(  {"sealed" : {"other":[1,{"x":null}],"sealed_payload":"abc"} } )",
      R"({"sealed":["abc"]})",
  };
  for (const char* line : good) {
    auto e = parse_peer_companion_event(line);
    ASSERT_TRUE(e.has_value()) << line << ": " << e.error().text();
    EXPECT_EQ(e->sealed_payload, "abc");
  }
  EXPECT_EQ(peer_companion_event_to_json({"a\"b"}), R"({"sealed":{"sealed_payload":"a\"b"}})");
}

TEST(CompanionStreamLine, RefusalsCarryTheirPositions) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("sealed")", "invalid type: unit variant, expected struct variant at line 1 column 8"},
      {R"("open")", "unknown variant `open`, expected `sealed` at line 1 column 6"},
      {R"({"open":{}})", "unknown variant `open`, expected `sealed` at line 1 column 7"},
      {R"({"sealed":{}})", "missing field `sealed_payload` at line 1 column 12"},
      {R"({"sealed":{"sealed_payload":"a","sealed_payload":"b"}})",
       "duplicate field `sealed_payload` at line 1 column 48"},
      {R"({"sealed":[]})", "invalid length 0, expected struct variant PeerCompanionEvent::Sealed with 1 element at line 1 column 12"},
      {R"({"sealed":["a","b"]})", "trailing characters at line 1 column 16"},
      {R"({"sealed":["a",]})", "trailing comma at line 1 column 16"},
      {R"({"sealed":5})", "invalid type: integer `5`, expected struct variant PeerCompanionEvent::Sealed at line 1 column 11"},
      {R"({"sealed":{"sealed_payload":"a"},"x":1})", "expected value at line 1 column 33"},
      {R"({"sealed":{"sealed_payload":"a"})", "EOF while parsing an object at line 1 column 32"},
      {R"({"sealed":{"sealed_payload":"a"}} {})", "trailing characters at line 1 column 35"},
      {R"([1])", "expected value at line 1 column 1"},
      {R"({"sealed":{"sealed_payload":7}})", "invalid type: integer `7`, expected a string at line 1 column 29"},
  };
  for (const Case& c : cases) {
    auto e = parse_peer_companion_event(c.line);
    ASSERT_FALSE(e.has_value()) << c.line;
    EXPECT_EQ(e.error().text(), c.error) << c.line;
  }
}

TEST(CompanionStreamLine, NestingIsBounded) {
  std::string deep = R"({"sealed":{"x":)" + std::string(125, '[') + std::string(125, ']') + R"(,"sealed_payload":"a"}})";
  EXPECT_TRUE(parse_peer_companion_event(deep).has_value());
  std::string deeper = R"({"sealed":{"x":)" + std::string(126, '[') + std::string(126, ']') + R"(,"sealed_payload":"a"}})";
  auto e = parse_peer_companion_event(deeper);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace orvel::transfer_protocol

namespace orvel::transfer_protocol {
namespace {

const char* kProof =
    R"({"operation":"observe","request_id":"r","requester_peer_id":"p","task_id":"t","generation":null,"session_id":null,)"
    R"("revision":null,"event":null,"stream_nonce":"n","observation_challenge":null,"sequence":1,"nonce":"x","issued_at_ms":2})";

std::string proof_error(const std::string& text) {
  auto v = json::Value::parse(text);
  if (!v) return "unparsable: " + v.error().text();
  auto p = companion_proof_from_json(*v);
  return p ? std::string("read") : p.error().text();
}

TEST(CompanionProofs, ReadFromTheOpenedValue) {
  EXPECT_EQ(proof_error(kProof), "read");
  EXPECT_EQ(proof_error(R"({"operation":"o","request_id":"r","requester_peer_id":"p","task_id":"t","stream_nonce":"n","sequence":1,"nonce":"x","issued_at_ms":2})"),
            "read");
  EXPECT_EQ(proof_error(R"({"operation":"o","request_id":"r","requester_peer_id":"p","task_id":"t","revision":7})"),
            "invalid type: integer `7`, expected a string");
  EXPECT_EQ(proof_error(R"("proof")"), R"(invalid type: string "proof", expected struct CompanionProof)");
  EXPECT_EQ(proof_error(R"(["o","r","p","t",null,null,null,null,"n",null,1,"x"])"),
            "invalid length 12, expected struct CompanionProof with 13 elements");
  EXPECT_EQ(proof_error(R"(["o","r","p","t",null,null,null,null,"n",null,1,"x",2,3])"),
            "invalid length 14, expected fewer elements in array");
  EXPECT_EQ(proof_error(R"(["o","r","p","t",null,null,null,["s","v","e","click","c","t",null,1,2],"n",null,1,"x",2])"),
            "invalid length 9, expected fewer elements in array");
  EXPECT_EQ(proof_error(R"(["o","r","p","t",null,null,null,["s","v","e","click","c","t",null],"n",null,1,"x",2])"),
            "invalid length 7, expected struct CompanionEvent with 8 elements");
  // Written with all thirteen keys, absent values as null; the event's id too.
  CompanionProof proof{"o", "r", "p", "t", std::nullopt, "s", std::nullopt,
                       CompanionEvent{"s", "v", "e", "click", "c", "t", std::nullopt, 9}, "n", std::nullopt, 1, "x", 2};
  EXPECT_EQ(json::to_string(companion_proof_to_json(proof)),
            R"({"event":{"choice":"c","event_id":"e","id":null,"revision":"v","session_id":"s","text":"t","timestamp":9,"type":"click"},)"
            R"("generation":null,"issued_at_ms":2,"nonce":"x","observation_challenge":null,"operation":"o","request_id":"r",)"
            R"("requester_peer_id":"p","revision":null,"sequence":1,"session_id":"s","stream_nonce":"n","task_id":"t"})");
}

}  // namespace
}  // namespace orvel::transfer_protocol

namespace orvel::transfer_protocol {
namespace {

TEST(CompanionEventLine, DeclarationOrderAndNullId) {
  CompanionEvent event{"s", "r", "e", "click", "c", "t\n", std::nullopt, 12};
  std::string line = "x";
  serialize_companion_event(event, line);
  EXPECT_EQ(line, R"(x{"session_id":"s","revision":"r","event_id":"e","type":"click","choice":"c","text":"t\n","id":null,"timestamp":12})");
  EXPECT_EQ(deserialize_companion_event(line.substr(1)), event);
  EXPECT_EQ(deserialize_companion_event(R"({"event_id":"e","type":"click","choice":"c","text":"","timestamp":1,"note":[1]})"),
            (CompanionEvent{"", "", "e", "click", "c", "", std::nullopt, 1}));
  const std::pair<const char*, const char*> missing[] = {
      {R"({"type":"click","choice":"c","text":"","timestamp":1})", "event_id"},
      {R"({"event_id":"e","choice":"c","text":"","timestamp":1})", "type"},
      {R"({"event_id":"e","type":"click","text":"","timestamp":1})", "choice"},
      {R"({"event_id":"e","type":"click","choice":"c","timestamp":1})", "text"},
      {R"({"event_id":"e","type":"click","choice":"c","text":""})", "timestamp"},
  };
  for (const auto& [text, field] : missing) {
    auto read = deserialize_companion_event(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, std::string("missing field `") + field + "`");
  }
  EXPECT_FALSE(deserialize_companion_event(R"({"session_id":null,"event_id":"e","type":"click","choice":"c","text":"","timestamp":1})"));
  EXPECT_FALSE(deserialize_companion_event(R"({"event_id":"e","type":"click","choice":"c","text":"","timestamp":-1})"));
}

}  // namespace
}  // namespace orvel::transfer_protocol
