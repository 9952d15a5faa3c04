/*
 * Builds the variables that a window or headless run gets from the daemon. The program and window
 * type decide whether an agent is involved, and with the route and the proxy's address whether it
 * goes through the cache proxy; toolEnv adds whom the tools serve. RouteOf works the other way,
 * from a running window to the route to save. The proxy address is the one member that changes,
 * and it is read as a copy.
 */
#include "session/window_env.h"

#include "base/collections.h"
#include "base/log.h"
#include "metering/cacheproxy/proxy.h"
#include "session/browser_shims.h"
#include "session/data_dir.h"

namespace orvane::session {
namespace {

const agents::Agent* windowAgent(const Strings& argv, WindowType type) {
  return NormalizeWindowType(type, argv) == WindowType::kAgent ? AgentOf(argv) : nullptr;
}

// Null both for a window without an agent and for an agent that the proxy cannot serve, so callers
// treat the two alike.
const agents::Agent* proxyAgent(const Strings& argv, WindowType type) {
  const agents::Agent* agent = windowAgent(argv, type);
  return agent && agent->SupportsProxy() ? agent : nullptr;
}

}  // namespace

Env WindowEnv::ForWindow(const std::string& id, const std::string& workspace_id, const Strings& argv, WindowType type,
                         std::string_view route, const EmployeeSpawn& employee) const {
  Env env = proxyEnv(id, argv, type, route);
  if (browser_bridge_) Append(env, BrowserEnv(data_dir_, id));
  // The default workspace is filled in first, because toolEnv both exports the id and looks up the
  // workspace's settings by it.
  Append(env, toolEnv(id, WorkspaceOrDefault(workspace_id), argv, type, employee));
  return env;
}

HeadlessProc WindowEnv::Headless(const std::string& run_id, const Strings& argv) const {
  if (argv.empty()) throw Error("headless: empty argv");
  // With an empty route the run uses the proxy if it is up, and otherwise goes directly without a
  // warning.
  Env extra_env = proxyEnv(run_id, argv, WindowType::kAgent, "");
  if (browser_bridge_) Append(extra_env, BrowserEnv(data_dir_, run_id));
  ProcSetup setup = BuildProc({data_dir_, run_id, argv, WindowType::kAgent, extra_env, {}, true});
  const auto path = setup.Executable();
  if (!path) throw Error("agent {} not found in PATH", Quote(argv[0]));
  return {*path, std::move(setup.argv), std::move(setup.env)};
}

std::string WindowEnv::RouteOf(const Sess& window, std::string_view saved_route) const {
  if (!proxyAgent(window.Argv(), window.WindowType())) return "";
  // A saved "cacheproxy" outlives a direct run only while the proxy is down. With an unproxied
  // window and that saved route, an empty URL gives "cacheproxy" and a set one gives "direct".
  const bool proxied = window.CacheProxied() || (saved_route == kRouteCacheProxy && CacheProxyURL().empty());
  return std::string(proxied ? kRouteCacheProxy : kRouteDirect);
}

Env WindowEnv::proxyEnv(const std::string& id, const Strings& argv, WindowType type, std::string_view route) const {
  const agents::Agent* agent = proxyAgent(argv, type);
  if (!agent || route == kRouteDirect) return {};
  // Copied once, so the test and both uses below agree even if SetCacheProxyURL runs meanwhile.
  const std::string url = CacheProxyURL();
  if (url.empty()) {
    if (route == kRouteCacheProxy) {
      log::Warn("cacheproxy: окно шло через наблюдатель, а он не поднят — стартует напрямую", "agent", agent->Bin());
    }
    return {};
  }
  Env env = agent->ProxyEnv({.base_url = metering::CacheProxyWindowURL(url, id)});
  // The bare address, whereas the agent's base URL above is made for this window's id.
  env.push_back("ORVANE_CACHE_PROXY_URL=" + url);
  return env;
}

Env WindowEnv::toolEnv(const std::string& id, const std::string& workspace_id, const Strings& argv, WindowType type,
                       const EmployeeSpawn& employee) const {
  Env env = {"ORVANE_SESSION_ID=" + id, "ORVANE_DATA_DIR=" + data_dir_.native(), "ORVANE_WORKSPACE_ID=" + workspace_id};
  // Without the links the window still starts. The variable is added only after they are in place,
  // so it does not name a folder that could not be prepared.
  try {
    const Path shims = data_dir_ / "tool-shims";
    EnsureSelfLinks(shims, {"orvane"});
    env.push_back("ORVANE_TOOL_SHIMS=" + shims.native());
  } catch (const Error& error) {
    log::Warn("tool-shims не разложены: окно без orvane", "err", error);
  }
  const agents::Agent* agent = windowAgent(argv, type);
  env.push_back("ORVANE_WINDOW_AGENT=" + (agent ? agent->Bin() : ""));

  // All conditions must hold: an agent window, no personal employee, a workspace that allows
  // proposals, and no off word in the daemon's own environment.
  const bool automation = NormalizeWindowType(type, argv) == WindowType::kAgent && !employee.personal &&
                          registry_.AgentProposals(workspace_id) && !IsOffWord(GetEnv("ORVANE_AUTOMATION_MCP"));
  if (automation) env.push_back("ORVANE_AUTOMATION_MCP=1");
  env.push_back("ORVANE_EMPLOYEE_ID=" + employee.id);
  // Employee "e1" without automation gets 1; with automation, or without an employee, the variable
  // is set but empty.
  env.push_back(!employee.id.empty() && !automation ? "ORVANE_TEAM_ONLY=1" : "ORVANE_TEAM_ONLY=");
  env.push_back("ORVANE_TEAM_BRIDGE=" + FirstNonEmpty({employee.team_bridge, team_bridge_}));
  return env;
}

}  // namespace orvane::session
