#include "vorn/media_bindings/frame_cryptor.h"

#include <gtest/gtest.h>

#include <functional>

#include "frame_samples.h"
#include "oracle.h"

namespace vorn::media_bindings::testing {
namespace {

using nlohmann::json;

const Bytes kMaterial = bytes("a shared room key of some length");
const Bytes kOtherMaterial = bytes("a different room key");
const Bytes kSalt = bytes(kRoomRatchetSalt);

// A room provider with a small window, so that setting keys stays quick.
KeyProviderOptions quick_room_options(int window = 2) {
  auto options = room_key_provider_options();
  options.ratchet_window_size = window;
  return options;
}

std::shared_ptr<KeyProvider> keyed_provider(KeyProviderOptions options, const Bytes& material,
                                            int index = 0) {
  auto provider = make_provider(std::move(options));
  EXPECT_TRUE(provider->set_shared_key(index, material).has_value());
  return provider;
}

// A keyed provider whose window derivations run at once on the thread that
// asks for them, so a test sees the window as soon as a frame needed it.
std::shared_ptr<KeyProvider> inline_keyed_provider(KeyProviderOptions options, const Bytes& material) {
  auto provider = KeyProvider::create(std::move(options), [](std::function<void()> task) { task(); });
  EXPECT_TRUE(provider.has_value());
  EXPECT_TRUE(provider.value()->set_shared_key(0, material).has_value());
  return provider.value();
}

Bytes encrypt_one(FrameCryptor& sender, FrameCodec codec, const Bytes& frame,
                  std::uint32_t timestamp = 90000) {
  Bytes out;
  EXPECT_EQ(sender.encrypt({codec, 0x1234abcd, timestamp}, frame, out), FrameVerdict::forward);
  return out;
}

TEST(FrameCryptorOracle, OracleOpensFramesWeEncrypt) {
  auto provider = keyed_provider(quick_room_options(), kMaterial, 3);
  auto sender = make_cryptor(provider, CryptorDirection::sender, "alice", 3);

  std::vector<SampleFrame> frames = sample_frames();
  // One H.264 frame whose sealed part needs start-code escaping: IVs change
  // with every frame, so encrypt until escaping has happened.
  Bytes escaped;
  const Bytes small_slice = concat({0, 0, 0, 1, 0x41, 0x9a}, payload(1000, 9));
  for (std::uint32_t ts = 0; ts < 200000 && escaped.empty(); ++ts) {
    Bytes out = encrypt_one(*sender, FrameCodec::h264, small_slice, ts);
    if (out.size() > small_slice.size() + 30) escaped = out;
  }
  ASSERT_FALSE(escaped.empty());

  json operations = json::array();
  std::vector<Bytes> encrypted;
  for (const auto& frame : frames) {
    encrypted.push_back(encrypt_one(*sender, frame.codec, frame.data));
    const Bytes& out = encrypted.back();
    // Layout: the clear header unchanged, then 30 bytes more for tag, IV and trailer.
    ASSERT_GE(out.size(), frame.data.size() + 30) << frame.name;
    EXPECT_TRUE(std::equal(frame.data.begin(), frame.data.begin() + frame.clear_bytes, out.begin()))
        << frame.name;
    EXPECT_EQ(out[out.size() - 2], 12) << frame.name;
    EXPECT_EQ(out[out.size() - 1], 3) << frame.name;
    operations.push_back({{"op", "decrypt"}, {"codec", frame.codec == FrameCodec::opus  ? "opus"
                                                       : frame.codec == FrameCodec::vp8 ? "vp8"
                                                                                        : "h264"},
                          {"frame", to_hex(out)}, {"material", to_hex(kMaterial)},
                          {"salt", to_hex(kSalt)}});
  }
  frames.push_back({"h264_escaped", FrameCodec::h264, small_slice, 6});
  operations.push_back({{"op", "decrypt"}, {"codec", "h264"}, {"frame", to_hex(escaped)},
                        {"material", to_hex(kMaterial)}, {"salt", to_hex(kSalt)}});

  const json answers = run_oracle(operations);
  ASSERT_EQ(answers.size(), frames.size()) << answers.dump();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_FALSE(answers[i].contains("error")) << frames[i].name << ": " << answers[i].dump();
    EXPECT_EQ(from_hex(answers[i]["plain"].get<std::string>()), frames[i].data) << frames[i].name;
    EXPECT_EQ(answers[i]["key_index"], 3) << frames[i].name;
  }
  EXPECT_EQ(sender->stats().passed_through, 0u);
  EXPECT_EQ(sender->stats().dropped_missing_key + sender->stats().encryption_failures, 0u);
  EXPECT_EQ(sender->state(), FrameCryptionState::ok);
}

TEST(FrameCryptorOracle, WeOpenFramesTheOracleEncrypts) {
  auto provider = keyed_provider(quick_room_options(), kMaterial, 1);
  auto receiver = make_cryptor(provider, CryptorDirection::receiver, "bob");

  std::vector<SampleFrame> frames = sample_frames();
  json operations = json::array();
  for (const auto& frame : frames) {
    operations.push_back({{"op", "encrypt"},
                          {"codec", frame.codec == FrameCodec::opus  ? "opus"
                                    : frame.codec == FrameCodec::vp8 ? "vp8"
                                                                     : "h264"},
                          {"plain", to_hex(frame.data)}, {"material", to_hex(kMaterial)},
                          {"salt", to_hex(kSalt)}, {"key_index", 1}});
  }
  const Bytes small_slice = concat({0, 0, 0, 1, 0x65, 0x88}, payload(1000, 11));
  frames.push_back({"h264_escaped", FrameCodec::h264, small_slice, 6});
  operations.push_back({{"op", "encrypt"}, {"codec", "h264"}, {"plain", to_hex(small_slice)},
                        {"material", to_hex(kMaterial)}, {"salt", to_hex(kSalt)}, {"key_index", 1},
                        {"needs_escaping", true}});

  const json answers = run_oracle(operations);
  ASSERT_EQ(answers.size(), frames.size()) << answers.dump();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_FALSE(answers[i].contains("error")) << frames[i].name << ": " << answers[i].dump();
    const Bytes frame = from_hex(answers[i]["frame"].get<std::string>());
    Bytes out;
    ASSERT_EQ(receiver->decrypt(frames[i].codec, frame, out), FrameVerdict::forward) << frames[i].name;
    EXPECT_EQ(out, frames[i].data) << frames[i].name;
  }
  EXPECT_EQ(receiver->stats().decrypted, frames.size());
  EXPECT_EQ(receiver->stats().decryption_failures, 0u);
}

