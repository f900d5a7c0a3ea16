#include <sodium.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "task-transfer/crypto/digest.h"
#include "task-transfer/crypto/hkdf.h"
#include "task-transfer/crypto/keys.h"
#include "task-transfer/crypto/labels.h"
#include "task-transfer/crypto/sealed.h"
#include "task-transfer/crypto/stream.h"
#include "task-transfer/protocol/base64.h"
#include "task-transfer/protocol/sealed.h"
#include "task-transfer/protocol/stored.h"

namespace orvel::transfer_crypto {
namespace {

namespace tp = transfer_protocol;
using Kind = CryptoError::Kind;

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
template <class Array>
Array array_of(std::string_view h) {
  Array a{};
  const Bytes b = hex(h);
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}
SecretKey secret_of(std::string_view h) {
  SecretKey k;
  const Bytes b = hex(h);
  std::copy(b.begin(), b.end(), k.data());
  return k;
}
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---------------------------------------------------------------- primitives

TEST(Primitives, HkdfMatchesRfc5869) {
  struct Case {
    std::string ikm, salt, info, okm;
  };
  std::string long_ikm, long_salt, long_info;
  for (int i = 0x00; i <= 0x4f; ++i) long_ikm += fmt::format("{:02x}", i);
  for (int i = 0x60; i <= 0xaf; ++i) long_salt += fmt::format("{:02x}", i);
  for (int i = 0xb0; i <= 0xff; ++i) long_info += fmt::format("{:02x}", i);
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {long_ikm, long_salt, long_info,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f0"
       "9b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    const Bytes want = hex(c.okm);
    Bytes out(want.size());
    ASSERT_TRUE(hkdf_sha256(hex(c.salt), hex(c.ikm), hex(c.info), out));
    EXPECT_EQ(out, want) << c.okm;
  }
  Bytes too_long(255 * 32 + 1, 7);
  EXPECT_FALSE(hkdf_sha256({}, hex("00"), {}, too_long));
  EXPECT_EQ(too_long, Bytes(too_long.size(), 0));  // wiped
}

// FIPS 180-2's examples, a million "a", and lengths around a block: one call,
// the text fed in uneven pieces, and libsodium's digest of the same bytes agree.
TEST(Primitives, Sha256MatchesTheStandardAndLibsodium) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [text, digest] : cases) {
    EXPECT_EQ(sha256_hex(text), digest) << text.size();
    Sha256Hasher hasher;
    for (std::size_t at = 0, step = 1; at < text.size(); at += step, step = step * 3 % 1000 + 1) {
      hasher.update(std::string_view(text).substr(at, step));
    }
    EXPECT_EQ(tp::hex_encode_lower(hasher.finish()), digest) << text.size();
    EXPECT_EQ(tp::hex_encode_lower(hasher.finish()), sha256_hex(""));  // it started again
  }
  for (std::size_t n : {55, 56, 63, 64, 65, 127, 128, 4097}) {
    std::string text(n, '\0');
    for (std::size_t i = 0; i < n; ++i) text[i] = char(i * 131 + 7);
    Sha256 theirs;
    crypto_hash_sha256(theirs.data(), reinterpret_cast<const unsigned char*>(text.data()), n);
    EXPECT_EQ(sha256(text), theirs) << n;
  }
}

