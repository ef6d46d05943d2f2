#include "vorn/media_bindings/key_provider.h"

#include <atomic>
#include <thread>

#include "vorn/media_bindings/key_derivation_cache.h"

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

namespace vorn::media_bindings::testing {
namespace {

// Derivations a cache makes, and tasks it hands its runner, held until run.
struct CountedCache {
  int derivations = 0;
  std::vector<std::function<void()>> queued;
  std::shared_ptr<KeyDerivationCache> cache = std::make_shared<KeyDerivationCache>(
      [this](std::function<void()> task) { queued.push_back(std::move(task)); }, [this] { ++derivations; });

  void run_queued() {
    auto tasks = std::move(queued);
    queued.clear();
    for (auto& task : tasks) task();
  }
};

Bytes frame_key(KeyProvider& provider) { return provider.key("anyone", 0).chain->steps.front().frame_key; }

TEST(KeyDerivationCache, AKeySetAgainIsNotDerivedAgain) {
  CountedCache counted;
  const auto options = room_key_provider_options();
  auto first = KeyProvider::create(options, {}, counted.cache).value();
  auto second = KeyProvider::create(options, {}, counted.cache).value();
  const Bytes key = bytes("room key");
  ASSERT_TRUE(first->set_shared_key(0, key).has_value());
  ASSERT_TRUE(first->set_shared_key(1, key).has_value());
  ASSERT_TRUE(second->set_shared_key(0, key).has_value());
  EXPECT_EQ(counted.derivations, 1);
  // The same frame key as a provider that derives on its own.
  auto alone = make_provider(options);
  ASSERT_TRUE(alone->set_shared_key(0, key).has_value());
  EXPECT_EQ(frame_key(*second), frame_key(*alone));

  // Another key, or the same key under another salt, is another derivation.
  ASSERT_TRUE(first->set_shared_key(0, bytes("room key 2")).has_value());
  EXPECT_EQ(counted.derivations, 2);
  auto lane = KeyProvider::create(call_key_provider_options("lane"), {}, counted.cache).value();
  ASSERT_TRUE(lane->set_shared_key(0, key).has_value());
  EXPECT_EQ(counted.derivations, 3);
  EXPECT_NE(frame_key(*lane), frame_key(*alone));

  // Ratcheting stays the provider's own: the cached key is untouched.
  const auto ratcheted = first->ratchet_shared_key(1);
  ASSERT_TRUE(ratcheted.has_value());
  ASSERT_TRUE(second->set_shared_key(0, key).has_value());
  EXPECT_EQ(second->export_shared_key(0).value(), key);
  EXPECT_EQ(frame_key(*second), frame_key(*alone));
}

TEST(KeyDerivationCache, AKeyPreparedAheadIsDerivedOnceOnTheRunner) {
  CountedCache counted;
  const Bytes key = bytes("known before the join");
  const Bytes salt = bytes(kRoomRatchetSalt);
  counted.cache->prepare(key, salt);
  counted.cache->prepare(key, salt);
  counted.cache->prepare({}, salt);
  ASSERT_EQ(counted.queued.size(), 1u);
  EXPECT_EQ(counted.derivations, 0);
  counted.run_queued();
  EXPECT_EQ(counted.derivations, 1);
  auto provider = KeyProvider::create(room_key_provider_options(), {}, counted.cache).value();
  ASSERT_TRUE(provider->set_shared_key(0, key).has_value());
  EXPECT_EQ(counted.derivations, 1);
  auto alone = make_provider(room_key_provider_options());
  ASSERT_TRUE(alone->set_shared_key(0, key).has_value());
  EXPECT_EQ(frame_key(*provider), frame_key(*alone));

  // A runner that drops the task leaves the derivation to the key's setter.
  counted.cache->prepare(bytes("dropped"), salt);
  counted.queued.clear();
  ASSERT_TRUE(provider->set_shared_key(0, bytes("dropped")).has_value());
  EXPECT_EQ(counted.derivations, 2);
  EXPECT_TRUE(provider->key("anyone", 0).chain);
}

TEST(KeyDerivationCache, OwnThreadsDeriveAheadForConcurrentSetters) {
  std::atomic<int> derivations{0};
  auto cache = std::make_shared<KeyDerivationCache>(DerivationRunner{}, [&] { ++derivations; });
  const Bytes key = bytes("set from many threads");
  cache->prepare(key, bytes(kRoomRatchetSalt));
  std::vector<std::shared_ptr<KeyProvider>> providers;
  for (int i = 0; i < 4; ++i) providers.push_back(KeyProvider::create(room_key_provider_options(), {}, cache).value());
  {
    std::vector<std::jthread> setters;
    for (auto& provider : providers) {
      setters.emplace_back([&provider, &key] { EXPECT_TRUE(provider->set_shared_key(0, key).has_value()); });
    }
  }
  EXPECT_EQ(derivations.load(), 1);
  for (auto& provider : providers) EXPECT_EQ(frame_key(*provider), frame_key(*providers.front()));
}

// A room left takes its key with it: forgetting drops the cache's material
// and chain (the chain goes once its last user does), a key set again is
// derived again, the key kept is untouched, and a derivation under way when
// forgotten answers its waiter but is not kept.
TEST(KeyDerivationCache, AForgottenKeyIsNotKept) {
  CountedCache counted;
  auto& cache = *counted.cache;
  const Bytes salt = bytes(kRoomRatchetSalt);
  const Bytes left = bytes("the room left");
  const Bytes kept = bytes("the room joined");
  std::weak_ptr<const KeyChain> left_chain = cache.chain(left, salt);
  std::shared_ptr<const KeyChain> in_use = cache.chain(kept, salt);
  std::weak_ptr<const KeyChain> kept_chain = in_use;
  ASSERT_FALSE(left_chain.expired());
  ASSERT_EQ(cache.size(), 2u);
  ASSERT_EQ(counted.derivations, 2);

  cache.forget_all_except(kept, salt);
  EXPECT_TRUE(left_chain.expired()) << "the left room's chain outlived its last user";
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.chain(kept, salt), in_use);
  EXPECT_EQ(counted.derivations, 2);
  (void)cache.chain(left, salt);
  EXPECT_EQ(counted.derivations, 3) << "a forgotten key came back without a derivation";

  // Forgetting all: a chain still in use lives until its user lets go.
  cache.forget_all_except({}, {});
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(kept_chain.expired());
  in_use.reset();
  EXPECT_TRUE(kept_chain.expired());

  // Prepared, forgotten before the runner ran it: the derivation still runs
  // for nobody, and nothing of it is kept.
  cache.prepare(kept, salt);
  cache.forget_all_except({}, {});
  counted.run_queued();
  EXPECT_EQ(cache.size(), 0u);
  (void)cache.chain(kept, salt);
  EXPECT_EQ(counted.derivations, 5);

  // Many rooms joined and left: none stays behind.
  for (int i = 0; i < 100; ++i) {
    (void)cache.chain(bytes("room " + std::to_string(i)), salt);
    cache.forget_all_except({}, {});
  }
  EXPECT_EQ(cache.size(), 0u);
}

} // namespace
} // namespace vorn::media_bindings::testing
