// Spaces on an SSH server, and the bridges to their windows: through a real ssh and sshd.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/collections.h"
#include "base/net.h"
#include "base/regex.h"
#include "http/client.h"
#include "ssh_server.h"

namespace orvane {
namespace {

// Plays mutagen: a session is a file, in the state that ~/sync-status names.
constexpr std::string_view kMutagen = R"sh(cd "$MUTAGEN_DATA_DIRECTORY"
case $2 in
  create)
    for word; do here=$there; there=$word; done
    printf '{"labels": {"orvane-ws": "%s"}, "status": "%s", "successfulCycles": 1,
             "alpha": {"path": "%s", "scanned": true}, "beta": {"path": "%s", "scanned": true}}' \
      "${4##*=}" "$(cat ~/sync-status || echo watching)" "$here" "${there#*:}" >"${3#*=}" ;;
  terminate) rm "$3" ;;
  list) printf '['; for session in *; do [ -f "$session" ] && cat "$session" && printf ,; done; echo '{}]' ;;
esac)sh";

class Servers : public ::testing::Test {
 protected:
  Servers() {
    hub.home().Script(".orvane/tools/mutagen/mutagen", kMutagen);
    hub.home().Write(".orvane/tools/mutagen/mutagen-agents.tar.gz", "");
  }

  api::NodeInfo add(const std::string& node_id = "", const std::string& target = "box") {
    api::AddServerRequest request;
    request.set_ssh_target(target);
    request.set_node_id(node_id);
    return hub.workspaces().AddServer(Timeout(3 * kPatience), request).node();
  }

  void remove(const std::string& node_id) {
    hub.workspaces().RemoveServer(Patiently(), Proto<api::RemoveServerRequest>(R"({"nodeId": ")" + node_id + "\"}"));
  }

  api::NodeInfo node() { return hub.workspaces().ListNodes(Patiently(), {}).nodes(1); }

  std::map<std::string, api::WorkspaceSummary> spaces() {
    std::map<std::string, api::WorkspaceSummary> by_id;
    for (const auto listed = hub.workspaces().ListWorkspaces(Patiently(), {});
         const auto& space : listed.workspaces()) {
      by_id[space.workspace_id()] = space;
    }
    return by_id;
  }

  std::string shellOnServer(const std::string& script) {
    return hub.CreateWindow({"sh", "-c", script}, hub.CreateSpace("Work", "", "srv-box"));
  }

  void expectEcho(const std::string& window, const std::string& word) {
    ASSERT_TRUE(Eventually([&] { return !Try([&] { hub.Type(window, word + "\n"); }); }));
    hub.OutputUntil(window, word + "\r\n" + word);
  }

  size_t syncSessions() { return ListDir(hub.data_dir() / "mutagen").size(); }

  const SshServer server;
  TestDaemon hub{{.env = {server.EnvEntry()}, .start = false}};
};

TEST_F(Servers, AWindowOutlivesACutTunnelAndAnUpgradeOfItsNode) {
  hub.Start();
  const api::NodeInfo added = add();
  EXPECT_EQ(added.id(), "srv-box");
  EXPECT_EQ(added.kind(), api::NODE_KIND_SERVER);
  EXPECT_EQ(added.daemon_version(), hub.Handshake().daemon_version());
  const std::string window = shellOnServer("cat");
  expectEcho(window, "one");

  server.CutTunnel();
  ASSERT_TRUE(Eventually([&] { return Contains(hub.log(), "туннель упал"); }));
  expectEcho(window, "two");

  // A hub that starts brings its servers to the build that it has for them.
  MakeDirs(hub.data_dir() / "tools/node-bin/linux-amd64");
  Symlink(BuiltProgram("test-bin/orvaned-next"), hub.data_dir() / "tools/node-bin/linux-amd64/orvaned");
  hub.Upgrade();
  ASSERT_TRUE(Eventually([&] { return Contains(hub.log(), "how=handed-off"); }));
  EXPECT_THAT(node().daemon_version(), HasSubstr("+2100"));
  expectEcho(window, "three");
}

