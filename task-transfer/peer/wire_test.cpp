// The peer wire's pieces on their own: the type scan over growing prefixes,
// the bounded line fed in chunks as the listener's reader hands them, the
// request id of a line that is no request, and the client's reading of one
// answer line from a scripted peer on loopback.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <string>
#include <thread>

#include "os/async/task.h"
#include "task-transfer/peer/client.h"
#include "task-transfer/peer/wire.h"
#include "task-transfer/protocol/common.h"
#include "testing/async_run.h"

namespace orvel::transfer_peer {
namespace {

using asio::ip::tcp;

TEST(PeerWire, TypeScanFindsOnlyTheTopLevelTypeOnceItIsWhole) {
  struct Case {
    std::string text;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {R"({"type":"close_task","request_id":"r"})", "close_task"},
      {R"(  {"request_id":"r" , "type" : "a\u0062c"})", "abc"},
      {R"({"x":{"type":"inner"},"type":"outer"})", "outer"},
      {R"({"x":{"type":"inner"}})", std::nullopt},
      {R"({"x":"\"type\":\"no\"","type":"yes"})", "yes"},
      {R"({"x":["type","no"],"type":"yes"})", "yes"},
      {R"({"type":5})", std::nullopt},
      {R"({"a\x":1,"type":"t"})", std::nullopt},  // a member name that does not decode
      {R"(["type","x"])", std::nullopt},
      {R"({"ty)", std::nullopt},
      {R"({"type":"unfinis)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peek_request_type(c.text), c.type) << c.text;
    // Fed one byte at a time, the incremental scan agrees with the whole.
    TypeScan scan;
    std::optional<std::string> last;
    for (std::size_t n = 1; n <= c.text.size(); ++n) {
      auto got = scan.scan(std::string_view(c.text).substr(0, n));
      if (got) last = std::string(*got);
      EXPECT_EQ(got.has_value(), peek_request_type(c.text.substr(0, n)).has_value()) << c.text << " at " << n;
    }
    EXPECT_EQ(last, c.type) << c.text;
  }
}

// Feeds `text` in chunks of at most `chunk` bytes, as the buffered reader
// hands them (its reads take up to 64 KiB; fewer bytes may have arrived).
std::expected<std::optional<std::string>, TransferError> assemble(std::string_view text,
                                                                  const LineBounds& bounds = peer_request_bounds(),
                                                                  ByteBudget* budget = nullptr,
                                                                  std::size_t chunk = 8192) {
  LineAssembler line(bounds, budget);
  while (!text.empty()) {
    auto taken = line.feed(text.substr(0, chunk));
    if (!taken) return std::unexpected(taken.error());
    text.remove_prefix(*taken);
    if (line.complete()) {
      auto whole = line.take();
      if (!whole) return std::unexpected(whole.error());
      return std::optional<std::string>(std::move(*whole));
    }
  }
  return line.end_of_stream();
}

// A request line of exactly `size` bytes, then `end`, built in one allocation.
std::string request_of(std::string_view type, std::size_t size, std::string_view end = "\n", bool type_last = false) {
  const std::string head = type_last ? R"({"pad":")" : R"({"type":")" + std::string(type) + R"(","pad":")";
  const std::string tail = type_last ? R"(","type":")" + std::string(type) + R"("})" : R"("})";
  std::string line;
  line.reserve(size + end.size());
  line.append(head).append(size - head.size() - tail.size(), 'a').append(tail).append(end);
  return line;
}

