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

// How much of their backlog the readers must have let go of for the free pages to be handed back before the interval is
// up, since a queue of window output is made of blocks too small to be mapped alone; and how long the next hand-back
// waits at least.
constexpr size_t kGivenBackBytes = 16 * MiB;
constexpr Duration kReleaseGap = 1s;
// What, given back during the gap after a hand-back, brings the next one at the gap's end: windows that end at once
// give their screens back over seconds on a busy machine, and the last of them would otherwise wait out the interval.
constexpr size_t kStillGivingBackBytes = 1 * MiB;

}  // namespace

void TuneAllocator(int arenas) {
  if constexpr (kLibcAllocator) {
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
    ::mallopt(M_ARENA_MAX, arenas);
  }
}

// An idle process wakes for it once an interval: a supervisor is idle most of its life, and there are hundreds.
void ReleaseFreeMemory(const Context& ctx, Clock& clock, Duration interval) {
  if constexpr (!kLibcAllocator) return;
  BacklogBudget& backlog = BacklogBudget::Process();
  // Counted from the last hand-back, so that what is given back during the gap after it counts too.
  for (size_t given_back = backlog.given_back(); !ctx.Done();) {
    backlog.AwaitGivenBack(ctx, clock, given_back + kGivenBackBytes, interval);
    do {
      if (ctx.Done()) return;
      given_back = backlog.given_back();
      ::malloc_trim(0);
      clock.Sleep(ctx, kReleaseGap);
    } while (backlog.given_back() >= given_back + kStillGivingBackBytes);
  }
}

}  // namespace orvane::main
