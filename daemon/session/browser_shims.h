// On a machine without the user's browser, windows find links to this executable under the names of the usual browser
// launchers. Such a shim leaves a web link in sessions/<id>/open-request.json; the node reports it with the window, and
// the client opens it.
#pragma once

#include <optional>

#include "base/env.h"
#include "base/json.h"

namespace orvane::session {

struct OpenRequest {
  std::string id, url;
  int64_t at_ms = 0;

  void Fields(json::Fields& field);
};

// Lays the shims out and returns what a window or run needs to find them. Empty, with a warning, when that fails.
Env BrowserEnv(const Path& data_dir, const std::string& id);

bool IsBrowserShimName(std::string_view program);

// Returns the exit status. Anything but a web link goes to the real program of that name, which replaces this process.
int RunBrowserShim(const std::string& name, const Strings& args);

// Replaces the window's earlier request.
void WriteOpenRequest(const Path& data_dir, const std::string& session_id, const std::string& link, Time now);

// The window's request while it is to be shown: for two minutes. One that has no use left is removed.
std::optional<OpenRequest> FreshOpenRequest(const Path& data_dir, const std::string& session_id, Time now);

// The same while its callbacks may be relayed: for a quarter of an hour.
std::optional<OpenRequest> RelayOpenRequest(const Path& data_dir, const std::string& session_id, Time now);

}  // namespace orvane::session
