// How the serving daemon and the supervisors use the C library's allocator. They run for weeks on dozens of threads,
// each of which could take an arena of its own, so they keep to one or two; and now and then a large buffer passes
// through one of them: a flood for a reader that is behind, a chat's message of many megabytes. By default the
// allocator then raises its mmap threshold to that buffer's size, so that later buffers as large come from the arenas,
// where what they leave behind stays resident. The MCP servers and tool calls that the same executable runs are small
// and short, and keep the defaults; under a sanitizer, which brings its own allocator, these do nothing.
#pragma once

#include "base/clock.h"

namespace orvane::main {

inline constexpr Duration kReleaseInterval = 1min;

// A thread that finds the arenas busy otherwise makes one more, up to eight per processor, and each keeps its own free
// memory and half-used pages. Two hold the daemon's live heap in a few megabytes less, at no cost that a window's
// output shows. The first thread of a supervisor but main to allocate opens the second, whatever the contention: its
// few threads are idle most of their lives, and one arena saves each of hundreds of supervisors 8-12 kB.
inline constexpr int kDaemonArenas = 2;
inline constexpr int kSupervisorArenas = 1;

// Before the process starts its threads.
void TuneAllocator(int arenas);

// Hands the arenas' free pages back to the kernel after each `interval`, and soon after the process's readers have let
// go of a large backlog, until `ctx` ends.
void ReleaseFreeMemory(const Context& ctx, Clock& clock, Duration interval);

}  // namespace orvane::main