// A hub upgraded live to an executable in its data folder has no builds for servers beside it there: it keeps those
// of the image before it, however many upgrades ago that was, and so still installs and starts its servers' nodes.
TEST_F(Servers, AHubUpgradedLiveStillHasTheBuildsOfTheImageBeforeIt) {
  hub.Start();
  add();
  hub.Upgrade();
  hub.Upgrade(BuiltProgram("bin/orvaned"));
  ASSERT_EQ(hub.Images(), 3);
  EXPECT_EQ(add("second").id(), "second");
  EXPECT_THAT(hub.log(), Not(HasSubstr("daemon build for the server")));
}

// The folder that the image before hands on is taken on only where nobody but this user or root may change it.
TEST_F(Servers, AHubUpgradedLiveTakesNoBuildsFromAFolderThatOthersMayChange) {
  const Path app = hub.home() / "app";
  MakeDirs(app / "bin");
  MakeDirs(app / "Resources/node-bin/linux-amd64");
  WriteFile(app / "bin/orvaned", ReadFile(BuiltProgram("bin/orvaned")), 0700);
  WriteFile(app / "Resources/node-bin/linux-amd64/orvaned",
            ReadFile(BuiltProgram("Resources/node-bin/linux-amd64/orvaned")), 0700);
  hub.options().program = app / "bin/orvaned";
  hub.Start();
  add();
  ASSERT_EQ(::chmod(app.c_str(), 0777), 0);
  hub.Upgrade(BuiltProgram("bin/orvaned"));
  EXPECT_THAT(hub.log(), HasSubstr("ресурсы прежнего образа не взяты"));
  EXPECT_THAT([&] { add("second"); }, ThrowsText("no linux-amd64 daemon build for the server"));
}

// Two entries for one server are one node there, by whatever names they reach it: a hub that starts with a newer build
// upgrades that node once, under its windows, where an upgrade for each entry at once had stopped it and closed them.
TEST_F(Servers, TwoEntriesForOneServerUpgradeItsNodeOnceUnderItsWindows) {
  hub.Start();
  add();
  add("second", "box-again");
  const std::string window = shellOnServer("sleep 901");
  EXPECT_TRUE(hub.Stop().ok());
  const Path newer = hub.home() / "newer/linux-amd64/orvaned";
  MakeDirs(newer.parent_path());
  Symlink(BuiltProgram("test-bin/orvaned-next"), newer);
  hub.options().env.push_back("ORVANE_NODE_BIN_DIR=" + (hub.home() / "newer").native());
  const auto uploads = [&] { return Split(hub.log(), "remote: выкладываю узел").size() - 1; };
  const size_t uploaded_before = uploads();
  hub.Start();
  // Each entry's revive ends on one of these lines; the install's own "узел обновлён без потери окон" is not one.
  const auto revived = [&] {
    const std::string log = hub.log();
    return Split(log, "remote: узел обновлён node=").size() + Split(log, "remote: узел запущен node=").size() +
           Split(log, "remote: узел не запущен node=").size() - 3;
  };
  ASSERT_TRUE(PollUntil(Timeout(3 * kPatience), 50ms, [&] { return revived() >= 2; })) << hub.log();
  EXPECT_THAT(hub.log(), AllOf(HasSubstr("how=handed-off"), Not(HasSubstr("окна закроются"))));
  EXPECT_EQ(uploads(), uploaded_before + 1) << "one upload for one server";
  // The hub lists the node's windows again once it has dialled the node that took over.
  EXPECT_TRUE(Eventually([&] {
    api::SessionState state = api::SESSION_STATE_UNSPECIFIED;
    return !Try([&] { state = hub.Window(window).state(); }) && state == api::SESSION_STATE_RUNNING;
  }));
  const auto nodes = hub.workspaces().ListNodes(Patiently(), {});
  ASSERT_THAT(nodes.nodes(), SizeIs(3));
  for (const auto& listed : nodes.nodes()) {
    if (listed.id() == "local") continue;
    EXPECT_THAT(listed.daemon_version(), HasSubstr("+2100")) << listed.id();
  }
}

