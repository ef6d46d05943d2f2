// Without libsodium, which the host opens on first use, nothing that needs it
// answers as if it had worked: no signing key, no call lane, restart or
// mirror digest, no update-guard digest (each once came out as zeros), and
// the failures the user sees carry the loader's reason. The
// library is hidden by without_library.sh; with it present the test skips.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "peerweave/calls/call_media/call_checks.h"
#include "peerweave/calls/call_media/call_records.h"
#include "peerweave/tor/tls.h"
#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct/signals.h"
#include "peerweave/update_guard/beacon.h"
#include "peerweave/update_guard/documents.h"
#include "vorn/core/library_reasons.h"
#include "vorn/core/minisign.h"

namespace vorn::peerweave {
namespace {

TEST(WithoutSodium, KeysAndDigestsFailInsteadOfComingOutAsZeros) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  auto key = SigningKey::from_seed(seed);
  if (key) {
    // Hidden by the script, the library must not open; run by hand, it may.
    if (std::getenv("VORN_LIBRARY_HIDDEN") != nullptr) FAIL() << "libsodium opened although it was hidden";
    GTEST_SKIP() << "libsodium opened: run through without_library.sh";
  }
  // The failure says why, in the loader's words: the library the script hid.
  const std::string reason = core::sodium_unavailable_reason();
  ASSERT_NE(reason.find("libsodium.so.23"), std::string::npos) << reason;
  EXPECT_EQ(key.error(), std::string(kDirectUnavailable) + ": " + reason);

  CallTag tag{};
  tag.fill(0x11);
  MediaKey media_key{};
  media_key.fill(0x22);
  EXPECT_FALSE(call_lane_digest(CallRoute::direct, std::nullopt, "", tag, media_key));
  // A call whose lane has no digest fails naming the library.
  EXPECT_EQ(call_media_unavailable_for_libraries().error, std::string(kCallMediaUnavailable) + ": " + reason);
  EXPECT_EQ(call_media_unavailable().error, kCallMediaUnavailable);
  EXPECT_FALSE(call_lane_digest(CallRoute::hybrid, VideoKind::screen, std::string(64, 'a'), tag, media_key));
  EXPECT_FALSE(ice_restart_digest(std::string(64, 'a'), 1));

  const MirrorScope scope{"room", "1", "ours", "theirs"};
  const auto digest = room_digest(scope);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), std::string(kDirectUnavailable) + ": " + reason);
  EXPECT_FALSE(mirror_link_identity(scope, std::string(32, 'a')));

  EXPECT_FALSE(sha256_hex("package bytes"));
  EXPECT_FALSE(beacon_digest(nlohmann::json::object({{"kind", "keys"}})));
  // An update the guard cannot authorize is refused for the library's want.
  EXPECT_EQ(authorization_unavailable(), std::string(kGuardRefusal) + ": " + reason);
}

// An update's signature, the onion links and their TLS key fail with the
// library's reason instead of a verdict on the signature or an abort.
TEST(WithoutSodium, SignaturesAndOnionLinksSayTheLibraryIsMissing) {
  if (std::getenv("VORN_LIBRARY_HIDDEN") == nullptr) GTEST_SKIP() << "run through without_library.sh";
  core::MinisignPublicKey key;
  core::MinisignSignature signature;
  const std::array<std::uint8_t, 3> data{1, 2, 3};
  const auto verified = core::verify_minisign(data, key, signature);
  ASSERT_FALSE(verified);
  const std::string reason = core::sodium_unavailable_reason();
  ASSERT_NE(reason.find("libsodium.so.23"), std::string::npos) << reason;
  EXPECT_EQ(verified.error(), "the signature library is unavailable: " + reason);

  EXPECT_EQ(onion_libraries_missing(), reason);
  SecretSeed seed{};
  seed.fill(3);
  const auto credential = device_tls_certificate(seed);
  ASSERT_FALSE(credential);
  EXPECT_EQ(credential.error(), std::string(kTorUnavailable) + ": " + reason);
}

} // namespace
} // namespace vorn::peerweave
