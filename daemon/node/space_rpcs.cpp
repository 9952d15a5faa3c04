/*
 * Serves Spaces by turning API messages into session types, calling the manager and turning the
 * results back. The registry keeps a Space's name, folder and proposals switch, while spaces()
 * handles its saved profile, layout and windows. Calls that open or change a Space run inside
 * Answering. Listing and updating share summaryOf, so both describe a Space alike.
 */
#include "node/space_rpcs.h"

#include "base/regex.h"
#include "node/answers.h"
#include "session/tool_denies.h"

namespace orvane::node {
namespace {

// Each dash is optional and case does not matter, so 32 plain hex digits pass as well as the
// 8-4-4-4-12 form, while a name such as "../x" does not.
bool isUuid(std::string_view text) {
  static const Regex kUuid("^[0-9a-f]{8}(-?[0-9a-f]{4}){3}-?[0-9a-f]{12}$", Regex::Case::kInsensitive);
  return kUuid.Matches(text);
}

// An unset position reads as protobuf defaults, so it becomes row 0, column 0.
session::GridPos gridPos(const api::GridPosition& position) { return {position.row(), position.col()}; }

// Type and view are cast by number, so the API enums and the session enums must keep equal values.
// The two lists are copied, so the result does not depend on the request's lifetime.
session::ChatConfig savedWindow(const api::ChatConfig& chat) {
  return {.name = chat.name(),
          .argv = {chat.argv().begin(), chat.argv().end()},
          .cwd_rel = chat.cwd_rel(),
          .position = gridPos(chat.position()),
          .type = static_cast<session::WindowType>(chat.type()),
          .agent_session_id = chat.agent_session_id(),
          .note = chat.note(),
          .on_mac = chat.on_mac(),
          .checkpoint = chat.checkpoint(),
          .checkpoint_at_ms = chat.checkpoint_at_ms(),
          .view = static_cast<session::View>(chat.view()),
          .chat_settings = {chat.chat_settings().begin(), chat.chat_settings().end()}};
}

}  // namespace

api::CreateWorkspaceResponse SpaceRpcs::CreateWorkspace(const Context&, const api::CreateWorkspaceRequest& request) {
  // Checked before anything is created. An empty id is allowed and means that the registry chooses
  // one.
  if (!request.workspace_id().empty() && !isUuid(request.workspace_id())) {
    throw Error(Code::kInvalidArgument, "workspace_id {}: not a UUID", Quote(request.workspace_id()));
  }
  api::CreateWorkspaceResponse response;
  // Taken from the Space and not from the request, which may have left the id empty.
  response.set_workspace_id(Answering([&] { return create(request); }).id);
  *response.mutable_profile() = request.profile();
  // The profile echoes the request instead of being read back, except for the version, which is 1
  // whatever the client sent.
  response.mutable_profile()->set_version(1);
  return response;
}

session::Workspace SpaceRpcs::create(const api::CreateWorkspaceRequest& request) {
  const api::WorkspaceProfile& wanted = request.profile();
  session::Registry& registry = manager_.registry();
  // Must be asked before Create or Ensure: afterwards the Space is there in either case, and the
  // undo step could not tell a new one from an old one.
  const bool existed = registry.Find(request.workspace_id()).has_value();
  const session::Workspace space = request.workspace_id().empty()
                                       ? registry.Create(wanted.name(), wanted.root_dir())
                                       : registry.Ensure(request.workspace_id(), wanted.name(), wanted.root_dir());
  // Without chats no profile is saved here, and a wanted layout is not stored either.
  if (wanted.chats().empty()) return space;

  // The caller of a failed request does not learn the id, so a new Space must not stay behind.
  Cleanup undo = [&] {
    // A Space that was there before this call is kept even if saving fails. Try holds back an
    // error of Remove, since this runs while the first exception is on its way to the caller.
    if (!existed) Try([&] { registry.Remove(space.id); });
  };
  session::Profile profile{.layout = wanted.layout()};
  for (const api::ChatConfig& chat : wanted.chats()) profile.chats.push_back(savedWindow(chat));
  manager_.spaces().SaveProfile(space.id, std::move(profile));
  // Reached only when SaveProfile did not throw; from here on the Space stays.
  undo.Dismiss();
  return space;
}

api::OpenWorkspaceResponse SpaceRpcs::OpenWorkspace(const Context&, const api::OpenWorkspaceRequest& request) {
  const session::OpenedSpace opened = Answering([&] { return manager_.spaces().Open(request.workspace_id()); });
  api::OpenWorkspaceResponse response;
  response.set_workspace_id(request.workspace_id());
  response.set_layout(opened.layout);
  // Each window comes with its placement: the describer fills in the session, and the placement
  // gives the chat name, the grid cell and on_mac.
  for (const auto& [window, placement] : opened.windows) {
    api::ChatSession& chat = *response.add_chats();
    chat.set_chat_name(placement.chat_name);
    *chat.mutable_session() = describer_.Describe(*window);
    chat.mutable_position()->set_row(placement.position.row);
    chat.mutable_position()->set_col(placement.position.col);
    chat.set_on_mac(placement.on_mac);
  }
  return response;
}

api::UpdateLayoutResponse SpaceRpcs::UpdateLayout(const Context&, const api::UpdateLayoutRequest& request) {
  // Converted before Answering, so only the manager's own work runs inside it.
  std::vector<session::Placement> placements;
  for (const api::ChatPlacement& placement : request.placements()) {
    placements.push_back({placement.chat_name(), gridPos(placement.position()), placement.on_mac()});
  }
  Answering([&] { manager_.spaces().UpdateLayout(request.workspace_id(), request.layout(), placements); });
  return {};
}

api::ListWorkspacesResponse SpaceRpcs::ListWorkspaces(const Context&, const api::ListWorkspacesRequest&) {
  api::ListWorkspacesResponse response;
  // Each summary is worked out anew at every call, so the counts are current and the cost grows
  // with the number of Spaces.
  for (const session::Workspace& space : manager_.registry().List()) *response.add_workspaces() = summaryOf(space);
  return response;
}

api::UpdateWorkspaceResponse SpaceRpcs::UpdateWorkspace(const Context&, const api::UpdateWorkspaceRequest& request) {
  session::Workspace space;
  Answering([&] {
    // Skipped only when the request has the switch and no name. A name alone runs this step, the
    // switch alone the next one, and both run the two in order. With neither, Update still runs,
    // so `space` is filled in before it is summarized.
    if (!request.name().empty() || !request.has_allow_agent_proposals()) {
      space = manager_.registry().Update(request.workspace_id(), request.name(), request.root_dir());
    }
    // Tests presence and not the value, since false is a real setting that turns proposals off.
    // When both steps run, the answer shows what this later one returned.
    if (request.has_allow_agent_proposals()) {
      space = manager_.registry().SetAgentProposals(request.workspace_id(), request.allow_agent_proposals());
    }
  });
  api::UpdateWorkspaceResponse response;
  *response.mutable_workspace() = summaryOf(space);
  return response;
}

api::CloseWorkspaceResponse SpaceRpcs::CloseWorkspace(const Context& ctx, const api::CloseWorkspaceRequest& request) {
  // Passes kill_sessions on as given, so the caller decides; DeleteWorkspace offers no such
  // choice.
  Answering([&] { manager_.spaces().Close(ctx, request.workspace_id(), request.kill_sessions()); });
  return {};
}

api::DeleteWorkspaceResponse SpaceRpcs::DeleteWorkspace(const Context& ctx,
                                                        const api::DeleteWorkspaceRequest& request) {
  Answering([&] { manager_.spaces().Delete(ctx, request.workspace_id()); });
  return {};
}

api::ListNodesResponse SpaceRpcs::ListNodes(const Context&, const api::ListNodesRequest&) {
  throw Error(Code::kUnimplemented, "WorkspaceService.ListNodes: ask the hub");
}

api::AddServerResponse SpaceRpcs::AddServer(const Context&, const api::AddServerRequest&) {
  throw Error(Code::kUnimplemented, "WorkspaceService.AddServer: ask the hub");
}

api::RemoveServerResponse SpaceRpcs::RemoveServer(const Context&, const api::RemoveServerRequest&) {
  throw Error(Code::kUnimplemented, "WorkspaceService.RemoveServer: ask the hub");
}

api::WorkspaceSummary SpaceRpcs::summaryOf(const session::Workspace& space) {
  api::WorkspaceSummary summary;
  summary.set_workspace_id(space.id);
  summary.set_name(space.name);
  summary.set_root_dir(space.root_dir);
  // Counts running windows only, so a saved one that is not running is left out.
  summary.set_chat_count(manager_.windows().ListRunning(space.id).size());
  // Derived from the count just set and not from a second query, so the two agree even if a window
  // ends in between: 2 gives true, 0 gives false.
  summary.set_has_live_sessions(summary.chat_count() > 0);
  // The Space stores the switch inverted: agent_proposals_off = true is answered as false.
  summary.set_allow_agent_proposals(!space.agent_proposals_off);
  for (const std::string& rule : session::ProjectToolDenies(space.root_dir)) summary.add_agent_tools_denied(rule);
  return summary;
}

}  // namespace orvane::node
