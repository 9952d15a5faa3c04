#include "hub/servers/servers.h"

#include "base/net.h"
#include "remote/ssh/install.h"

namespace orvane::hub {
namespace {

constexpr Duration kBootLimit = 20s, kStopLimit = 10s;

remote::ProgramFinder withSshDir(remote::ProgramFinder look) {
  const Path folder = Trim(GetEnv("ORVANE_SSH_DIR"));
  if (folder.empty()) return look;
  return [folder = AbsolutePath(folder)](std::string_view name) {
    return Exists(folder / name) ? std::optional(folder / name) : std::nullopt;
  };
}

std::string defaultNodeID(const std::string& target) {
  const Halves address = Cut(target, "@");
  return "srv-" + Slug(address.found ? address.after : address.before, "server");
}

void install(const Context& ctx, const remote::SSH& ssh, const Path& binary, node::Client& node, Operation& operation) {
  operation.Note("Checking the installed version");
  const auto result = remote::Install(ctx, ssh, binary, node, [&](uint64_t bytes) {
    operation.Note(fmt::format("Uploading {:.0f} MB…", static_cast<double>(bytes) / MiB));
  });
  if (result == remote::InstallResult::kUpToDate) operation.Note("Already up to date");
  if (result == remote::InstallResult::kHandedOff) operation.Note("Updated the running node; its windows stay open");
}

}  // namespace

Servers::Servers(Core& core, const Path& data_dir, remote::ProgramFinder look)
    : core_(core),
      data_dir_(data_dir),
      look_(withSshDir(std::move(look))),
      registry_(data_dir / "servers.json"),
      sync_(data_dir, look_("ssh").value_or("").parent_path()),
      links_(core.nodes, registry_, data_dir, look_),
      spaces_(core, registry_, links_, sync_) {
  core.features.Add(*this);
  core.machines.servers = &spaces_;
  core.machines.server_admin = this;
  for (const ServerEntry& server : registry_.All()) {
    core.routes.Expect(server.node_id);
    links_.Connect(server);
  }
}

api::AddServerResponse Servers::AddServer(const Context& ctx, const api::AddServerRequest& request) {
  const Instant started = MonotonicNow();
  api::AddServerResponse response;
  if (const auto error = Try([&] { *response.mutable_node() = add(ctx, request); })) {
    log::Warn("remote: сервер не подключён", "target", request.ssh_target(), "after", Since(started), "err", *error);
    throw *error;
  }
  log::Info("remote: сервер подключён", "target", request.ssh_target(), "node", response.node().id(), "after",
            Since(started));
  return response;
}

api::NodeInfo Servers::add(const Context& ctx, const api::AddServerRequest& request) {
  const remote::SSH ssh = Failing(Code::kInvalidArgument, "", [&] { return links_.Driver(request.ssh_target()); });
  const std::string node_id = FirstNonEmpty({Trim(request.node_id()), defaultNodeID(ssh.Target())});
  CheckMachineName("node", node_id);
  const Permit alone = changing_.Lock(ctx, node_id);
  if (core_.nodes.Remote(node_id) || registry_.ByNode(node_id)) {
    throw Error(Code::kAlreadyExists, "node {} is already connected", Quote(node_id));
  }
  Operation operation(core_.events, request.op_id(),
                      {{"ssh", "Connect over SSH"},
                       {"detect", "Detect OS and architecture"},
                       {"upload", "Install the node"},
                       {"start", "Start the node"},
                       {"tunnel", "Open the SSH tunnel"}});
  return operation.Run([&] { return connect(ctx, ssh, node_id, operation); });
}

api::NodeInfo Servers::connect(const Context& ctx, const remote::SSH& ssh, const std::string& node_id,
                               Operation& operation) {
  operation.Next("ssh");
  operation.Note(ssh.Target());
  const std::string probed = Failing(Code::kFailedPrecondition, "", [&] { return ssh.ProbeOutput(ctx); });

  operation.Next("detect");
  const remote::ServerFacts facts = Failing(Code::kFailedPrecondition, "", [&] { return remote::ParseProbe(probed); });
  operation.Note(facts.os);

  operation.Next("upload");
  const Path binary = Failing(Code::kFailedPrecondition, "", [&] { return remote::BinaryFor(data_dir_, facts.arch); });
  const uint16_t port = Failing(Code::kInternal, "tunnel port", FreeLoopbackPort);
  links_.StartTunnel(node_id, ssh, port);  // already now: a node that runs is upgraded through it
  Cleanup stop_tunnel = [&] { links_.StopTunnel(node_id); };
  const auto client = LoopbackClient(port);
  Permit alone = links_.LockNodePlace(ctx, facts.NodePlace());
  Failing(Code::kFailedPrecondition, "node upload failed", [&] { install(ctx, ssh, binary, *client, operation); });

  operation.Next("start");
  Failing(Code::kFailedPrecondition, "node on the server failed to start", [&] { ssh.Start(ctx); });
  alone.reset();

  operation.Next("tunnel");
  const api::HandshakeResponse answer =
      Failing(Code::kUnavailable, "node on the server did not respond through the tunnel",
              [&] { return remote::WaitNode(ctx, *client, kBootLimit); });
  registry_.Add({.node_id = node_id,
                 .target = ssh.Target(),
                 .os = facts.os,
                 .local_port = port,
                 .node_place = facts.NodePlace()});
  stop_tunnel.Dismiss();
  core_.nodes.AddRemote(node_id, client);

  api::NodeInfo info = *spaces_.DescribeNode({node_id, client});
  info.set_available(true);
  info.set_daemon_version(answer.daemon_version());
  return info;
}

api::RemoveServerResponse Servers::RemoveServer(const Context& ctx, const api::RemoveServerRequest& request) {
  const std::string& node_id = request.node_id();
  const Permit alone = changing_.Lock(ctx, node_id);
  const auto server = registry_.ByNode(node_id);
  if (!server) throw Error(Code::kNotFound, "server {} is not connected", Quote(node_id));

  // From here on it goes through even if the client leaves: half a removal would leave syncs that nobody can end.
  const Permit no_revives = links_.StopRevives(node_id);
  spaces_.Abandon({}, *server);
  links_.StopTunnel(node_id);
  core_.nodes.RemoveRemote(node_id);
  // An address that no longer passes the check is not handed to ssh; the entry goes all the same.
  std::optional<remote::SSH> ssh;
  Try([&] { ssh.emplace(links_.Driver(server->target)); });
  const auto sharing = [&](const ServerEntry& other) { return other.SharesNodeWith(*server); };
  if (ssh && std::ranges::count_if(registry_.All(), sharing) == 1) {
    log::TryOrWarn([&] { ssh->Stop(Timeout(kStopLimit)); }, "remote: узел на сервере не остановлен", "node", node_id);
  }
  registry_.Remove(node_id);
  core_.routes.ForgetNode(node_id);
  log::Info("remote: сервер отключён", "node", node_id);
  return {};
}

std::optional<automations::Place> Servers::PlaceOf(const api::WorkspaceSummary& space) {
  const auto server = registry_.ByNode(space.node_id());
  if (!server) return std::nullopt;
  const std::string folder = FirstNonEmpty({space.root_dir(), space.sync().remote_dir()});
  return automations::Place{
      .node_id = server->node_id,
      .kind = automations::Place::Kind::kServer,
      .repo_dir = space.sync().local_dir(),
      .fetch_from = folder.empty() ? "" : fmt::format("{}:{}", server->target, TrimPrefix(folder, "~/"))};
}

std::optional<SharedFolder> Servers::FolderOf(const std::string& node_id) {
  return registry_.ByNode(node_id) ? std::optional(SharedFolder()) : std::nullopt;
}

}  // namespace orvane::hub
