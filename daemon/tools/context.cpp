/*
 * Reads from the environment which window a tool serves, checks that window and waits for answers.
 * FromEnv fills a plain value once; later calls work from its fields and do not look at the
 * process environment again. ReqDir goes through CheckWindow, so a request folder is handed out
 * only for a window that passed.
 */
#include "tools/context.h"

#include "session/data_dir.h"

namespace orvane::tools {
namespace {

constexpr std::string_view kDefaultHubURL = "http://127.0.0.1:7333";

}  // namespace

AutomationCtx AutomationCtx::FromEnv(Env env) {
  // The environment is moved in first, because Getenv below reads it from `tool`.
  AutomationCtx tool{.env = std::move(env)};
  tool.data_dir = tool.Getenv("ORVANE_DATA_DIR");
  tool.session_id = tool.Getenv("ORVANE_SESSION_ID");
  tool.workspace_id = tool.Getenv("ORVANE_WORKSPACE_ID");
  tool.window_agent = tool.Getenv("ORVANE_WINDOW_AGENT");
  tool.employee_id = Trimmed(tool.Getenv("ORVANE_EMPLOYEE_ID"));
  // An employee's window is team-only by default and needs ORVANE_AUTOMATION_MCP=1 to get the
  // rest. ORVANE_TEAM_ONLY=1 wins over that.
  tool.team_only = tool.Getenv("ORVANE_TEAM_ONLY") == "1" ||
                   (!tool.employee_id.empty() && tool.Getenv("ORVANE_AUTOMATION_MCP") != "1");
  tool.team_bridge = Trimmed(tool.Getenv("ORVANE_TEAM_BRIDGE"));
  tool.hub_url = FirstNonEmpty({TrimRight(Trim(tool.Getenv("ORVANE_HUB_URL")), "/"), kDefaultHubURL});
  return tool;
}

void AutomationCtx::CheckWindow() const {
  // Has to come before the id becomes part of a path below; "../x" is refused here.
  if (!ValidRequestID(session_id)) throw Error("bad ORVANE_SESSION_ID {}", Quote(session_id));
  if (IsDir(Path(data_dir) / "runs" / session_id)) throw Error("automation runs cannot propose or run automations");
  if (!IsDir(session::SessionDir(data_dir, session_id))) {
    throw Error("window {} is not known to Orvane on this machine", session_id);
  }
}

RequestFolder AutomationCtx::ReqDir(std::string_view name) const {
  CheckWindow();
  return {data_dir, session_id, name};
}

bool AutomationCtx::Await(const Context& ctx, Duration limit, Duration interval,
                          const std::function<bool()>& done) const {
  const Instant start = clock->Monotonic();
  // Asks before looking at the clock, so even a zero limit gets one try. The limit is checked
  // before each sleep, so the wait may overrun it by about one interval, and `done` is asked once
  // more after that sleep.
  while (!done()) {
    if (clock->Monotonic() - start >= limit || !clock->Sleep(ctx, interval)) return false;
  }
  return true;
}

void AutomationCtx::throwUnanswered(const Context& ctx) {
  // Await returns false both for a timeout and for an ended context. Checking the context first
  // keeps a cancelled call from being reported as a silent hub.
  ctx.Check();
  throw Error("Orvane did not answer in time (is the Orvane app running?); try again shortly");
}

}  // namespace orvane::tools
