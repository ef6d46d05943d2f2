#pragma once

// The CRC32C entry points of the crc32c library inside the WebRTC kit's
// archive. The kit's SCTP stack checksums every data-channel packet, sent
// and received, through `crc32c_value`. Debian builds that library without
// its SSE 4.2 path, so each packet was checksummed a byte table at a time on
// the network thread. replacements/crc32c.cpp defines these three in every
// executable that links the kit, ahead of the archive: the archive's own
// dispatcher is then never linked (were it pulled in for another symbol, the
// link fails on the duplicate instead of using two).

#include <cstddef>
#include <cstdint>

extern "C" {
uint32_t crc32c_extend(uint32_t crc, const uint8_t* data, size_t count);
uint32_t crc32c_value(const uint8_t* data, size_t count);
}

namespace crc32c {
// Extends `crc` (a finished checksum, 0 for none) over `count` bytes.
uint32_t Extend(uint32_t crc, const uint8_t* data, size_t count);
// The kit's table-driven version, kept as the fallback on processors
// without SSE 4.2 and as the reference the tests compare with.
uint32_t ExtendPortable(uint32_t crc, const uint8_t* data, size_t count);
} // namespace crc32c