// A node killed while its server is out of reach is started again soon after the network heals: within the 20 s that
// remote.md gives, where a revive that had found the server away waited a minute and more for its next try.
TEST_F(Servers, AKilledNodeIsStartedAgainSoonAfterALongFaultOfTheNetworkHeals) {
  constexpr Duration kBound = 20s;
  hub.Start();
  add();
  const std::string space = hub.CreateSpace("Work", "", "srv-box");
  server.Cut();
  server.KillNode();
  ASSERT_TRUE(PollUntil(Timeout(3 * kPatience), 50ms, [&] { return Contains(hub.log(), "сервер недоступен"); }));
  server.Heal();
  const Instant healed = MonotonicNow();
  ASSERT_TRUE(PollUntil(Timeout(4 * kPatience), 50ms, [&] { return !Try([&] { hub.CreateWindow({"cat"}, space); }); }));
  const Duration in_use = MonotonicNow() - healed;
  RecordProperty("seconds_from_heal_to_use", fmt::format("{:.1f}", Seconds(in_use)));
  EXPECT_LE(in_use, kBound) << fmt::format("in use {:.1f} s after the network healed", Seconds(in_use));
}

// A tunnel ends with the hub that started it, however that hub ended, and the next hub's own takes its port.
TEST_F(Servers, ATunnelEndsWithItsHub) {
  hub.Start();
  add();
  const std::string window = shellOnServer("cat");
  expectEcho(window, "one");
  const pid_t tunnel = server.Tunnel();
  hub.Stop(SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(tunnel); }));
  hub.Start();
  ASSERT_TRUE(Eventually([&] { return server.Tunnel() != tunnel && ProcessAlive(server.Tunnel()); }));
  expectEcho(window, "two");
}

// However long the network was down, the server is in use again soon after it is back: within the 20 s that remote.md
// gives, where a tunnel whose retries had backed off to half a minute apart took up to that long again.
TEST_F(Servers, OneIsInUseSoonAfterALongFaultOfTheNetworkHeals) {
  constexpr Duration kBound = 20s;
  // Long enough for a back-off that doubles from 1 s to have reached 30 s: the pauses before it, and five tries.
  constexpr Duration kFault = 1s + 2s + 4s + 8s + 16s;
  constexpr size_t kTries = 5;
  hub.Start();
  add();
  const std::string window = shellOnServer("cat");
  expectEcho(window, "one");
  const auto tunnel_falls = [&] { return Split(hub.log(), "туннель упал").size() - 1; };

  const size_t fallen_before = tunnel_falls();
  const pid_t tunnel = server.Tunnel();
  const Instant cut = MonotonicNow();
  server.Cut();
  ASSERT_TRUE(Eventually([&] { return !ProcessAlive(tunnel); }));
  EXPECT_THAT([&] { hub.Type(window, "lost\n"); }, ThrowsCode(Code::kUnavailable));
  ASSERT_TRUE(PollUntil(Timeout(kFault + kPatience), 50ms, [&] {
    return MonotonicNow() - cut >= kFault && tunnel_falls() >= fallen_before + 1 + kTries;
  }));
  server.Heal();
  const Instant healed = MonotonicNow();
  ASSERT_TRUE(
      PollUntil(Timeout(2 * kPatience), 50ms, [&] { return !Try([&] { hub.Type(window, "two\n", "client", 1); }); }));
  const Duration in_use = MonotonicNow() - healed;
  RecordProperty("seconds_from_heal_to_use", fmt::format("{:.1f}", Seconds(in_use)));
  EXPECT_LE(in_use, kBound) << fmt::format("in use {:.1f} s after the network healed, {:.1f} s after it went",
                                           Seconds(in_use), Seconds(healed - cut));
  EXPECT_THAT(hub.OutputUntil(window, "two\r\ntwo"), Not(HasSubstr("lost")));
}

