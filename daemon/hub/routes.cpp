#include "hub/routes.h"

#include "base/collections.h"
#include "base/files.h"
#include "base/log.h"
#include "host/json_backup.h"
#include "hub/bridges/twins.h"
#include "rpc/message.h"
#include "session/data_dir.h"

namespace orvane::hub {
namespace {

Sessions listSessions(const Context& ctx, node::Node& node) {
  return std::move(*node.ListSessions(ctx, {}).mutable_sessions());
}

Workspaces listWorkspaces(const Context& ctx, node::Node& node) {
  Workspaces spaces;
  for (const auto listed = node.ListWorkspaces(ctx, {}); const api::WorkspaceSummary& space : listed.workspaces()) {
    if (space.workspace_id() != session::kDefaultWorkspace) *spaces.Add() = space;
  }
  return spaces;
}

constexpr Duration kKeepInterval = 2s;
constexpr size_t kMaxKeptBytes = 64 * MiB;
constexpr Duration kHubListLimit = 5s;
constexpr size_t kMaxRefusalsLogged = 4096;

// Leaves in `list` what `keep` keeps, in its order.
template <class List, class Keep>
void keepOnly(List& list, Keep keep) {
  int kept = 0;
  for (int i = 0; i < list.size(); ++i) {
    if (keep(*list.Mutable(i))) list.SwapElements(i, kept++);
  }
  list.DeleteSubrange(kept, list.size() - kept);
}

// What a file holds: an empty list when it is missing. One that is damaged or cannot be read is set aside beside it and
// replaced by its previous version, and the log says so; with none, nothing: it only stood in for nodes until they
// answer.
template <class List>
std::optional<List> readKept(const Path& path) {
  List list;
  std::optional<std::string> text;
  const auto unread = Try([&] { text = ReadFileIfExists(path, kMaxKeptBytes); });
  if (!text && !unread) return list;
  const auto parse = [&](const std::string& text) {
    list.Clear();
    const auto error = text.empty() ? std::optional(Error("empty")) : Try([&] { rpc::FromJson(text, list); });
    if (error) list.Clear();
    return error;
  };
  if (const auto damage = unread ? unread : parse(*text)) {
    log::Warn("hub: память об узлах не прочитана", "path", path, "err", *damage);
    if (!host::Recover(path, damage->message(), [&](const std::string& text) { return !parse(text); })) {
      return std::nullopt;
    }
  }
  return list;
}

// A Space that only the kept windows name: what they tell of it.
void rebuildSpaces(api::ListWorkspacesResponse& spaces, const api::ListSessionsResponse& windows) {
  std::set<std::string> known;
  for (const auto& space : spaces.workspaces()) known.insert(space.workspace_id());
  size_t rebuilt = 0;
  for (const auto& window : windows.sessions()) {
    const std::string& id = window.workspace_id();
    if (id.empty() || id == session::kDefaultWorkspace || !known.insert(id).second) continue;
    api::WorkspaceSummary& space = *spaces.add_workspaces();
    space.set_workspace_id(window.workspace_id());
    space.set_name(window.workspace_id());
    space.set_node_id(window.node_id());
    space.set_allow_agent_proposals(true);
    ++rebuilt;
  }
  if (rebuilt) log::Warn("hub: воркспейсы узлов восстановлены по их окнам до ответа узлов", "spaces", rebuilt);
}

// The Spaces that a window listed in `space` is read as a window of: the id as it stands, and as the team reads a
// caller's, without blanks around it, and without a mirror's suffix, since a mirror stands for its remote Space.
Strings spacesNamed(const std::string& space) {
  Strings named;
  const std::string_view read = Trim(space);
  for (const std::string_view id : {std::string_view(space), read, TrimSuffix(read, kMirrorSuffix)}) {
    if (!id.empty() && id != session::kDefaultWorkspace && !Has(named, id)) named.emplace_back(id);
  }
  return named;
}

}  // namespace

// What a node's claims are weighed against: the nodes whose holdings stand (in the table, or expected in it), and what
// the built-in node holds. That is asked at most once, and only for an id that the caches do not name, since the hub's
// own are not in them until something has listed them.
class Routes::Claims {
 public:
  explicit Claims(const Routes& routes) : local_(*routes.nodes_.Local().node) {
    for (const node::Remote& remote : routes.nodes_.Remotes()) holding_.insert(remote.id);
    holding_.merge(routes.expected_.Copy());
  }