TEST(FrameCryptorOracle, RatchetStepsAgree) {
  constexpr int kSteps = 3;
  auto provider = keyed_provider(quick_room_options(kSteps), kMaterial);
  const json answers = run_oracle(json::array({{{"op", "chain"}, {"material", to_hex(kMaterial)},
                                                {"salt", to_hex(kSalt)}, {"steps", kSteps}}}));
  ASSERT_EQ(answers.size(), 1u);
  const auto& materials = answers[0]["materials"];
  EXPECT_EQ(to_hex(provider->export_shared_key(0).value()), materials[0]);
  for (int step = 1; step <= kSteps; ++step) {
    EXPECT_EQ(to_hex(provider->ratchet_shared_key(0).value()), materials[step]) << step;
    EXPECT_EQ(to_hex(provider->export_shared_key(0).value()), materials[step]) << step;
  }

  // A receiver still on the first key drops the first frame the oracle
  // sealed two steps later while its window is derived, opens the next one,
  // and keeps the ratcheted key for the frames that follow.
  auto receiver_keys = inline_keyed_provider(quick_room_options(kSteps), kMaterial);
  auto receiver = make_cryptor(receiver_keys, CryptorDirection::receiver, "bob");
  const Bytes opus = concat({0x78}, payload(80, 21));
  json sealed = json::array();
  for (int i = 0; i < 3; ++i) {
    sealed.push_back({{"op", "encrypt"}, {"codec", "opus"}, {"plain", to_hex(opus)},
                      {"material", materials[2]}, {"salt", to_hex(kSalt)}, {"key_index", 0}});
  }
  const json frames = run_oracle(sealed);
  ASSERT_EQ(frames.size(), 3u);
  Bytes out;
  EXPECT_EQ(receiver->decrypt(FrameCodec::opus, from_hex(frames[0]["frame"].get<std::string>()), out),
            FrameVerdict::drop);
  ASSERT_EQ(receiver->decrypt(FrameCodec::opus, from_hex(frames[1]["frame"].get<std::string>()), out),
            FrameVerdict::forward);
  EXPECT_EQ(out, opus);
  EXPECT_EQ(receiver->state(), FrameCryptionState::key_ratcheted);
  ASSERT_EQ(receiver->decrypt(FrameCodec::opus, from_hex(frames[2]["frame"].get<std::string>()), out),
            FrameVerdict::forward);
  EXPECT_EQ(receiver->state(), FrameCryptionState::ok);
  EXPECT_EQ(receiver->stats().ratchet_recoveries, 1u);
}

