// How the serving daemon and the supervisors use the C library's allocator. They run for weeks on dozens of threads,
// each of which could take an arena of its own, so they keep to two; and now and then a large buffer passes through
// one of them: a flood for a reader that is behind, a chat's message of many megabytes. By default the allocator then
// raises its mmap threshold to that buffer's size, so that later buffers as large come from the arenas, where what
// they leave behind stays resident. The MCP servers and tool calls that the same executable runs are small and short,
// and keep the defaults; under a sanitizer, which brings its own allocator, these do nothing.
#pragma once

#include "base/clock.h"

namespace orvane::main {

inline constexpr Duration kReleaseInterval = 1min;

// Before the daemon starts its threads.
void TuneAllocator();

// Hands the arenas' free pages back to the kernel after each `interval`, and soon after the process's readers have let
// go of a large backlog, until `ctx` ends.
void ReleaseFreeMemory(const Context& ctx, Clock& clock, Duration interval);

}  // namespace orvane::main
