#include "hub/team/remote_windows.h"

#include "base/collections.h"
#include "team/segment.h"

namespace orvane::hub {
namespace {

constexpr Duration kLookupTimeout = 2s, kHandshakeTimeout = 3s, kExitPollInterval = 50ms;
constexpr std::string_view kEmployeeChatCapability = "session.chat.employee";

// Of a window that the routes have stamped with its node.
team::LiveSession toLiveSession(const api::Session& window) {
  const bool is_agent = window.type() == api::WINDOW_TYPE_AGENT && !window.argv().empty();
  return {.id = window.id(),
          .workspace_id = window.workspace_id(),
          .node_id = window.node_id(),
          .employee_id = window.employee_id(),
          .window_agent = is_agent ? BaseName(window.argv(0)) : "",
          .agent_session_id = window.agent_session_id(),
          .checkpoint = window.checkpoint(),
          .running = window.state() == api::SESSION_STATE_RUNNING};
}

std::optional<team::LiveSession> findWindow(const Sessions& windows, const std::string& id) {
  const auto* window = FindIf(windows, [&](const api::Session& window) { return window.id() == id; });
  return window ? std::optional(toLiveSession(*window)) : std::nullopt;
}

api::CreateSessionRequest createRequest(const team::CreateEmployeeChatInput& input) {
  api::CreateSessionRequest request;
  request.set_workspace_id(input.workspace_id);
  request.mutable_chat()->set_name(input.chat_name);
  request.mutable_chat()->mutable_argv()->Add(input.argv.begin(), input.argv.end());
  request.set_cwd(input.cwd);
  request.set_type(api::WINDOW_TYPE_AGENT);
  request.set_agent_session_id(input.resume_id);
  request.set_view(api::WINDOW_VIEW_CHAT);
  *request.mutable_employee() = input.employee;
  return request;
}

}  // namespace

std::optional<TeamVms::Vm> RemoteWindows::FindVm(const std::string& workspace_id, const std::string& node_id) const {
  const auto all = vms();
  const auto* vm = FindIf(all, [&](const auto& vm) { return vm.workspace_id == workspace_id; });
  if (!vm) vm = FindIf(all, [&](const auto& vm) { return vm.node_id == node_id; });
  return vm ? std::optional(*vm) : std::nullopt;
}

bool RemoteWindows::Owns(const std::string& window_id) const {
  return team::IsRemoteNode(core_.routes.NodeOfSession(window_id));
}

std::optional<team::LiveSession> RemoteWindows::Get(const std::string& id) {
  if (const std::string node_id = core_.routes.NodeOfSession(id); !node_id.empty()) {
    return findWindow(list({}, node_id), id);
  }
  for (const TeamVms::Vm& vm : vms()) {
    if (auto window = findWindow(list({}, vm.node_id), id)) return window;
  }
  return std::nullopt;
}

std::vector<team::LiveSession> RemoteWindows::ListOfEmployees() {
  const auto all = vms();
  std::vector<Sessions> lists(all.size());
  InParallel(all.size(), [&](size_t i) { lists[i] = list({}, all[i].node_id); });
  std::vector<team::LiveSession> found;
  for (const Sessions& windows : lists) {
    for (const api::Session& window : windows) {
      if (!window.employee_id().empty()) found.push_back(toLiveSession(window));
    }
  }
  return found;
}

team::LiveSession RemoteWindows::Create(const Context& ctx, const team::CreateEmployeeChatInput& input) {
  const auto vm = FindVm(input.workspace_id, input.node_id);
  if (!vm) throw Error(Code::kNotFound, "VM workspace {} not found", input.workspace_id);
  const Permit awake = vms_->KeepRunning(ctx, *vm);
  const auto client = core_.nodes.Remote(vm->node_id);
  if (!client) throw Error(Code::kUnavailable, "VM node {} is not registered", vm->node_id);
  ensureEmployeeChatCapability(ctx, *client, *vm);

  const Route route{vm->node_id, client};
  auto response = watching(ctx, route.id, [&] { return route.Call(&Node::CreateSession, ctx, createRequest(input)); });
  if (!response.has_session()) throw Error(Code::kInternal, "VM node {} returned empty session", route.id);
  if (!core_.routes.RememberSession(route.id, *response.mutable_session())) {
    throw Routes::NotItsOwn(route.id, "window", response.session().id());
  }
  core_.Tell(&Feature::NodeUsed, route);
  core_.Tell(&Feature::WindowsChanged, route);
  return toLiveSession(response.session());
}

Permit RemoteWindows::Wake(const Context& ctx, const std::string& node_id) {
  const auto all = vms();
  const auto* vm = FindIf(all, [&](const TeamVms::Vm& vm) { return vm.node_id == node_id; });
  return vm ? vms_->KeepRunning(ctx, *vm) : nullptr;
}

void RemoteWindows::Kill(const Context& ctx, const std::string& id) {
  const std::string node_id = core_.routes.NodeOfSession(id);
  if (!reachable(node_id)) return;
  api::KillSessionRequest request;
  request.set_session_id(id);
  Ask(ctx, node_id, &Node::KillSession, request);
  core_.routes.ForgetSession(id);
  core_.features.Tell(&Feature::WindowsChanged, node_id);
}

void RemoteWindows::WaitExit(const Context& ctx, const std::string& id) {
  PollUntil(ctx, kExitPollInterval, [&] {
    const auto window = findWindow(list(ctx, core_.routes.NodeOfSession(id)), id);
    return !window || !window->running;
  });
}

void RemoteWindows::AttachChat(const Context& ctx, const std::string& id, int64_t from,
                               const team::SendChatEvent& send) {
  const std::string node_id = core_.routes.NodeOfSession(id);
  const Route route{node_id, reachable(node_id)};
  if (!route.node) throw Error(Code::kUnavailable, "node {} is unavailable", node_id);
  core_.Tell(&Feature::NodeUsed, route);

  api::AttachChatRequest request;
  request.set_session_id(id);
  request.set_from_offset(from);
  CancelScope receiving(ctx);  // a receiver that fails says nothing of the node's health
  rpc::StreamTo<api::ChatEvent> events([&](const api::ChatEvent& event) {
    Cleanup give_up = [&] { receiving.Cancel(); };
    send(event);
    give_up.Dismiss();
  });
  watching(receiving, node_id, [&] { route.Call(&Node::AttachChat, ctx, request, events); });
}

std::shared_ptr<node::Client> RemoteWindows::reachable(const std::string& node_id) const {
  const auto client = core_.nodes.Remote(node_id);
  return client && !client->Down() ? client : nullptr;
}

std::vector<TeamVms::Vm> RemoteWindows::vms() const { return vms_ ? vms_->ListVms() : std::vector<TeamVms::Vm>(); }

// None when the node does not answer; those last seen when it is too old to list them.
Sessions RemoteWindows::list(const Context& ctx, const std::string& node_id) try {
  const auto client = reachable(node_id);
  if (!client) return {};
  auto listed = watching(ctx, node_id, [&] { return client->ListSessions(ctx.WithTimeout(kLookupTimeout), {}); });
  core_.routes.ReplaceSessions(node_id, *listed.mutable_sessions());
  return listed.sessions();
} catch (const Error& error) {
  return error.code() == Code::kUnimplemented ? core_.routes.CachedSessions(node_id) : Sessions();
}

void RemoteWindows::ensureEmployeeChatCapability(const Context& ctx, node::Client& client, const TeamVms::Vm& vm) {
  const auto handshake = [&] {
    vms_->WaitWhileUpgrading(ctx, vm);
    return Wrapping("node " + vm.node_id, [&] {
      return watching(ctx, vm.node_id, [&] { return client.Handshake(ctx.WithTimeout(kHandshakeTimeout)); });
    });
  };
  const api::HandshakeResponse first = handshake();
  if (Has(first.capabilities(), kEmployeeChatCapability)) {
    if (!IsOneOf(core_.version, {"", "dev", first.daemon_version()})) vms_->UpgradeInBackground(vm);
    return;
  }
  if (Has(first.capabilities(), "daemon.handoff")) {
    vms_->Upgrade(ctx, vm);
    if (Has(handshake().capabilities(), kEmployeeChatCapability)) return;
  }
  throw Error(Code::kFailedPrecondition,
              "VM Space {} node ({}) does not support Team chat ({}); recreate or rebuild the VM image", Quote(vm.name),
              vm.node_id, kEmployeeChatCapability);
}

}  // namespace orvane::hub
