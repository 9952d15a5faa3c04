// Who is asking. The node takes that from the running window itself, never from a request file.
#pragma once

#include "session/window_table.h"

namespace orvane::tools {

struct LiveWindow {
  std::string id, workspace_id, chat_name;
  std::string agent;  // empty unless it is the window of a known agent
  std::string employee_id;
};
using LiveWindows = std::vector<LiveWindow>;

// The running windows, by id.
LiveWindows LiveSessions(const session::WindowTable& table);

}  // namespace orvane::tools
