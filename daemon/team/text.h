// How the team shapes texts for agents and for lists. Pure functions.
#pragma once

#include "base/text.h"
#include "base/time.h"

namespace orvane::team {

// A fenced block that nothing in `body` can end. Without a final line feed.
std::string Fenced(std::string_view body, std::string_view language = "text");

// The notices that go in front of a user's message to an employee, each a first line in brackets and a Fenced body,
// begin so; the user's own text follows after a blank line.
inline constexpr std::string_view kInstructionsNotice = "[Updated instructions for ",
                                  kMemoryNotice = "[MEMORY.md updated on disk";

// What the user wrote of a message that went to an employee: the text after those notices, if any.
std::string_view UserTextOf(std::string_view sent);

// At most `max_runes` characters, of which the last is "…" when something was cut off.
std::string Abridge(std::string_view text, size_t max_runes);

// On one line of at most 200 characters.
inline std::string PreviewLine(std::string_view text) { return Abridge(CollapseSpaces(text), 200); }

// 24 hexadecimal digits that tell whether a text has changed.
std::string ShortHash(std::string_view text);

inline std::string UtcDate(Time t) { return TimeZone::Utc().Format("%Y-%m-%d", t); }

// "2026-12-21 09:05" on this machine's clock, or "unknown".
std::string FormatRecentTime(int64_t unix_ms);

}  // namespace orvane::team
