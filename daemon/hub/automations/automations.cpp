#include "hub/automations/automations.h"

#include "host/login_path.h"
#include "hub/bridges/twins.h"
#include "hub/workspace_front.h"
#include "session/data_dir.h"

namespace orvane::hub {
namespace {

using automations::NodeSpaces;

// A node that the health probe has marked down is left to it, and not called.
constexpr Sentinel ErrSyncSkip{"node is down, sync skipped"};

// A node that is down, slow or too old for the exchange is no news every five seconds.
bool quietSync(const Error& error) {
  return error.Is(ErrSyncSkip) || error.code() == Code::kUnimplemented || error.code() == Code::kDeadlineExceeded ||
         error.code() == Code::kUnavailable;
}

// The hub's own node holds the Space "default", which always exists; what a remote node lists by that name is its own,
// which the hub never gives it.
enum class DefaultSpace { kOurs, kNotOurs };

Workspaces listSpaces(const Context& ctx, Node& node, DefaultSpace default_space) {
  Workspaces spaces;
  for (const auto listed = node.ListWorkspaces(ctx, {}); const api::WorkspaceSummary& space : listed.workspaces()) {
    if (default_space == DefaultSpace::kOurs || space.workspace_id() != session::kDefaultWorkspace) {
      *spaces.Add() = space;
    }
  }
  return spaces;
}

NodeSpaces byId(const Workspaces& listed) {
  NodeSpaces spaces;
  for (const api::WorkspaceSummary& space : listed) spaces[space.workspace_id()] = space.workspace_id();
  return spaces;
}

}  // namespace

Automations::Automations(Core& core, const Path& data_dir)
    : core_(core),
      host_(core),
      service_({
          .data_dir = data_dir,
          .host = host_,
          .wake = core.wake,
          .deliver = std::make_shared<automations::GitDelivery>(host::LookPathLogin),
          .emit = std::bind_front(&EventBus::PublishRun, &core.events),
          .proposed = std::bind_front(&EventBus::PublishProposed, &core.events),
      }) {}

void Automations::RunAgentSync(const Context& ctx) {
  do {
    syncLocal(ctx);
    syncRemotes(ctx);
  } while (ctx.Sleep(automations::kSyncInterval));
}

void Automations::syncLocal(const Context& ctx) {
  const Route local = core_.nodes.Local();
  const auto error = Try([&] {
    NodeSpaces spaces = byId(listSpaces(ctx, *local.node, DefaultSpace::kOurs));
    for (auto& [id, acted_on] : spaces) acted_on = TrimSuffix(id, kMirrorSuffix);
    service_.SyncNode(ctx, local.id, *local.node, spaces);
  });
  if (error && !quietSync(*error))
    log::Debug("автоматизации: обмен с окнами встроенного узла не удался", "err", *error);
}

void Automations::syncRemotes(const Context& ctx) {
  struct Call {
    NodeSpaces spaces;
    api::SyncAgentRequestsRequest sent;
    api::SyncAgentRequestsResponse response;
  };
  const auto results = core_.nodes.FanoutById(ctx, [&](const Context& ctx, const std::string& id, Node& node) {
    const auto client = core_.nodes.Remote(id);
    if (!client || client->Down()) throw Error(ErrSyncSkip);
    // A Space that the node may not hold, the hub's or another node's, gets no snapshot from it.
    Workspaces listed = listSpaces(ctx, node, DefaultSpace::kNotOurs);
    core_.routes.RememberWorkspaces(id, listed);
    Call call{byId(listed)};
    call.sent = service_.SyncRequest(id, call.spaces);
    call.response = node.SyncAgentRequests(ctx, call.sent);
    return call;
  });
  for (const auto& [id, call, error] : results) {
    if (!error) {
      service_.HandleSync(ctx, id, call.spaces, call.sent, call.response);
    } else if (!quietSync(*error)) {
      log::Debug("автоматизации: обмен с окнами узла не удался", "node", id, "err", *error);
    }
  }
}

void Automations::Reopen() {
  log::TryOrWarn([&] { service_.Reopen(); }, "автоматизации: база не открыта после отката handoff");
}

Strings Automations::Capabilities() {
  Strings all = {"automations"};
  for (const char* ability : {"proposals", "spec", "changes", "versions", "workflows", "live", "manual", "preview",
                              "autopause", "agent_options", "retries", "fanout", "inbox", "auto_approve", "events"}) {
    all.push_back(fmt::format("automations.{}", ability));
  }
  return all;
}

}  // namespace orvane::hub