// Frames that must be dropped without reading outside them.
TEST(FrameCryptor, DropsAndCountsMalformedFrames) {
  auto provider = keyed_provider(quick_room_options(0), kMaterial);
  auto sender = make_cryptor(provider, CryptorDirection::sender);
  auto receiver = make_cryptor(provider, CryptorDirection::receiver, "bob");
  const Bytes good = encrypt_one(*sender, FrameCodec::opus, concat({0x78}, payload(40, 31)));
  const auto with_trailer = [&](std::uint8_t iv_length, std::uint8_t key_index) {
    Bytes frame = good;
    frame[frame.size() - 2] = iv_length;
    frame[frame.size() - 1] = key_index;
    return frame;
  };

  struct Case {
    std::string name;
    FrameCodec codec;
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {"header only", FrameCodec::opus, {0x78}},
      {"one trailer byte", FrameCodec::opus, {0x78, 12}},
      {"trailer without IV or tag", FrameCodec::opus, {0x78, 12, 0}},
      {"IV but no tag", FrameCodec::opus, concat(concat({0x78}, Bytes(12, 7)), {12, 0})},
      {"IV length 11", FrameCodec::opus, with_trailer(11, 0)},
      {"IV length 13", FrameCodec::opus, with_trailer(13, 0)},
      {"IV length 255", FrameCodec::opus, with_trailer(255, 0)},
      {"key index past the ring", FrameCodec::opus, with_trailer(12, 16)},
      {"key index 255", FrameCodec::opus, with_trailer(12, 255)},
      {"VP8 key frame shorter than its header", FrameCodec::vp8, {0x50, 0x2f, 0x00, 12, 0}},
      {"H.264 without a slice", FrameCodec::h264, {0, 0, 0, 1, 0x67, 0x42, 12, 0}},
      {"H.264 slice header cut", FrameCodec::h264, {0, 0, 0, 1, 0x41}},
  };
  for (const auto& c : cases) {
    Bytes out = {1, 2, 3};
    EXPECT_EQ(receiver->decrypt(c.codec, c.frame, out), FrameVerdict::drop) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
  EXPECT_EQ(receiver->stats().dropped_malformed, cases.size());
  EXPECT_EQ(receiver->stats().decryption_failures, 0u);

  // The untouched frame still opens, and an empty frame passes as it is.
  Bytes out;
  EXPECT_EQ(receiver->decrypt(FrameCodec::opus, good, out), FrameVerdict::forward);
  EXPECT_EQ(receiver->decrypt(FrameCodec::opus, {}, out), FrameVerdict::forward);
  EXPECT_TRUE(out.empty());
  // A tampered byte anywhere fails authentication, header included.
  for (const std::size_t at : {std::size_t{0}, std::size_t{5}, good.size() - 20}) {
    Bytes tampered = good;
    tampered[at] ^= 0x40;
    EXPECT_EQ(receiver->decrypt(FrameCodec::opus, tampered, out), FrameVerdict::drop) << at;
  }
  EXPECT_EQ(receiver->stats().decryption_failures, 3u);
}

// A call lane's one key is never set again, so a frame that fails must cost
// that frame only. The kit can assemble such a frame itself: a key frame
// rebuilt from padding re-sends without its SPS and PPS, whose clear header
// no longer matches what was sealed.
TEST(FrameCryptor, CallLaneDropsAFailedFrameAndKeepsItsKey) {
  const auto options = call_key_provider_options("vorn-peerweave-screen-media-v1");
  auto sender = make_cryptor(keyed_provider(options, kMaterial), CryptorDirection::sender);
  auto stranger = make_cryptor(keyed_provider(options, kOtherMaterial), CryptorDirection::sender);
  auto receiver = make_cryptor(keyed_provider(options, kMaterial), CryptorDirection::receiver, "bob");
  const auto frames = sample_frames();
  const Bytes& key_frame = frames[3].data;
  const Bytes& delta_frame = frames[4].data;
  constexpr std::size_t kParameterSets = 21;  // SPS and PPS ahead of the IDR slice
  ASSERT_EQ(key_frame[kParameterSets + 3] & 0x1f, 5);

  const Bytes sealed_key = encrypt_one(*sender, FrameCodec::h264, key_frame, 1000);
  const Bytes bare_copy(sealed_key.begin() + kParameterSets, sealed_key.end());
  Bytes out;
  EXPECT_EQ(receiver->decrypt(FrameCodec::h264, sealed_key, out), FrameVerdict::forward);
  EXPECT_EQ(receiver->decrypt(FrameCodec::h264, bare_copy, out), FrameVerdict::drop);
  EXPECT_EQ(receiver->decrypt(FrameCodec::h264, encrypt_one(*stranger, FrameCodec::h264, delta_frame), out),
            FrameVerdict::drop);
  EXPECT_EQ(receiver->state(), FrameCryptionState::decryption_failed);
  for (std::uint32_t ts = 4000; ts < 4003; ++ts) {
    EXPECT_EQ(receiver->decrypt(FrameCodec::h264, encrypt_one(*sender, FrameCodec::h264, delta_frame, ts), out),
              FrameVerdict::forward);
    EXPECT_EQ(out, delta_frame);
  }
  EXPECT_EQ(receiver->state(), FrameCryptionState::ok);
  const auto stats = receiver->stats();
  EXPECT_EQ(stats.decryption_failures, 2u);
  EXPECT_EQ(stats.dropped_missing_key, 0u);
  EXPECT_EQ(stats.decrypted, 4u);
}

TEST(FrameCryptor, FailureToleranceCountsFailedFrames) {
  const Bytes opus = concat({0x78}, payload(60, 51));
  struct Case {
    int tolerance;
    int failures;
    FrameVerdict then;
  };
  for (const Case c : {Case{-1, 40, FrameVerdict::forward}, Case{2, 2, FrameVerdict::forward},
                       Case{2, 3, FrameVerdict::drop}}) {
    auto options = quick_room_options(0);
    options.failure_tolerance = c.tolerance;
    auto sender = make_cryptor(keyed_provider(options, kMaterial), CryptorDirection::sender);
    auto stranger = make_cryptor(keyed_provider(options, kOtherMaterial), CryptorDirection::sender);
    auto receiver_keys = keyed_provider(options, kMaterial);
    auto receiver = make_cryptor(receiver_keys, CryptorDirection::receiver, "bob");
    Bytes out;
    for (int i = 0; i < c.failures; ++i) {
      EXPECT_EQ(receiver->decrypt(FrameCodec::opus, encrypt_one(*stranger, FrameCodec::opus, opus), out),
                FrameVerdict::drop);
    }
    EXPECT_EQ(receiver->decrypt(FrameCodec::opus, encrypt_one(*sender, FrameCodec::opus, opus), out),
              c.then)
        << "tolerance " << c.tolerance << ", failures " << c.failures;
    EXPECT_EQ(receiver->stats().decryption_failures, static_cast<std::uint64_t>(c.failures));
    if (c.then == FrameVerdict::drop) {
      // A key given up stays so until it is set again.
      EXPECT_EQ(receiver->state(), FrameCryptionState::missing_key);
      ASSERT_TRUE(receiver_keys->set_shared_key(0, kMaterial).has_value());
      EXPECT_EQ(receiver->decrypt(FrameCodec::opus, encrypt_one(*sender, FrameCodec::opus, opus), out),
                FrameVerdict::forward);
    }
  }
}

TEST(FrameCryptor, RatchetWindowBoundsHowFarAReceiverFollows) {
  const Bytes opus = concat({0x78}, payload(60, 61));
  struct Case {
    int window;
    int sender_steps;
    FrameVerdict verdict;
  };
  for (const Case c : {Case{0, 1, FrameVerdict::drop}, Case{2, 2, FrameVerdict::forward},
                       Case{2, 3, FrameVerdict::drop}}) {
    const auto options = quick_room_options(c.window);
    auto sender_keys = keyed_provider(options, kMaterial);
    for (int i = 0; i < c.sender_steps; ++i) ASSERT_TRUE(sender_keys->ratchet_shared_key(0).has_value());
    auto sender = make_cryptor(sender_keys, CryptorDirection::sender);
    auto receiver = make_cryptor(inline_keyed_provider(options, kMaterial), CryptorDirection::receiver, "bob");
    Bytes out;
    // The first frame only has the window derived.
    (void)receiver->decrypt(FrameCodec::opus, encrypt_one(*sender, FrameCodec::opus, opus), out);
    EXPECT_EQ(receiver->decrypt(FrameCodec::opus, encrypt_one(*sender, FrameCodec::opus, opus), out),
              c.verdict)
        << "window " << c.window << ", steps " << c.sender_steps;
  }
}

// Setting a key derives its frame key alone. The window is derived once, in
// the background, when a frame fails under every key there is; frames that
// need it meanwhile are dropped without counting against the tolerance. A
// receiver that moved on to a ratcheted key gets its window back the same
// way, so it keeps following a sender that ratchets again.
TEST(FrameCryptor, WindowIsDerivedWhenAFrameNeedsIt) {
  constexpr int kWindow = 2;
  const Bytes opus = concat({0x78}, payload(60, 65));
  auto sender_keys = keyed_provider(quick_room_options(kWindow), kMaterial);
  auto sender = make_cryptor(sender_keys, CryptorDirection::sender);
  std::vector<std::function<void()>> derivations;
  auto options = quick_room_options(kWindow);
  options.failure_tolerance = 0;
  auto receiver_keys = KeyProvider::create(
      options, [&](std::function<void()> task) { derivations.push_back(std::move(task)); });
  ASSERT_TRUE(receiver_keys.has_value());
  ASSERT_TRUE(receiver_keys.value()->set_shared_key(0, kMaterial).has_value());
  EXPECT_EQ(receiver_keys.value()->key("bob", 0).chain->steps.size(), 1u);
  auto receiver = make_cryptor(receiver_keys.value(), CryptorDirection::receiver, "bob");

  Bytes out;
  EXPECT_EQ(receiver->decrypt(FrameCodec::opus, encrypt_one(*sender, FrameCodec::opus, opus), out),
            FrameVerdict::forward);
  EXPECT_TRUE(derivations.empty());
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kWindow; ++i) ASSERT_TRUE(sender_keys->ratchet_shared_key(0).has_value());
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(receiver->decrypt(FrameCodec::opus, encrypt_one(*sender, FrameCodec::opus, opus), out),
                FrameVerdict::drop)
          << round;
    }
    ASSERT_EQ(derivations.size(), 1u) << round;
    derivations.front()();
    derivations.clear();
    EXPECT_EQ(receiver_keys.value()->key("bob", 0).chain->steps.size(), kWindow + 1u);
    EXPECT_EQ(receiver->decrypt(FrameCodec::opus, encrypt_one(*sender, FrameCodec::opus, opus), out),
              FrameVerdict::forward)
        << round;
    EXPECT_EQ(receiver_keys.value()->key("bob", 0).chain->steps.size(), 1u);
  }
  EXPECT_EQ(receiver->stats().ratchet_recoveries, 2u);

  // With the whole window there, a stranger's frame is a failure: tolerance 0 gives up.
  auto stranger = make_cryptor(keyed_provider(quick_room_options(kWindow), kOtherMaterial), CryptorDirection::sender);
  (void)receiver->decrypt(FrameCodec::opus, encrypt_one(*stranger, FrameCodec::opus, opus), out);
  ASSERT_EQ(derivations.size(), 1u);
  derivations.front()();
  EXPECT_EQ(receiver->decrypt(FrameCodec::opus, encrypt_one(*stranger, FrameCodec::opus, opus), out),
            FrameVerdict::drop);
  EXPECT_EQ(receiver->decrypt(FrameCodec::opus, encrypt_one(*sender, FrameCodec::opus, opus), out),
            FrameVerdict::drop);
}

