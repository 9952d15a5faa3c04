// What the daemon adds to the environment of a window or a headless run: the way through the cache proxy, and the
// variables that tell the agent tools whom they serve. Thread-safe; owned by the manager.
#pragma once

#include <map>

#include "session/process_env.h"
#include "session/spaces/registry.h"

namespace orvane::session {

// How a saved window reached the model API. Empty for a new window, and for a program that the proxy does not serve.
inline constexpr std::string_view kRouteCacheProxy = "cacheproxy", kRouteDirect = "direct";

// What makes a chat window an employee's.
struct EmployeeSpawn {
  std::string id;  // empty for an ordinary window
  bool personal = false;
  Path prompt_file, preamble_file;
  Strings allow_tools;
  std::map<std::string, std::string> chat_settings;
  std::string team_bridge;  // empty: the manager's own
};

struct HeadlessProc {
  Path path;  // absolute
  Strings argv;
  Env env;
};

class WindowEnv {
 public:
  WindowEnv(Path data_dir, const Registry& registry, std::string team_bridge, bool browser_bridge)
      : data_dir_(std::move(data_dir)),
        registry_(registry),
        team_bridge_(std::move(team_bridge)),
        browser_bridge_(browser_bridge) {}

  // A window's extra environment.
  Env ForWindow(const std::string& id, const std::string& workspace_id, const Strings& argv, WindowType type,
                std::string_view route, const EmployeeSpawn& employee = {}) const;

  // Throws when the program cannot be found.
  HeadlessProc Headless(const std::string& run_id, const Strings& argv) const;

  // The route to save for a running window. One that went directly only because the proxy is down keeps `saved_route`.
  std::string RouteOf(const Sess& window, std::string_view saved_route) const;

  // Where the cache proxy listens; "" while it does not.
  std::string CacheProxyURL() const { return cache_proxy_url_.Copy(); }
  void SetCacheProxyURL(std::string url) { *cache_proxy_url_.Lock() = std::move(url); }

  const std::string& TeamBridge() const { return team_bridge_; }
  bool BrowserBridge() const { return browser_bridge_; }

 private:
  Env proxyEnv(const std::string& id, const Strings& argv, WindowType type, std::string_view route) const;
  Env toolEnv(const std::string& id, const std::string& workspace_id, const Strings& argv, WindowType type,
              const EmployeeSpawn& employee) const;

  const Path data_dir_;
  const Registry& registry_;
  const std::string team_bridge_;
  const bool browser_bridge_;
  Guarded<std::string> cache_proxy_url_;
};

}  // namespace orvane::session
