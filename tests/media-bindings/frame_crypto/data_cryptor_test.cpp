#include "vorn/media_bindings/data_cryptor.h"

#include <gtest/gtest.h>

#include <functional>

#include "frame_samples.h"

namespace vorn::media_bindings::testing {
namespace {

const Bytes kMaterial = bytes("a shared room key of some length");

KeyProviderOptions quick_room_options(int window = 2) {
  auto options = room_key_provider_options();
  options.ratchet_window_size = window;
  return options;
}

std::unique_ptr<DataCryptor> data_cryptor(std::shared_ptr<KeyProvider> provider) {
  auto cryptor = DataCryptor::create(std::move(provider));
  EXPECT_TRUE(cryptor.has_value());
  return std::move(cryptor).value();
}

// A sealed packet is the payload under AES-128-GCM with the frame key (the
// tag after the ciphertext), a fresh 12-byte IV each time and the key index
// beside it; the same key opens it, another does not.
TEST(DataCryptor, SealsUnderTheFrameKeyAndOpensOnlyWithIt) {
  auto keys = make_provider(quick_room_options());
  ASSERT_TRUE(keys->set_shared_key(0, kMaterial).has_value());
  auto sender = data_cryptor(keys);
  const Bytes plain = bytes("hello, sealed");
  auto sealed = sender->encrypt("ada", 0, plain);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_EQ(sealed->iv.size(), 12u);
  EXPECT_EQ(sealed->key_index, 0u);
  EXPECT_EQ(sealed->value.size(), plain.size() + 16);
  auto again = sender->encrypt("ada", 0, plain);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->iv, sealed->iv);

  auto receiver_keys = make_provider(quick_room_options());
  ASSERT_TRUE(receiver_keys->set_shared_key(0, kMaterial).has_value());
  auto opened = data_cryptor(receiver_keys)->decrypt("ada", *sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, plain);

  auto stranger_keys = make_provider(quick_room_options(0));
  ASSERT_TRUE(stranger_keys->set_shared_key(0, bytes("another key")).has_value());
  EXPECT_FALSE(data_cryptor(stranger_keys)->decrypt("ada", *sealed).has_value());

  // Bad packets fail without reading outside them; no key, no sealing.
  auto receiver = data_cryptor(receiver_keys);
  auto tampered = *sealed;
  tampered.value[0] ^= 1;
  auto short_iv = *sealed;
  short_iv.iv.pop_back();
  auto short_value = *sealed;
  short_value.value.resize(15);
  auto far_index = *sealed;
  far_index.key_index = 16;
  for (const auto* bad : {&tampered, &short_iv, &short_value, &far_index}) {
    EXPECT_FALSE(receiver->decrypt("ada", *bad).has_value());
  }
  EXPECT_FALSE(data_cryptor(make_provider(quick_room_options()))->encrypt("ada", 0, plain).has_value());
}

// A packet from a sender some ratchet steps ahead opens once the window is
// derived, which the first failure asks for.
TEST(DataCryptor, FollowsARatchetedSenderWithinTheWindow) {
  auto sender_keys = make_provider(quick_room_options());
  ASSERT_TRUE(sender_keys->set_shared_key(0, kMaterial).has_value());
  ASSERT_TRUE(sender_keys->ratchet_shared_key(0).has_value());
  ASSERT_TRUE(sender_keys->ratchet_shared_key(0).has_value());
  auto sealed = data_cryptor(sender_keys)->encrypt("ada", 0, bytes("two steps on"));
  ASSERT_TRUE(sealed.has_value());

  std::vector<std::function<void()>> derivations;
  auto receiver_keys =
      KeyProvider::create(quick_room_options(), [&](std::function<void()> task) { derivations.push_back(std::move(task)); });
  ASSERT_TRUE(receiver_keys.has_value());
  ASSERT_TRUE(receiver_keys.value()->set_shared_key(0, kMaterial).has_value());
  auto receiver = data_cryptor(receiver_keys.value());
  EXPECT_FALSE(receiver->decrypt("ada", *sealed).has_value());
  ASSERT_EQ(derivations.size(), 1u);
  derivations.front()();
  auto opened = receiver->decrypt("ada", *sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, bytes("two steps on"));
}

} // namespace
} // namespace vorn::media_bindings::testing