TEST(Primitives, X25519MatchesRfc7748AndRefusesLowOrderPoints) {
  const SecretKey alice = secret_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const SecretKey bob = secret_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_pub = array_of<PublicKey>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const auto bob_pub = array_of<PublicKey>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(public_key_of(alice), alice_pub);
  EXPECT_EQ(public_key_of(bob), bob_pub);
  const SharedSecret want = [] {
    SharedSecret s;
    const Bytes b = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    std::copy(b.begin(), b.end(), s.data());
    return s;
  }();
  EXPECT_TRUE(x25519(alice, bob_pub).value() == want);
  EXPECT_TRUE(x25519(bob, alice_pub).value() == want);

  // Points of small order make the output all zeros whatever our secret is.
  for (std::string_view low : {"0000000000000000000000000000000000000000000000000000000000000000",
                               "0100000000000000000000000000000000000000000000000000000000000000",
                               "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    auto r = x25519(alice, array_of<PublicKey>(low));
    ASSERT_FALSE(r.has_value()) << low;
    EXPECT_EQ(r.error().message(), "shared key derivation failed");
  }
}

TEST(Primitives, KeyTextsRefuseEveryNonCanonicalForm) {
  const NodeKeyPair kp = random_key_pair();
  const std::string text = encode_public_key(kp.public_key);
  ASSERT_EQ(text.size(), 43u);
  EXPECT_EQ(decode_public_key(text).value(), kp.public_key);
  EXPECT_TRUE(decode_secret_key(encode_secret_key(kp.secret_key)).value() == kp.secret_key);

  std::string trailing = std::string(42, 'A') + "B";  // the last symbol's low bits set
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {text + "=", "base64 error: invalid symbol 61 at offset 43"},
      {trailing, "base64 error: invalid last symbol 66 at offset 42"},
      {std::string(42, 'A') + "+", "base64 error: invalid symbol 43 at offset 42"},
      {std::string(40, 'A'), "invalid public key length: expected 32 bytes, got 30"},
      {"", "invalid public key length: expected 32 bytes, got 0"},
  };
  for (const Case& c : cases) {
    auto r = decode_public_key(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(decode_secret_key("AQID").error().message(), "invalid secret key length: expected 32 bytes, got 3");
}

// ---------------------------------------------------------------- sealed envelopes

struct Pair {
  NodeKeyPair a = random_key_pair();
  NodeKeyPair b = random_key_pair();
};

// The envelope with one field's text replaced.
std::string with_field(const std::string& envelope, std::string_view field, std::string_view text) {
  auto e = tp::read_sealed_envelope(envelope).value();
  if (field == "ephemeral_public_key") e.ephemeral_public_key = text;
  if (field == "nonce_b64") e.nonce_b64 = text;
  if (field == "ciphertext_b64") e.ciphertext_b64 = text;
  return tp::sealed_envelope_text(e);
}

TEST(SealedEnvelope, NullSealsToTheExactTextAndOpensOnlyFromItsSender) {
  Pair p;
  const std::string sealed = seal_json(p.a, p.b.public_key, json::Value()).value();
  EXPECT_EQ(sealed.size(), 177u);
  auto e = tp::read_sealed_envelope(sealed).value();
  EXPECT_EQ(e.version, 1u);
  EXPECT_EQ(e.ephemeral_public_key.size(), 43u);
  EXPECT_EQ(e.nonce_b64.size(), 32u);
  EXPECT_EQ(e.ciphertext_b64.size(), 28u);
  EXPECT_EQ(tp::sealed_envelope_text(e), sealed);  // the field order and the compact form

  EXPECT_EQ(text_of(open_sealed_json_envelope(p.b, p.a.public_key, sealed).value()), "null");
  // Sealing again: a fresh ephemeral key and nonce, the same value.
  const std::string again = seal_json(p.a, p.b.public_key, json::Value()).value();
  EXPECT_NE(again, sealed);
  EXPECT_TRUE(open_sealed_json(p.b, p.a.public_key, again).value().is_null());

  const NodeKeyPair stranger = random_key_pair();
  struct Case {
    const NodeKeyPair& opener;
    PublicKey sender;
  };
  for (const Case& c : {Case{p.b, stranger.public_key}, Case{stranger, p.a.public_key}, Case{p.a, p.b.public_key}}) {
    auto r = open_sealed_json_envelope(c.opener, c.sender, sealed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "payload decryption failed");
  }
}

TEST(SealedEnvelope, EveryShapeOfValueRoundTripsToItsCompactText) {
  Pair p;
  std::mt19937 rng(20261214);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  std::function<json::Value(int)> make = [&](int depth) -> json::Value {
    switch (depth > 4 ? pick(6) : pick(8)) {
      case 0: return json::Value();
      case 1: return json::Value(pick(2) == 1);
      case 2: return json::Value(std::uint64_t(rng()) << 20 | rng());
      case 3: return json::Value(-std::int64_t(pick(1 << 30)) - 1);
      case 4: return json::Value(double(pick(100000)) / 64.0 + 0.5);
      case 5: {
        std::string s;
        for (int n = pick(12); n > 0; --n) s += "a\"\\\n\x01\xc3\xa9 z"[pick(9)];
        if (!os::is_valid_utf8(s)) s = "\xe2\x82\xac";
        return json::Value(s);
      }
      case 6: {
        json::Value v = json::Value::array();
        for (int n = pick(4); n > 0; --n) v.push_back(make(depth + 1));
        return v;
      }
      default: {
        json::Value v = json::Value::object();
        for (int n = pick(4); n > 0; --n) v.set(fmt::format("k{}", pick(10)), make(depth + 1));
        return v;
      }
    }
  };
  for (int i = 0; i < 200; ++i) {
    const json::Value v = make(0);
    std::string compact;
    json::Writer(compact).value(v);
    const std::string sealed = seal_json(p.a, p.b.public_key, v).value();
    EXPECT_EQ(text_of(open_sealed_json_envelope(p.b, p.a.public_key, sealed).value()), compact);
    EXPECT_EQ(open_sealed_json(p.b, p.a.public_key, sealed).value(), v);
  }
  // A record written straight into its buffer seals exactly like its value.
  const std::string text = R"({"a":[1,2],"b":"x"})";
  const std::string sealed = seal_json_text(p.a, p.b.public_key, text).value();
  EXPECT_EQ(open_sealed_json(p.b, p.a.public_key, sealed).value(), json::Value::parse(text).value());
}

TEST(SealedEnvelope, AnyTamperedByteFails) {
  Pair p;
  const std::string sealed = seal_json(p.a, p.b.public_key, json::Value("secret")).value();
  auto e = tp::read_sealed_envelope(sealed).value();
  const std::string fields[] = {"ephemeral_public_key", "nonce_b64", "ciphertext_b64"};
  for (const std::string& field : fields) {
    const std::string original(field == fields[0] ? e.ephemeral_public_key
                               : field == fields[1] ? e.nonce_b64
                                                    : e.ciphertext_b64);
    const tp::Base64Form form = field == fields[0] ? tp::Base64Form::UrlSafeUnpadded : tp::Base64Form::StandardPadded;
    const Bytes bytes = tp::base64_decode(original, form).value();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      for (std::uint8_t flip : {std::uint8_t(0x01), std::uint8_t(0x80)}) {
        Bytes changed = bytes;
        changed[i] ^= flip;
        const std::string tampered = with_field(sealed, field, tp::base64_encode(changed, form));
        auto r = open_sealed_json_envelope(p.b, p.a.public_key, tampered);
        ASSERT_FALSE(r.has_value()) << field << " byte " << i;
        // A changed ephemeral key may land on a low-order point: then the agreement fails.
        EXPECT_TRUE(r.error().kind() == Kind::Decrypt || r.error().kind() == Kind::KeyDerivation)
            << r.error().message();
      }
    }
  }
}

TEST(SealedEnvelope, ReadingErrorsComeBeforeDecryption) {
  Pair p;
  const std::string sealed = seal_json(p.a, p.b.public_key, json::Value(1)).value();
  const std::string twelve = tp::base64_encode(Bytes(12, 1), tp::Base64Form::StandardPadded);
  const std::string key44 = std::string(tp::read_sealed_envelope(sealed).value().ephemeral_public_key) + "=";
  const OpenBounds roomy{.max_ciphertext_b64_len = 1 << 20, .max_plaintext_len = 1 << 20, .memory_budget = 1 << 20};
  struct Case {
    std::string name, envelope, plain_error, bounded_error;
  };
  std::string added = sealed;
  added.insert(added.size() - 1, ",\"extra\":1");
  std::string version2 = sealed;
  version2.replace(version2.find("\"version\":1"), 11, "\"version\":2");
  const Case cases[] = {
      {"added member", added,
       "json error: unknown field `extra`, expected one of `version`, `ephemeral_public_key`, `nonce_b64`, "
       "`ciphertext_b64` at line 1 column 180",
       ""},
      {"version 2", version2, "unsupported sealed payload version: 2", "unsupported sealed payload version: 2"},
      {"empty ciphertext", with_field(sealed, "ciphertext_b64", ""), "invalid ciphertext length: 0",
       "invalid ciphertext length: 0"},
      {"12-byte ciphertext", with_field(sealed, "ciphertext_b64", twelve), "payload decryption failed",
       "invalid ciphertext length: 12"},
      {"padded key", with_field(sealed, "ephemeral_public_key", key44), "base64 error: invalid symbol 61 at offset 43",
       "invalid encoded public key length: expected 43 bytes, got 44"},
      {"5-character ciphertext", with_field(sealed, "ciphertext_b64", "AAAAA"), "base64 error: invalid input length 5",
       "invalid padded base64 length: 5"},
      {"short nonce", with_field(sealed, "nonce_b64", "AAAA"), "invalid nonce length: expected 24 bytes, got 3",
       "invalid encoded nonce length: expected 32 bytes, got 4"},
      {"missing member", R"({"version":1,"nonce_b64":"","ciphertext_b64":""})",
       "json error: missing field `ephemeral_public_key` at line 1 column 48", ""},
  };
  for (const Case& c : cases) {
    auto plain = open_sealed_json_envelope(p.b, p.a.public_key, c.envelope);
    ASSERT_FALSE(plain.has_value()) << c.name;
    EXPECT_EQ(plain.error().message(), c.plain_error) << c.name;
    auto bounded = open_sealed_json_bounded(p.b, p.a.public_key, c.envelope, roomy);
    ASSERT_FALSE(bounded.has_value()) << c.name;
    EXPECT_EQ(bounded.error().message(), c.bounded_error.empty() ? c.plain_error : c.bounded_error) << c.name;
  }
}

TEST(SealedEnvelope, BoundedOpeningChecksEveryLimitFromTheText) {
  Pair p;
  const std::string value(1000, 'x');
  const std::string sealed = seal_json(p.a, p.b.public_key, json::Value(value)).value();
  const std::size_t plain = value.size() + 2;  // the quotes
  const std::size_t decoded = plain + 16;
  const std::size_t encoded = tp::read_sealed_envelope(sealed).value().ciphertext_b64.size();

  auto opened = open_sealed_json_bounded(p.b, p.a.public_key, sealed,
                                         {.max_ciphertext_b64_len = encoded, .max_plaintext_len = plain,
                                          .retained_bytes = 10, .memory_budget = decoded + 10});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->buffer.size(), decoded);
  EXPECT_EQ(opened->plaintext_len, plain);
  EXPECT_EQ(std::string(opened->plaintext().begin(), opened->plaintext().end()), "\"" + value + "\"");

  struct Case {
    OpenBounds bounds;
    std::string error;
  };
  const Case cases[] = {
      {{.max_ciphertext_b64_len = encoded - 1, .max_plaintext_len = plain, .memory_budget = decoded},
       fmt::format("ciphertext base64 encoding is {} bytes; maximum is {}", encoded, encoded - 1)},
      {{.max_ciphertext_b64_len = encoded, .max_plaintext_len = plain - 1, .memory_budget = decoded},
       fmt::format("sealed payload plaintext is {} bytes; maximum is {}", plain, plain - 1)},
      {{.max_ciphertext_b64_len = encoded, .max_plaintext_len = plain, .retained_bytes = 11,
        .memory_budget = decoded + 10},
       fmt::format("sealed payload retained allocations exceed the {}-byte memory budget", decoded + 10)},
      {{.max_ciphertext_b64_len = encoded, .max_plaintext_len = plain, .retained_bytes = ~std::uint64_t{0},
        .memory_budget = ~std::uint64_t{0}},
       fmt::format("sealed payload retained allocations exceed the {}-byte memory budget", ~std::uint64_t{0})},
  };
  for (const Case& c : cases) {
    auto r = open_sealed_json_bounded(p.b, p.a.public_key, sealed, c.bounds);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// ---------------------------------------------------------------- artifact streams

struct Stream {
  Pair p;
  Bytes binding = artifact_stream_binding("req-1", "transfer-1", "artifact-1", 65537);
  ArtifactStreamEncryptor enc = encrypt_artifact_stream(p.a, p.b.public_key, binding).value();
  ArtifactStreamDecryptor decryptor(const Bytes& b) {
    return decrypt_artifact_stream(p.b, p.a.public_key, enc.header(), b).value();
  }
};

struct Chunk {
  Bytes ciphertext;
  bool final;
};
// The artifact served as the server does: pieces of 64 KiB, then an empty final piece.
std::vector<Chunk> serve(ArtifactStreamEncryptor& enc, const Bytes& artifact) {
  std::vector<Chunk> out;
  for (std::size_t at = 0; at < artifact.size(); at += kArtifactChunkBytes) {
    const std::size_t n = std::min(kArtifactChunkBytes, artifact.size() - at);
    out.push_back({enc.encrypt_chunk({artifact.data() + at, n}, false).value(), false});
  }
  out.push_back({enc.encrypt_chunk({}, true).value(), true});
  return out;
}
// Fetches chunks in the order given, numbering them itself; the error of the first failure.
std::expected<Bytes, CryptoError> fetch(ArtifactStreamDecryptor& dec, const std::vector<Chunk>& chunks) {
  Bytes out;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto plain = dec.decrypt_chunk(i, chunks[i].ciphertext, chunks[i].final);
    if (!plain) return std::unexpected(plain.error());
    out.insert(out.end(), plain->begin(), plain->end());
    if (chunks[i].final) return out;
  }
  return std::unexpected(CryptoError(Kind::Decrypt));  // no final chunk: truncated
}

TEST(ArtifactStream, ChunksAreFramedAndCheckedInOrder) {
  Stream s;
  const SealedStreamHeader& h = s.enc.header();
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.ephemeral_public_key.size(), 43u);
  EXPECT_EQ(h.nonce_prefix_b64.size(), 24u);
  EXPECT_TRUE(h.nonce_prefix_b64.ends_with("=="));

  Bytes artifact(65537);
  randombytes_buf(artifact.data(), artifact.size());
  const std::vector<Chunk> chunks = serve(s.enc, artifact);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].ciphertext.size(), 65552u);
  EXPECT_EQ(chunks[1].ciphertext.size(), 17u);
  EXPECT_EQ(chunks[2].ciphertext.size(), 16u);
  EXPECT_EQ(std::vector<bool>({chunks[0].final, chunks[1].final, chunks[2].final}),
            std::vector<bool>({false, false, true}));
  auto dec = s.decryptor(s.binding);
  EXPECT_EQ(fetch(dec, chunks).value(), artifact);

  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
  };
  const Case broken[] = {
      {"reordered", {chunks[1], chunks[0], chunks[2]}},
      {"dropped", {chunks[0], chunks[2]}},
      {"duplicated", {chunks[0], chunks[0], chunks[1], chunks[2]}},
      {"truncated", {chunks[0], chunks[1]}},
      {"final flag moved", {chunks[0], {chunks[1].ciphertext, true}}},
      {"final flag dropped", {chunks[0], chunks[1], {chunks[2].ciphertext, false}}},
  };
  for (const Case& c : broken) {
    auto d = s.decryptor(s.binding);
    EXPECT_FALSE(fetch(d, c.chunks).has_value()) << c.name;
  }
  // Another request, transfer, artifact or size: not even the first chunk opens.
  for (const Bytes& other : {artifact_stream_binding("req-2", "transfer-1", "artifact-1", 65537),
                             artifact_stream_binding("req-1", "transfer-2", "artifact-1", 65537),
                             artifact_stream_binding("req-1", "transfer-1", "artifact-2", 65537),
                             artifact_stream_binding("req-1", "transfer-1", "artifact-1", 65536)}) {
    auto d = s.decryptor(other);
    EXPECT_EQ(d.decrypt_chunk(0, chunks[0].ciphertext, false).error().kind(), Kind::Decrypt);
  }
}

