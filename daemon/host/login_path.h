// Finding programs that only the user's login shell has on its PATH, and the environment that they should run in.
// The login PATH is read on first need and kept for the whole process. Thread-safe; nothing here fails.
#pragma once

#include <map>
#include <optional>

#include "base/env.h"

namespace orvane::host {

// Empty when SHELL is unset or tells nothing. The first call may take as long as the shell takes to start.
std::string LoginShellPath();

// On this process's PATH, else on the login PATH.
std::optional<Path> LookPathLogin(std::string_view name);

// On the login PATH, which is read anew when it lacks the program.
std::optional<Path> ResolveAgentBin(std::string_view name);

// Which of these programs are installed. Reads the login PATH anew for a missing one, at most every five seconds.
std::map<std::string, bool> ResolveAgentBins(const Strings& names);

// Reads the login PATH anew, now: after an installer has run.
void ForgetAgentBins();

// The folders of `primary`, then those of `secondary`, each once.
std::string MergePath(std::string_view primary, std::string_view secondary);

// `env` with one PATH entry, its last.
Env WithPath(Env env, std::string_view path);

// Without the variables by which another terminal or agent marks its children.
Env WithoutForeignMarkers(Env env);

// What an agent's installer runs in.
Env InstallEnv();

}  // namespace orvane::host