TEST(PeerWire, LinesAreJudgedByTheLimitOfWhatTheyShow) {
  const auto& listener = peer_request_bounds();
  EXPECT_EQ(listener.limit_for(std::nullopt), 65'536u);
  EXPECT_EQ(listener.limit_for("submit_transfer_payload"), 67'108'864u);
  EXPECT_EQ(listener.limit_for("observe_companion"), 65'536u);
  EXPECT_EQ(listener.limit_for("send_companion_event"), 65'536u);
  EXPECT_EQ(listener.limit_for("start_pairing"), 65'536u);
  EXPECT_EQ(listener.limit_for("close_task"), 8'388'608u);
  EXPECT_EQ(listener.ceiling(), 67'108'864u);
  // The listener's shape at a smaller scale (a typed limit far above the
  // untyped one), so the edges cost kilobytes, not 64 MiB.
  constexpr TypeLimit kBig[] = {{"big", 300'000}};
  const LineBounds scaled{"peer request", 20'000, 100'000, kBig};
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
    const LineBounds* bounds = nullptr;  // none: the scaled ones
  };
  const Case cases[] = {
      {"untyped at its limit", std::string(20'000, ' ') + "\n", ""},
      {"untyped past it", std::string(20'001, ' ') + "\n", "protocol error: peer request exceeds 20000 bytes"},
      {"type named last", request_of("big", 30'000, "\n", true), "protocol error: peer request exceeds 20000 bytes"},
      {"type inside a nested object", R"({"x":{"type":"big"},"pad":")" + std::string(25'000, 'a') + "\"}\n",
       "protocol error: peer request exceeds 20000 bytes"},
      {"typed at its limit with CRLF", request_of("big", 300'000, "\r\n"), ""},
      {"typed a byte past it", request_of("big", 300'001), "protocol error: peer request exceeds 300000 bytes"},
      {"past the ceiling without a line end", request_of("big", 310'000, ""),
       "protocol error: peer request exceeds 300000 bytes"},
      {"other kind past its limit", request_of("small", 100'001), "protocol error: peer request exceeds 100000 bytes"},
      {"listener: untyped past its limit", std::string(65'537, ' ') + "\n",
       "protocol error: peer request exceeds 65536 bytes", &listener},
      {"listener: companion past its limit", request_of("observe_companion", 65'537),
       "protocol error: peer request exceeds 65536 bytes", &listener},
      {"listener: pairing past its limit", request_of("start_pairing", 65'537),
       "protocol error: peer request exceeds 65536 bytes", &listener},
      {"listener: other kind past its limit", request_of("prepare_transfer", 8'388'609),
       "protocol error: peer request exceeds 8388608 bytes", &listener},
      {"not UTF-8", "{\"type\":\"x\xff\"}\n", "protocol error: peer request is not valid UTF-8"},
      {"no newline", "{", "protocol error: peer request is missing newline"},
  };
  for (const std::size_t chunk : {std::size_t{8192}, kReadBuffer}) {
    for (const auto& c : cases) {
      auto got = assemble(c.text, c.bounds ? *c.bounds : scaled, nullptr, chunk);
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << c.name << " in " << chunk << ": " << got.error().message();
        ASSERT_TRUE(got->has_value()) << c.name;
        EXPECT_EQ((*got)->size(), c.text.size() - (c.text.ends_with("\r\n") ? 2 : 1)) << c.name;
      } else {
        ASSERT_FALSE(got.has_value()) << c.name << " in " << chunk;
        EXPECT_EQ(got.error().message(), c.error) << c.name << " in " << chunk;
      }
    }
  }
  // Closed before any byte: no line and no error.
  auto nothing = assemble("");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

// A long line is held in blocks of kLineBlock bytes and comes back whole: its
// "\r" the first byte of a block, a character cut between two blocks, its
// bytes all different from their neighbours.
TEST(PeerWire, LongLinesComeBackWholeAcrossBlocks) {
  const auto line_of = [](std::size_t size, std::size_t accent_at) {
    std::string text = R"({"type":"prepare_transfer","pad":")";
    for (std::size_t i = text.size(); text.size() < size - 2; ++i) text.push_back(static_cast<char>('a' + i % 26));
    text += "\"}";
    text.replace(accent_at, 2, "\xc3\xa9");  // é
    return text;
  };
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t accent_at;
    std::string end;
  };
  const Case cases[] = {
      {"a block and a byte, its \r opening the second", kLineBlock, kLineBlock - 40, "\r\n"},
      {"a character cut between blocks", 3 * kLineBlock + 17, 2 * kLineBlock - 1, "\n"},
      {"blocks exactly", 2 * kLineBlock, kLineBlock + 3, "\r\n"},
  };
  for (const auto& c : cases) {
    const std::string text = line_of(c.size, c.accent_at);
    for (const std::size_t chunk : {std::size_t{8192}, kReadBuffer, std::size_t{100'003}}) {
      auto got = assemble(text + c.end, peer_request_bounds(), nullptr, chunk);
      ASSERT_TRUE(got.has_value()) << c.name << " in " << chunk << ": " << got.error().message();
      ASSERT_TRUE(got->has_value()) << c.name;
      EXPECT_TRUE(**got == text) << c.name << " in " << chunk;
    }
  }
}

TEST(PeerWire, TheUntypedLimitDoesNotDependOnTheSizeOfTheReads) {
  // Judged as if the bytes came one at a time: the type must be whole within
  // the untyped limit plus two bytes (room for a "\r", and the byte that
  // completes the type), however the line is cut into reads.
  constexpr TypeLimit kBig[] = {{"big", 300'000}};
  const LineBounds scaled{"peer request", 20'000, 100'000, kBig};
  const auto type_whole_at = [](std::size_t bytes) {
    const std::string head = R"({"pad":")";
    const std::string type = R"(","type":"big")";
    return head + std::string(bytes - head.size() - type.size(), 'a') + type + R"(,"more":")" +
           std::string(10'000, 'b') + "\"}\n";
  };
  const std::string fits = type_whole_at(20'002);
  const std::string late = type_whole_at(20'003);
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{8192}, kReadBuffer, fits.size()}) {
    auto got = assemble(fits, scaled, nullptr, chunk);
    ASSERT_TRUE(got.has_value()) << chunk << ": " << got.error().message();
    EXPECT_TRUE(got->has_value()) << chunk;
    auto refused = assemble(late, scaled, nullptr, chunk);
    ASSERT_FALSE(refused.has_value()) << chunk;
    EXPECT_EQ(refused.error().message(), "protocol error: peer request exceeds 20000 bytes") << chunk;
  }
  // The listener's own: 100,000 bytes before a "submit_transfer_payload",
  // whole in one read or in 64 KiB reads.
  const std::string payload =
      R"({"request_id":"p","pad":")" + std::string(100'000, 'a') + R"(","type":"submit_transfer_payload"})" "\n";
  for (const std::size_t chunk : {kReadBuffer, payload.size()}) {
    auto refused = assemble(payload, peer_request_bounds(), nullptr, chunk);
    ASSERT_FALSE(refused.has_value()) << chunk;
    EXPECT_EQ(refused.error().message(), "protocol error: peer request exceeds 65536 bytes") << chunk;
  }
}

TEST(PeerWire, TheByteBudgetRefusesLinesThatWouldPassItAndTakesBytesBack) {
  ByteBudget budget(10'000);
  {
    LineAssembler held(peer_request_bounds(), &budget);
    ASSERT_TRUE(held.feed(std::string(6'000, ' ')).has_value());
    EXPECT_EQ(budget.held(), 6'000u);
    auto refused = assemble(std::string(5'000, ' ') + "\n", peer_request_bounds(), &budget);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(budget.held(), 6'000u);
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(assemble(std::string(9'000, ' ') + "\n", peer_request_bounds(), &budget).has_value());
}

TEST(PeerWire, SalvagedRequestIdsComeOnlyFromObjectsWithATextId) {
  EXPECT_EQ(transfer_protocol::extract_request_id(R"({"type":"nope","request_id":"r7"})"), "r7");
  EXPECT_EQ(transfer_protocol::extract_request_id("not json"), "");
  EXPECT_EQ(transfer_protocol::extract_request_id(R"(["request_id","r7"])"), "");
  EXPECT_EQ(transfer_protocol::extract_request_id(R"({"request_id":7})"), "");
  EXPECT_EQ(transfer_protocol::extract_request_id(std::string(100'000, '[')), "");
}

// A peer that answers whatever it is scripted to after reading one line.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string answer) : answer_(std::move(answer)) {
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    thread_ = std::thread([this] {
      tcp::socket s(io_);
      acceptor_.accept(s);
      asio::streambuf line;
      std::error_code ec;
      asio::read_until(s, line, '\n', ec);
      asio::write(s, asio::buffer(answer_), ec);
    });
  }
  ~ScriptedPeer() { thread_.join(); }
  PeerRegistryEntry record() const {
    return {"beta", "Beta", "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()), 0, "", 5, true};
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::v4()};
  std::string answer_;
  std::thread thread_;
};

TEST(PeerWire, TheClientReadsOneAnswerLineWithinItsFrameLimit) {
  const std::string epoch = R"({"type":"authenticated_request_epoch","request_id":"e","epoch":"x"})";
  const std::uint64_t limit = epoch.size() + 1;
  struct Case {
    std::string answer;
    std::string result;  // the error's text, or "ok"
  };
  const Case cases[] = {
      {epoch + "\n", "ok"},
      {epoch + " \n", "protocol error: peer beta response exceeds maximum peer response frame size of " +
                          std::to_string(limit) + " bytes"},
      {"{", "protocol error: peer beta response did not terminate within the peer response frame limit of " +
                std::to_string(limit) + " bytes"},
      {"", "protocol error: peer beta closed the connection without a response"},
      {"   \n", "protocol error: peer beta returned an empty response for peer request"},
      {"{\"type\":\"nope\"}\n", "protocol error: peer beta returned a non-JSON response for peer request: "},
  };
  async::Runtime runtime(2, async::Runtime::Layout::loop_per_thread);  // as the program runs
  runtime.start("wire-test");
  for (const auto& c : cases) {
    ScriptedPeer peer(c.answer);
    auto got = test_support::run_for_result(
        runtime.executor(), [&]() -> asio::awaitable<std::expected<PeerResponse, TransferError>> {
          const PeerRegistryEntry record = peer.record();
          const PeerRequest request{PeerRequest::GetAuthenticatedRequestEpoch{"e"}};
          co_return co_await send_peer_request(record, request, limit);
        });
    if (c.result == "ok") {
      EXPECT_TRUE(got.has_value()) << c.answer;
    } else {
      ASSERT_FALSE(got.has_value()) << c.answer;
      EXPECT_TRUE(got.error().message().starts_with(c.result)) << got.error().message();
    }
  }
  runtime.stop();
}

}  // namespace
}  // namespace orvel::transfer_peer
