// The command line, executable and environment of every program that runs for a window or a headless run.
#pragma once

#include "agents/agent.h"
#include "session/sess.h"

namespace orvane::session {

struct ProcSpec {
  Path data_dir;
  std::string id;  // of the window or run
  Strings argv;    // not empty
  WindowType type = WindowType::kUnspecified;
  Env extra_env;  // see WindowEnv
  Env pty_env;
  bool headless = false;
};

struct ProcSetup {
  Strings argv;
  Path path;  // set only when it took the login PATH to find the program
  Env env;
  bool cache_proxied = false;

  // The absolute path of the program, wherever it is found.
  std::optional<Path> Executable() const;
};

ProcSetup BuildProc(const ProcSpec& spec);

// The cache proxy's address in a window's extra environment; "" when it goes to the model API directly.
std::string CacheProxyURL(const Env& extra_env);

// This executable as a window's MCP server; nothing when the window gets neither the automation tools nor, as an
// employee's, the team's.
std::optional<agents::MCPServer> OrvaneMCPEntry(const Path& data_dir, const std::string& id, const Env& extra_env,
                                                const std::string& employee_id = "");

}  // namespace orvane::session
