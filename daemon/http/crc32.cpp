#include "http/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace orvane::http {
namespace {

#if defined(__x86_64__)

constexpr size_t kFoldBytes = 64;

bool canFold() {
  static const bool supported = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_PCLMUL) && (ecx & bit_SSE4_1);
  }();
  return supported;
}

[[gnu::target("sse2")]] __m128i load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Multiplies both halves of `lane` by their constants and adds them to `next`.
[[gnu::target("pclmul,sse4.1")]] __m128i fold16(__m128i lane, __m128i constants, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00), _mm_clmulepi64_si128(lane, constants, 0x11)), next);
}

// Folds four lanes of 16 bytes over `data`, then those into one, and reduces it to the CRC (Gopal et al., "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ Instruction", in the bit-reflected form that gzip's CRC takes).
// `data` holds at least 64 bytes, and a multiple of 16; `crc` is the register, not yet inverted.
[[gnu::target("pclmul,sse4.1")]] uint32_t fold(const unsigned char* data, size_t size, uint32_t crc) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i polynomial = _mm_set_epi64x(0x01f7011641, 0x01db710641);

  __m128i lanes[4] = {_mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc))), load(data + 16),
                      load(data + 32), load(data + 48)};
  for (data += kFoldBytes, size -= kFoldBytes; size >= kFoldBytes; data += kFoldBytes, size -= kFoldBytes) {
    for (int lane = 0; lane < 4; ++lane) lanes[lane] = fold16(lanes[lane], k1k2, load(data + 16 * lane));
  }
  __m128i folded = lanes[0];
  for (int lane = 1; lane < 4; ++lane) folded = fold16(folded, k3k4, lanes[lane]);
  for (; size >= 16; data += 16, size -= 16) folded = fold16(folded, k3k4, load(data));

  // 128 bits to 64, then Barrett's reduction to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  folded = _mm_xor_si128(_mm_srli_si128(folded, 8), _mm_clmulepi64_si128(folded, k3k4, 0x10));
  folded = _mm_xor_si128(_mm_srli_si128(folded, 4), _mm_clmulepi64_si128(_mm_and_si128(folded, low32), k5, 0x00));
  __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(folded, low32), polynomial, 0x10);
  quotient = _mm_clmulepi64_si128(_mm_and_si128(quotient, low32), polynomial, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(folded, quotient), 1));
}

#endif

}  // namespace

uint32_t Crc32(std::string_view data, uint32_t crc) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t size = data.size();
#if defined(__x86_64__)
  if (size >= kFoldBytes && canFold()) {
    const size_t folded = size & ~size_t{15};
    crc = ~fold(bytes, folded, ~crc);
    bytes += folded;
    size -= folded;
  }
#endif
  return static_cast<uint32_t>(crc32_z(crc, bytes, size));
}

}  // namespace orvane::http
