#include "vorn/media_bindings/key_provider.h"

#include <gtest/gtest.h>

#include "frame_samples.h"

namespace vorn::media_bindings::testing {
namespace {

TEST(KeyProvider, PresetsOfRoomsAndCalls) {
  const auto room = room_key_provider_options();
  EXPECT_TRUE(room.shared_key);
  EXPECT_EQ(room.ratchet_window_size, 16);
  EXPECT_EQ(room.failure_tolerance, -1);
  EXPECT_EQ(room.key_ring_size, 16);
  EXPECT_EQ(room.ratchet_salt, bytes("LKFrameEncryptionKey"));
  EXPECT_FALSE(room.discard_frame_when_cryptor_not_ready);

  const auto call = call_key_provider_options("vorn-peerweave-screen-sound-v1");
  EXPECT_TRUE(call.shared_key);
  EXPECT_EQ(call.ratchet_window_size, 0);
  EXPECT_EQ(call.failure_tolerance, -1);
  EXPECT_EQ(call.key_ring_size, 1);
  EXPECT_EQ(call.ratchet_salt, bytes("vorn-peerweave-screen-sound-v1"));
  EXPECT_TRUE(call.discard_frame_when_cryptor_not_ready);
}

TEST(KeyProvider, RefusesBadOptionsIndicesAndModes) {
  struct Case {
    std::string name;
    KeyProviderOptions options;
  };
  std::vector<Case> bad;
  auto options = room_key_provider_options();
  options.key_ring_size = 0;
  bad.push_back({"ring 0", options});
  options.key_ring_size = 257;
  bad.push_back({"ring 257", options});
  options = room_key_provider_options();
  options.ratchet_window_size = -1;
  bad.push_back({"window -1", options});
  options = room_key_provider_options();
  options.failure_tolerance = -2;
  bad.push_back({"tolerance -2", options});
  for (const auto& c : bad) EXPECT_FALSE(KeyProvider::create(c.options).has_value()) << c.name;

  auto shared = make_provider(call_key_provider_options("lane"));
  const Bytes key(32, 9);
  EXPECT_FALSE(shared->set_shared_key(1, key).has_value());
  EXPECT_FALSE(shared->set_shared_key(-1, key).has_value());
  EXPECT_FALSE(shared->set_shared_key(0, {}).has_value());
  EXPECT_FALSE(shared->ratchet_shared_key(0).has_value());
  EXPECT_FALSE(shared->export_shared_key(0).has_value());
  EXPECT_FALSE(shared->set_key("bob", 0, key).has_value());
  ASSERT_TRUE(shared->set_shared_key(0, key).has_value());
  EXPECT_EQ(shared->export_shared_key(0).value(), key);
  EXPECT_TRUE(shared->key("anyone", 0).chain);
  EXPECT_FALSE(shared->key("anyone", 1).chain);
}

TEST(KeyProvider, PerParticipantKeysStayApart) {
  auto options = call_key_provider_options("lane");
  options.shared_key = false;
  options.key_ring_size = 2;
  auto provider = make_provider(options);
  const Bytes bob_key = bytes("bob's key");
  ASSERT_TRUE(provider->set_key("bob", 1, bob_key).has_value());
  EXPECT_EQ(provider->export_key("bob", 1).value(), bob_key);
  EXPECT_FALSE(provider->export_key("carol", 1).has_value());
  EXPECT_FALSE(provider->key("carol", 1).chain);
  EXPECT_FALSE(provider->set_shared_key(0, bob_key).has_value());

  const auto ratcheted = provider->ratchet_key("bob", 1);
  ASSERT_TRUE(ratcheted.has_value());
  EXPECT_EQ(ratcheted.value().size(), 32u);
  EXPECT_EQ(provider->export_key("bob", 1).value(), ratcheted.value());
  EXPECT_FALSE(provider->ratchet_key("carol", 1).has_value());
}

} // namespace
} // namespace vorn::media_bindings::testing
