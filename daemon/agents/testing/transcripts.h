// What tests of the adapters share: a scratch home to write transcripts in, and the ways to read them back.
#pragma once

#include "agents/agent.h"
#include "base/testing/testing.h"

namespace orvane::agents {

inline const std::string kFirstId = "11111111-1111-4111-8111-111111111111";
inline const std::string kSecondId = "22222222-2222-4222-8222-222222222222";

// Each with its line feed.
std::string Lines(const Strings& lines);

// The same, with a torn line, lines of the wrong shape and one of invalid UTF-8 before each, and an oversized one after
// the first. The first line stays first.
std::string AmongBadLines(const Strings& lines);

// Sets the file's modification time, and returns its path.
Path Touch(const Path& path, Time modified);

// The records of a file from `offset` on, which it moves, each as "role|cwd|text".
Strings HistoryOf(const Agent& agent, const Path& path, uint64_t& offset);
Strings HistoryOf(const Agent& agent, const Path& path);

// The turns of a whole transcript as "role|text", then "summary|...", "files|...", "place|cwd branch" where known.
Strings RetoldFrom(const Agent& agent, const Path& path);

}  // namespace orvane::agents
