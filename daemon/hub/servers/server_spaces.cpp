#include "hub/servers/server_spaces.h"

#include "base/regex.h"
#include "hub/bridges/twins.h"
#include "remote/sync/ignore.h"

namespace orvane::hub {
namespace {

constexpr Duration kServerCheckLimit = 5s, kUndoLimit = 30s;

std::vector<Operation::Step> stepsOf(bool synced) {
  std::vector<Operation::Step> steps = {
      {"server", "Check the server"}, {"folder", "Create the folder on the server"}, {"space", "Create the Space"}};
  if (synced) Append(steps, {{"sync", "Start folder sync"}, {"initial_sync", "Initial sync"}});
  return steps;
}

// Names may share a slug, and two Spaces that were synced into one folder would mix their files.
std::string makeFolder(const Context& ctx, Node& node, const remote::SSH& ssh,
                       const api::CreateWorkspaceRequest& request) {
  if (!IsBlank(request.remote_dir())) return ssh.MkdirAbs(ctx, Trimmed(request.remote_dir()));
  std::set<std::string> taken;
  for (const auto listed = node.ListWorkspaces(ctx, {}); const api::WorkspaceSummary& space : listed.workspaces()) {
    if (space.workspace_id() != request.workspace_id()) taken.insert(space.root_dir());
  }
  const std::string wanted = "~/orvane/" + Slug(request.profile().name(), "workspace");
  std::string folder = ssh.MkdirAbs(ctx, wanted);
  for (int number = 2; taken.erase(folder); ++number) folder = ssh.MkdirAbs(ctx, fmt::format("{}-{}", wanted, number));
  return folder;
}

bool inConflict(const api::SyncStatus& status, const std::string& relative_path) {
  if (status.conflict_paths_size() < status.conflicts()) return true;  // it may be one of those not listed
  return std::ranges::any_of(status.conflict_paths(), [&](const std::string& conflict) {
    const std::string_view root = Trim(conflict, "/");
    return !root.empty() && IsWithin(root, relative_path);
  });
}

}  // namespace

std::string Slug(std::string_view name, std::string_view fallback) {
  static const Regex kOthers("[^a-z0-9-]+");
  return FirstNonEmpty({Trim(kOthers.ReplaceAll(ToLower(name), "-"), "-"), fallback});
}

ServerSpaces::ServerSpaces(Core& core, ServerRegistry& registry, const ServerLinks& links, FolderSync& sync)
    : MachineKind(core.routes), core_(core), registry_(registry), links_(links), sync_(sync) {
  leaveOthersSpaces();  // before they are bound to a server
  // A server's Space is its node's, whatever another node lists.
  routes_.BindWith([this](const std::string& workspace_id) -> std::optional<std::string> {
    for (const ServerEntry& server : registry_.All()) {
      if (Has(server.workspaces, workspace_id)) return server.node_id;
    }
    return std::nullopt;
  });
  routes_.OnRemoteWorkspace([this](const std::string& node_id, const std::string& workspace_id) {
    record([&](ServerEntry& server) {
      if (server.node_id == node_id && !Has(server.workspaces, workspace_id)) server.workspaces.push_back(workspace_id);
    });
  });
}

api::CreateWorkspaceResponse ServerSpaces::Create(const Context& ctx, const Route& route,
                                                  const api::CreateWorkspaceRequest& request) {
  const std::string local_dir = Trimmed(request.profile().root_dir());
  if (!local_dir.empty() && sync_.unavailable()) throw sync_.unavailable()->WithCode(Code::kFailedPrecondition);
  const std::string target = registry_.ByNode(route.id).value_or(ServerEntry{}).target;
  const remote::SSH ssh = Failing(Code::kInternal, "", [&] { return links_.Driver(target); });
  const auto client = core_.nodes.Remote(route.id);
  if (!client) throw Error(Code::kUnavailable, "server {} is not connected", route.id);

  Operation operation(core_.events, request.op_id(), stepsOf(!local_dir.empty()));
  return operation.Run([&] {
    operation.Next("server");
    operation.Note(target);
    Failing(Code::kUnavailable, fmt::format("server {} does not respond", target),
            [&] { client->Handshake(ctx.WithTimeout(kServerCheckLimit)); });
    core_.nodes.MarkUp(route.id);

    const auto created = createOnNode(ctx, route, ssh, request, operation);
    remember(route.id, created);  // before its sync: a Space that is another's gets none
    if (!local_dir.empty()) {
      const Strings ignore(request.sync_ignore().begin(), request.sync_ignore().end());
      const std::string remote = target + ":" + created.profile().root_dir();
      startSync(ctx, route, {created.workspace_id(), local_dir, remote, ignore}, operation);
    }
    return created;
  });
}

api::CreateWorkspaceResponse ServerSpaces::createOnNode(const Context& ctx, const Route& route, const remote::SSH& ssh,
                                                        api::CreateWorkspaceRequest request, Operation& operation) {
  operation.Next("folder");
  const Permit alone = choosing_folder_.Lock(ctx, ssh.Target());
  const std::string folder =
      Failing(Code::kUnavailable, "server folder", [&] { return makeFolder(ctx, *route.node, ssh, request); });
  operation.Note(folder);

  operation.Next("space");
  request.clear_remote_dir();
  request.clear_sync_ignore();
  request.clear_op_id();
  request.mutable_profile()->set_root_dir(folder);
  auto created = route.Call(&Node::CreateWorkspace, ctx, request);
  created.mutable_profile()->set_root_dir(folder);  // what is synced is ours to say, not the node's
  operation.Workspace(created.workspace_id());
  return created;
}

void ServerSpaces::startSync(const Context& ctx, const Route& route, const remote::SyncSpec& spec,
                             Operation& operation) {
  const auto delete_space = [&] {
    api::DeleteWorkspaceRequest request;
    request.set_workspace_id(spec.workspace_id);
    Try([&] { route.node->DeleteWorkspace(Timeout(kUndoLimit), request); });
    routes_.ForgetWorkspace(spec.workspace_id);
    forget(spec.workspace_id);
  };
  operation.Next("sync");
  operation.Note("The first time installs the sync agent on the server");
  if (const auto error = Try([&] { sync_.Start(ctx, spec); })) {
    delete_space();
    throw error->Wrap("sync failed to start").WithCode(Code::kFailedPrecondition);
  }
  operation.Next("initial_sync");
  if (const auto error = Try([&] { sync_.WaitInitial(ctx, spec.workspace_id, operation); })) {
    if (!ctx.Done()) {  // a client that merely stopped waiting keeps its Space
      sync_.Terminate({}, spec.workspace_id);
      delete_space();
    }
    throw error->Wrap("initial sync").WithCode(Code::kFailedPrecondition);
  }
}

void ServerSpaces::Delete(const Context& ctx, const Route& route, const api::DeleteWorkspaceRequest& request) {
  MachineKind::Delete(ctx, route, request);
  sync_.Terminate({}, request.workspace_id());  // nobody could ask for this again, so the client's leaving is ignored
  forget(request.workspace_id());
}

void ServerSpaces::DescribeWorkspaces(const Context& ctx, NodeResult<Workspaces>& listed) {
  MachineKind::DescribeWorkspaces(ctx, listed);
  if (!listed.error) {
    std::set<std::string> ids;
    for (const api::WorkspaceSummary& space : listed.value) ids.insert(space.workspace_id());
    record([&](ServerEntry& server) {
      if (server.node_id == listed.id) server.workspaces.assign(ids.begin(), ids.end());
    });
  }
  if (listed.value.empty()) return;
  const auto syncs = sync_.List(ctx);
  for (api::WorkspaceSummary& space : listed.value) {
    if (const remote::SyncSession* session = Find(syncs->sessions, space.workspace_id())) {
      *space.mutable_sync() = session->status;
    } else if (syncs->error) {
      space.mutable_sync()->set_state(api::SYNC_STATE_ERROR);
      space.mutable_sync()->set_message(syncs->error->message());
    }
  }
}

std::optional<api::NodeInfo> ServerSpaces::DescribeNode(const node::Remote& remote) const {
  const auto server = registry_.ByNode(remote.id);
  if (!server) return std::nullopt;
  auto info = MachineKind::DescribeNode(remote);
  info->set_kind(api::NODE_KIND_SERVER);
  info->set_ssh_target(server->target);
  info->set_os(server->os);
  return info;
}

std::optional<ProjectFolder> ServerSpaces::Project(const Context& ctx, const std::string&,
                                                   const std::string& workspace_id) {
  const auto session = sync_.Of(ctx, workspace_id);
  if (!session) return std::nullopt;
  const api::SyncStatus& status = session->status;
  const api::SyncState working[] = {api::SYNC_STATE_IDLE, api::SYNC_STATE_SYNCING, api::SYNC_STATE_CONFLICT};
  if (status.local_dir().empty() || status.remote_dir().empty() || !Has(working, status.state())) return std::nullopt;
  const Strings ignore = session->ignore.empty() ? remote::DefaultIgnore() : session->ignore;
  return ProjectFolder{status.local_dir(), status.remote_dir(), [=](const std::string& relative_path) {
                         return !remote::Ignored(ignore, relative_path) && !inConflict(status, relative_path);
                       }};
}

api::WorkspaceSummary ServerSpaces::MirrorPlace(const Context& ctx, const std::string& workspace_id) {
  api::WorkspaceSummary place = MachineKind::MirrorPlace(ctx, workspace_id);
  place.set_root_dir(sync_.Of(ctx, workspace_id).value_or(remote::SyncSession{}).status.local_dir());
  return place;
}

bool ServerSpaces::TargetShared(const ServerEntry& server) const {
  return std::ranges::count(registry_.All(), server.target, &ServerEntry::target) > 1;
}

void ServerSpaces::Abandon(const Context& ctx, const ServerEntry& server) {
  for (const std::string& id : spacesOf(ctx, server)) {
    sync_.Terminate(ctx, id);
    core_.features.Tell(&Feature::WorkspaceDeleting, ctx, id);
    CloseMirror(ctx, core_, id, true);
    routes_.ForgetWorkspace(id);
    forget(id);
  }
}

// A server that does not answer cannot be asked, so every record that may name its Spaces is read.
std::set<std::string> ServerSpaces::spacesOf(const Context& ctx, const ServerEntry& server) {
  std::set<std::string> ids(server.workspaces.begin(), server.workspaces.end());
  for (const api::WorkspaceSummary& space : routes_.CachedWorkspaces(server.node_id)) ids.insert(space.workspace_id());
  if (sync_.unavailable() || TargetShared(server)) return ids;
  const auto syncs = sync_.List(ctx);
  if (syncs->error) log::Warn("sync: сессии сервера не прочитаны", "node", server.node_id, "err", *syncs->error);
  for (const auto& [id, session] : syncs->sessions) {
    if (session.remote == server.target) ids.insert(id);
  }
  return ids;
}

// A list kept before the hub weighed its nodes' claims may name a Space of another's: the hub's own, a VM's, another
// node's, or one that an entry before lists. Bound to the server, it would be routed to it whenever it lists it, and
// let go of with it, runs and mirror and all; so it goes, and the log says so once.
void ServerSpaces::leaveOthersSpaces() {
  std::map<std::string, std::string> first;                          // Space -> the server that lists it first
  std::map<std::string, std::map<std::string, std::string>> others;  // server -> Space -> its owner
  for (const ServerEntry& server : registry_.All()) {
    for (const std::string& id : server.workspaces) {
      const auto [listed, alone] = first.emplace(id, server.node_id);
      const std::string owner = alone ? routes_.OwnerOfSpace(server.node_id, id) : listed->second;
      if (!owner.empty() && owner != server.node_id) others[server.node_id][id] = owner;
    }
  }
  for (const auto& [node_id, spaces] : others) {
    for (const auto& [id, owner] : spaces) {
      log::Warn("remote: сервер назвал чужой Space, он убран из его списка", "node", node_id, "workspace", id, "owner",
                owner);
    }
  }
  if (others.empty()) return;
  record([&](ServerEntry& server) {
    const auto spaces = others.find(server.node_id);
    if (spaces != others.end())
      std::erase_if(server.workspaces, [&](const auto& id) { return spaces->second.contains(id); });
  });
}

void ServerSpaces::record(const std::function<void(ServerEntry&)>& edit) {
  log::TryOrWarn([&] { registry_.Edit(edit); }, "remote: Space серверов не записаны", "file", "servers.json");
}

void ServerSpaces::forget(const std::string& workspace_id) {
  record([&](ServerEntry& server) { std::erase(server.workspaces, workspace_id); });
}

}  // namespace orvane::hub
