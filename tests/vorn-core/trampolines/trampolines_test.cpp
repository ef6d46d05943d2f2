// Functions of a library opened on their first call, through the generated
// trampolines: this program links no libcrypto, only the stand-ins generated
// from functions.symbols.

#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/core/on_demand.h"

extern "C" {
unsigned char* SHA256(const unsigned char* data, std::size_t size, unsigned char* digest);
int CRYPTO_memcmp(const void* a, const void* b, std::size_t size);
int BIO_snprintf(char* buffer, std::size_t size, const char* format, ...);
unsigned long OpenSSL_version_num();
void vorn_no_such_function();
}

VORN_ON_DEMAND_TRAMPOLINES(vorn_test_crypto, "the trampoline test", "libcrypto.so.3")

namespace {

bool crypto_loaded() {
  void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string text;
  char pair[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

} // namespace

// One test in order: the library must still be closed when it starts.
TEST(OnDemandTrampolines, OpenTheLibraryOnTheFirstCallAndPassEveryArgument) {
  ASSERT_FALSE(crypto_loaded()) << "linked, not opened on first use";

  unsigned char digest[32];
  const unsigned char* result = SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
  EXPECT_TRUE(crypto_loaded());
  EXPECT_EQ(result, digest);
  EXPECT_EQ(hex(digest, sizeof digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Variadic, with integers and doubles: %al and the vector registers reach
  // the real function as the caller set them, on its first call and later.
  for (int round = 0; round < 2; ++round) {
    char text[96];
    const int written = BIO_snprintf(text, sizeof text, "%d %s %.3f %ld %.1f %c %u %.2f", -7, "six", 2.5, 1234567890123L,
                                     -0.5, 'x', 42u, 1e3);
    EXPECT_STREQ(text, "-7 six 2.500 1234567890123 -0.5 x 42 1000.00");
    EXPECT_EQ(written, static_cast<int>(std::strlen(text)));
  }

  EXPECT_GE(OpenSSL_version_num(), 0x30000000UL);
}

TEST(OnDemandTrampolines, FirstCallsFromManyThreadsAtOnceAllArrive) {
  const unsigned char a[] = "same bytes", b[] = "same bytes", c[] = "some bytes";
  std::vector<std::thread> threads;
  std::vector<int> equal(16, -1), differ(16, -1);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      equal[i] = CRYPTO_memcmp(a, b, sizeof a);
      differ[i] = CRYPTO_memcmp(a, c, sizeof a);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(equal[i], 0);
    EXPECT_NE(differ[i], 0);
  }
}

// No value could stand in for a missing function's result: the process ends
// as the loader would have ended it, with the reason.
TEST(OnDemandTrampolinesDeathTest, AMissingFunctionEndsTheProcessWithTheLoadersReason) {
  EXPECT_EXIT(vorn_no_such_function(), testing::ExitedWithCode(127),
              "vorn: the trampoline test needs vorn_no_such_function: .*undefined symbol: vorn_no_such_function");
}
