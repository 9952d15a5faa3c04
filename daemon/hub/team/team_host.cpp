/*
 * Answers the team's questions about Spaces, windows and chats from this daemon's own manager or,
 * through `remote_`, from the nodes of VMs. A call on one window first settles which side has it
 * and then goes wholly to that side. Both sides give the same LiveSession: describe builds it for
 * local windows, while remote ones that are fetched or listed pass through believed, which strips
 * an employee that the node may not name. KnowEmployeesBy has to come before those lookups, since
 * without it each such claim is refused.
 */
#include "hub/team/team_host.h"

#include <signal.h>

#include "base/collections.h"
#include "hub/workspace_front.h"
#include "node/answers.h"
#include "team/segment.h"

namespace orvane::hub {
namespace {

// For calls that have no local branch here: a node id that is not remote fails with a clear
// precondition error before anything is asked.
void requireRemote(std::string_view method, const std::string& node_id) {
  if (!team::IsRemoteNode(node_id)) throw Error(Code::kFailedPrecondition, "{} is only for remote/VM nodes", method);
}

}  // namespace

bool TeamHost::AgentSupportsChat(const std::string& agent) { return session::HasChatView({agent}); }

std::optional<team::WorkspaceInfo> TeamHost::Workspace(const Context& ctx, const std::string& id) {
  // The VMs are asked first, so the Space of a known VM is answered without listing the Spaces at
  // all.
  if (const auto vm = remote_.FindVm(id)) return team::WorkspaceInfo{vm->root_dir, vm->node_id, true};
  for (const auto listed = WorkspaceFront(core_).ListWorkspaces(ctx, {}); const auto& space : listed.workspaces()) {
    if (space.workspace_id() != id) continue;
    // Asked a second time because the VM may have been added while the Spaces were being listed.
    return team::WorkspaceInfo{space.root_dir(), space.node_id(), remote_.FindVm(id).has_value()};
  }
  return std::nullopt;
}

std::optional<team::LiveSession> TeamHost::GetSession(const std::string& id) {
  // A window of this daemon is described as it stands; only what another node says about its
  // windows has to be weighed.
  if (const session::SessPtr window = localWindow(id)) return describe(*window);
  auto window = remote_.Get(id);
  return window ? std::optional(believed(*std::move(window))) : std::nullopt;
}

std::vector<team::LiveSession> TeamHost::ListEmployeeSessions() {
  std::vector<team::LiveSession> found;
  for (const session::SessPtr& window : local_.manager.windows().List()) {
    if (!window->EmployeeID().empty()) found.push_back(describe(*window));
  }
  for (team::LiveSession& window : remote_.ListOfEmployees()) {
    // The test for an empty id has to follow believed, which clears an id it does not accept; a
    // refused window thus drops out of the list.
    if (window = believed(std::move(window)); !window.employee_id.empty()) found.push_back(std::move(window));
  }
  return found;
}

// A node names the employee of each of its windows, and can name any whose id it has learnt. An employee's window runs
// on the node of its Space's VM, so one elsewhere is taken for no employee's: it would be given the employee's history
// to read, its memory and instructions with each message, and the employee's turns.
team::LiveSession TeamHost::believed(team::LiveSession window) {
  if (window.employee_id.empty()) return window;
  // For example, an employee stored in a Space on vm-1 but claimed by vm-2 is refused with vm-1 as
  // the owner; one whose Space has no VM is refused with the local node as the owner. An unknown
  // employee or an empty Space ends the same way, without a search for a VM.
  const auto space = space_of_employee_ ? space_of_employee_(window.employee_id) : std::nullopt;
  const auto vm = space && !space->empty() ? remote_.FindVm(*space) : std::nullopt;
  if (vm && vm->node_id == window.node_id) return window;
  core_.routes.Refuse(window.node_id, "employee of a window", window.employee_id,
                      vm ? vm->node_id : std::string(node::kLocalId));
  // Only the claim is dropped. GetSession still returns the window, as one that belongs to no
  // employee.
  window.employee_id.clear();
  return window;
}

team::LiveSession TeamHost::CreateEmployeeChat(const Context& ctx, const team::CreateEmployeeChatInput& input) {
  if (team::IsRemoteNode(input.node_id)) return remote_.Create(ctx, input);
  session::ChatSpec spec{.workspace_id = input.workspace_id,
                         .chat_name = input.chat_name,
                         .cwd = input.cwd,
                         .argv = input.argv,
                         .resume_id = input.resume_id,
                         .employee = node::EmployeeSettings(input.employee)};
  spec.employee.prompt_file = input.prompt_file;
  spec.employee.preamble_file = input.preamble_file;
  return describe(*node::Answering([&] { return local_.manager.CreateChat(std::move(spec)); }));
}

void TeamHost::KillSession(const Context& ctx, const std::string& id) {
  const session::SessPtr window = localWindow(id);
  if (!window) return remote_.Kill(ctx, id);
  // Noted before the signal, so that the reason is already on record when the process exits.
  window->NoteKill("team");
  // This does not wait for the end; a caller that needs it goes on to WaitSessionExit.
  window->Kill(SIGTERM);
}

void TeamHost::WaitSessionExit(const Context& ctx, const std::string& id) {
  const session::SessPtr window = localWindow(id);
  if (!window) return remote_.WaitExit(ctx, id);
  window->Done().Wait(ctx);
}

void TeamHost::AttachChat(const Context& ctx, const std::string& id, int64_t from, const team::SendChatEvent& send) {
  // Here the remote side is asked first, and every id that it does not own goes to the local node,
  // which also has to answer for an id that nobody knows.
  if (remote_.Owns(id)) return remote_.AttachChat(ctx, id, from, send);
  local_.AttachChatEvents(ctx, id, from, send);
}

api::ReadChatLogResponse TeamHost::ReadChatLog(const Context& ctx, const std::string& node_id,
                                               const api::ReadChatLogRequest& request) {
  requireRemote("ReadChatLog", node_id);
  return remote_.Ask(ctx, node_id, &Node::ReadChatLog, request);
}

api::SyncEmployeeMemoryResponse TeamHost::SyncEmployeeMemory(const Context& ctx, const std::string& node_id,
                                                             const api::SyncEmployeeMemoryRequest& request) {
  requireRemote("SyncEmployeeMemory", node_id);
  return remote_.Ask(ctx, node_id, &Node::SyncEmployeeMemory, request);
}

std::vector<api::AgentLimits> TeamHost::AgentLimits(const Context& ctx) {
  std::vector<api::AgentLimits> limits;
  // A failure is swallowed and leaves the list empty, so the caller cannot tell it from a node
  // that has no limits to show.
  Try([&] { Append(limits, local_.GetAgentLimits(ctx, {}).agents()); });
  return limits;
}

session::HeadlessProc TeamHost::HeadlessProc(const std::string& run_name, const Strings& argv) {
  return local_.manager.env().Headless(run_name, argv);
}

team::LiveSession TeamHost::describe(const session::Sess& window) const {
  // The check for an empty argv also guards the index below. An agent window started as
  // /usr/bin/claude is shown as "claude", and a window of another type gets an empty agent.
  const bool is_agent = window.WindowType() == session::WindowType::kAgent && !window.Argv().empty();
  return {.id = window.ID(),
          .workspace_id = window.WorkspaceID(),
          .node_id = node::kLocalId,
          .employee_id = window.EmployeeID(),
          .window_agent = is_agent ? BaseName(window.Argv()[0]) : "",
          .agent_session_id = window.AgentSessionID(),
          .checkpoint = local_.manager.notes().CheckpointFor(window.ID()).text,
          .running = window.Running()};
}

}  // namespace orvane::hub
