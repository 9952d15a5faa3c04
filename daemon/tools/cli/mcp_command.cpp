/*
 * Works out which window an MCP server is for and then serves it on the command's standard
 * streams. The window comes either from the flags or, when they name none, as a whole from the
 * environment.
 */
#include "agents/agent.h"
#include "base/flags.h"
#include "tools/cli/tool.h"
#include "tools/mcp/server.h"

namespace orvane::tools {
namespace {

// The plug-in is loaded wherever its agent runs. It keeps silent outside a window, in one that is offered no tools, and
// in one whose agent has a server of its own.
bool pluginMCPInactive(const AutomationCtx& tool) {
  // An agent that ByBin does not know gives null and does not by itself silence the plug-in.
  const agents::Agent* agent = agents::ByBin(tool.window_agent);
  const bool offered = tool.Getenv("ORVANE_AUTOMATION_MCP") == "1" || !tool.employee_id.empty();
  return !tool.InWindow() || !offered || (agent && agent->SupportsMCP());
}

}  // namespace

int RunMCP(const Strings& words, const Console& console) {
  const auto from_env = AutomationCtx::FromEnv(console.env);
  // Only the hub address and the environment are carried over, so that the identity fields below
  // show what the flags gave.
  AutomationCtx tool{.hub_url = from_env.hub_url, .env = console.env};
  FlagSet flags("mcp");
  flags.Add("session", tool.session_id, "id окна");
  flags.Add("data-dir", tool.data_dir, "каталог данных демона");
  flags.Add("workspace", tool.workspace_id, "Space окна");
  flags.Add("agent", tool.window_agent, "агент окна (бинарь)");
  flags.Add("employee", tool.employee_id, "id сотрудника Team");
  flags.Add("team-only", tool.team_only, "только инструменты Team и window_checkpoint");
  flags.Add("team-bridge", tool.team_bridge, "транспорт истории сотрудника (file — через файлы окна)");
  if (const auto error = Try([&] { flags.Parse(words); })) {
    console.Notice((error->Is(ErrHelp) ? "" : error->message() + "\n") + flags.Usage());
    return kExitUsage;
  }

  if (tool.InWindow()) {
    tool.team_bridge = FirstNonEmpty({Trim(tool.team_bridge), from_env.team_bridge});
  } else if (tool.session_id.empty() && tool.data_dir.empty()) {
    // Replaces everything, flags included; `inactive` must therefore be set after it.
    tool = from_env;
    tool.inactive = pluginMCPInactive(tool);
  } else {
    return console.Fail(kExitUsage,
                        "mcp: --session and --data-dir are required (or neither: the window comes from env)");
  }
  // Standard output carries the protocol from here on, which is why the complaints above go to
  // standard error.
  ServeMCP({}, console.in, console.out, tool);
  return 0;
}

}  // namespace orvane::tools
