// The name of the executable that a shell command line starts, and nothing else: all that leaves the machine of a
// command that an agent ran.
#pragma once

#include <string>
#include <string_view>

namespace orvane::metering {

inline constexpr size_t kCommandBinMaxRunes = 128;

// "git status" gives "git", "FOO=1 /usr/bin/python3 x.py" gives "python3"; "" when there is no plain name.
std::string ReduceCommandBin(std::string_view command_line);

// At most 128 code points of valid UTF-8, without white space, control characters, "/", "\", "$" or "`".
bool ValidCommandBin(std::string_view name);

}  // namespace orvane::metering
