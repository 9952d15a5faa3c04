// Whom an agent tool serves, and so by which road it reaches the hub: inside a window through request files, outside
// one through the hub's API. A plain value that every operation takes; the tools keep no other state.
#pragma once

#include "base/clock.h"
#include "base/env.h"
#include "tools/files/request_folder.h"

namespace orvane::tools {

// How long the hub may take to answer a request file, and how often a window looks for the answer.
inline constexpr Duration kAnswerWait = 15s, kAnswerPoll = 200ms;

inline constexpr Sentinel ErrNotInWindow{"not inside a Orvane window"};

struct AutomationCtx {
  // From the ORVANE_ variables that every window carries.
  static AutomationCtx FromEnv(Env env);

  bool InWindow() const { return !session_id.empty() && !data_dir.empty(); }

  // Throws unless the window is one of this machine, and not the agent of an automation run.
  void CheckWindow() const;

  // One of the window's request folders. Checks the window.
  RequestFolder ReqDir(std::string_view name) const;

  // Asks `done` now and after each `interval`. False when `limit` has passed or `ctx` ended first.
  bool Await(const Context& ctx, Duration limit, Duration interval, const std::function<bool()>& done) const;

  // Writes `request` under a new id, which it returns.
  std::string Send(const RequestFolder& folder, auto request, FileKind kind = kRequest) const {
    request.id = NewRequestID();
    request.created_at_ms = clock->NowMs();
    folder.Write(request.id, kind, request);
    return request.id;
  }

  // Waits for the one answer to a request that was sent, and leaves neither file behind. Throws when none comes.
  template <class Answer>
  Answer TakeAnswer(const Context& ctx, const RequestFolder& folder, const std::string& id, FileKind kind,
                    Duration interval) const {
    std::optional<Answer> answer;
    Await(ctx, kAnswerWait, interval, [&] { return (answer = folder.TryRead<Answer>(id, kind)).has_value(); });
    folder.Remove(id, kRequest);  // first, or the node would take it for unanswered
    if (!answer) throwUnanswered(ctx);
    folder.Remove(id, kind);
    return std::move(*answer);
  }

  std::string Getenv(std::string_view name) const { return LookupEnv(env, name).value_or(""); }
  bool UseFileTeamBridge() const { return EqualFold(Trim(team_bridge), "file"); }

  std::string data_dir, session_id, workspace_id;
  std::string window_agent;
  std::string employee_id;  // empty unless the window is an employee's
  bool team_only = false;   // only the status line and the employee's history are offered
  std::string team_bridge;
  std::string hub_url;
  Env env;
  Clock* clock = &Clock::Real();
  bool inactive = false;  // the MCP server offers nothing

 private:
  [[noreturn]] static void throwUnanswered(const Context& ctx);
};

}  // namespace orvane::tools
