// Cleaning and cutting the texts that a digest retells. Lengths are in code points.
#pragma once

#include "base/text.h"

namespace orvane::agents {

// Trimmed, without invalid UTF-8 and the blocks that agents' programs inject.
std::string CleanText(std::string_view text);

// The same for what a person typed, with slash commands, pastes and shell input written out plainly.
std::string UserText(std::string_view text);

// Takes the messages that other agents sent out of a user's turn, and returns them.
Strings TakeAgentMessages(std::string& text);

// Keeps the first two thirds and the last third of `max_runes`, around a note of what is missing.
std::string CapMiddle(std::string_view text, size_t max_runes);

// The same within one line, for the last prompt and reply that a window shows.
std::string CapHint(std::string_view text);

// Keeps the start, and "…".
std::string CapRunes(std::string_view text, size_t max_runes);

// The first lines that are not blank, without the marks of a heading.
std::string FirstLine(std::string_view text);
std::string FirstLines(std::string_view text, size_t count, size_t max_runes_each);

// Headings become bold lines, so that a retold message does not break the digest's outline.
std::string DemoteHeadings(std::string_view text);

// From `cwd` when `path` lies below it.
std::string RelTo(const std::string& cwd, const std::string& path);

}  // namespace orvane::agents