TEST_F(Servers, AddingAndRemoving) {
  hub.Start();
  EXPECT_THAT([&] { add("local"); }, ThrowsCode(Code::kInvalidArgument, "node name"));
  EXPECT_THAT([&] { add("", "stranger"); }, ThrowsCode(Code::kFailedPrecondition, "unknown host key"));
  EXPECT_THAT([&] { remove("srv-box"); }, ThrowsCode(Code::kNotFound));

  std::optional<Error> errors[2];
  InParallel(2, [&](size_t i) { errors[i] = Try([&] { add(); }); });
  ASSERT_NE(errors[0].has_value(), errors[1].has_value());
  EXPECT_EQ((errors[0] ? errors[0] : errors[1])->code(), Code::kAlreadyExists);

  add("twin", "box-again");
  remove("twin");
  EXPECT_TRUE(node().available()) << "the other entry still uses the node";
  EXPECT_TRUE(server.NodeRuns());
  hub.CreateSpace("Work", hub.home().path(), "srv-box");
  EXPECT_EQ(syncSessions(), 1);

  remove("srv-box");
  EXPECT_FALSE(server.NodeRuns());
  EXPECT_EQ(syncSessions(), 0);
  EXPECT_THAT(spaces(), SizeIs(1));
  EXPECT_EQ(ReadFile(hub.data_dir() / "servers.json"), "[]");
}

// A server's machine is known by its id, or by its host name where it has none of its own yet (an image never booted,
// or one whose id was cleared to be cloned): a probe that took the file as it stood refused such a server, or named
// every machine made from one image alike.
TEST(ServerMachines, AreKnownByTheirIdOrByTheirHostNameWhereTheyHaveNone) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  constexpr std::string_view kId = "4c7d2e0f9a8b4f1d8e6c5b3a2d1f0e9c";
  const std::pair<std::string, std::string_view> cases[] = {{"", names.nodename},
                                                            {"\n", names.nodename},
                                                            {"uninitialized\n", names.nodename},
                                                            {fmt::format("{}\n", kId), kId}};
  for (const auto& [file, machine] : cases) {
    SCOPED_TRACE(Quote(file));
    const SshServer server(file);
    TestDaemon hub({.env = {server.EnvEntry()}});
    api::AddServerRequest request;
    request.set_ssh_target("box");
    EXPECT_EQ(hub.workspaces().AddServer(Timeout(3 * kPatience), request).node().id(), "srv-box");
    EXPECT_THAT(ReadFile(hub.data_dir() / "servers.json"),
                HasSubstr(fmt::format(R"("node_place": "{}:{}")", machine, server.home().native())));
  }
}

