// The hardware CRC32C that replaces the kit's dispatcher must give the kit's
// own table-driven result for every length and alignment, and chain as the
// kit's callers chain it (a finished checksum extended by more bytes).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "replacements/crc32c.h"

namespace {

TEST(KitCrc32c, KnownVectors) {
  // The check value of CRC-32C, and RFC 3720's 32 bytes of zeros and of 0xff.
  const std::vector<uint8_t> zeros(32, 0x00), ones(32, 0xff);
  EXPECT_EQ(crc32c_value(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xE3069283u);
  EXPECT_EQ(crc32c_value(zeros.data(), zeros.size()), 0x8A9136AAu);
  EXPECT_EQ(crc32c_value(ones.data(), ones.size()), 0x62A8AB43u);
  EXPECT_EQ(crc32c_value(nullptr, 0), 0u);
}

TEST(KitCrc32c, AgreesWithTheKitsPortableVersionAtEveryLengthAndAlignment) {
  std::mt19937 random(1191);
  std::vector<uint8_t> buffer(4096 + 16);
  for (auto& byte : buffer) byte = static_cast<uint8_t>(random());
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t length = 0; length <= 300; ++length) {
      const uint8_t* data = buffer.data() + offset;
      ASSERT_EQ(crc32c_value(data, length), crc32c::ExtendPortable(0, data, length))
          << "offset " << offset << " length " << length;
    }
  }
  // An SCTP packet's size, and a whole buffer.
  for (size_t length : {383u, 384u, 385u, 767u, 768u, 1191u, 1152u, 4096u}) {
    EXPECT_EQ(crc32c_value(buffer.data() + 3, length), crc32c::ExtendPortable(0, buffer.data() + 3, length));
  }
}

TEST(KitCrc32c, ExtendingAFinishedChecksumEqualsOnePass) {
  std::vector<uint8_t> buffer(2000);
  std::iota(buffer.begin(), buffer.end(), uint8_t{7});
  const uint32_t whole = crc32c_value(buffer.data(), buffer.size());
  for (size_t split : {0u, 1u, 7u, 8u, 333u, 384u, 999u, 1616u, 2000u}) {
    const uint32_t head = crc32c_extend(0, buffer.data(), split);
    EXPECT_EQ(crc32c_extend(head, buffer.data() + split, buffer.size() - split), whole) << split;
    EXPECT_EQ(crc32c::ExtendPortable(head, buffer.data() + split, buffer.size() - split), whole) << split;
  }
}

} // namespace
