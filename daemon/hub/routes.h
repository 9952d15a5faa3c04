// Which node owns a Space or a window. Known ones cost one look-up; the nodes are asked only on a miss, and what none
// of them claims goes to the built-in node, which then answers that it is unknown. What remote nodes last listed is
// kept, to stand in for them while they do not answer, across restarts of the hub too. Thread-safe.
//
// A remote node answers for itself, and can name any id that it has learnt. So an id is taken from what it lists only
// when it is not another's: the hub's own Spaces and windows are the hub's, one that another node holds (lists, or
// listed before it went out of reach) stays with that node, and a Space that a machine of the hub is bound to (a
// server's, a VM's) is that machine's alone. Such a claim is left out, of the routes and of what the node's list shows,
// and logged once; the rest of the node's answer stands.
#pragma once

#include <set>

#include "hub/node_table.h"

namespace orvane::hub {

using Sessions = google::protobuf::RepeatedPtrField<api::Session>;
using Workspaces = google::protobuf::RepeatedPtrField<api::WorkspaceSummary>;
using Chats = google::protobuf::RepeatedPtrField<api::ChatSession>;

class Routes {
 public:
  explicit Routes(NodeTable& nodes) : nodes_(nodes), watching_(nodes.WatchMembers(changed_)) {}

  Route ForWorkspace(const Context& ctx, const std::string& workspace_id);
  Route ForSession(const Context& ctx, const std::string& session_id);
  // The node's route, marked absent for a node that is expected but not in the table.
  Route Find(const std::string& node_id) const;

  // Asks no node: "" for a window that was never seen.
  std::string NodeOfSession(const std::string& session_id) const;

  // These stamp a remote node's id on the message. They return false for a claim of what is another's, which they
  // leave out.
  bool RememberSession(const std::string& node_id, api::Session& window);
  bool RememberWorkspace(const std::string& node_id, api::WorkspaceSummary& space);
  // The same for many of a node's, which the list loses.
  void RememberSessions(const std::string& node_id, Sessions& windows);
  void RememberWorkspaces(const std::string& node_id, Workspaces& spaces);
  // The windows of a node's chats, leaving out a chat whose window is another's.
  void RememberChats(const std::string& node_id, Chats& chats);
  // What a call fails with whose node answered with what is another's: the answer is not passed on, since the caller
  // would then act on the owner's.
  static Error NotItsOwn(const std::string& node_id, std::string_view kind, const std::string& id);
  // Logs a claim of what is another's that is left out, once for each node, kind and id.
  void Refuse(const std::string& node_id, std::string_view kind, const std::string& id, const std::string& owner);
  // Who holds the Space `workspace_id` that `node_id` names, when that is another (the hub, a machine that the Space
  // is bound to, another node that holds it); "" when it is free or the node's own, and when the hub cannot tell.
  std::string OwnerOfSpace(const std::string& node_id, const std::string& workspace_id);
  // Whether the hub holds the Space itself: nothing when the built-in node cannot tell.
  std::optional<bool> HubHasSpace(const std::string& workspace_id);

  // The same for a remote node's whole list, which replaces what was known of it.
  void ReplaceSessions(const std::string& node_id, Sessions& windows);
  void ReplaceWorkspaces(const std::string& node_id, Workspaces& spaces);

  // Before the hub serves. `binding` names the node to which a Space is bound, if any, whatever the nodes list.
  using Binding = std::function<std::optional<std::string>(const std::string& workspace_id)>;
  void BindWith(Binding binding) { bindings_.push_back(std::move(binding)); }

  void ForgetSession(const std::string& session_id);
  void ForgetWorkspace(const std::string& workspace_id);

  // A node that a registry names, whether or not it could be put into the table: what was kept of it stays, and is
  // listed as last seen while it is not in the table. Before the hub serves.
  void Expect(const std::string& node_id) { expected_.Lock()->insert(node_id); }
  // For a node that the user removed: what was known of it goes, here and in the files.
  void ForgetNode(const std::string& node_id);
  // The nodes expected but not in the table that have something kept, by id.
  Strings AbsentNodes() const;
  // The nodes expected but not in the table, by id.
  Strings MissingNodes() const;

  // What a node had when it last answered, marked unavailable: its windows by id, its Spaces by name.
  Sessions CachedSessions(const std::string& node_id) const;
  Workspaces CachedWorkspaces(const std::string& node_id) const;
  api::WorkspaceSummary CachedWorkspace(const std::string& workspace_id) const;  // empty when there is none

  // Before the hub serves. `listener` hears of every Space that is remembered on a remote node.
  using WorkspaceListener = std::function<void(const std::string& node_id, const std::string& workspace_id)>;
  void OnRemoteWorkspace(WorkspaceListener listener) { on_remote_workspace_ = std::move(listener); }

