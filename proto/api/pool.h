// When the schema's files enter protobuf's pool of generated types. Generated code puts every file there before main,
// indexing each of its names, and every process of `orvaned` paid for that: some 9,000 allocations and 100 kB of heap
// that a window's supervisor, which speaks no API, keeps for its whole life. Here no file enters the pool before main:
// a message's descriptor brings in its file, with what it imports, the first time that it is asked for, and what
// looks types up by name puts them all in first.
#pragma once

#include "api/api.h"

namespace korvel::v0 {

// Puts every file of the schema into the pool, as generated code would have before main: cheap, since no descriptor
// is built. Only while the process has no other thread.
void AddAllFiles();

// Makes sure that every file can be found by name, from any thread: a no-op after AddAllFiles, and otherwise builds
// each file's descriptors through protobuf's own lock.
void RequireAllFiles();

}  // namespace korvel::v0
