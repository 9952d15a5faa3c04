// The Unicode handling that the line protocol needs. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace orvane::voice {

// Removes leading and trailing horizontal white space.
std::string_view TrimBlanks(std::string_view text);

// Removes leading and trailing white space, line breaks included.
std::string_view TrimSpace(std::string_view text);

// Replaces every byte that is not part of a valid UTF-8 character with U+FFFD.
std::string RepairUtf8(std::string_view text);

}  // namespace orvane::voice
