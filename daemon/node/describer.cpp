#include "node/describer.h"

#include "node/answers.h"

namespace orvane::node {
namespace {

api::Isolation nodeIsolation() {
  const std::string kind = GetEnv("ORVANE_NODE_ISOLATION");
  if (kind == "docker") return api::ISOLATION_DOCKER;
  return kind == "apple_container" ? api::ISOLATION_APPLE_CONTAINER : api::ISOLATION_HOST;
}

}  // namespace

api::Session Describer::Describe(const session::Sess& window) {
  const bool running = window.Running();
  api::Session out;
  out.set_id(window.ID());
  out.set_workspace_id(window.WorkspaceID());
  out.set_chat_name(FirstNonEmpty({window.ChatName(), "terminal"}));
  out.set_cwd(window.Cwd());
  out.mutable_argv()->Add(window.Argv().begin(), window.Argv().end());
  out.set_isolation(nodeIsolation());
  out.set_state(running ? api::SESSION_STATE_RUNNING : api::SESSION_STATE_EXITED);
  *out.mutable_created_at() = ToTimestamp(window.CreatedAt());
  out.set_exit_code(window.ExitCode());
  if (running) out.set_current_dir(window.CurrentDir());
  out.set_last_command(window.LastCommand());
  out.set_type(static_cast<api::WindowType>(window.WindowType()));
  out.set_view(session::ChatRemote::From(window) ? api::WINDOW_VIEW_CHAT : api::WINDOW_VIEW_NATIVE);
  out.set_agent_session_id(window.AgentSessionID());
  out.set_employee_id(window.EmployeeID());
  out.set_last_activity_ms(UnixMs(manager_.LastActivity(window)));

  out.set_note(manager_.notes().NoteFor(window.ID()));
  if (const auto checkpoint = manager_.notes().CheckpointFor(window.ID()); !checkpoint.text.empty()) {
    out.set_checkpoint(checkpoint.text);
    out.set_checkpoint_at_ms(UnixMs(checkpoint.at));
  }
  return out;
}

}  // namespace orvane::node