TEST(ArtifactStream, AnEmptyArtifactIsOneTagOnlyFinalChunk) {
  Stream s;
  const std::vector<Chunk> chunks = serve(s.enc, {});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].ciphertext.size(), 16u);
  EXPECT_TRUE(chunks[0].final);
  auto dec = s.decryptor(s.binding);
  EXPECT_TRUE(fetch(dec, chunks).value().empty());
  // Serving the same artifact again: another header, other ciphertexts.
  Stream again;
  EXPECT_NE(again.enc.header().ephemeral_public_key, s.enc.header().ephemeral_public_key);
}

TEST(ArtifactStream, AWrongSequenceLeavesTheDecryptorWhereItWas) {
  Stream s;
  std::vector<Bytes> c;
  for (int i = 0; i < 4; ++i) c.push_back(s.enc.encrypt_chunk(Bytes(10, std::uint8_t(i)), false).value());
  auto dec = s.decryptor(s.binding);
  ASSERT_TRUE(dec.decrypt_chunk(0, c[0], false).has_value());
  ASSERT_TRUE(dec.decrypt_chunk(1, c[1], false).has_value());
  auto wrong = dec.decrypt_chunk(3, c[3], false);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "unexpected stream chunk sequence: expected 2, got 3");
  EXPECT_EQ(dec.next_sequence(), 2u);
  EXPECT_EQ(dec.decrypt_chunk(2, c[3], false).error().kind(), Kind::Decrypt);  // chunk 3's text as chunk 2
  EXPECT_EQ(dec.next_sequence(), 2u);
  EXPECT_EQ(dec.decrypt_chunk(2, c[2], false).value(), Bytes(10, 2));
}