// Entries kept before the hub knew their server's machine learn it when the hub next reaches the server: removing one
// of two that name it differently leaves the node that the other still uses, and its windows.
TEST_F(Servers, EntriesKeptBeforeTheirServersMachineWasKnownStillShareItsNode) {
  hub.Start();
  add();
  add("twin", "box-again");
  const std::string window = shellOnServer("cat");
  expectEcho(window, "one");
  EXPECT_TRUE(hub.Stop().ok());
  const Path list = hub.data_dir() / "servers.json";
  const std::string kept = Regex(R"(,\s*"node_place": "[^"]*")").ReplaceAll(ReadFile(list), "");
  ASSERT_THAT(kept, Not(HasSubstr("node_place")));
  WriteFile(list, kept);
  hub.Start();
  const auto revived = [&] { return Split(hub.log(), "remote: узел запущен node=").size() - 1; };
  ASSERT_TRUE(PollUntil(Timeout(3 * kPatience), 50ms, [&] { return revived() >= 2; })) << hub.log();
  remove("twin");
  EXPECT_TRUE(server.NodeRuns());
  expectEcho(window, "two");
}

// A list left empty, torn or holding only null comes back as the version before its last change; with none, it is set
// aside, the log says what was lost, and servers can be added again.
TEST_F(Servers, ADamagedListComesBackFromItsPreviousVersion) {
  hub.Start();
  add();
  add("twin");
  const auto nodes = [&] {
    Strings ids;
    const auto listed = hub.workspaces().ListNodes(Patiently(), {});
    for (const auto& node : listed.nodes()) ids.push_back(node.id());
    return ids;
  };
  const Path list = hub.data_dir() / "servers.json";
  const auto recoveries = [&] { return Split(hub.log(), "state file recovered from its previous version").size() - 1; };
  for (const std::string_view damage : {"", "null"}) {
    EXPECT_TRUE(hub.Stop().ok());
    WriteFile(PreviousPath(list), ReadFile(list));
    const size_t before = recoveries();
    WriteFile(list, damage);
    hub.Start();
    EXPECT_THAT(nodes(), ::testing::Contains("srv-box")) << Quote(damage);
    EXPECT_EQ(recoveries(), before + 1) << Quote(damage);
  }

  EXPECT_TRUE(hub.Stop().ok());
  Remove(PreviousPath(hub.data_dir() / "servers.json"));
  hub.home().Write(".orvane/servers.json", "[{");
  hub.Start();
  EXPECT_THAT(hub.log(), HasSubstr("state file lost"));
  EXPECT_TRUE(Has(hub.Handshake().capabilities(), "hub.servers"));
  EXPECT_THAT(nodes(), Not(::testing::Contains("srv-box")));
  EXPECT_THAT(Glob(hub.data_dir(), "servers.json.broken-*"), SizeIs(3));
}

// A server that the hub cannot even try at its start (no ssh is found) is not in its table of nodes, yet its windows
// are listed as last seen, and what the hub kept of it stays until it is back.
TEST_F(Servers, OneSkippedAtTheStartIsListedAsLastSeenAndKept) {
  hub.Start();
  add();
  const std::string window = shellOnServer("cat");
  expectEcho(window, "one");
  EXPECT_TRUE(hub.Stop().ok());
  hub.options().env = {"ORVANE_SSH_DIR=" + (hub.home() / "no-ssh").native()};
  hub.Start();
  ASSERT_TRUE(Eventually([&] { return Contains(hub.log(), "сервер пропущен"); }));
  const api::Session seen = hub.Window(window);
  EXPECT_EQ(seen.node_id(), "srv-box");
  EXPECT_TRUE(seen.node_unavailable());
  EXPECT_TRUE(spaces().at(seen.workspace_id()).node_unavailable());
  // Its Space and its window still belong to it: the calls are refused as by a node that is away, not an unknown id.
  const auto of_space = hub.sessions().ListSessions(
      Patiently(), Proto<api::ListSessionsRequest>(R"({"workspaceId": ")" + seen.workspace_id() + "\"}"));
  EXPECT_THAT(of_space.sessions(), ElementsAre(AllOf(testing::Property(&api::Session::id, window),
                                                     testing::Property(&api::Session::node_unavailable, true))));
  const auto open = Proto<api::OpenWorkspaceRequest>(R"({"workspaceId": ")" + seen.workspace_id() + "\"}");
  EXPECT_THAT([&] { hub.workspaces().OpenWorkspace(Patiently(), open); },
              ThrowsCode(Code::kUnavailable, "node srv-box is not available"));
  EXPECT_THAT([&] { hub.Type(window, "x"); }, ThrowsCode(Code::kUnavailable, "node srv-box is not available"));
  const auto nodes = hub.workspaces().ListNodes(Patiently(), {});
  EXPECT_THAT(nodes.nodes(), Contains(AllOf(testing::Property(&api::NodeInfo::id, "srv-box"),
                                            testing::Property(&api::NodeInfo::kind, api::NODE_KIND_SERVER),
                                            testing::Property(&api::NodeInfo::available, false))));
  EXPECT_TRUE(hub.Stop().ok());
  EXPECT_THAT(ReadFile(hub.data_dir() / "remote-windows.json"), HasSubstr(window));

  hub.options().env = {server.EnvEntry()};
  hub.Start();
  expectEcho(window, "two");
  remove("srv-box");
  EXPECT_TRUE(Eventually([&] { return !Contains(ReadFile(hub.data_dir() / "remote-windows.json"), window); }));
}

