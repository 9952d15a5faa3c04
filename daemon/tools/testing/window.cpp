/*
 * Plays the node and the hub in the test's own process, over the request files in a temporary
 * home. A tool that waits for an answer calls Sleep, which runs the test's script, which in turn
 * writes the answer before the tool looks again.
 */
#include "tools/testing/window.h"

namespace orvane::tools {

bool RushingClock::Sleep(const Context& ctx, Duration d) {
  // The clock moves first, so that the script already sees the time after the sleep.
  Advance(d);
  slept += d;
  on_sleep();
  return !ctx.Done();
}

WindowTest::WindowTest() {
  MakeDirs(home_ / "sessions/w");
  tool_ = AutomationCtx::FromEnv({"ORVANE_DATA_DIR=" + home_.path().native(), "ORVANE_SESSION_ID=w",
                                  "ORVANE_WORKSPACE_ID=space", "ORVANE_WINDOW_AGENT=claude", "ORVANE_TEAM_BRIDGE=file",
                                  "TZ=:Europe/Paris"});
  tool_.clock = &clock_;
}

void WindowTest::hubSends(const std::string& text) { exchange(Parsed<api::SyncAgentRequestsRequest>(addressed(text))); }

void WindowTest::hubSendsTeam(const std::string& text) {
  ApplyTeamResponses(home_.path(), Parsed<api::SyncTeamRequestsRequest>(addressed(text)));
}

api::SyncAgentRequestsResponse WindowTest::exchange(const api::SyncAgentRequestsRequest& request) {
  return SyncAgentRequests(
      home_.path(), windows_, [](const std::string&) { return true; }, request);
}

std::string WindowTest::addressed(const std::string& text) {
  // With no request file there, the ID found last is kept.
  for (const Path& request : Glob(home_ / "sessions/w", "*/*.json")) latest_request_ = request.stem();
  // Every "$" is replaced, so a script cannot hold one for itself.
  return ReplaceAll(text, "$", fmt::format(R"(session_id: "w" request_id: "{}")", latest_request_));
}

}  // namespace orvane::tools
