// How the serving daemon uses the C library's allocator. It runs for weeks on dozens of threads, each of which could
// take an arena of its own, so it keeps to two; and now and then a large buffer passes through one of them. By default
// the allocator then raises its mmap threshold to that buffer's size, so that later buffers as large come from the
// arenas, where what they leave behind stays resident. The supervisors, MCP servers and tool calls that the same
// executable runs are small and short, so only `serve` is tuned; under a sanitizer, which brings its own allocator,
// these do nothing.
#pragma once

#include "base/clock.h"

namespace orvane::main {

// Before the daemon starts its threads.
void TuneAllocator();

// Hands the arenas' free pages back to the kernel after each `interval`, until `ctx` ends.
void ReleaseFreeMemory(const Context& ctx, Clock& clock, Duration interval);

}  // namespace orvane::main
