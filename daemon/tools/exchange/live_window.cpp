/*
 * Copies what the exchange code needs out of the running sessions into plain records, sorted by
 * id.
 */
#include "tools/exchange/live_window.h"

#include "agents/agent.h"
#include "tools/files/request_folder.h"

namespace orvane::tools {
namespace {

std::string windowAgentOf(const session::Sess& window) {
  const auto* agent = window.WindowType() == session::WindowType::kAgent ? session::AgentOf(window.Argv()) : nullptr;
  return agent ? agent->Bin() : "";
}

}  // namespace

LiveWindows LiveSessions(const session::WindowTable& table) {
  LiveWindows windows;
  for (const session::SessPtr& window : table.ListRunning()) {
    // The id later becomes a directory name in the path of the window's request folder, so "../x"
    // must not get through.
    if (!ValidRequestID(window->ID())) continue;
    windows.push_back(
        {window->ID(), window->WorkspaceID(), window->ChatName(), windowAgentOf(*window), window->EmployeeID()});
  }
  std::ranges::sort(windows, {}, &LiveWindow::id);
  return windows;
}

}  // namespace orvane::tools
