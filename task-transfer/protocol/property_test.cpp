// Every writer of the codec over a generated corpus: the byte counter, the text
// and the chunked sink agree, and a text read back (where a reader exists) is
// written again byte for byte.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "task-transfer/protocol/artifacts.h"
#include "task-transfer/protocol/companion.h"
#include "task-transfer/protocol/control_event.h"
#include "task-transfer/protocol/control_request.h"
#include "task-transfer/protocol/control_response.h"
#include "task-transfer/protocol/peer_request.h"
#include "task-transfer/protocol/peer_response.h"
#include "task-transfer/protocol/peers.h"
#include "task-transfer/protocol/reading.h"
#include "task-transfer/protocol/sealed.h"
#include "task-transfer/protocol/server_frame.h"
#include "task-transfer/protocol/stored.h"
#include "task-transfer/protocol/terminal.h"

namespace orvel::transfer_protocol {
namespace {

namespace ap = orvel::agent_protocol;

// Fills any value of the codec with random content, field by field from the
// records' own tables.
class Filler {
 public:
  explicit Filler(std::uint32_t seed) : rng_(seed) {}

  template <class T, class... Opts>
  void operator()(std::string_view, T& field, const Opts&...) {
    // Borrowed strings (base64 and names) never hold what would need an escape.
    if constexpr ((std::is_same_v<Opts, json::With<Borrowed>> || ...)) {
      fill_plain(field);
    } else {
      fill(field);
    }
  }
  void fill_plain(std::string& s) {
    static const char* const kPieces[] = {"a", "Z", "+", "/", "=", "-", "_", "é", "9"};
    s.clear();
    for (int n = pick(6); n > 0; --n) s += kPieces[pick(std::size(kPieces))];
  }
  void fill_plain(std::optional<std::string>& o) {
    if (pick(3) == 0) {
      o.reset();
    } else {
      o.emplace();
      fill_plain(*o);
    }
  }

  void fill(std::string& s) {
    static const char* const kPieces[] = {"a", "\"", "\\", "\t", "\n", "\x01", "\x1f", "\x7f", "/", "é", "☃", "😀", " ", "r1"};
    s.clear();
    for (int n = pick(6); n > 0; --n) s += kPieces[pick(std::size(kPieces))];
  }
  void fill(bool& b) { b = pick(2) == 1; }
  void fill(std::uint8_t& v) { v = std::uint8_t(number()); }
  void fill(std::uint16_t& v) { v = std::uint16_t(number()); }
  void fill(std::uint32_t& v) { v = std::uint32_t(number()); }
  void fill(std::uint64_t& v) { v = number(); }
  void fill(std::int32_t& v) { v = std::int32_t(number()); }
  void fill(std::int64_t& v) { v = std::int64_t(number()); }
  void fill(double& v) { v = pick(3) == 0 ? 0.1 : double(std::int64_t(number())) / 7.0; }
  void fill(json::Value& v, int depth = 0) {
    switch (pick(depth > 2 ? 6 : 8)) {
      case 0: v = json::Value(); break;
      case 1: v = json::Value(pick(2) == 1); break;
      case 2: v = json::Value(number()); break;
      case 3: v = json::Value(-std::int64_t(pick(1000)) - 1); break;
      case 4: v = json::Value(double(pick(1000)) / 8.0 + 1e-3); break;
      case 5: { std::string s; fill(s); v = json::Value(s); break; }
      case 6: {
        v = json::Value::array();
        for (int n = pick(4); n > 0; --n) { json::Value e; fill(e, depth + 1); v.push_back(std::move(e)); }
        break;
      }
      default: {
        v = json::Value::object();
        for (int n = pick(4); n > 0; --n) { std::string k; fill(k); json::Value e; fill(e, depth + 1); v.set(k, std::move(e)); }
      }
    }
  }
  void fill(Bytes& b) {
    b.resize(pick(9));
    for (auto& x : b) x = std::uint8_t(rng_());
  }
  template <class T>
  void fill(std::optional<T>& o) {
    if (pick(3) == 0) {
      o.reset();
      return;
    }
    T v{};
    fill(v);
    if constexpr (std::is_same_v<T, json::Value>) {
      // A present null reads back as absent: not a value a writer is given.
      if (v.is_null()) v = json::Value(1u);
    }
    o = std::move(v);
  }
  template <class T>
  void fill(std::vector<T>& list) {
    list.resize(pick(3));
    for (auto& e : list) fill(e);
  }
  template <json::UnitEnum E>
  void fill(E& e) {
    e = static_cast<E>(pick(json::enum_names<E>().size()));
  }
  void fill(OspCapability& c) { c = static_cast<OspCapability>(pick(8)); }
  void fill(ap::AgentEvent& e) {
    switch (pick(5)) {
      case 0: e = ap::AgentEvent::TurnStarted{}; break;
      case 1: e = ap::AgentEvent::ToolCall{"c\"1", "bash", json::Value::parse(R"({"b":1,"a":[null]})").value()}; break;
      case 2: e = ap::AgentEvent::SessionEnded{ap::SessionEndReason::Crashed, -1, std::nullopt}; break;
      case 3: e = ap::AgentEvent::QuotaRejected{"s", -5, "d\n"}; break;
      default: e = ap::AgentEvent::TurnCompleted{ap::TurnStatus::MaxTurns, {1200, std::nullopt, 3, 0.25, 7, std::nullopt}}; break;
    }
  }
  template <class R>
    requires json::Record<R>
  void fill(R& r) {
    fields(r, *this);
  }
  template <json::TaggedEnum E>
  void fill(E& e) {
    using V = decltype(e.value);
    fill_alternative(e, pick(std::variant_size_v<V>), std::make_index_sequence<std::variant_size_v<V>>{});
  }

