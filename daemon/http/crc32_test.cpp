/*
 * Compares Crc32 with zlib's crc32_z on the same bytes, so that inputs short enough to go straight
 * to zlib and those that are folded first must give the same answer.
 */
#include "http/crc32.h"

#include <zlib.h>

#include "base/crypto.h"
#include "base/testing/testing.h"

namespace orvane::http {
namespace {

uint32_t zlibCrc(std::string_view data, uint32_t crc = 0) {
  return crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
}

TEST(Crc32, IsZlibsForEveryLengthAlignmentAndStart) {
  // Lengths around each boundary of the folding (16, 64 and their multiples), at each alignment of the first byte.
  const std::string noise = RandomBytes(64 * KiB + 64);
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t size = 0; size <= 300; ++size) {
      const std::string_view data(noise.data() + offset, size);
      ASSERT_EQ(Crc32(data), zlibCrc(data)) << size << " bytes at " << offset;
      ASSERT_EQ(Crc32(data, 0xdeadbeef), zlibCrc(data, 0xdeadbeef)) << size << " bytes at " << offset;
    }
  }
  // Starting at offset 1, the largest size ends exactly at the last byte of the noise: 1 + 64 KiB
  // + 63.
  for (const size_t size : {KiB - 1, 32 * KiB, 32 * KiB + 17, 64 * KiB + 63}) {
    const std::string_view data(noise.data() + 1, size);
    EXPECT_EQ(Crc32(data), zlibCrc(data)) << size;
    // The first 700 bytes split into 688 that can be folded and 12 left for zlib, so the second
    // call starts from a CRC that both paths made.
    EXPECT_EQ(Crc32(data.substr(700), Crc32(data.substr(0, 700))), zlibCrc(data)) << "in two pieces, " << size;
  }
  EXPECT_EQ(Crc32("123456789"), 0xcbf43926u);
  EXPECT_EQ(Crc32(std::string(100, '\0')), zlibCrc(std::string(100, '\0')));
}

}  // namespace
}  // namespace orvane::http
