#include "main/allocator.h"

#include <malloc.h>

#include "base/backlog.h"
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

// A thread that finds the arenas busy otherwise makes one more, up to eight per processor, and each keeps its own free
// memory and half-used pages. Two hold the same live heap in a few megabytes less, at no cost that a window's output
// shows.
constexpr int kArenas = 2;

// How often the readers' backlog is looked at, and how much of it they must have let go of for the free pages to be
// handed back before the interval is up: a queue of window output is made of blocks too small to be mapped alone.
constexpr Duration kBacklogLook = 1s;
constexpr size_t kGivenBackBytes = 16 * MiB;

}  // namespace

void TuneAllocator() {
  if constexpr (kLibcAllocator) {
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
    ::mallopt(M_ARENA_MAX, kArenas);
  }
}

void ReleaseFreeMemory(const Context& ctx, Clock& clock, Duration interval) {
  if constexpr (!kLibcAllocator) return;
  const BacklogBudget& backlog = BacklogBudget::Process();
  size_t given_back = backlog.given_back();
  Instant released = clock.Monotonic();
  RunEvery(ctx, clock, std::min(interval, kBacklogLook), "release free memory", [&] {
    if (backlog.given_back() - given_back < kGivenBackBytes && clock.Monotonic() - released < interval) return;
    given_back = backlog.given_back();
    released = clock.Monotonic();
    ::malloc_trim(0);
  });
}

}  // namespace orvane::main
