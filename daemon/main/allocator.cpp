#include "main/allocator.h"

#include <malloc.h>

#include "base/io.h"

namespace orvane::main {
namespace {

#ifdef ORVANE_SANITIZED
constexpr bool kLibcAllocator = false;
#else
constexpr bool kLibcAllocator = true;
#endif

// Blocks from this size on are mapped for themselves and unmapped when freed. Fixing it keeps the threshold where it
// is, and the trim threshold with it.
constexpr int kLargeBlockBytes = 256 * KiB;

}  // namespace

void TuneAllocator() {
  if constexpr (kLibcAllocator) ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
}

void ReleaseFreeMemory(const Context& ctx, Clock& clock, Duration interval) {
  if constexpr (kLibcAllocator) RunEvery(ctx, clock, interval, "release free memory", [] { ::malloc_trim(0); });
}

}  // namespace orvane::main