TEST(FrameCryptor, NoKeyNeverSendsClearFramesAndReceiversFollowTheDiscardOption) {
  const Bytes opus = concat({0x78}, payload(60, 71));
  auto keyed_sender = make_cryptor(keyed_provider(quick_room_options(0), kMaterial), CryptorDirection::sender);
  const Bytes sealed = encrypt_one(*keyed_sender, FrameCodec::opus, opus);

  for (const bool discard : {false, true}) {
    auto options = quick_room_options(0);
    options.discard_frame_when_cryptor_not_ready = discard;
    auto provider = make_provider(options);
    auto sender = make_cryptor(provider, CryptorDirection::sender);
    auto receiver = make_cryptor(provider, CryptorDirection::receiver, "bob");
    Bytes out;
    EXPECT_EQ(sender->encrypt({FrameCodec::opus, 1, 2}, opus, out), FrameVerdict::drop);
    EXPECT_EQ(sender->stats().dropped_missing_key, 1u);
    const FrameVerdict verdict = receiver->decrypt(FrameCodec::opus, sealed, out);
    EXPECT_EQ(verdict, discard ? FrameVerdict::drop : FrameVerdict::forward) << discard;
    if (!discard) {
      EXPECT_EQ(out, sealed);
    }
    EXPECT_EQ(receiver->state(), FrameCryptionState::missing_key);

    // Disabled cryptors pass frames on both ways.
    sender->set_enabled(false);
    receiver->set_enabled(false);
    EXPECT_EQ(sender->encrypt({FrameCodec::opus, 1, 2}, opus, out), FrameVerdict::forward);
    EXPECT_EQ(out, opus);
    EXPECT_EQ(receiver->decrypt(FrameCodec::opus, sealed, out), FrameVerdict::forward);
    EXPECT_EQ(out, sealed);
  }
}

TEST(FrameCryptor, KeyIndexSelectsTheKeyAndTravelsInTheTrailer) {
  auto provider = keyed_provider(quick_room_options(0), kMaterial, 0);
  ASSERT_TRUE(provider->set_shared_key(5, kOtherMaterial).has_value());
  auto sender = make_cryptor(provider, CryptorDirection::sender);
  auto receiver = make_cryptor(provider, CryptorDirection::receiver, "bob");
  const Bytes opus = concat({0x78}, payload(60, 81));
  sender->set_key_index(5);
  const Bytes sealed = encrypt_one(*sender, FrameCodec::opus, opus);
  EXPECT_EQ(sealed.back(), 5);
  Bytes out;
  EXPECT_EQ(receiver->decrypt(FrameCodec::opus, sealed, out), FrameVerdict::forward);
  EXPECT_EQ(out, opus);
  // The same frame claiming index 0 is sealed under the wrong key.
  Bytes relabelled = sealed;
  relabelled.back() = 0;
  EXPECT_EQ(receiver->decrypt(FrameCodec::opus, relabelled, out), FrameVerdict::drop);
}

} // namespace
} // namespace vorn::media_bindings::testing
