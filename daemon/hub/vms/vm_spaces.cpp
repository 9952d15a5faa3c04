/*
 * Creates, wakes, stops and deletes Spaces that each live in a VM of their own, a container whose
 * node is reached through a loopback port. Three records must agree: the stored registry, the
 * core's table of remote nodes, and the routes from Spaces and windows to nodes. Creation
 * registers the VM only after its node has made the Space, and undoes the container on failure;
 * waking starts from whatever state the runtime reports; stopping keeps the entry and drops the
 * windows; deletion clears all three. Requests for a Space without a VM entry go to MachineKind.
 */
#include "hub/vms/vm_spaces.h"

#include "base/crypto.h"
#include "base/net.h"
#include "hub/machines.h"
#include "remote/node_build.h"

namespace orvane::hub {
namespace {

constexpr Duration kUndoLimit = vm::kCommandLimit, kDeleteOnNodeLimit = 2s;

bool loopbackPortFree(int port) {
  // Free means that a listener could be opened there. It is closed again at once, so that the
  // container can take the port. Zero, for an entry without a port, is not free.
  return port > 0 && !Try([&] { Listener::Tcp(fmt::format("127.0.0.1:{}", port)); });
}

// Whatever happened to the caller, nothing of a VM that failed to come up may stay behind.
void deleteContainer(const vm::Runtime& runtime, const std::string& container) {
  // The limit is a fresh one, since the caller's context may already have ended. A failure is only
  // logged, so that the error which led here still reaches the caller.
  log::TryOrWarn([&] { runtime.Delete(Timeout(kUndoLimit), container); }, "vm: контейнер не удалён", "vm", container);
}

}  // namespace

std::string FormatMB(int mib) {
  // Whole gigabytes lose the fraction: 2048 gives "2 GB" and 1536 gives "1.5 GB".
  if (mib % 1024 == 0) return fmt::format("{} GB", mib / 1024);
  return fmt::format("{:.1f} GB", mib / 1024.0);
}

std::string NewVmNodeID() { return "vm-" + Hex(RandomBytes(4)); }

VmSpaces::VmSpaces(Core& core, VmSupport& support, IdleTracker& idle, VmUpgrades& upgrades)
    : MachineKind(core.routes), core_(core), support_(support), idle_(idle), upgrades_(upgrades) {
  // Has to come before the binding and the loop below, or an entry that names another's Space
  // would be routed to its VM.
  leaveOthersSpaces();
  // A VM's Space is its node's, whatever another node lists.
  routes_.BindWith([this](const std::string& workspace_id) -> std::optional<std::string> {
    const auto entry = support_.registry().ByWorkspace(workspace_id);
    return entry ? std::optional(entry->node_id) : std::nullopt;
  });
  // Until a VM answers, its Space is reached through its entry alone.
  for (const VmEntry& entry : support_.registry().All()) rememberSpace(entry, api::VM_STATE_UNSPECIFIED, true);
}

// A VM is recorded under the id of the Space that its node made, and a list kept before the hub weighed that answer may
// name one of the hub's own, or one that a VM before it has. Such a VM would take that Space from its owner: the calls
// for the Space and its teammates' windows would go to the VM, and the VM be started for them. So its entry goes, and
// the log says so once, naming its container, which is left as it is.
void VmSpaces::leaveOthersSpaces() {
  std::map<std::string, std::string> first;   // Space -> the VM that has it first
  std::map<std::string, std::string> others;  // VM -> the owner of its Space
  for (const VmEntry& entry : support_.registry().All()) {
    // When the Space is already in the map, emplace changes nothing: `alone` is false and `listed`
    // points at the first VM. If vm-a and vm-b both name the Space s1, vm-b is the one to go, with
    // vm-a as the owner.
    const auto [listed, alone] = first.emplace(entry.workspace_id, entry.node_id);
    // A Space held by one VM alone is still checked against the hub's own. If the hub cannot tell,
    // value_or(false) keeps the entry.
    const std::string owner = !alone                                                    ? listed->second
                              : routes_.HubHasSpace(entry.workspace_id).value_or(false) ? std::string(node::kLocalId)
                                                                                        : "";
    if (owner.empty()) continue;
    log::Warn("vm: VM названа чужим Space, её запись убрана", "node", entry.node_id, "container", entry.container,
              "workspace", entry.workspace_id, "owner", owner);
    others.emplace(entry.node_id, owner);
  }
  for (const auto& [node_id, owner] : others) {
    // One entry that cannot be removed does not keep the others from their turn.
    log::TryOrWarn([&] { support_.registry().Remove(node_id); }, "vm: запись VM не убрана", "node", node_id);
  }
}

api::CreateWorkspaceResponse VmSpaces::Create(const Context& ctx, const Route&,
                                              const api::CreateWorkspaceRequest& request) {
  const Instant started = MonotonicNow();
  try {
    auto created = createVm(ctx, request);
    log::Info("vm: изолированный воркспейс готов", "name", request.profile().name(), "workspace",
              created.workspace_id(), "after", Since(started));
    return created;
  } catch (const Error& error) {
    log::Warn("vm: изолированный воркспейс не создан", "name", request.profile().name(), "after", Since(started), "err",
              error);
    // Only logged here: the caller gets the same error, with its code.
    throw;
  }
}

// The runtime, the isolation and the profile name are checked before the Operation is made, so a
// request refused for one of them shows no progress steps.
api::CreateWorkspaceResponse VmSpaces::createVm(const Context& ctx, const api::CreateWorkspaceRequest& request) {
  support_.Forget();
  const VmCheck check = support_.Probe(ctx);
  if (const auto error = check.error()) throw Error(Code::kFailedPrecondition, WithoutUnavailable(*error));
  if (request.isolation() != support_.isolation()) {
    throw Error(Code::kInvalidArgument, "runtime {} provides isolation {}, requested {}", support_.runtime().Name(),
                api::Isolation_Name(support_.isolation()), api::Isolation_Name(request.isolation()));
  }
  const std::string profile = FirstNonEmpty({request.agent_profile(), "default"});
  // The name picks a folder under profiles/, so it is checked before a path is made of it.
  CheckMachineName("profile", profile);
  std::vector<Operation::Step> steps;
  // The steps are announced up front: three when the image is ready, four when it must be built
  // first. The condition must match the one around Next("image") below.
  if (!check.image_ready) steps.push_back({"image", "Build the VM image"});
  Append(steps, std::vector<Operation::Step>{
                    {"vm", "Start the VM"}, {"node", "Wait for the node in the VM"}, {"space", "Create the Space"}});
  Operation operation(core_.events, request.op_id(), steps);
  return operation.Run([&] {
    if (!check.image_ready) {
      operation.Next("image");
      operation.Note(support_.IsBuilding() ? "Already building; the first build takes a few minutes"
                                           : "The first build takes a few minutes and needs the internet");
      Failing(Code::kFailedPrecondition, "node image is not built", [&] { support_.EnsureImage(ctx, check); });
    }
    return runVm(ctx, request, profile, check.source, operation);
  });
}

api::CreateWorkspaceResponse VmSpaces::runVm(const Context& ctx, const api::CreateWorkspaceRequest& request,
                                             const std::string& profile, const vm::ImageSource& source,
                                             Operation& operation) {
  operation.Next("vm");
  const int port = Failing(Code::kInternal, "node port", FreeLoopbackPort);
  const api::VmResources resources =
      support_.limits().Clamp(request.has_vm_resources() ? &request.vm_resources() : nullptr);
  VmEntry entry{.node_id = NewVmNodeID(),
                .root_dir = Trimmed(request.profile().root_dir()),
                .profile = profile,
                .image = source.image,
                .port = port,
                .cpus = static_cast<int>(resources.cpus()),
                .memory_mb = static_cast<int>(resources.memory_mb())};
  // The container's name follows from the node id: vm-1a2b3c4d runs in orvane-vm-1a2b3c4d.
  entry.container = "orvane-" + entry.node_id;
  operation.Note(fmt::format("{} CPU · {}", entry.cpus, FormatMB(entry.memory_mb)));
  log::Info("vm: запуск", "container", entry.container, "image", entry.image, "project", entry.root_dir, "profile",
            profile, "cpus", entry.cpus, "memory_mb", entry.memory_mb);
  const vm::Spec spec{.name = entry.container,
                      .image = entry.image,
                      .profile_dir = support_.ProfileDir(profile),
                      .root_dir = entry.root_dir,
                      .port = port,
                      .cpus = entry.cpus,
                      .memory_mb = entry.memory_mb};
  if (const auto error = Try([&] { support_.runtime().Run(ctx, spec); })) {
    // A failed Run may still have left a container under this name, and the cleanup below is not
    // armed yet.
    deleteContainer(support_.runtime(), entry.container);
    throw error->Wrap("VM failed to start").WithCode(Code::kFailedPrecondition);
  }
  // From here until Dismiss, each exception takes the node out of the table and deletes the
  // container. This may also run before the node has been added.
  Cleanup undo = [&] {
    core_.nodes.RemoveRemote(entry.node_id);
    deleteContainer(support_.runtime(), entry.container);
  };
  const auto client = Failing(Code::kInternal, "", [&] { return LoopbackClient(port); });

  operation.Next("node");
  Failing(Code::kUnavailable, "node in the VM did not respond",
          [&] { remote::WaitNode(ctx, *client, kVmBootTimeout); });
  // Added only once it has answered, so that calls do not reach a node that is still booting.
  core_.nodes.AddRemote(entry.node_id, client);

  operation.Next("space");
  // Only the profile is passed on; the isolation, the VM's figures and the agent profile have
  // already been used to make the VM.
  api::CreateWorkspaceRequest forwarded;
  *forwarded.mutable_profile() = request.profile();
  auto created = Route{entry.node_id, client}.Call(&Node::CreateWorkspace, ctx, forwarded);
  // Bound to the VM, a Space of another's would be routed to it from then on.
  if (!routes_.OwnerOfSpace(entry.node_id, created.workspace_id()).empty()) {
    // The throw also sets off the cleanup, so the VM goes together with the Space it claimed.
    throw Routes::NotItsOwn(entry.node_id, "workspace", created.workspace_id());
  }
  entry.workspace_id = created.workspace_id();
  entry.name = created.profile().name();
  // Stored while the cleanup is still armed: if this throws, the container goes too. Once the
  // entry is stored the container must stay, hence Dismiss right after.
  support_.registry().Add(entry);
  undo.Dismiss();

  operation.Workspace(created.workspace_id());
  rememberSpace(entry, api::VM_STATE_RUNNING, false);
  // Starts the idle clock, so that the new VM gets a whole idle period.
  idle_.Touch(entry.node_id);
  return created;
}

void VmSpaces::Wake(const Context& ctx, const std::string& node_id) {
  // An id without a VM entry is passed over without an error.
  if (const auto entry = support_.registry().ByNode(node_id)) EnsureRunning(ctx, *entry);
}

void VmSpaces::EnsureRunning(const Context& ctx, const VmEntry& entry) {
  EnsureRunningNoUpgrade(ctx, entry);
  // The check runs in the background under a context of its own, which hides the caller's inside
  // the lambda. The entry is captured by value because the caller's may be gone by then.
  checks_.Go("vm upgrade check", [this, entry](const Context& ctx) { upgrades_.Upgrade(ctx, entry); });
}

// Takes the entry by value and returns it, since recreating the VM can change its port and image
// and the caller needs the current ones.
VmEntry VmSpaces::EnsureRunningNoUpgrade(const Context& ctx, VmEntry entry) {
  const vm::Runtime& runtime = support_.runtime();
  vm::State state = vm::State::kUnknown;
  // If the state cannot be read, the call ends here. Taking the failure for a missing container
  // would lead to making a second one.
  if (const auto error = Try([&] { state = runtime.StateOf(ctx.WithTimeout(kVmStatusTimeout), entry.container); })) {
    throw Error(Code::kUnavailable, "VM {} state: {}", entry.container, *error);
  }
  // An unknown state is handled like a stopped one, by trying to start. A running container needs
  // neither branch and goes straight to the wait for its node.
  if (state == vm::State::kStopped || state == vm::State::kUnknown) {
    Failing(Code::kUnavailable, "VM did not start", [&] { runtime.Start(ctx, entry.container); });
  } else if (state == vm::State::kMissing) {
    Failing(Code::kFailedPrecondition,
            fmt::format("VM {} was deleted outside the app and could not be recreated", entry.container),
            [&] { Recreate(ctx, entry); });
    if (const auto again = support_.registry().ByNode(entry.node_id)) entry = *again;
  }
  // Fetched only now, because Recreate may have put a client for another port in the table.
  const auto client = core_.nodes.Remote(entry.node_id);
  if (!client) throw Error(Code::kInternal, "node {} is not registered", entry.node_id);
  // Done for a container that was already running too, since its node may not answer yet.
  Failing(Code::kUnavailable, "node in the VM did not respond",
          [&] { remote::WaitNode(ctx, *client, kVmBootTimeout); });
  // Takes back the down mark that StopVm leaves, and only after the node has answered.
  core_.nodes.MarkUp(entry.node_id);
  Failing(Code::kUnavailable, "restore Space on the VM node", [&] { ensureSpace(ctx, *client, entry); });
  // Waking counts as a use: without it, a VM with an old idle clock could be put back to sleep
  // right away.
  idle_.Touch(entry.node_id);
  return entry;
}

void VmSpaces::Recreate(const Context& ctx, const VmEntry& entry) {
  // Two callers may both have seen the container missing. The second waits here, then finds it
  // present at the check below and returns without making another. There is one lock for all VMs,
  // so they are recreated one after another.
  const std::lock_guard alone(recreating_);
  const vm::Runtime& runtime = support_.runtime();
  // Only the runtime's own word that the container is gone lets a new one take its name.
  if (runtime.StateOf(ctx, entry.container) != vm::State::kMissing) return;
  support_.Forget();
  const VmCheck check = support_.Probe(ctx);
  if (const auto error = check.error()) throw *error;
  Wrapping("node image", [&] { support_.EnsureImage(ctx, check); });
  // The old port is kept while it is free, because the node's client is tied to it. A new port
  // means a new client, which is put in the table below.
  const int port = loopbackPortFree(entry.port) ? entry.port : Wrapping("node port", FreeLoopbackPort);
  const vm::Spec spec{.name = entry.container,
                      .image = check.source.image,
                      .profile_dir = support_.ProfileDir(entry.profile),
                      .root_dir = entry.root_dir,
                      .port = port,
                      .cpus = entry.cpus,
                      .memory_mb = entry.memory_mb};
  log::Warn("hub: контейнер VM пропал вне Orvane — пересоздаю", "vm", entry.container, "workspace", entry.name, "image",
            spec.image);
  if (const auto error = Try([&] { runtime.Run(ctx, spec); })) {
    deleteContainer(runtime, entry.container);
    throw error->Wrap("VM failed to start");
  }
  auto client = core_.nodes.Remote(entry.node_id);
  if (!client || port != entry.port) {
    client = LoopbackClient(port);
    core_.nodes.AddRemote(entry.node_id, client);
  }
  Wrapping("node in the VM did not respond", [&] { remote::WaitNode(ctx, *client, kVmBootTimeout); });
  // Only the port and the image change; the ids, the profile and the VM's figures stay as they
  // were stored.
  VmEntry updated = entry;
  updated.port = port;
  updated.image = spec.image;
  support_.registry().Update(updated);
  log::Info("hub: VM пересоздана", "vm", entry.container, "workspace", entry.name, "port", port);
}

void VmSpaces::ensureSpace(const Context& ctx, node::Client& client, const VmEntry& entry) {
  const auto listed = client.ListWorkspaces(ctx, {});
  // The Space is looked for by id, not by name, so one with the same name but another id does not
  // count as this one.
  if (FindIf(listed.workspaces(), [&](const auto& space) { return space.workspace_id() == entry.workspace_id; })) {
    return;
  }
  api::CreateWorkspaceRequest request;
  request.mutable_profile()->set_name(entry.name);
  request.mutable_profile()->set_root_dir(entry.root_dir);
  // The old id is asked for, because the registry and the routes know the Space by it.
  request.set_workspace_id(entry.workspace_id);
  client.CreateWorkspace(ctx, request);
  log::Info("hub: Space восстановлен на узле VM с прежним id", "vm", entry.container, "workspace", entry.name);
}

void VmSpaces::StopVm(const Context& ctx, const VmEntry& entry) {
  // Comes first, while the node still answers, so that features can save what is on it. The time
  // limit keeps a slow one from holding up the stop.
  core_.features.Tell(&Feature::MachineStopping, ctx.WithTimeout(kVmSyncBeforeStop), entry.node_id);
  upgrades_.SaveLog(ctx, entry);
  const auto client = core_.nodes.Remote(entry.node_id);
  // Marked down before the stop begins, so that the node is not taken for a live one while it goes
  // away. A failed stop takes the mark back.
  if (client) client->SetDown(true);
  if (const auto error = Try([&] { support_.runtime().Stop(ctx, entry.container); })) {
    if (client) client->SetDown(false);
    throw *error;
  }
  if (client) client->SetDown(true);  // a probe may have found the node while it was still stopping
  Sessions none;
  // The windows ended with the VM. The route to the Space and its registry entry stay, so that the
  // VM can be started again.
  routes_.ReplaceSessions(entry.node_id, none);
  // Told last, when the routes no longer hold any window of this node.
  core_.features.Tell(&Feature::MachineStopped, entry.node_id);
}

void VmSpaces::Close(const Context& ctx, const Route& route, const api::CloseWorkspaceRequest& request) {
  const auto entry = support_.registry().ByWorkspace(request.workspace_id());
  if (!entry) return MachineKind::Close(ctx, route, request);
  if (request.kill_sessions()) {
    // Stopping the whole VM ends its windows at once, so the node is not asked to close the Space
    // as well.
    return Failing(Code::kInternal, "stopping VM", [&] { StopVm(ctx, *entry); });
  }
  const auto client = core_.nodes.Remote(entry->node_id);
  if (!client) return;
  try {
    Route{entry->node_id, client}.Call(&Node::CloseWorkspace, ctx, request);
  } catch (const Error& error) {
    if (error.code() != Code::kUnavailable) throw;  // the VM may be asleep
  }
}

void VmSpaces::Delete(const Context& ctx, const Route& route, const api::DeleteWorkspaceRequest& request) {
  const auto entry = support_.registry().ByWorkspace(request.workspace_id());
  if (!entry) return MachineKind::Delete(ctx, route, request);
  if (const auto client = core_.nodes.Remote(entry->node_id)) {
    // The outcome is ignored: the VM may be asleep, and its container is deleted next in any case.
    // The short limit keeps a silent node from delaying that.
    Try([&] { client->DeleteWorkspace(ctx.WithTimeout(kDeleteOnNodeLimit), request); });
  }
  // Comes before the records are cleared. If it throws, the entry is still there and the deletion
  // can be asked for again.
  Failing(Code::kInternal, "deleting VM", [&] { support_.runtime().Delete(ctx, entry->container); });
  support_.registry().Remove(entry->node_id);
  core_.nodes.RemoveRemote(entry->node_id);
  routes_.ForgetWorkspace(entry->workspace_id);
  routes_.ForgetNode(entry->node_id);
}

void VmSpaces::DescribeWorkspaces(const Context& ctx, NodeResult<Workspaces>& listed) {
  const auto entry = support_.registry().ByNode(listed.id);
  if (!entry) return MachineKind::DescribeWorkspaces(ctx, listed);
  // The node did not answer, perhaps because it sleeps. Its Space is then shown from the stored
  // entry, with the state that the runtime reports, so that it does not vanish from the list.
  if (listed.error) {
    listed.value.Clear();
    *listed.value.Add() = support_.Summary(support_.StateOf(ctx, *entry), true, *entry);
    return;
  }
  routes_.ReplaceWorkspaces(listed.id, listed.value);
  for (api::WorkspaceSummary& space : listed.value) {
    space.set_isolation(support_.isolation());
    // A node that has just answered is running, so the runtime is not asked.
    space.set_vm_state(api::VM_STATE_RUNNING);
    *space.mutable_vm_resources() = EntryResources(*entry);
  }
}

void VmSpaces::DescribeRuntime(const Context& ctx, api::ListNodesResponse& response) {
  support_.Forget();
  *response.mutable_vm_runtime() = support_.RuntimeInfo(ctx);
}

std::optional<ProjectFolder> VmSpaces::Project(const Context&, const std::string& node_id, const std::string&) {
  const auto entry = support_.registry().ByNode(node_id);
  if (!entry || entry->root_dir.empty()) return std::nullopt;
  // The folder is mounted in the VM at the same path, so the same root is given twice.
  return ProjectFolder{entry->root_dir, entry->root_dir, [](const std::string&) { return true; }};
}

api::WorkspaceSummary VmSpaces::MirrorPlace(const Context& ctx, const std::string& workspace_id) {
  api::WorkspaceSummary place = MachineKind::MirrorPlace(ctx, workspace_id);
  const auto entry = support_.registry().ByWorkspace(workspace_id);
  // Replaces whatever root the base class filled in; a Space without a VM entry gets an empty one.
  place.set_root_dir(entry ? entry->root_dir : "");
  return place;
}

void VmSpaces::rememberSpace(const VmEntry& entry, api::VmState state, bool unavailable) {
  // Built from the entry alone, with no call to the node, so it also works for a VM that is
  // asleep.
  api::WorkspaceSummary space = support_.Summary(state, unavailable, entry);
  routes_.RememberWorkspace(entry.node_id, space);
}

}  // namespace orvane::hub