TEST_F(Servers, OneWhoseAddressIsNoLongerValidCanStillBeRemoved) {
  hub.home().Write(".orvane/servers.json",
                   R"([{"node_id": "old", "ssh_target": "-oProxyCommand=x", "local_port": 1}])");
  hub.Start();
  ASSERT_TRUE(Eventually([&] { return Contains(hub.log(), "сервер пропущен"); }));
  remove("old");
  EXPECT_EQ(ReadFile(hub.data_dir() / "servers.json"), "[]");
  EXPECT_THAT(hub.log(), Not(HasSubstr("не остановлен"))) << "no ssh is run for such an address";
  EXPECT_THAT([&] { remove("old"); }, ThrowsCode(Code::kNotFound, R"(server "old" is not connected)"));
}

TEST_F(Servers, SyncedSpacesWithTheirStagedFilesAndTwins) {
  hub.Start();
  add();
  const Path project = hub.home() / "project", there = server.home() / "orvane/workspace";
  const Strings files = {hub.home().Write("project/src/a.txt", "a"), hub.home().Write("project/dist/b.txt", "b")};
  const std::string space = hub.CreateSpace("Работа", project, "srv-box");
  const std::string other = hub.CreateSpace("Дом", "", "srv-box");
  EXPECT_EQ(spaces()[space].root_dir(), there);
  EXPECT_EQ(spaces()[space].sync().state(), api::SYNC_STATE_IDLE);
  EXPECT_EQ(spaces()[other].root_dir(), there.native() + "-2");

  hub.home().Write("sync-status", "halted-on-root-emptied");
  EXPECT_THAT([&] { hub.CreateSpace("Halted", project, "srv-box"); },
              ThrowsCode(Code::kFailedPrecondition, "initial sync: Sync stopped"));
  EXPECT_THAT(spaces(), SizeIs(3));

  auto paste =
      Proto<api::StageFilesRequest>(R"({"files": [{"name": "note", "data": "aGk="}], "localPaths": ["x", "/"]})");
  paste.set_session_id(hub.CreateWindow({"cat"}, space));
  paste.mutable_local_paths()->Add(files.begin(), files.end());
  const auto staged = hub.sessions().StageFiles(Patiently(), paste);
  ASSERT_THAT(staged.paths(), ElementsAre(EndsWith("-note"), (there / "src/a.txt").native(), EndsWith("-b.txt")));
  EXPECT_THAT(staged.paths(2), StartsWith(server.home()));
  EXPECT_EQ(ReadFile(staged.paths(0)) + ReadFile(staged.paths(2)), "hib");
  EXPECT_THAT(staged.skipped(), ElementsAre("not an absolute path: x", "dir: /"));

  const Path big = hub.home().Write("big", ""), pipe = hub.home() / "pipe";
  ASSERT_EQ(::truncate(big.c_str(), 40 * MiB), 0);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  paste.clear_files();
  paste.clear_local_paths();
  for (const Path& path : {big, pipe, hub.home() / "gone"}) paste.add_local_paths(path);
  EXPECT_THAT(hub.sessions().StageFiles(Patiently(), paste).skipped(),
              ElementsAre(fmt::format("too large: {} (40 MB, limit 32 MB)", big),
                          fmt::format("not a regular file: {}", pipe), StartsWith("unreadable: ")));

  auto ask = Proto<api::CreateSessionRequest>(R"({"nodeId": "local", "chat": {"name": "here", "argv": ["sh"]}})");
  EXPECT_THAT([&] { hub.sessions().CreateSession(Patiently(), ask); },
              ThrowsCode(Code::kInvalidArgument, "no Mac side"));
  ask.set_workspace_id(space);
  const api::Session twin = hub.sessions().CreateSession(Patiently(), ask).session();
  EXPECT_EQ(hub.sessions().CreateSession(Patiently(), ask).session().id(), twin.id());
  EXPECT_EQ(hub.Window(twin.id()).workspace_id(), space);
  EXPECT_EQ(twin.node_id(), "local");
  EXPECT_THAT(ReadFile(hub.data_dir() / "workspaces.json"), HasSubstr(project));

  api::DeleteWorkspaceRequest deletion;
  deletion.set_workspace_id(space);
  hub.workspaces().DeleteWorkspace(Patiently(), deletion);
  EXPECT_EQ(hub.Window(twin.id()).state(), api::SESSION_STATE_EXITED);
  EXPECT_EQ(syncSessions(), 0);
  EXPECT_THAT(ReadFile(hub.data_dir() / "servers.json"), AllOf(HasSubstr(other), Not(HasSubstr(space))));
}