 private:
  template <class E, std::size_t... I>
  void fill_alternative(E& e, std::size_t index, std::index_sequence<I...>) {
    ((index == I ? (void)fill_at<I>(e) : void()), ...);
  }
  template <std::size_t I, class E>
  void fill_at(E& e) {
    auto& alt = e.value.template emplace<I>();
    if constexpr (json::HasFields<std::decay_t<decltype(alt)>>) fields(alt, *this);
  }
  std::size_t pick(std::size_t n) { return std::size_t(rng_() % n); }
  std::uint64_t number() {
    static const std::uint64_t kEdges[] = {0, 1, 255, 65535, 4294967295u, 4294967296u, UINT64_MAX, 9223372036854775808u};
    return pick(2) == 0 ? kEdges[pick(std::size(kEdges))] : rng_() % 100000;
  }
  std::mt19937_64 rng_;
};

template <class T>
void check_writers(const T& value, std::string& text) {
  text = compact_text(value);
  json::Writer counter(json::Writer::CountBytes{});
  encode(counter, value);
  EXPECT_EQ(counter.count(), text.size()) << text;
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
    std::string received;
    json::Writer chunked([&](std::string_view piece) -> json::Status {
      EXPECT_LE(piece.size(), chunk);
      received.append(piece);
      return {};
    }, chunk);
    encode(chunked, value);
    ASSERT_TRUE(chunked.finish().has_value());
    EXPECT_EQ(received, text);
  }
}

template <class T, class Read>
void check_type(Read read, std::uint32_t seed) {
  Filler filler(seed);
  for (int i = 0; i < 300; ++i) {
    T value{};
    filler.fill(value);
    std::string text;
    check_writers(value, text);
    if constexpr (!std::is_same_v<Read, std::nullptr_t>) {
      auto back = read(text);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
      EXPECT_EQ(compact_text(*back), text);
    }
  }
}

TEST(WriterProperties, ControlChannel) {
  check_type<ControlRequest>(&parse_control_request, 1);
  check_type<ControlResponse>(&parse_control_response, 2);
  check_type<ControlEvent>(nullptr, 3);
  for (std::uint32_t seed = 0; seed < 50; ++seed) {
    Filler filler(seed);
    ControlEvent event{};
    filler.fill(event);
    EXPECT_EQ(control_event_length(event), control_event_to_json(event).size());
  }
}

TEST(WriterProperties, StoredAndPeerRecords) {
  check_type<StoredIdentity>(&read_record_file<StoredIdentity>, 4);
  check_type<StoredImportCommitReceipt>(&read_record_file<StoredImportCommitReceipt>, 5);
  check_type<StoredOutgoingTransferReservation>(&read_record_file<StoredOutgoingTransferReservation>, 6);
  check_type<StoredIncomingTransferReservation>(&read_record_file<StoredIncomingTransferReservation>, 7);
  check_type<StoredAuthenticatedPeerRequest>(&read_record_file<StoredAuthenticatedPeerRequest>, 8);
  check_type<PeerRegistryEntry>(&read_record_file<PeerRegistryEntry>, 9);
  check_type<PeerRecord>(&read_record_file<PeerRecord>, 10);
  check_type<PairingPeer>(&read_record_file<PairingPeer>, 11);
  check_type<SealedStreamHeader>(&read_record_file<SealedStreamHeader>, 12);
  check_type<CompanionEvent>(&read_record_file<CompanionEvent>, 13);
  // The pretty file form reads back to the same record too.
  Filler filler(14);
  for (int i = 0; i < 100; ++i) {
    StoredIncomingTransferReservation r{};
    filler.fill(r);
    auto back = read_record_file<StoredIncomingTransferReservation>(record_file_text(r));
    ASSERT_TRUE(back.has_value()) << record_file_text(r);
    EXPECT_EQ(record_file_text(*back), record_file_text(r));
  }
}

TEST(WriterProperties, CompanionRecords) {
  Filler filler(15);
  for (int i = 0; i < 200; ++i) {
    CompanionProof proof{};
    filler.fill(proof);
    auto back = companion_proof_from_json(companion_proof_to_json(proof));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, proof);
    PeerCompanionEvent line{};
    filler.fill(line.sealed_payload);
    auto read = parse_peer_companion_event(peer_companion_event_to_json(line));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, line);
  }
}

TEST(WriterProperties, PeerProtocolAndRelay) {
  check_type<PeerRequest>([](std::string_view line) { return parse_peer_request(line); }, 16);
  check_type<PeerResponse>(&parse_peer_response, 17);
  check_type<PeerTerminalEvent>(&parse_peer_terminal_event, 18);
  check_type<PeerTerminalControl>(&parse_peer_terminal_control, 19);
  check_type<ArtifactFetchWireResponse>(&read_artifact_fetch_response, 20);
  check_type<StreamedArtifactMetadata>(&read_streamed_artifact_metadata, 21);
  check_type<LegacyArtifactMetadata>(&read_legacy_artifact_metadata, 22);
}

TEST(WriterProperties, ServerFramesAndOwnerPayloads) {
  check_type<ServerFrame>([](std::string_view line) { return read_tagged_line<ServerFrame>(line); }, 23);
  Filler filler(24);
  for (int i = 0; i < 300; ++i) {
    // The sealed form reads back to the same frame, written in declaration order again.
    ServerFrame frame{};
    filler.fill(frame);
    auto back = server_frame_from_json(serialize_server_frame(frame));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(server_frame_to_json(*back), server_frame_to_json(frame));
    CompanionOwnerPayload payload{};
    filler.fill(payload);
    auto read = companion_owner_payload_from_json(companion_owner_payload_to_json(payload));
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(compact_text(*read), compact_text(payload));
  }
}

}  // namespace
}  // namespace orvel::transfer_protocol
