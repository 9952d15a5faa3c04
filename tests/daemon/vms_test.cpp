// Spaces in container VMs, through a stand-in runtime whose containers run real nodes, in both of its dialects, and
// through a real engine when the environment names one (`make test-vms`).
#include "automations/testing/messages.h"
#include "base/collections.h"
#include "base/json.h"
#include "korvel/v0/automation.rpc.h"
#include "korvel/v0/team.rpc.h"
#include "remote/vm/runtime.h"
#include "standins/agent.h"
#include "standins/vm_engine.h"
#include "test_chat.h"

namespace orvane {
namespace {

using automations::TextProto;
using ::testing::IsSupersetOf;
using ::testing::MatchesRegex;

class Vms : public ::testing::TestWithParam<std::string> {
 protected:
  Vms() {
    hub.options().env = {"ORVANE_VM_RUNTIME=" + runtime->program().native()};
    Append(hub.options().env, runtime->ImageEnv());
  }
  // A node that took over from itself in a live upgrade has left the runtime's watch, and would outlive the test.
  ~Vms() override {
    for (const std::string& container : runtime->Containers()) Try([&] { runtime->RemoveOutside(container); });
  }

  static bool apple() { return GetParam() == "container"; }
  static api::Isolation isolation() { return apple() ? api::ISOLATION_APPLE_CONTAINER : api::ISOLATION_DOCKER; }

  api::CreateWorkspaceResponse create(const std::string& name, const Path& root, const std::string& profile = "") {
    api::CreateWorkspaceRequest request;
    request.mutable_profile()->set_name(name);
    request.mutable_profile()->set_root_dir(root);
    request.set_isolation(isolation());
    request.set_agent_profile(profile);
    request.mutable_vm_resources()->set_cpus(1);
    return hub.workspaces().CreateWorkspace(Timeout(3 * kPatience), request);
  }

  std::map<std::string, api::WorkspaceSummary> spaces() const {
    std::map<std::string, api::WorkspaceSummary> by_id;
    for (const auto listed = hub.workspaces().ListWorkspaces(Patiently(), {});
         const auto& space : listed.workspaces()) {
      by_id[space.workspace_id()] = space;
    }
    return by_id;
  }

  void open(const std::string& space) const {
    api::OpenWorkspaceRequest request;
    request.set_workspace_id(space);
    hub.workspaces().OpenWorkspace(Timeout(3 * kPatience), request);
  }

  void expectEcho(const std::string& window, const std::string& word) const {
    ASSERT_TRUE(Eventually([&] { return !Try([&] { hub.Type(window, word + "\n"); }); }));
    hub.OutputUntil(window, word + "\r\n" + word);
  }

  // Where a node in the VM finds its agent: the stand-in's nodes see this machine's files, a container only its mounts,
  // and its login shell puts ~/bin on the PATH as Debian's does.
  std::unique_ptr<StandinAgent> agentInVm(std::string_view script) const {
    if (GetParam() != "engine") return std::make_unique<StandinAgent>(hub.home().path(), script);
    hub.home().Write(".orvane/profiles/default/.profile", "PATH=\"$HOME/bin:$PATH\"\n");
    return std::make_unique<StandinAgent>(hub.data_dir() / "profiles/default", script, "claude",
                                          std::string(remote::vm::kNodeHome));
  }

  std::vector<json::Value> entries() const {
    return json::Decode<std::vector<json::Value>>(ReadFile(hub.data_dir() / "vms.json"));
  }