  bool Holds(const std::string& node_id) const { return holding_.contains(node_id); }

  // Nothing when the built-in node cannot tell; one that lists nothing of that kind holds none.
  std::optional<bool> HubHasSpace(const std::string& id) {
    return has(spaces_, id, "spaces", [](const Context& ctx, node::Node& local) {
      std::set<std::string> ids;
      for (const auto listed = local.ListWorkspaces(ctx, {}); const auto& space : listed.workspaces()) {
        ids.insert(space.workspace_id());
      }
      return ids;
    });
  }
  std::optional<bool> HubHasWindow(const std::string& id) {
    return has(windows_, id, "windows", [](const Context& ctx, node::Node& local) {
      std::set<std::string> ids;
      for (const auto listed = local.ListSessions(ctx, {}); const auto& window : listed.sessions())
        ids.insert(window.id());
      return ids;
    });
  }

 private:
  struct Known {
    bool asked = false;
    std::optional<std::set<std::string>> ids;
  };

  template <class List>
  std::optional<bool> has(Known& known, const std::string& id, std::string_view what, List list) {
    if (!known.asked) {
      known.asked = true;
      const auto error = Try([&] { known.ids = list(Timeout(kHubListLimit), local_); });
      if (error && error->code() == Code::kUnimplemented) {
        known.ids.emplace();
      } else if (error) {
        log::Warn("hub: встроенный узел не перечислил своих, заявки узлов отложены", "what", what, "err", *error);
      }
    }
    if (!known.ids) return std::nullopt;
    return known.ids->contains(id);
  }

