// The signal rules as tables: SDP texts, candidate forms, route admission,
// candidate embedding, the byte-exact escaping and strict Ed25519.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "direct_test_support.h"
#include "peerweave/direct/signals.h"

namespace vorn::peerweave {
namespace {

using namespace testing;

std::string padded_sdp(std::size_t size) {
  std::string sdp = data_channel_sdp();
  const std::string head = "a=x-pad:";
  const std::size_t pad = size - sdp.size() - head.size() - 1;
  sdp += head + std::string(pad, 'p') + "\n";
  return sdp;
}

TEST(SdpFingerprint, SizeBytesAndLines) {
  const std::string fp_line = "a=fingerprint:sha-256 " + std::string(kFingerprintHex);
  const std::string lower_line = "a=fingerprint:sha-256 " + std::string(kFingerprintValue.substr(0, 2)) +
                                 std::string(kFingerprintHex.substr(2));
  struct Case {
    std::string name;
    std::string sdp;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"12,288 bytes", padded_sdp(12'288), true},
      {"12,289 bytes", padded_sdp(12'289), false},
      {"CRLF endings", "v=0\r\n" + fp_line + "\r\n", true},
      {"no final line end", "v=0\n" + fp_line, true},
      {"a tab", "v=0\ns=\t-\n" + fp_line + "\n", false},
      {"a lone CR", "v=0\rs=-\n" + fp_line + "\n", false},
      {"a CR at the very end", "v=0\n" + fp_line + "\r", false},
      {"a byte past 0x7e", "v=0\ns=\x7f\n" + fp_line + "\n", false},
      {"another hash only", "v=0\na=fingerprint:sha-1 AB:CD\n", false},
      {"another hash beside", "v=0\n" + fp_line + "\na=fingerprint:sha-512 AB:CD\n", false},
      {"too short for the hash", "v=0\n" + fp_line + "\na=fingerprint:sha\n", false},
      {"no fingerprint", "v=0\ns=-\n", false},
      {"31 parts", "v=0\na=fingerprint:sha-256 " + std::string(kFingerprintHex.substr(3)) + "\n", false},
      {"a three-digit part", "v=0\na=fingerprint:sha-256 ABC" + std::string(kFingerprintHex.substr(2)) + "\n",
       false},
      {"same value, other case", "v=0\n" + fp_line + "\n" + lower_line + "\n", true},
      {"two values", "v=0\n" + fp_line + "\na=fingerprint:sha-256 00" + std::string(kFingerprintHex.substr(2)) +
                         "\n",
       false},
  };
  for (const auto& c : cases) {
    auto fp = sdp_fingerprint(c.sdp);
    EXPECT_EQ(fp.has_value(), c.ok) << c.name;
    if (fp) {
      EXPECT_EQ(*fp, kFingerprintValue) << c.name;
    }
    if (!fp) {
      EXPECT_EQ(fp.error(), kInvalidDirectSignal) << c.name;
    }
  }
}

// The byte and line-end rules read long texts in blocks: a refused byte, a
// lone CR or a CRLF placed at each offset of two blocks and more.
TEST(SdpFingerprint, EveryOffsetOfALongText) {
  const std::string head = "v=0\r\ns=-\r\na=x-note:";
  const std::string tail = "\r\na=fingerprint:sha-256 " + std::string(kFingerprintHex) + "\r\n";
  const std::string filler(70, 'n');
  ASSERT_TRUE(sdp_fingerprint(head + filler + tail));
  for (std::size_t at = 0; at < filler.size(); ++at) {
    for (const char bad : {'\t', '\0', '\x7f', '\x80', '\xff', '\r', '\x1f'}) {
      std::string text = filler;
      text[at] = bad;
      EXPECT_FALSE(sdp_fingerprint(head + text + tail)) << "byte " << int(bad) << " at " << at;
    }
    if (at + 1 < filler.size()) {
      std::string text = filler;
      text.replace(at, 2, "\r\n");
      EXPECT_TRUE(sdp_fingerprint(head + text + tail)) << "CRLF at " << at;
      text[at + 1] = 'n';
      EXPECT_FALSE(sdp_fingerprint(head + text + tail)) << "CR without LF at " << at;
    }
  }
  // A CR as the last byte, with the text's length at each offset of a block.
  for (std::size_t extra = 0; extra < 40; ++extra) {
    const std::string text = head + std::string(extra, 'n') + tail;
    EXPECT_TRUE(sdp_fingerprint(text)) << extra;
    EXPECT_FALSE(sdp_fingerprint(text + "\r")) << extra;
  }
  // Only a line that begins with the attribute counts, the first line too.
  EXPECT_TRUE(sdp_fingerprint(head + "a=fingerprint:sha-1 AB:CD" + tail));
  EXPECT_TRUE(sdp_fingerprint(tail.substr(2) + head + filler));
  EXPECT_FALSE(sdp_fingerprint("a=fingerprint:sha-1 AB:CD\r\n" + head + filler + tail));
  EXPECT_FALSE(sdp_fingerprint(head + filler + tail + "a=fingerprint:sha-1 AB:CD"));
}

TEST(SignatureHex, FormIsCheckedBeforeAnyCryptography) {
  auto key = key_from(1);
  const std::string message = "message";
  const std::string good = sign_hex(key, message).value();
  ASSERT_TRUE(verify_signature_hex(key.public_key(), message, good));
  std::string upper = good;
  upper[upper.find_first_of("abcdef")] -= 'a' - 'A';
  for (const auto& bad : {good.substr(0, 127), good + "0", upper, std::string(128, 'g')}) {
    auto verified = verify_signature_hex(key.public_key(), message, bad);
    ASSERT_FALSE(verified) << bad;
    EXPECT_EQ(verified.error(), kInvalidDirectSignal);
  }
}

TEST(Rfc8032, SectionSevenOneVectors) {
  struct Vector {
    std::string secret, public_key, message, signature;
  };
  const std::vector<Vector> vectors = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    auto seed = bytes32(v.secret);
    auto key = SigningKey::from_seed(seed).value();
    EXPECT_EQ(core::to_lower_hex(key.public_key()), v.public_key);
    std::string message;
    for (std::size_t i = 0; i < v.message.size(); i += 2) {
      message += static_cast<char>(std::stoi(v.message.substr(i, 2), nullptr, 16));
    }
    EXPECT_EQ(sign_hex(key, message).value(), v.signature);
    EXPECT_TRUE(verify_signature_hex(bytes32(v.public_key), message, v.signature));
  }
}

// Every small-order point of edwards25519 in its canonical encoding.
const std::vector<std::string> kSmallOrder = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

TEST(StrictEd25519, SmallOrderKeysAndPointsAndNonCanonicalScalars) {
  const std::string message = "any message";
  auto real = key_from(2);
  for (const auto& point : kSmallOrder) {
    // As the key: R = identity and S = 0 satisfy a cofactorless check for the
    // identity key with every message; strictness refuses them all.
    const std::string forged = kSmallOrder[0] + std::string(64, '0');
    EXPECT_FALSE(verify_signature_hex(bytes32(point), message, forged)) << point;
    // As R, beside a real key.
    const std::string with_r = point + std::string(64, '0');
    EXPECT_FALSE(verify_signature_hex(real.public_key(), message, with_r)) << point;
  }
  // From the oracle: S + L over a real signature, and R the identity with the
  // S that makes the equation hold.
  auto answers = run_oracle({{{"op", "s_plus_l"}, {"seed", seed_hex(3)}, {"message", message}},
                                   {{"op", "small_order_r"}, {"seed", seed_hex(3)}, {"message", message}}});
  for (const auto& answer : answers) {
    auto key = bytes32(answer["public"].get<std::string>());
    EXPECT_FALSE(verify_signature_hex(key, message, answer["signature"].get<std::string>()));
  }
  auto key = key_from(3);
  EXPECT_TRUE(verify_signature_hex(key.public_key(), message, sign_hex(key, message).value()));
}

TEST(SignedBytes, EscapingIsByteExact) {
  std::string out;
  append_signal_string(out, std::string("q\"b\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 15));
  EXPECT_EQ(out, std::string("\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"", 34));
  const Candidate candidate{"candidate:1 1 udp 1 10.0.0.5 80 typ host", "0", 0};
  auto batch = candidate_batch_signing_bytes(identity_a(), Direction::signing, {&candidate, 1});
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, "[\"vorn-peerweave-direct-signal-v1\",\"direct\",\"session-1\",\"" + std::string(kAccountA) +
                        "\",\"device-a\",\"" + std::string(kAccountB) +
                        "\",\"device-b\",\"candidates\",\"\",[[\"candidate:1 1 udp 1 10.0.0.5 80 typ host\",\"0\",0]]]");
  // Verifying, the two pairs trade places: B builds A's text.
  EXPECT_EQ(*batch, *candidate_batch_signing_bytes(identity_b(), Direction::verifying, {&candidate, 1}));
}

// Long strings are escaped in blocks: every byte value at each offset of
// two blocks and more, against the rule written out byte by byte.
TEST(SignedBytes, EscapingAtEveryOffset) {
  const auto escaped = [](unsigned char byte) -> std::string {
    switch (byte) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
      default: break;
    }
    if (byte >= 0x20) return std::string(1, static_cast<char>(byte));
    const char digits[] = "0123456789abcdef";
    return std::string("\\u00") + digits[byte >> 4] + digits[byte & 0x0f];
  };
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 70; at += (byte % 7 == 0 ? 1 : 13)) {
      std::string text(70, 'x');
      text[at] = static_cast<char>(byte);
      text[69 - at] = '\r';
      std::string expected = "\"";
      for (const char c : text) expected += escaped(static_cast<unsigned char>(c));
      expected += '"';
      std::string out = "[";
      append_signal_string(out, text);
      ASSERT_EQ(out, "[" + expected) << "byte " << byte << " at " << at;
    }
  }
  // A text of nothing but escapes outgrows the room first set aside for it.
  std::string controls;
  for (int i = 0; i < 300; ++i) controls += static_cast<char>(i % 32);
  std::string expected = "\"";
  for (const char c : controls) expected += escaped(static_cast<unsigned char>(c));
  std::string out;
  append_signal_string(out, controls);
  EXPECT_EQ(out, expected + '"');
}

// A received description's signed bytes are written by the same pass that
// checks its text, in blocks: a quotation mark, a backslash, an LF alone and
// a CRLF at each offset of a long line, and a candidate line after lines of
// every length. The sender signs the bytes written out by the plain escaping;
// the check must build exactly those, and find every candidate line.
TEST(SignedBytes, DescriptionCheckBuildsTheSameBytesAtEveryOffset) {
  const auto key = key_from(1);
  const auto verifies = [&](const std::string& sdp, Route route = Route::direct) {
    auto description = sign_description(identity_a(route), key, false, sdp);
    if (!description) return false;
    // Signed over the plain escaping, not the check's own pass.
    EXPECT_EQ(description->signature,
              sign_hex(key, description_signing_bytes(identity_a(route), Direction::signing, "offer",
                                                      description->fingerprint, sdp))
                  .value());
    return check_description(identity_b(route), key.public_key(), false, *description).has_value();
  };
  const std::string head = data_channel_sdp() + "a=x-note:";
  const std::string filler(70, 'n');
  ASSERT_TRUE(verifies(head + filler + "\r\n"));
  for (std::size_t at = 0; at < filler.size(); ++at) {
    for (const std::string insert : {"\"", "\\", "\n", "\r\n", "\\\"", "\r\n\n"}) {
      std::string text = filler;
      text.insert(at, insert);
      EXPECT_TRUE(verifies(head + text + "\r\n")) << "at " << at << " " << insert.size();
      EXPECT_TRUE(verifies(head + text)) << "at " << at << " " << insert.size() << ", no final line end";
    }
  }
  // A candidate line the route refuses, after a line of each length, and as
  // the first or the last line.
  const std::string candidate = "a=candidate:1 1 udp 2122260223 8.8.8.8 5000 typ host";
  for (std::size_t length = 0; length < 40; ++length) {
    const std::string before = data_channel_sdp() + "a=x-note:" + std::string(length, 'n') + "\r\n";
    EXPECT_TRUE(verifies(before + candidate + "\r\n")) << length;
    EXPECT_FALSE(verifies(before + candidate + "\r\n", Route::lan)) << length;
    EXPECT_FALSE(verifies(before + candidate, Route::lan)) << length;
  }
  EXPECT_FALSE(verifies(candidate + "\n" + data_channel_sdp(), Route::lan));
  EXPECT_TRUE(verifies("a=candidate:1 1 udp 2122260223 10.0.0.5 5000 typ host\n" + data_channel_sdp(), Route::lan));
}

TEST(CandidateBatch, FormsOfTheBatchAndItsCandidates) {
  const Candidate good{"candidate:1 1 udp 2122260223 10.0.0.5 5000 typ host", "0", 0};
  auto with = [&](auto edit) {
    Candidate c = good;
    edit(c);
    return std::vector<Candidate>{c};
  };
  struct Case {
    std::string name;
    std::vector<Candidate> candidates;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"one", {good}, true},
      // Signed, for the empty batch a link still announces; refused when received.
      {"none", {}, true},
      {"24", std::vector<Candidate>(24, good), true},
      {"25", std::vector<Candidate>(25, good), false},
      {"index 7", with([](Candidate& c) { c.sdpMLineIndex = 7; }), true},
      {"index 8", with([](Candidate& c) { c.sdpMLineIndex = 8; }), false},
      {"index -1", with([](Candidate& c) { c.sdpMLineIndex = -1; }), false},
      {"empty mid", with([](Candidate& c) { c.sdpMid = ""; }), false},
      {"mid of 32", with([](Candidate& c) { c.sdpMid = std::string(32, 'm'); }), true},
      {"mid of 33", with([](Candidate& c) { c.sdpMid = std::string(33, 'm'); }), false},
      {"mid with a dot", with([](Candidate& c) { c.sdpMid = "a.b"; }), false},
      {"text of 9", with([](Candidate& c) { c.sdp = "candidate"; }), false},
      {"text of 10", with([](Candidate& c) { c.sdp = "candidate:"; }), true},
      {"text of 512", with([](Candidate& c) { c.sdp += std::string(512 - c.sdp.size(), 'x'); }), true},
      {"text of 513", with([](Candidate& c) { c.sdp += std::string(513 - c.sdp.size(), 'x'); }), false},
      {"text with a tab", with([](Candidate& c) { c.sdp += "\tx"; }), false},
      {"no prefix", with([](Candidate& c) { c.sdp = "andidate:1 1 udp 1 10.0.0.5 80 typ host"; }), false},
  };
  auto key = key_from(1);
  for (const auto& c : cases) {
    auto signed_batch = sign_candidate_batch(identity_a(), key, c.candidates);
    EXPECT_EQ(signed_batch.has_value(), c.ok) << c.name;
    if (!signed_batch) {
      EXPECT_EQ(signed_batch.error(), kInvalidDirectSignal) << c.name;
    }
  }
  auto empty = sign_candidate_batch(identity_a(), key, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(check_candidate_batch(identity_b(), key.public_key(), *empty).error(), kInvalidDirectSignal);
}

TEST(Signatures, EveryIdentityValueIsBound) {
  auto key = key_from(1);
  const Candidate candidate{"candidate:1 1 udp 2122260223 10.0.0.5 5000 typ host", "0", 0};
  auto description = sign_description(identity_a(), key, false, data_channel_sdp());
  auto batch = sign_candidate_batch(identity_a(), key, {&candidate, 1});
  ASSERT_TRUE(description && batch);
  EXPECT_TRUE(check_description(identity_b(), key.public_key(), false, *description));
  EXPECT_TRUE(check_candidate_batch(identity_b(), key.public_key(), *batch));
  // The kind is bound too: an offer never passes as an answer.
  EXPECT_FALSE(check_description(identity_b(), key.public_key(), true, *description));
  const std::vector<std::function<void(LinkIdentity&)>> edits = {
      [](LinkIdentity& id) { id.local_account = std::string(kAccountA); },
      [](LinkIdentity& id) { id.local_device = "device-c"; },
      [](LinkIdentity& id) { id.peer_account = std::string(kAccountB); },
      [](LinkIdentity& id) { id.peer_device = "device-c"; },
      [](LinkIdentity& id) { id.session_id = "session-2"; },
      [](LinkIdentity& id) { id.route = Route::lan; },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    auto id = identity_b();
    edits[i](id);
    EXPECT_FALSE(check_description(id, key.public_key(), false, *description)) << i;
    EXPECT_FALSE(check_candidate_batch(id, key.public_key(), *batch)) << i;
  }
  // The fingerprint must be the text's own, in lower case.
  auto upper = *description;
  for (char& c : upper.fingerprint) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(check_description(identity_b(), key.public_key(), false, upper));
  // A candidate line of the description must suit the route.
  auto public_on_lan =
      sign_description(identity_a(Route::lan), key, false,
                       data_channel_sdp("candidate:1 1 udp 2122260223 8.8.8.8 5000 typ host"));
  ASSERT_TRUE(public_on_lan);
  EXPECT_FALSE(check_description(identity_b(Route::lan), key.public_key(), false, *public_on_lan));
  // Also as the text's last line, with no line end after it; a private one passes there.
  for (const auto& [address, ok] : {std::pair{"8.8.8.8", false}, std::pair{"10.0.0.5", true}}) {
    auto last = sign_description(identity_a(Route::lan), key, false,
                                       data_channel_sdp() + "a=candidate:1 1 udp 1 " + address + " 5000 typ host");
    ASSERT_TRUE(last);
    EXPECT_EQ(check_description(identity_b(Route::lan), key.public_key(), false, *last).has_value(), ok) << address;
  }
}

TEST(CandidateRoutes, AddressesTypesAndPorts) {
  auto line = [](std::string address, std::string port = "5000", std::string type = "host") {
    return "candidate:1 1 udp 2122260223 " + address + " " + port + " typ " + type;
  };
  struct Case {
    std::string candidate;
    Route route;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {line("10.0.0.5"), Route::lan, true},
      {line("8.8.8.8"), Route::lan, false},
      {line("10.0.0.5", "5000", "srflx"), Route::lan, false},
      {line("172.31.1.1"), Route::lan, true},
      {line("172.32.1.1"), Route::lan, false},
      {line("169.254.3.4"), Route::lan, true},
      {line("8.8.8.8"), Route::direct, true},
      {line("abc-1.local"), Route::direct, true},
      {line("abc-1.local"), Route::lan, true},
      {line("abc-1.local", "5000", "relay"), Route::friend_relay, false},
      {line("abc-1.local", "5000", "srflx"), Route::direct, false},
      {line("abc_1.local"), Route::direct, false},
      {line(std::string(74, 'a') + ".local"), Route::direct, false},
      {line("example.com"), Route::direct, false},
      {line("8.8.8.8", "5000", "relay"), Route::friend_relay, true},
      {line("8.8.8.8", "5000", "host"), Route::friend_relay, false},
      {line("8.8.8.8", "0"), Route::direct, false},
      {line("8.8.8.8", "65536"), Route::direct, false},
      {line("8.8.8.8", "-1"), Route::direct, false},
      {line("8.8.8.8", "+"), Route::direct, false},
      {line("8.8.8.8", "+80"), Route::direct, true},
      {line("8.8.8.8", "++80"), Route::direct, false},
      {line("127.0.0.1"), Route::direct, false},
      {line("0.0.0.0"), Route::direct, false},
      {line("255.255.255.255"), Route::direct, false},
      {line("224.0.0.251"), Route::direct, false},
      {line("::ffff:10.0.0.5"), Route::lan, false},
      {line("::ffff:8.8.8.8"), Route::direct, false},
      {line("::1"), Route::direct, false},
      {line("::"), Route::direct, false},
      {line("ff02::1"), Route::direct, false},
      {line("2001:4860::8888"), Route::direct, true},
      {line("2001:4860::8888"), Route::lan, false},
      {line("fe80::1"), Route::lan, true},
      {line("fd00::1"), Route::lan, true},
      {"candidate:1 1 udp 2122260223 10.0.0.5 5000 typ", Route::lan, false},
      {"candidate:1 1 udp 2122260223 8.8.8.8 5000 typ", Route::direct, true},
      {"candidate:1 1 udp 2122260223 8.8.8.8 5000", Route::direct, false},
      {"candidate:1 1 udp 2122260223 8.8.8.8 5000 type host", Route::direct, false},
      {"candidate:1\t1 udp 2122260223  8.8.8.8 5000 typ host", Route::direct, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_allowed_for_route(c.candidate, c.route), c.allowed)
        << c.candidate << " on " << route_name(c.route);
  }
}

TEST(EmbedCandidates, AfterTheMidLineWithinTheLimit) {
  const Candidate first{"candidate:1 1 udp 2122260223 10.0.0.5 5000 typ host", "0", 0};
  const Candidate elsewhere{"candidate:2 1 udp 2122260223 10.0.0.6 5000 typ host", "1", 1};
  const std::string sdp = data_channel_sdp();
  auto out = embed_candidates(sdp, std::vector<Candidate>{first, elsewhere});
  EXPECT_NE(out.find("a=mid:0\r\na=" + first.sdp + "\r\na=sctp-port"), std::string::npos);
  EXPECT_EQ(out.find(elsewhere.sdp), std::string::npos);
  // Every line ends in CRLF; no empty last line after the input's final LF.
  EXPECT_EQ(out.find("\n\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("max-message-size:262144\r\n"));
  for (std::size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1)) {
    ASSERT_EQ(out[at - 1], '\r');
  }
  EXPECT_TRUE(sdp_fingerprint(out));

  // Near the limit: the long candidate is skipped, the later short one fits.
  auto lines = std::count(sdp.begin(), sdp.end(), '\n');
  const Candidate short_one{"candidate:3 1 udp 1 10.0.0.7 9 typ host", "0", 0};
  Candidate long_one = first;
  long_one.sdp += " " + std::string(300, 'x');
  const std::size_t room = short_one.sdp.size() + 4 + 100;
  std::string near = sdp + "a=x-pad:" + std::string(12'288 - room - sdp.size() - lines - 10, 'p') + "\n";
  const std::size_t normalised = near.size() + std::count(near.begin(), near.end(), '\n');
  ASSERT_EQ(normalised, 12'288 - room);
  auto fitted = embed_candidates(near, std::vector<Candidate>{long_one, short_one});
  EXPECT_EQ(fitted.find(long_one.sdp), std::string::npos);
  EXPECT_NE(fitted.find(short_one.sdp), std::string::npos);
  EXPECT_LE(fitted.size(), 12'288u);
}

TEST(EmbedCandidates, CrlfGrowthNeverPushesPastTheLimit) {
  // The input fits the limit with LF endings; its CRLF form leaves less room
  // than the input's own length suggests. The output still fits, and signs.
  const std::string sdp = data_channel_sdp();
  auto lines = static_cast<std::size_t>(std::count(sdp.begin(), sdp.end(), '\n'));
  const std::string input = sdp + "a=x-pad:" + std::string(12'000 - sdp.size() - 9, 'p') + "\n";
  ASSERT_EQ(input.size(), 12'000u);
  std::vector<Candidate> candidates;
  for (int i = 0; i < 24; ++i) {
    candidates.push_back({"candidate:" + std::to_string(i) + " 1 udp 1 10.0.0.5 5000 typ host", "0", 0});
  }
  auto out = embed_candidates(input, candidates);
  EXPECT_LE(out.size(), 12'288u);
  EXPECT_GT(out.size(), 12'000u + lines + 1);  // some candidates went in
  EXPECT_TRUE(sign_description(identity_a(), key_from(1), false, out));
}

TEST(HexForms, LowerCaseOnly) {
  EXPECT_TRUE(parse_hex_tag16(std::string(32, 'a')));
  EXPECT_FALSE(parse_hex_tag16(std::string(32, 'A')));
  EXPECT_FALSE(parse_hex_tag16(std::string(31, 'a')));
  EXPECT_TRUE(parse_hex32(std::string(64, 'f')));
  EXPECT_FALSE(parse_hex32(std::string(63, 'f') + "F"));
  EXPECT_FALSE(parse_hex32(std::string(65, 'f')));
}

} // namespace
} // namespace vorn::peerweave