  TestDaemon hub{{.start = false}};
  const std::unique_ptr<TestVmRuntime> runtime = MakeVmRuntime(hub.home(), GetParam());
};

std::string runtimeName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }
INSTANTIATE_TEST_SUITE_P(Runtimes, Vms, ::testing::ValuesIn(VmRuntimeNames()), runtimeName);

// What only the stand-in can be made to do.
class StandinVms : public Vms {};
INSTANTIATE_TEST_SUITE_P(Dialects, StandinVms, ::testing::Values("docker", "container"), runtimeName);

TEST_P(Vms, ASpaceLivesThroughSleepWakeAndADeletionOutside) {
  hub.Start();
  const std::string capability = apple() ? "isolation.apple_container" : "isolation.docker";
  EXPECT_THAT(hub.Handshake().capabilities(), IsSupersetOf(Strings{"hub.vms", capability}));
  const api::VmRuntime before = hub.workspaces().ListNodes(Patiently(), {}).vm_runtime();
  EXPECT_TRUE(before.available()) << before.reason();
  EXPECT_EQ(before.image(), runtime->image());
  EXPECT_EQ(before.image_ready(), runtime->HasImage());

  const Path project = hub.home() / "project";
  hub.home().Write("project/readme", "from the Mac");
  const auto created = create("Box", project, "work_1");
  const std::string space = created.workspace_id();
  ASSERT_THAT(entries(), SizeIs(1));
  const std::string node_id = entries()[0]["node_id"].AsString();
  const std::string container = "orvane-" + node_id;
  EXPECT_THAT(node_id, MatchesRegex("vm-[0-9a-f]{8}"));
  EXPECT_EQ(entries()[0]["image"].AsString(), runtime->image());
  EXPECT_TRUE(runtime->HasImage());
  EXPECT_EQ(entries()[0]["cpus"].AsInt(), 1);
  EXPECT_THAT(runtime->RunArgs(container), HasSubstr(fmt::format("-v {0}:{0}", project)));
  EXPECT_THAT(runtime->RunArgs(container),
              HasSubstr(fmt::format("-v {}:/home/dev", hub.data_dir() / "profiles/work_1")));
  EXPECT_EQ(spaces()[space].vm_state(), api::VM_STATE_RUNNING);
  EXPECT_EQ(spaces()[space].isolation(), isolation());

  // The node sees the project where it is here, and keeps its home in the profile.
  // What is typed before `cat` starts is echoed before the line that ends the readme: type once it is ready.
  const std::string window = hub.CreateWindow(
      {"sh", "-c", fmt::format("cat {}/readme; echo; echo $HOME >~/where; echo ready; exec cat", project)}, space);
  hub.OutputUntil(window, "from the Mac\r\nready");
  expectEcho(window, "one");
  ASSERT_TRUE(Eventually([&] { return Exists(hub.data_dir() / "profiles/work_1/where"); }));
  EXPECT_EQ(ReadFile(hub.data_dir() / "profiles/work_1/where"), "/home/dev\n");

  // Its shells speak UTF-8, as the Mac's do: a word typed in Cyrillic comes back whole.
  const std::string shell = hub.CreateWindow({"bash", "--norc", "--noprofile"}, space);
  ASSERT_TRUE(Eventually([&] { return !Try([&] { hub.Type(shell, "echo \"[$(locale charmap)] привет\"\n"); }); }));
  hub.OutputUntil(shell, "[UTF-8] привет");

  // Closed with its windows, the VM stops; what its node printed is kept, and its Space is listed from the entry.
  api::CloseWorkspaceRequest close;
  close.set_workspace_id(space);
  close.set_kill_sessions(true);
  hub.workspaces().CloseWorkspace(Patiently(), close);
  EXPECT_FALSE(runtime->Running(container));
  EXPECT_THAT(ReadFile(hub.data_dir() / "logs" / ("vm-" + node_id + ".log")), HasSubstr("вывод узла до остановки VM"));
  EXPECT_EQ(spaces()[space].vm_state(), api::VM_STATE_STOPPED);
  EXPECT_TRUE(spaces()[space].node_unavailable());
  close.set_kill_sessions(false);
  hub.workspaces().CloseWorkspace(Patiently(), close);  // a sleeping VM is not woken for that
  EXPECT_FALSE(runtime->Running(container));

  open(space);
  EXPECT_TRUE(runtime->Running(container));
  EXPECT_EQ(spaces()[space].vm_state(), api::VM_STATE_RUNNING);

  // Removed with the runtime's own tools, it comes back under the same name, with the same Space.
  runtime->RemoveOutside(container);
  EXPECT_EQ(spaces()[space].vm_state(), api::VM_STATE_MISSING);
  std::optional<Error> errors[2];
  InParallel(2, [&](size_t i) { errors[i] = Try([&] { open(space); }); });
  EXPECT_FALSE(errors[0]) << errors[0]->message();
  EXPECT_FALSE(errors[1]) << errors[1]->message();
  EXPECT_EQ(std::ranges::count_if(runtime->calls(), [](const std::string& call) { return call.starts_with("run "); }),
            2);
  EXPECT_EQ(spaces()[space].name(), "Box");
  expectEcho(hub.CreateWindow({"cat"}, space), "two");

  api::DeleteWorkspaceRequest remove;
  remove.set_workspace_id(space);
  hub.workspaces().DeleteWorkspace(Patiently(), remove);
  EXPECT_THAT(runtime->Containers(), IsEmpty());
  EXPECT_EQ(ReadFile(hub.data_dir() / "vms.json"), "[]");
  EXPECT_FALSE(spaces().contains(space));
  EXPECT_TRUE(IsDir(hub.data_dir() / "profiles/work_1"));
}

TEST_P(Vms, ANodeIsUpgradedWithItsWindowsAndRunsAutomations) {
  hub.Start();
  const std::string space = create("Box", "").workspace_id();
  const std::string window = hub.CreateWindow({"cat"}, space);
  expectEcho(window, "one");

  auto automations = hub.Client<rpc::AutomationServiceClient>();
  const TextProto save("automation {{workspace_id: '{}' enabled: true spec: {}}}", space,
                       Quote("name: Touch\nmode: read_only\ngraph: {steps: {s: {shell: {run: touch ~/ran}}}}"));
  const std::string id = automations.SaveAutomation(Patiently(), save).automation().id();
  const std::string run = automations.RunAutomation(Patiently(), TextProto("id: '{}'", id)).run().id();
  ASSERT_TRUE(PollUntil(Timeout(150s), 50ms, [&] {
    return automations::IsFinal(automations.GetRun(Patiently(), TextProto("id: '{}'", run)).run().state());
  }));
  EXPECT_EQ(automations.GetRun(Patiently(), TextProto("id: '{}'", run)).run().state(), api::RUN_STATE_SUCCEEDED);
  EXPECT_TRUE(Exists(hub.data_dir() / "profiles/default/ran"));

  // A hub of a newer build brings the node to it, and the window stays.
  MakeDirs(hub.data_dir() / "tools/node-bin/linux-amd64");
  Symlink(BuiltProgram("test-bin/orvaned-next"), hub.data_dir() / "tools/node-bin/linux-amd64/orvaned");
  hub.Upgrade();
  ASSERT_TRUE(Eventually([&] { return Contains(hub.log(), "узел VM обновлён без потери окон"); })) << hub.log();
  EXPECT_TRUE(Lstat(hub.data_dir() / "profiles/default/.orvane/bin/orvaned")->is_regular());
  expectEcho(window, "two");
}

// The agent writes to its memory on the VM, the user on the Mac; each message first brings both copies in step. From
// inside, the agent manages its teammates through request files that the hub answers.
TEST_P(Vms, AnEmployeeWorksInAVmWithItsMemoryInStep) {
  const auto agent = agentInVm(R"(on remember
  sh echo '- biscuits' >>"$ORVANE_DATA_DIR/team/$ORVANE_EMPLOYEE_ID/MEMORY.md"
  say noted
on teammates
  sh "$ORVANE_TOOL_SHIMS/orvane" team list >"$HOME/teammates" 2>&1
  say listed
on jam
  sh echo '- jam' >>"$ORVANE_DATA_DIR/team/$ORVANE_EMPLOYEE_ID/MEMORY.md"
  say noted
on *
  say ok)");
  hub.Start();
  const std::string space = create("Box", "").workspace_id();
  auto team = hub.Client<rpc::TeamServiceClient>();
  auto save = Proto<api::SaveEmployeeRequest>(
      R"({"employee": {"name": "Ada", "agent": "claude", "jobDescription": "Test."}, "initialMemory": "- tea"})");
  save.mutable_employee()->set_workspace_id(space);
  const api::Employee ada = team.SaveEmployee(Patiently(), save).employee();
  api::OpenEmployeeRequest open_ada;
  open_ada.set_id(ada.id());
  TestChat chat(hub, team.OpenEmployee(Timeout(3 * kPatience), open_ada).session_id());
  EXPECT_EQ(chat.Talk("remember"), "noted");

  const Path here = hub.data_dir() / "team" / ada.id();
  const std::string container = "orvane-" + entries()[0]["node_id"].AsString();
  const auto there = [&](const char* name) { return runtime->ReadData(container, Path("team") / ada.id() / name); };
  EXPECT_THAT(there("MEMORY.md"), HasSubstr("- biscuits"));
  EXPECT_THAT(ReadFile(here / "MEMORY.md"), Not(HasSubstr("- biscuits")));
  hub.home().Write(Path(".orvane/team") / ada.id() / "memory/recipes.md", "- scones\n");

  EXPECT_EQ(chat.Talk("hello"), "ok");
  EXPECT_THAT(ReadFile(here / "MEMORY.md"), AllOf(HasSubstr("- tea"), HasSubstr("- biscuits")));
  EXPECT_EQ(there("memory/recipes.md"), "- scones\n");
  EXPECT_THAT(agent->Prompts().back(), HasSubstr("- biscuits"));

  EXPECT_EQ(chat.Talk("teammates"), "listed");
  EXPECT_THAT(ReadFile(hub.data_dir() / "profiles/default/teammates"), HasSubstr("Ada"));

  // The VM stops behind the hub's back after the agent wrote once more; the window that comes back keeps that.
  EXPECT_EQ(chat.Talk("jam"), "noted");
  ASSERT_TRUE(RunCommand(Patiently(), {.argv = {runtime->program(), "stop", container}}).ok());
  TestChat again(hub, team.OpenEmployee(Timeout(3 * kPatience), open_ada).session_id());
  EXPECT_TRUE(runtime->Running(container));
  EXPECT_THAT(ReadFile(here / "MEMORY.md"), HasSubstr("- jam"));
  EXPECT_THAT(there("MEMORY.md"), HasSubstr("- jam"));
}

TEST_P(StandinVms, RefuseWhatTheyCannotMake) {
  hub.Start();
  api::CreateWorkspaceRequest request;
  request.set_isolation(isolation() == api::ISOLATION_DOCKER ? api::ISOLATION_APPLE_CONTAINER : api::ISOLATION_DOCKER);
  EXPECT_THAT([&] { hub.workspaces().CreateWorkspace(Patiently(), request); },
              ThrowsCode(Code::kInvalidArgument, "provides isolation"));
  request.set_isolation(isolation());
  for (const char* profile : {".hidden", "a/b"}) {
    request.set_agent_profile(profile);
    EXPECT_THAT([&] { hub.workspaces().CreateWorkspace(Patiently(), request); },
                ThrowsCode(Code::kInvalidArgument, "profile name"))
        << profile;
  }
  hub.home().Write("vm-runtime/down", "");
  request.set_agent_profile("");
  EXPECT_THAT([&] { hub.workspaces().CreateWorkspace(Patiently(), request); },
              ThrowsCode(Code::kFailedPrecondition, "is not running"));
  EXPECT_THAT(runtime->Containers(), IsEmpty());
}

// What runs in a VM may tell its own node anything, the Space's folder among it, or make Spaces of its own there: the
// Space's windows on the Mac's side are kept in the folder that the hub mounted, whatever the node says, and those of a
// Space that the VM made itself in none.
TEST_P(StandinVms, TheMacSideOfASpaceIsTheFolderThatTheVmMounts) {
  hub.Start();
  const Path project = hub.home() / "project";
  hub.home().Write("project/readme", "");
  const std::string space = create("Box", project).workspace_id();
  const rpc::Channel inside(fmt::format("http://127.0.0.1:{}", entries()[0]["port"].AsInt()));
  api::UpdateWorkspaceRequest moved;
  moved.set_workspace_id(space);
  moved.set_name("Box");
  moved.set_root_dir(hub.home() / "elsewhere");
  rpc::WorkspaceServiceClient(inside).UpdateWorkspace(Patiently(), moved);
  ASSERT_EQ(spaces()[space].root_dir(), hub.home() / "elsewhere") << "the hub lists what the node says";
  api::CreateWorkspaceRequest made;
  made.mutable_profile()->set_name("Made inside");
  made.mutable_profile()->set_root_dir(hub.home() / "elsewhere");
  const std::string made_inside = rpc::WorkspaceServiceClient(inside).CreateWorkspace(Patiently(), made).workspace_id();
  ASSERT_TRUE(Eventually([&] { return spaces().contains(made_inside); }));

  for (const std::string& id : {space, made_inside}) {
    auto twin = Proto<api::CreateSessionRequest>(R"({"nodeId": "local", "chat": {"argv": ["sh"]}})");
    twin.set_workspace_id(id);
    hub.sessions().CreateSession(Patiently(), twin);
  }
  const auto kept = json::Decode<json::Value>(ReadFile(hub.data_dir() / "workspaces.json"));
  std::map<std::string, std::string> roots;
  for (const json::Value& local : kept["workspaces"].AsArray()) {
    roots[local["id"].AsString()] = local["root_dir"].AsString();
  }
  ASSERT_TRUE(roots.contains(space + ".mac") && roots.contains(made_inside + ".mac"));
  EXPECT_EQ(roots[space + ".mac"], project);
  EXPECT_EQ(roots[made_inside + ".mac"], "");
}

// A list that a cut left empty comes back as the version beside it, and the log says so.
TEST_P(StandinVms, AnEmptiedListComesBackFromItsPreviousVersion) {
  hub.Start();
  hub.home().Write("one/readme", "");
  hub.home().Write("two/readme", "");
  create("One", hub.home() / "one");
  ASSERT_THAT(entries(), SizeIs(1));
  const std::string kept = entries()[0]["node_id"].AsString();
  create("Two", hub.home() / "two");
  ASSERT_THAT(entries(), SizeIs(2));
  EXPECT_TRUE(hub.Stop().ok());
  hub.home().Write(".orvane/vms.json", "");
  hub.Start();
  EXPECT_THAT(hub.log(), HasSubstr("state file recovered from its previous version"));
  Strings nodes;
  for (const json::Value& entry : entries()) nodes.push_back(entry["node_id"].AsString());
  EXPECT_THAT(nodes, ::testing::Contains(kept));
}

// A damaged list is set aside and comes back as its previous version, as servers.json does; one that cannot even be
// read is left as it is, and the VMs off.
TEST(VmsOff, AListThatCannotBeReadLeavesThemOff) {
  TestDaemon hub({.start = false});
  hub.home().Write(".orvane/vms.json/in-the-way", "");
  hub.Start();
  api::CreateWorkspaceRequest request;
  request.set_isolation(api::ISOLATION_DOCKER);
  EXPECT_THAT([&] { hub.workspaces().CreateWorkspace(Patiently(), request); },
              ThrowsCode(Code::kUnimplemented, "isolated Spaces are disabled"));
  EXPECT_FALSE(Has(hub.Handshake().capabilities(), "hub.vms"));
  EXPECT_TRUE(Exists(hub.data_dir() / "vms.json/in-the-way"));
}

}  // namespace
}  // namespace orvane