TEST(ArtifactStream, TheLastSequenceNumberIsNeverUsed) {
  Stream s;
  s.enc.skip_to_sequence_for_testing(~std::uint64_t{0} - 1);
  const Bytes before_last = s.enc.encrypt_chunk(Bytes(3, 1), false).value();
  auto exhausted = s.enc.encrypt_chunk(Bytes(3, 1), false);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().message(), "stream chunk sequence exhausted");
  EXPECT_EQ(s.enc.next_sequence(), ~std::uint64_t{0});

  auto dec = s.decryptor(s.binding);
  dec.skip_to_sequence_for_testing(~std::uint64_t{0} - 1);
  EXPECT_EQ(dec.decrypt_chunk(~std::uint64_t{0} - 1, before_last, false).value(), Bytes(3, 1));
  EXPECT_EQ(dec.decrypt_chunk(~std::uint64_t{0}, before_last, false).error().kind(), Kind::Decrypt);
}

TEST(ArtifactStream, HeaderErrorsInOrder) {
  Stream s;
  struct Case {
    SealedStreamHeader header;
    std::string error;
  };
  const SealedStreamHeader& h = s.enc.header();
  const Case cases[] = {
      {{2, h.ephemeral_public_key, h.nonce_prefix_b64}, "unsupported sealed stream version: 2"},
      {{1, h.ephemeral_public_key + "=", h.nonce_prefix_b64}, "base64 error: invalid symbol 61 at offset 43"},
      {{1, h.ephemeral_public_key.substr(0, 40), h.nonce_prefix_b64},
       "invalid public key length: expected 32 bytes, got 30"},
      {{1, h.ephemeral_public_key, tp::base64_encode(Bytes(12, 0), tp::Base64Form::StandardPadded)},
       "invalid stream nonce prefix length: expected 16 bytes, got 12"},
      {{1, h.ephemeral_public_key, "AAAAAAAAAAAAAAAAAAAAAA"}, "base64 error: invalid input length 22"},
      {{1, encode_public_key(PublicKey{}), h.nonce_prefix_b64}, "shared key derivation failed"},
  };
  for (const Case& c : cases) {
    auto r = decrypt_artifact_stream(s.p.b, s.p.a.public_key, c.header, s.binding);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Labels, AreFourDistinctTexts) {
  const std::set<std::string_view> labels{kSealedPayloadLabel, kKeyDerivationLabel, kArtifactStreamLabel,
                                          kArtifactMetadataLabel};
  EXPECT_EQ(labels.size(), 4u);
}

}  // namespace
}  // namespace orvel::transfer_crypto
