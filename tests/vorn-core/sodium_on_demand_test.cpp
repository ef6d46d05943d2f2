// libsodium stays out of a program that links vorn_core until its first call,
// and the forwarders hand arguments and answers on intact: a signature made
// through them verifies, a changed message or key does not, and the hashes
// match their published values.

#include <dlfcn.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace {

// RTLD_NOLOAD yields a handle only if the library is already in the process, so asking does not
// load it. A handle obtained this way still raises the reference count, which dlclose gives back.
bool sodium_loaded() {
  void* handle = dlopen("libsodium.so.23", RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// Taken before main, when every library the executable links is in.
const bool kSodiumAtStart = sodium_loaded();

// Only the pointer type changes: nothing is copied, the length has to be passed separately, and
// the text must outlive the call.
const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Writes two digits a byte, high half first, so 0xba becomes "ba".
std::string hex(const unsigned char* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

TEST(SodiumOnDemand, FirstCallLoadsTheLibraryAndSignaturesRoundTrip) {
  // Uses the value taken before main, because another test in the same process may have loaded the
  // library by now.
  EXPECT_FALSE(kSodiumAtStart) << "libsodium was loaded at start";
  // sodium_init returns 0 the first time, 1 if it was already done and -1 on failure, so the tests
  // accept anything from 0 up and can run in any order.
  ASSERT_GE(sodium_init(), 0);
  EXPECT_TRUE(sodium_loaded());

  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  // A fixed seed gives the same key pair on every run.
  seed.fill(7);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  ASSERT_EQ(crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data()), 0);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(public_key.data()), 1);

  const std::string_view message = "the update's signed manifest";
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  unsigned long long signature_size = 0;
  ASSERT_EQ(crypto_sign_detached(signature.data(), &signature_size, bytes(message), message.size(), secret_key.data()),
            0);
  EXPECT_EQ(signature_size, crypto_sign_BYTES);

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> other_public{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> other_secret{};
  // This pair is random. Only its public half is used later, as a valid key that did not make the
  // signature.
  ASSERT_EQ(crypto_sign_keypair(other_public.data(), other_secret.data()), 0);
  EXPECT_NE(other_public, public_key);

  struct Case {
    const char* name;
    std::string_view message;
    const unsigned char* key;
    int verified;
  };
  // Same length as the signed message, with only the last letter changed, so the length cannot be
  // what makes verification fail.
  const std::string_view changed = "the update's signed manifesT";
  for (const Case& c : {Case{"as signed", message, public_key.data(), 0},
                        Case{"changed message", changed, public_key.data(), -1},
                        Case{"other key", message, other_public.data(), -1}}) {
    // The call returns 0 for a good signature and -1 for a bad one, hence the numbers in the
    // table.
    EXPECT_EQ(crypto_sign_verify_detached(signature.data(), bytes(c.message), c.message.size(), c.key), c.verified)
        << c.name;
  }
}

TEST(SodiumOnDemand, HashesRandomBytesAndClearingGoThrough) {
  ASSERT_GE(sodium_init(), 0);
  std::array<unsigned char, crypto_hash_sha256_BYTES> sha{};
  // The length is 3, so the literal's terminating zero is not hashed.
  ASSERT_EQ(crypto_hash_sha256(sha.data(), bytes("abc"), 3), 0);
  EXPECT_EQ(hex(sha.data(), sha.size()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // BLAKE2b-256 of the empty input.
  std::array<unsigned char, 32> blake{};
  // A null key of length 0 selects the unkeyed hash. The output size is a parameter of BLAKE2b
  // itself, so 32 here gives a different hash, not a shortened longer one.
  ASSERT_EQ(crypto_generichash(blake.data(), blake.size(), nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(hex(blake.data(), blake.size()), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");

  // SipHash keys itself: the same key and input give the same hash, another key another.
  std::array<unsigned char, crypto_shorthash_KEYBYTES> key{};
  std::array<unsigned char, crypto_shorthash_BYTES> first{}, again{}, other{};
  randombytes_buf(key.data(), key.size());
  ASSERT_EQ(crypto_shorthash(first.data(), bytes("peer"), 4, key.data()), 0);
  ASSERT_EQ(crypto_shorthash(again.data(), bytes("peer"), 4, key.data()), 0);
  // Flipping a single bit of the key is enough to expect another hash for the same input.
  key[0] ^= 1;
  ASSERT_EQ(crypto_shorthash(other.data(), bytes("peer"), 4, key.data()), 0);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);

  std::array<unsigned char, 64> drawn{};
  randombytes_buf(drawn.data(), drawn.size());
  // 64 random bytes are all zero with a chance of 2^-512, so a failure means the buffer was not
  // filled. It also makes the check after the clearing meaningful.
  EXPECT_FALSE(std::all_of(drawn.begin(), drawn.end(), [](unsigned char b) { return b == 0; }));
  sodium_memzero(drawn.data(), drawn.size());
  EXPECT_TRUE(std::all_of(drawn.begin(), drawn.end(), [](unsigned char b) { return b == 0; }));
}

TEST(SodiumOnDemand, EdwardsPointsAddAndABadPointIsTold) {
  ASSERT_GE(sodium_init(), 0);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> a{}, b{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  ASSERT_EQ(crypto_sign_keypair(a.data(), secret.data()), 0);
  // The secret key of the first pair is overwritten; only the two public keys matter, since those
  // are the curve points to add.
  ASSERT_EQ(crypto_sign_keypair(b.data(), secret.data()), 0);
  std::array<unsigned char, crypto_core_ed25519_BYTES> sum{};
  EXPECT_EQ(crypto_core_ed25519_add(sum.data(), a.data(), b.data()), 0);
  // This function answers 1 for a valid point and 0 for a bad one, unlike the calls around it that
  // return 0 on success.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(sum.data()), 1);
  std::array<unsigned char, crypto_core_ed25519_BYTES> zero{};
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(zero.data()), 0);
}

} // namespace