  node::Node& local_;
  std::set<std::string> holding_;
  Known spaces_, windows_;
};

// The built-in node is asked straight away only while no remote node is in the table or expected in it, and the caches
// name none for the id: a node that could not be put into the table at the start still owns what it had.
Route Routes::ForWorkspace(const Context& ctx, const std::string& workspace_id) {
  if (workspace_id.empty() || workspace_id == session::kDefaultWorkspace) return nodes_.Local();
  if (!caches_.Lock()->workspace_node.contains(workspace_id)) {
    if (!nodes_.HasRemotes() && expected_.Lock()->empty()) return nodes_.Local();
    refreshWorkspaces(ctx, workspace_id);
  }
  return Find(ValueOr(caches_.Lock()->workspace_node, workspace_id));
}

Route Routes::ForSession(const Context& ctx, const std::string& session_id) {
  if (!caches_.Lock()->session_node.contains(session_id)) {
    if (!nodes_.HasRemotes() && expected_.Lock()->empty()) return nodes_.Local();
    refreshSessions(ctx, session_id);
  }
  return Find(ValueOr(caches_.Lock()->session_node, session_id));
}

Route Routes::Find(const std::string& node_id) const {
  Route route = nodes_.Find(node_id);
  route.absent = !route.node && expected_.Lock()->contains(node_id);
  return route;
}

Strings Routes::MissingNodes() const {
  Strings missing;
  for (const std::string& id : expected_.Copy()) {
    if (!nodes_.Remote(id)) missing.push_back(id);
  }
  return missing;
}

std::string Routes::NodeOfSession(const std::string& session_id) const {
  return ValueOr(caches_.Lock()->session_node, session_id);
}

// A node that fails in a refresh has no list, and leaves the caches as they were.
void Routes::refreshWorkspaces(const Context& ctx, const std::string& wanted) {
  Try([&] {
    for (auto& space : listWorkspaces(ctx, *nodes_.Local().node)) RememberWorkspace(node::kLocalId, space);
  });
  if (caches_.Lock()->workspace_node.contains(wanted)) return;
  for (auto& result : nodes_.Fanout(ctx, listWorkspaces)) RememberWorkspaces(result.id, result.value);
}

void Routes::refreshSessions(const Context& ctx, const std::string& wanted) {
  Try([&] {
    for (auto& window : listSessions(ctx, *nodes_.Local().node)) RememberSession(node::kLocalId, window);
  });
  if (caches_.Lock()->session_node.contains(wanted)) return;
  for (auto& result : nodes_.Fanout(ctx, listSessions)) RememberSessions(result.id, result.value);
}

bool Routes::RememberSession(const std::string& node_id, api::Session& window) {
  Claims claims(*this);
  return rememberSession(node_id, window, claims);
}

bool Routes::RememberWorkspace(const std::string& node_id, api::WorkspaceSummary& space) {
  Claims claims(*this);
  return rememberWorkspace(node_id, space, claims);
}

void Routes::RememberSessions(const std::string& node_id, Sessions& windows) {
  Claims claims(*this);
  keepOnly(windows, [&](api::Session& window) { return rememberSession(node_id, window, claims); });
}

void Routes::RememberChats(const std::string& node_id, Chats& chats) {
  Claims claims(*this);
  keepOnly(chats, [&](api::ChatSession& chat) {
    return !chat.has_session() || rememberSession(node_id, *chat.mutable_session(), claims);
  });
}

void Routes::RememberWorkspaces(const std::string& node_id, Workspaces& spaces) {
  Claims claims(*this);
  keepOnly(spaces, [&](api::WorkspaceSummary& space) { return rememberWorkspace(node_id, space, claims); });
}

// A window that another node holds is one that it listed last, or that the hub keeps for it while it is out of reach;
// one that it no longer lists is free, though its route stays until another takes it.
bool Routes::rememberSession(const std::string& node_id, api::Session& window, Claims& claims) {
  const std::string& id = window.id();
  const bool remote = node_id != node::kLocalId;
  if (remote) leaveOutOthersSpace(node_id, window, claims);
  const bool unnamed = remote && !caches_.Lock()->session_node.contains(id);
  const bool hubs = unnamed && claims.HubHasWindow(id).value_or(true);
  std::string owner;
  {
    const auto caches = caches_.Lock();
    if (remote) {
      const std::string cached = ValueOr(caches->session_node, id);
      const auto held = caches->sessions.find(id);
      if (cached == node::kLocalId || (cached.empty() && hubs)) {
        owner = node::kLocalId;
      } else if (!cached.empty() && cached != node_id && claims.Holds(cached) && held != caches->sessions.end() &&
                 held->second.node_id() == cached) {
        owner = cached;
      }
    }
    if (owner.empty()) {
      caches->session_node[id] = node_id;
      if (remote) {
        window.set_node_id(node_id);
        caches->sessions[id] = window;
      }
    }
  }
  if (owner.empty() && remote) changed_.Notify();
  if (owner.empty()) return true;
  Refuse(node_id, "window", id, owner);
  return false;
}

// A window that a node lists in a Space that is another's is listed in none: as a window of that Space, it would be
// shown there, and be taken for one of its callers (by the team, say), which may act on what the Space holds.
void Routes::leaveOutOthersSpace(const std::string& node_id, api::Session& window, Claims& claims) {
  for (const std::string& named : spacesNamed(window.workspace_id())) {
    if (const std::string owner = spaceOwner(node_id, named, claims, true); !owner.empty()) {
      window.clear_workspace_id();
      Refuse(node_id, "workspace of a window", named, owner);
      return;
    }
  }
}

std::optional<std::string> Routes::bound(const std::string& workspace_id) const {
  std::optional<std::string> bound;
  for (size_t i = 0; !bound && i < bindings_.size(); ++i) bound = bindings_[i](workspace_id);
  return bound;
}

std::string Routes::spaceOwner(const std::string& node_id, const std::string& id, Claims& claims, bool in_doubt_hubs) {
  const auto bound_to = bound(id);
  const bool unnamed = !bound_to && !caches_.Lock()->workspace_node.contains(id);
  const bool hubs = unnamed && claims.HubHasSpace(id).value_or(in_doubt_hubs);
  return ownerUnder(*caches_.Lock(), node_id, id, bound_to, hubs, claims);
}

std::string Routes::OwnerOfSpace(const std::string& node_id, const std::string& workspace_id) {
  Claims claims(*this);
  return spaceOwner(node_id, workspace_id, claims, false);
}

std::optional<bool> Routes::HubHasSpace(const std::string& workspace_id) {
  Claims claims(*this);
  return claims.HubHasSpace(workspace_id);
}

std::string Routes::ownerUnder(const Caches& caches, const std::string& node_id, const std::string& id,
                               const std::optional<std::string>& bound, bool hubs, const Claims& claims) {
  if (bound) return *bound != node_id ? *bound : "";
  const std::string cached = ValueOr(caches.workspace_node, id);
  if (cached == node::kLocalId || (cached.empty() && hubs)) return std::string(node::kLocalId);
  return !cached.empty() && cached != node_id && claims.Holds(cached) ? cached : "";
}

// A Space that another node holds is one that it listed last, or that the hub keeps for it while it is out of reach.
bool Routes::rememberWorkspace(const std::string& node_id, api::WorkspaceSummary& space, Claims& claims) {
  const std::string& id = space.workspace_id();
  const bool remote = node_id != node::kLocalId;
  const auto bound_to = remote ? bound(id) : std::nullopt;
  const bool unnamed = remote && !bound_to && !caches_.Lock()->workspace_node.contains(id);
  const bool hubs = unnamed && claims.HubHasSpace(id).value_or(true);
  std::string owner;
  {
    const auto caches = caches_.Lock();
    if (remote) owner = ownerUnder(*caches, node_id, id, bound_to, hubs, claims);
    if (owner.empty()) {
      caches->workspace_node[id] = node_id;
      if (remote) {
        space.set_node_id(node_id);
        caches->workspaces[id] = space;
      }
    }
  }
  if (owner.empty() && remote) changed_.Notify();
  if (!owner.empty()) {
    Refuse(node_id, "workspace", id, owner);
    return false;
  }
  if (remote && on_remote_workspace_) on_remote_workspace_(node_id, id);
  return true;
}

Error Routes::NotItsOwn(const std::string& node_id, std::string_view kind, const std::string& id) {
  return Error(Code::kInternal, "node {}: answered with the {} {}, which is another's", node_id, kind, Quote(id));
}

void Routes::Refuse(const std::string& node_id, std::string_view kind, const std::string& id,
                    const std::string& owner) {
  {
    const auto logged = refusals_logged_.Lock();
    if (logged->size() >= kMaxRefusalsLogged || !logged->insert(fmt::format("{}\n{}\n{}", node_id, kind, id)).second) {
      return;
    }
  }
  log::Warn("hub: узел назвал чужой id, он не принят", "node", node_id, "kind", kind, "id", id, "owner", owner);
}

// What the node no longer lists goes only once the rest is remembered: until then, a node that claims the rest at the
// same time finds it held.
void Routes::ReplaceSessions(const std::string& node_id, Sessions& windows) {
  RememberSessions(node_id, windows);
  std::set<std::string> listed;
  for (const api::Session& window : windows) listed.insert(window.id());
  std::erase_if(caches_.Lock()->sessions,
                [&](const auto& entry) { return entry.second.node_id() == node_id && !listed.contains(entry.first); });
  changed_.Notify();
}

void Routes::ReplaceWorkspaces(const std::string& node_id, Workspaces& spaces) {
  RememberWorkspaces(node_id, spaces);
  std::set<std::string> listed;
  for (const api::WorkspaceSummary& space : spaces) listed.insert(space.workspace_id());
  {
    const auto caches = caches_.Lock();
    std::erase_if(caches->workspace_node, [&](const auto& entry) {
      const bool gone = entry.second == node_id && !listed.contains(entry.first);
      if (gone) caches->workspaces.erase(entry.first);
      return gone;
    });
  }
  changed_.Notify();
}

void Routes::ForgetSession(const std::string& session_id) {
  caches_.Lock()->sessions.erase(session_id);
  changed_.Notify();
}

void Routes::ForgetWorkspace(const std::string& workspace_id) {
  {
    const auto caches = caches_.Lock();
    caches->workspace_node.erase(workspace_id);
    caches->workspaces.erase(workspace_id);
    std::erase_if(caches->sessions, [&](const auto& entry) { return entry.second.workspace_id() == workspace_id; });
  }
  changed_.Notify();
}

Sessions Routes::CachedSessions(const std::string& node_id) const {
  Sessions windows;
  for (const auto caches = caches_.Lock(); const auto& [id, window] : caches->sessions) {
    if (window.node_id() != node_id) continue;
    api::Session& seen = *windows.Add() = window;
    seen.set_node_unavailable(true);
  }
  return windows;
}

Workspaces Routes::CachedWorkspaces(const std::string& node_id) const {
  Workspaces spaces;
  for (const auto caches = caches_.Lock(); const auto& [id, cached] : caches->workspaces) {
    if (ValueOr(caches->workspace_node, id) != node_id) continue;
    api::WorkspaceSummary& space = *spaces.Add();
    space.set_workspace_id(id);
    space.set_name(cached.name());
    space.set_root_dir(cached.root_dir());
    space.set_allow_agent_proposals(cached.allow_agent_proposals());
    space.set_node_id(node_id);
    space.set_node_unavailable(true);
  }
  std::stable_sort(spaces.begin(), spaces.end(), [](const auto& a, const auto& b) { return a.name() < b.name(); });
  return spaces;
}

api::WorkspaceSummary Routes::CachedWorkspace(const std::string& workspace_id) const {
  return ValueOr(caches_.Lock()->workspaces, workspace_id);
}

void Routes::KeepIn(const Path& dir) {
  const auto kept = kept_.Lock();
  kept->spaces = dir / "remote-spaces.json";
  kept->windows = dir / "remote-windows.json";
  auto spaces = readKept<api::ListWorkspacesResponse>(kept->spaces);
  auto windows = readKept<api::ListSessionsResponse>(kept->windows).value_or(api::ListSessionsResponse());
  // Also after a read that went well: a previous version, or a list of another shape, may lack Spaces that windows
  // still name. A Space that was forgotten took its windows with it.
  if (!spaces) spaces.emplace();
  // A node may list its windows in a Space of the hub's, and what a hub kept before it weighed its nodes' claims may
  // give them the hub's own: what the hub holds stays its own. So does another node's Space, which is not rebuilt for
  // a window that names it.
  Claims claims(*this);
  std::map<std::string, std::string> space_node;
  for (const auto& space : spaces->workspaces()) space_node.emplace(space.workspace_id(), space.node_id());
  for (api::Session& window : *windows.mutable_sessions()) {
    for (const std::string& named : spacesNamed(window.workspace_id())) {
      const std::string held = ValueOr(space_node, named);
      const std::string owner = claims.HubHasSpace(named).value_or(false)   ? std::string(node::kLocalId)
                                : !held.empty() && held != window.node_id() ? held
                                                                            : "";
      if (owner.empty()) continue;
      window.clear_workspace_id();
      Refuse(window.node_id(), "workspace of a window", named, owner);
      break;
    }
  }
  rebuildSpaces(*spaces, windows);
  keepOnly(*spaces->mutable_workspaces(), [&](const api::WorkspaceSummary& space) {
    return !claims.HubHasSpace(space.workspace_id()).value_or(false);
  });
  keepOnly(*windows.mutable_sessions(),
           [&](const api::Session& window) { return !claims.HubHasWindow(window.id()).value_or(false); });
  const auto caches = caches_.Lock();
  for (const auto& space : spaces->workspaces()) {
    if (space.node_id().empty() || space.node_id() == node::kLocalId) continue;
    caches->workspace_node[space.workspace_id()] = space.node_id();
    caches->workspaces[space.workspace_id()] = space;
  }
  for (const auto& window : windows.sessions()) {
    if (window.node_id().empty() || window.node_id() == node::kLocalId) continue;
    caches->session_node[window.id()] = window.node_id();
    caches->sessions[window.id()] = window;
  }
}

void Routes::Keep(const Context& ctx) {
  while (changed_.Wait(ctx) && Clock::Real().Sleep(ctx, kKeepInterval)) Save();
  Save();
}

void Routes::ForgetNode(const std::string& node_id) {
  expected_.Lock()->erase(node_id);
  {
    const auto caches = caches_.Lock();
    const auto of_node = [&](const auto& entry) { return entry.second.node_id() == node_id; };
    std::erase_if(caches->workspaces, of_node);
    std::erase_if(caches->sessions, of_node);
    std::erase_if(caches->workspace_node, [&](const auto& entry) { return entry.second == node_id; });
    std::erase_if(caches->session_node, [&](const auto& entry) { return entry.second == node_id; });
  }
  changed_.Notify();
}

Strings Routes::AbsentNodes() const {
  const std::set<std::string> expected = expected_.Copy();
  std::set<std::string> absent;
  for (const auto caches = caches_.Lock(); const auto& [id, space] : caches->workspaces) {
    if (expected.contains(space.node_id())) absent.insert(space.node_id());
  }
  for (const auto caches = caches_.Lock(); const auto& [id, window] : caches->sessions) {
    if (expected.contains(window.node_id())) absent.insert(window.node_id());
  }
  std::erase_if(absent, [&](const std::string& id) { return nodes_.Remote(id) != nullptr; });
  return {absent.begin(), absent.end()};
}

// Only of nodes in the table, or named by a registry: the others have left for good. A node that a registry names but
// that could not be put into the table (its server could not even be tried) keeps what was kept of it.
void Routes::Save() {
  std::map<std::string, api::WorkspaceSummary> cached_spaces;
  std::map<std::string, api::Session> cached_windows;
  {
    const auto caches = caches_.Lock();
    cached_spaces = caches->workspaces;
    cached_windows = caches->sessions;
  }
  const std::set<std::string> expected = expected_.Copy();
  const auto kept = [&](const std::string& node_id) { return nodes_.Remote(node_id) || expected.contains(node_id); };
  api::ListWorkspacesResponse spaces;
  for (const auto& [id, space] : cached_spaces) {
    if (kept(space.node_id())) *spaces.add_workspaces() = space;
  }
  api::ListSessionsResponse windows;
  for (const auto& [id, window] : cached_windows) {
    if (kept(window.node_id())) *windows.add_sessions() = window;
  }

  const auto files = kept_.Lock();
  const auto write = [this](const Path& path, std::string text, std::string& written) {
    if (path.empty() || text == written) return;
    if (const auto error = Try([&] { WriteFileAtomic(path, text, {.keep_previous = true}); })) {
      log::Warn("hub: память об узлах не записана", "path", path, "err", *error);
      changed_.Notify();  // to be tried again after the pause, as the change is not on disk
    } else {
      written = std::move(text);
    }
  };
  write(files->spaces, rpc::ToJson(spaces), files->spaces_text);
  write(files->windows, rpc::ToJson(windows), files->windows_text);
}

// A node's listing is asked on a task of its own, which outlives a caller that has waited long enough; it takes no
// caller's cancellation, and no node is marked down for a caller that left.
template <class List, class Ask, class Remember>
std::shared_ptr<Routes::Listing<List>> Routes::listing(Listings<List>& listings, const std::string& key,
                                                       const node::Remote& remote, Ask ask, Remember remember,
                                                       bool note_failure) {
  const auto under_way = listings.Lock();
  auto& listing = (*under_way)[key];
  if (listing) return listing;
  listing = std::make_shared<Listing<List>>();
  listing_tasks_.Go("node listing", [this, &listings, key, ask, remember, note_failure, id = remote.id,
                                     client = remote.client, listing](const Context& ctx) {
    NodeResult<List>& result = listing->result;
    result.id = id;
    result.error = Try([&] { result.value = ask(ctx.WithTimeout(NodeTable::kFanoutTimeout), *client); });
    if (result.error && note_failure && !ctx.Done()) nodes_.NoteFailure(id, *result.error);
    if (!result.error) remember(id, result.value);  // which leaves out what the node may not hold
    {
      const auto under_way = listings.Lock();
      if (ValueOr(*under_way, key) == listing) under_way->erase(key);
    }
    listing->done.Set();
  });
  return listing;
}

template <class List>
NodeResult<List> Routes::resultWithin(const Context& bounded, const std::string& node_id, Listing<List>& listing) {
  if (listing.done.Wait(bounded)) return listing.result;
  return {.id = node_id, .error = Error(Code::kUnavailable, "no answer yet")};
}

template <class List, class Ask, class Remember>
std::vector<NodeResult<List>> Routes::listWithin(const Context& ctx, Listings<List>& listings, Ask ask,
                                                 Remember remember) {
  const std::vector<node::Remote> remotes = nodes_.Remotes();
  std::vector<std::shared_ptr<Listing<List>>> joined;
  for (const node::Remote& remote : remotes) joined.push_back(listing(listings, remote.id, remote, ask, remember));

  const Context bounded = ctx.WithTimeout(kListingTimeout);
  std::vector<NodeResult<List>> results(joined.size());
  for (size_t i = 0; i < joined.size(); ++i) results[i] = resultWithin(bounded, remotes[i].id, *joined[i]);
  return results;
}

NodeResult<Sessions> Routes::ListRemoteSessions(const Context& ctx, const node::Remote& remote,
                                                const std::string& workspace_id) {
  const auto ask = [workspace_id](const Context& ctx, node::Node& node) {
    api::ListSessionsRequest request;
    request.set_workspace_id(workspace_id);
    return std::move(*node.ListSessions(ctx, request).mutable_sessions());
  };
  const auto remember = [this](const std::string& id, Sessions& windows) { RememberSessions(id, windows); };
  const auto joined = listing(space_session_listings_, remote.id + "\n" + workspace_id, remote, ask, remember);
  return resultWithin(ctx.WithTimeout(kListingTimeout), remote.id, *joined);
}

NodeResult<api::HandshakeResponse> Routes::Handshake(const Context& ctx, const node::Remote& remote) {
  const auto ask = [client = remote.client](const Context& ctx, node::Node&) { return client->Handshake(ctx); };
  const auto joined = listing(
      handshakes_, remote.id, remote, ask, [](const std::string&, auto&) {}, false);
  return resultWithin(ctx.WithTimeout(kListingTimeout), remote.id, *joined);
}

std::vector<NodeResult<Sessions>> Routes::ListRemoteSessions(const Context& ctx) {
  return listWithin(ctx, session_listings_, listSessions,
                    [this](const std::string& id, Sessions& windows) { ReplaceSessions(id, windows); });
}

std::vector<NodeResult<Workspaces>> Routes::ListRemoteWorkspaces(const Context& ctx) {
  return listWithin(ctx, workspace_listings_, listWorkspaces,
                    [this](const std::string& id, Workspaces& spaces) { ReplaceWorkspaces(id, spaces); });
}

}  // namespace orvane::hub