// The folder is synced with its links as they are, so a link that leads out of it leads elsewhere on the server: a
// pasted file is named there only where its bytes themselves lie within the folder, and copied otherwise.
TEST_F(Servers, APastedFileBehindALinkOutOfTheSyncedFolderIsCopied) {
  hub.Start();
  add();
  const Path project = hub.home() / "project", there = server.home() / "orvane/work";
  hub.home().Write("project/src/a.txt", "a");
  const Path outside = hub.home().Write("secret.txt", "not synced");
  ASSERT_EQ(::symlink("../secret.txt", (project / "up.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (project / "absolute.txt").c_str()), 0);
  ASSERT_EQ(::symlink(hub.home().path().c_str(), (project / "home").c_str()), 0);
  ASSERT_EQ(::symlink("src/a.txt", (project / "within.txt").c_str()), 0);
  const std::string space = hub.CreateSpace("Work", project, "srv-box");

  api::StageFilesRequest paste;
  paste.set_session_id(hub.CreateWindow({"cat"}, space));
  for (const char* name : {"up.txt", "absolute.txt", "home/secret.txt", "within.txt", "src/a.txt"}) {
    paste.add_local_paths(project / name);
  }
  const auto staged = hub.sessions().StageFiles(Patiently(), paste);
  EXPECT_THAT(staged.skipped(), IsEmpty());
  ASSERT_THAT(staged.paths(), ElementsAre(EndsWith("-up.txt"), EndsWith("-absolute.txt"), EndsWith("-secret.txt"),
                                          (there / "src/a.txt").native(), (there / "src/a.txt").native()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(staged.paths(i), StartsWith(server.home()));
    EXPECT_EQ(ReadFile(staged.paths(i)), "not synced");
  }
}

TEST_F(Servers, APortIsForwardedWhileItsWindowRuns) {
  hub.Start();
  add();
  const Listener taken_here = Listener::Tcp("127.0.0.1:0");
  const std::string window = shellOnServer(fmt::format("socat -t30 TCP-LISTEN:{},fork EXEC:rev", taken_here.Port()));
  ASSERT_TRUE(Eventually([&] { return hub.Window(window).ports_size() == 1; }));

  api::ForwardPortRequest request;
  request.set_session_id(window);
  request.set_port(7343);
  EXPECT_THAT([&] { hub.sessions().ForwardPort(Patiently(), request); }, ThrowsCode(Code::kFailedPrecondition));
  request.set_port(taken_here.Port());
  const uint32_t port = hub.sessions().ForwardPort(Patiently(), request).local_port();
  EXPECT_EQ(hub.sessions().ForwardPort(Patiently(), request).local_port(), port);
  EXPECT_EQ(hub.Window(window).ports(0).forwarded_port(), port);

  const auto dial = [&] { return DialTcp(Patiently(), fmt::format("127.0.0.1:{}", port)); };
  Socket connection = dial();
  connection.Write(Patiently(), "forwarded\n");
  connection.CloseWrite();
  EXPECT_EQ(ReadAll(Patiently(), connection), "dedrawrof\n");

  hub.Kill(window);
  EXPECT_TRUE(Eventually([&] { return Try(dial).has_value(); }));
}

TEST_F(Servers, ASignInCallbackReachesTheWindow) {
  hub.Start();
  add();
  const std::string callback = fmt::format("http://localhost:{}/cb", FreeLoopbackPort());
  const std::string link = "https://id.test/?redirect_uri=" + callback;
  const Path answer = hub.home().Script("answer", R"(read -r request; sed -n '/^\r$/q'
printf 'HTTP/1.1 302 Found\r\nLocation: /done\r\n\r\n%s' "$request")");
  const std::string window =
      shellOnServer(fmt::format("orvane-open file:///x; xdg-open '{}'; socat TCP-LISTEN:{} EXEC:{}; cat", link,
                                Cut(Cut(callback, "localhost:").after, "/").before, answer));
  EXPECT_THAT(hub.OutputUntil(window, "Opening in your browser"), HasSubstr("orvane-open: only http(s) links"));
  ASSERT_TRUE(Eventually([&] { return hub.Window(window).ports_size() == 1; }));
  EXPECT_EQ(hub.Window(window).open_request().url(), link);

  const auto prepare = [&](const std::string& url) {
    api::PrepareOpenUrlRequest request;
    request.set_session_id(window);
    request.set_url(url);
    return hub.sessions().PrepareOpenUrl(Patiently(), request);
  };
  const http::Client browser;
  const std::string unasked = fmt::format("http://127.0.0.1:{}/", FreeLoopbackPort());
  ASSERT_TRUE(prepare("https://id.test/?redirect_uri=" + unasked).relay_armed());
  http::Response page = browser.Get(Patiently(), unasked);
  EXPECT_THAT(ReadAll(Patiently(), page), HasSubstr("is not the window's callback port"));
  EXPECT_THAT(prepare("https://id.test/?redirect_uri=" + hub.url()).warning(), HasSubstr("is busy on this Mac"));

  ASSERT_TRUE(prepare(link).relay_armed());
  const http::Headers rebound = {{"Host", "attacker.example"}};  // a page whose name now leads to loopback
  EXPECT_EQ(browser.Do(Patiently(), {.url = callback + "?code=2", .headers = rebound}).status, 403);
  page = browser.Get(Patiently(), callback + "?code=1");
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.headers.Get("Location"), "/done");
  EXPECT_EQ(ReadAll(Patiently(), page), "GET /cb?code=1 HTTP/1.1\r");
  EXPECT_TRUE(Eventually([&] { return Contains(hub.log(), "ретранслятор закрыт"); }));
}

#ifndef ORVANE_SANITIZED  // a sanitised build is linked dynamically
TEST(NodeBuild, RunsAloneInAnEmptyRoot) {
  const TempDir root;
  WriteFile(root / "orvaned", ReadFile(BuiltProgram("Resources/node-bin/linux-amd64/orvaned")), 0700);
  const Strings argv = {"unshare", "--map-root-user", "--root", root.path(), "/orvaned", "handoff-check"};
  const RunResult result = RunCommand(Patiently(), {.argv = argv, .env = BareEnv(root.path())});
  EXPECT_THAT(result.out, HasSubstr("PROTOCOL_VERSION_V0")) << result.err;
}
#endif

}  // namespace
}  // namespace orvane
