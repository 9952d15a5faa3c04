// Environments and finding programs. The daemon changes its own environment only before it starts threads.
#pragma once

#include <functional>
#include <optional>

#include "base/error.h"
#include "base/path.h"
#include "base/text.h"

namespace orvane {

inline constexpr Sentinel ErrProgramNotFound{"executable file not found in $PATH"};

// "NAME=value" entries. A name may come more than once; the last one counts.
using Env = Strings;

Env CurrentEnv();

// Of this process; "" when unset.
std::string GetEnv(std::string_view name);

inline std::string_view EnvName(std::string_view entry) { return Cut(entry, "=").before; }
std::optional<std::string> LookupEnv(const Env& env, std::string_view name);
Env WithoutEnv(Env env, const std::function<bool(std::string_view name)>& drop);

// Each name once, where its last entry stood.
Env DeduplicateEnv(const Env& env);

// Throws when HOME is not set.
Path HomeDir();

// Where this program was started from. Remembered at the first call, since an upgrade replaces the file.
const Path& ExecutablePath();

// The first executable `name` in the folders of `search_path`, made absolute. A name with a slash is only checked.
std::optional<Path> LookPath(std::string_view name, std::string_view search_path = GetEnv("PATH"));

// ErrProgramNotFound, worded for `name`.
Error ProgramNotFound(std::string_view name);

}  // namespace orvane