  // Keeps what remote nodes last listed in files under `dir`, and takes up what was kept there: before the hub serves.
  // Then Keep, until `ctx` ends, writes it there a few seconds after it changed (a burst of changes once), and once
  // more at the end. It wakes only for a change: what a remote node lists or a node that joins or leaves the table.
  void KeepIn(const Path& dir);
  void Keep(const Context& ctx);
  void Save();

  // How long a listing waits for the remote nodes. One that has not answered by then fails with Unavailable, to be
  // shown as last seen; its answer, which may take up to kFanoutTimeout, is remembered for the listings after.
  static constexpr Duration kListingTimeout = 500ms;

  // Of every remote node, within kListingTimeout or `ctx`. Each node's own default Space is left out: ours is the
  // only one. A listing that comes while one of a node is under way waits for that one.
  std::vector<NodeResult<Sessions>> ListRemoteSessions(const Context& ctx);
  std::vector<NodeResult<Workspaces>> ListRemoteWorkspaces(const Context& ctx);
  // The same for one Space of one node, whose windows are remembered.
  NodeResult<Sessions> ListRemoteSessions(const Context& ctx, const node::Remote& remote,
                                          const std::string& workspace_id);
  // A node's handshake, within kListingTimeout or `ctx`; a node that fails it is not marked down for that.
  NodeResult<api::HandshakeResponse> Handshake(const Context& ctx, const node::Remote& remote);
  // Ends the listings under way and waits for them, before what was bound with BindWith or OnRemoteWorkspace goes:
  // their answers are remembered through those. A listing asked after that gets no answer.
  void StopListings() { listing_tasks_.Stop(); }

 private:
  struct Caches {
    std::map<std::string, std::string> workspace_node, session_node;
    std::map<std::string, api::WorkspaceSummary> workspaces;  // of remote nodes only
    std::map<std::string, api::Session> sessions;             // likewise
  };

  // One node's listing under way, and its result once `done`.
  template <class List>
  struct Listing {
    Latch done;
    NodeResult<List> result;
  };
  template <class List>
  using Listings = Guarded<std::map<std::string, std::shared_ptr<Listing<List>>>>;

  template <class List, class Ask, class Remember>
  std::vector<NodeResult<List>> listWithin(const Context& ctx, Listings<List>& listings, Ask ask, Remember remember);
  // The listing under `key` under way, or a new one of `remote`; `note_failure` marks the node down as a fan-out does.
  template <class List, class Ask, class Remember>
  std::shared_ptr<Listing<List>> listing(Listings<List>& listings, const std::string& key, const node::Remote& remote,
                                         Ask ask, Remember remember, bool note_failure = true);
  template <class List>
  static NodeResult<List> resultWithin(const Context& bounded, const std::string& node_id, Listing<List>& listing);

  void refreshWorkspaces(const Context& ctx, const std::string& wanted);
  void refreshSessions(const Context& ctx, const std::string& wanted);

  class Claims;
  bool rememberSession(const std::string& node_id, api::Session& window, Claims& claims);
  bool rememberWorkspace(const std::string& node_id, api::WorkspaceSummary& space, Claims& claims);
  void leaveOutOthersSpace(const std::string& node_id, api::Session& window, Claims& claims);
  std::optional<std::string> bound(const std::string& workspace_id) const;
  // The Space's holder when that is not `node_id`, or "". `in_doubt_hubs` gives one that the hub may hold, when the
  // built-in node cannot tell, to the hub.
  std::string spaceOwner(const std::string& node_id, const std::string& id, Claims& claims, bool in_doubt_hubs);
  static std::string ownerUnder(const Caches& caches, const std::string& node_id, const std::string& id,
                                const std::optional<std::string>& bound, bool hubs, const Claims& claims);

  NodeTable& nodes_;
  WorkspaceListener on_remote_workspace_;
  std::vector<Binding> bindings_;
  Guarded<std::set<std::string>> refusals_logged_;
  Guarded<Caches> caches_;
  Guarded<std::set<std::string>> expected_;
  Wakeup changed_;   // after each change to what Save writes
  Permit watching_;  // of the nodes that join or leave, which changes what Save keeps

  struct Kept {
    Path spaces, windows;
    std::string spaces_text, windows_text;  // as last written
  };
  Guarded<Kept> kept_;

  Listings<Sessions> session_listings_, space_session_listings_;
  Listings<Workspaces> workspace_listings_;
  Listings<api::HandshakeResponse> handshakes_;
  TaskGroup listing_tasks_;  // last: they use the rest
};

}  // namespace orvane::hub
