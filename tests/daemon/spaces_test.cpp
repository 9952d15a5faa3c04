/*
 * Runs a daemon on a home folder of its own and checks what becomes of Spaces and their windows
 * through opening, closing, deletion, restarts and failed writes. The fixture's helpers turn a
 * Space id and a piece of JSON into requests; the tests then look at the replies, the windows'
 * output, the files in the data folder and the log. Windows and the daemon work at their own pace,
 * so a state is waited for with Eventually or OutputUntil before a later step relies on it. Files
 * that the daemon must meet damaged as it loads are changed between Stop and Start.
 */
#include <thread>

#include "base/json.h"
#include "test_daemon.h"

namespace orvane {
namespace {

// GoogleTest builds a new fixture for each test, so no Space, window or log line carries over from
// one test to the next.
class Spaces : public ::testing::Test {
 protected:
  template <class Request>
  Request about(const std::string& id, std::string_view json = "{}") {
    // The JSON is parsed first and the id set after it, so the id given here wins over one in the
    // JSON.
    auto request = Proto<Request>(json);
    request.set_workspace_id(id);
    return request;
  }
  api::OpenWorkspaceResponse open(const std::string& id) {
    return daemon_.workspaces().OpenWorkspace(Patiently(), about<api::OpenWorkspaceRequest>(id));
  }
  std::string create(std::string_view profile) {
    // The profile is pasted in as raw JSON, so it must be a complete value. The doubled braces are
    // fmt's escapes: {"name": "a"} becomes {"profile": {"name": "a"}}.
    const auto request = Proto<api::CreateWorkspaceRequest>(fmt::format(R"({{"profile": {}}})", profile));
    return daemon_.workspaces().CreateWorkspace(Patiently(), request).workspace_id();
  }
  Strings names() {
    Strings all;
    // The reply is held by the loop's own initializer: called within the range expression, it
    // could be gone before its list is walked.
    for (const auto listed = daemon_.workspaces().ListWorkspaces(Patiently(), {});
         const auto& space : listed.workspaces()) {
      all.push_back(space.name());
    }
    return all;
  }

  TestDaemon daemon_;
};

TEST_F(Spaces, ComeBackAfterARestartAsTheyWere) {
  const Path sub = DirName(daemon_.home().Write("project/sub/file", ""));
  const std::string space = daemon_.CreateSpace("work", DirName(sub));
  const std::string window = daemon_.CreateWindow({"sh"}, space, "left");
  // The shell has to work out $((1+1)), so "step-2" in the checkpoint shows that the command ran,
  // not just that its text arrived.
  daemon_.Type(
      window, fmt::format("cd {}; echo step-$((1+1)) >$ORVANE_DATA_DIR/sessions/$ORVANE_SESSION_ID/checkpoint\n", sub));
  // Both values are read from one snapshot, and both must have arrived before the daemon stops, or
  // the restart would have nothing definite to bring back.
  ASSERT_TRUE(Eventually([&] {
    const api::Session now = daemon_.Window(window);
    return now.current_dir() == sub && now.checkpoint() == "step-2";
  }));
  const int64_t checkpoint_at_ms = daemon_.Window(window).checkpoint_at_ms();
  daemon_.workspaces().UpdateLayout(Patiently(), about<api::UpdateLayoutRequest>(space, R"({
      "layout": "grid", "placements": [{"chatName": "left", "position": {"row": 1, "col": 2}, "onMac": true}]})"));
  // cat takes the shell's place in the same process and keeps its current directory, so the
  // directory expected after the restart is still sub.
  daemon_.Type(window, "exec cat\n");
  EXPECT_TRUE(daemon_.Stop().ok());

  daemon_.Start();
  EXPECT_THAT(names(), ElementsAre("default", "work"));
  const api::OpenWorkspaceResponse opened = open(space);
  ASSERT_THAT(opened.chats(), SizeIs(1));
  const api::ChatSession& chat = opened.chats(0);
  EXPECT_EQ(opened.layout(), "grid");
  EXPECT_EQ(chat.position().col(), 2u);
  EXPECT_TRUE(chat.on_mac());
  EXPECT_EQ(chat.session().cwd(), sub);
  EXPECT_EQ(chat.session().checkpoint_at_ms(), checkpoint_at_ms);
  // The first opening after the restart has already given the chat a window; a second one must
  // return that same id.
  EXPECT_EQ(open(space).chats(0).session().id(), chat.session().id()) << "a running window is not started again";
}

TEST_F(Spaces, ResumeTheirAgentsAndLeaveOutWhatFails) {
  // The brackets enclose the whole argument list, so a match on "<--resume abc>" also rules out
  // further arguments.
  daemon_.home().Script("bin/grok", "echo \"<$*>\"");
  const auto opened = open(create(R"({"name": "agents", "chats": [
      {"name": "known", "argv": ["grok"], "agentSessionId": "abc", "note": "mine"},
      {"name": "broken", "argv": ["no-such-program"]},
      {"name": "hostile", "argv": ["grok"], "agentSessionId": "--yolo"}]})"));
  // Of three chats "broken" is dropped, which moves "hostile" to index 1. Its session id looks
  // like an option and must not reach the command line, so that agent gets --continue instead.
  ASSERT_THAT(opened.chats(), SizeIs(2));
  EXPECT_EQ(opened.chats(0).session().note(), "mine");
  EXPECT_THAT(daemon_.OutputToEnd(opened.chats(0).session().id()), HasSubstr("<--resume abc>"));
  EXPECT_THAT(daemon_.OutputToEnd(opened.chats(1).session().id()), HasSubstr("<--continue>"));
}

TEST_F(Spaces, TypeTheAgentThatAShellLastRan) {
  daemon_.home().Script("bin/grok", "echo \"<$*>\"");
  daemon_.home().Write(
      ".orvane/workspaces/default/profile.json",
      R"({"chats": [{"name": "a", "argv": ["sh"], "last_cmd": "grok -m x", "agent_session_id": "abc"}]})");
  // The brackets come from the script's output and not from the echo of a typed command. They also
  // show that "-m x" of the last command is not passed on.
  daemon_.OutputUntil(open("").chats().at(0).session().id(), "<--resume abc>");
}

TEST_F(Spaces, AreClosedAndDeletedWithEveryStubbornWindow) {
  const std::string space = daemon_.CreateSpace("stubborn");
  for (const char* name : {"a", "b"}) {
    // "ready" is printed after the trap is set, so once it is seen the window is known to ignore
    // SIGTERM and the closing has to end it by other means.
    daemon_.OutputUntil(daemon_.CreateWindow({"sh", "-c", "trap '' TERM; echo ready; read x"}, space, name), "ready");
  }
  daemon_.workspaces().CloseWorkspace(Patiently(),
                                      about<api::CloseWorkspaceRequest>(space, R"({"killSessions": true})"));
  // Index 0 is the default Space, so index 1 is the one just closed.
  EXPECT_EQ(daemon_.workspaces().ListWorkspaces(Patiently(), {}).workspaces(1).chat_count(), 0u);
  // Closing ends the windows but keeps the profile: opening brings both back, and the deletion
  // below then meets a Space that has windows again.
  EXPECT_THAT(open(space).chats(), SizeIs(2));

  daemon_.workspaces().DeleteWorkspace(Patiently(), about<api::DeleteWorkspaceRequest>(space));
  EXPECT_THAT(names(), ElementsAre("default"));
  EXPECT_FALSE(Exists(daemon_.data_dir() / "workspaces" / space));
  EXPECT_THAT([&] { daemon_.workspaces().DeleteWorkspace(Patiently(), about<api::DeleteWorkspaceRequest>("default")); },
              ThrowsCode(Code::kFailedPrecondition, "default workspace cannot be closed"));
}

// A Space deleted while it opens keeps none of its windows: the opening starts no more, and what it had started ends,
// also for supervised windows, which would otherwise come back after a restart.
TEST(DeletedSpaces, KeepNoWindowOfAnOpeningUnderWay) {
  TestDaemon daemon({.env = {"ORVANE_SUPERVISE=1"}});
  // Each agent leaves a file named after its session, which started() counts, and then stays alive
  // as cat until something ends it.
  daemon.home().Script("bin/grok", R"(touch "$HOME/ran-$ORVANE_SESSION_ID"; exec cat)");
  Strings chats;
  for (int i = 0; i < 6; ++i) chats.push_back(fmt::format(R"({{"name": "a{}", "argv": ["grok"]}})", i));
  const auto create = Proto<api::CreateWorkspaceRequest>(
      fmt::format(R"({{"profile": {{"name": "agents", "chats": [{}]}}}})", Join(chats, ", ")));
  const std::string space = daemon.workspaces().CreateWorkspace(Patiently(), create).workspace_id();
  const auto started = [&] {
    return std::ranges::count_if(TryListDir(daemon.home().path()),
                                 [](const DirEntry& entry) { return entry.name.starts_with("ran-"); });
  };

  api::OpenWorkspaceRequest open;
  open.set_workspace_id(space);
  // The deletion may make this call fail, which Try absorbs; an exception leaving the thread would
  // end the whole test program. The request is declared before the thread, so it outlives it even
  // when the assertion below returns early.
  std::jthread opening([&] { Try([&] { daemon.workspaces().OpenWorkspace(Patiently(), open); }); });
  // One marker shows that the opening has begun; with six chats to start, the deletion can then
  // land in the middle of it.
  ASSERT_TRUE(Eventually([&] { return started() > 0; }));
  api::DeleteWorkspaceRequest deletion;
  deletion.set_workspace_id(space);
  daemon.workspaces().DeleteWorkspace(Patiently(), deletion);
  // Once the opening has returned it can start no further window, so the lists below can settle.
  opening.join();

  const auto listed = [&](api::SessionState state) {
    Strings ids;
    for (const auto answer = daemon.sessions().ListSessions(Patiently(), {});
         const api::Session& window : answer.sessions()) {
      if (window.workspace_id() == space && window.state() == state) ids.push_back(window.id());
    }
    return ids;
  };
  const auto running = [&] { return listed(api::SESSION_STATE_RUNNING); };
  EXPECT_TRUE(Eventually([&] { return running().empty(); })) << Join(running(), " ");
  // The supervisors of the ended windows linger, and the next daemon takes them up again: as ended from the first.
  daemon.Stop(SIGKILL);
  daemon.Start();
  EXPECT_THAT(running(), IsEmpty());
  // Without this, the check for running windows would also pass if the new daemon had taken up
  // none at all.
  EXPECT_THAT(listed(api::SESSION_STATE_EXITED), Not(IsEmpty()));
}

TEST_F(Spaces, SwitchProposalsAndReportDeniedTools) {
  // The first entry is matched despite its spaces and reported trimmed; the second merely begins
  // with the same name and must not be reported.
  daemon_.home().Write("project/.claude/settings.json",
                       R"({"permissions": {"deny": [" mcp__orvane ", "mcp__orvaneX"]}})");
  const std::string space = daemon_.CreateSpace("work", daemon_.home() / "project");
  // Just the one field is sent, and the name checked below shows that fields left out keep their
  // values.
  const auto off = about<api::UpdateWorkspaceRequest>(space, R"({"allowAgentProposals": false})");
  const api::WorkspaceSummary summary = daemon_.workspaces().UpdateWorkspace(Patiently(), off).workspace();
  EXPECT_EQ(summary.name(), "work");
  EXPECT_FALSE(summary.allow_agent_proposals());
  EXPECT_THAT(summary.agent_tools_denied(), ElementsAre(".claude/settings.json: mcp__orvane"));
  EXPECT_THAT(daemon_.OutputToEnd(daemon_.CreateWindow({"env"}, space)), Not(HasSubstr("ORVANE_AUTOMATION_MCP")));
}

// A registry that was left empty, torn, holding no list at all or that cannot be read comes back as the version before
// its last change, and the log says so; with no such version, the log says what was lost.
TEST_F(Spaces, ComeBackFromTheirPreviousVersionWhenTheRegistryIsDamaged) {
  daemon_.CreateSpace("old");
  // The second change is what makes the previous version hold "old", which is why the checks below
  // ask for "old" and not for "new".
  daemon_.CreateSpace("new");
  const Path registry = daemon_.data_dir() / "workspaces.json";
  const auto recoveries = [&] {
    // Splitting gives one piece more than there are matches: two recoveries make three pieces,
    // hence the subtraction.
    return Split(daemon_.log(), "state file recovered from its previous version").size() - 1;
  };
  for (const std::string_view damage : {"", R"({"version": 1, "workspa)", "null"}) {
    const size_t before = recoveries();
    EXPECT_TRUE(daemon_.Stop().ok());
    WriteFile(registry, damage);
    daemon_.Start();
    EXPECT_THAT(names(), ::testing::IsSupersetOf({"default", "old"})) << Quote(damage);
    EXPECT_EQ(recoveries(), before + 1) << Quote(damage);
  }
  // One that cannot be read at all, as a folder in its place.
  EXPECT_TRUE(daemon_.Stop().ok());
  Remove(registry);
  // The entry inside makes this a folder that is not empty, which a plain rename of a file cannot
  // replace. The daemon has to move it aside, as the broken-* check shows.
  MakeDirs(registry / "in-the-way");
  daemon_.Start();
  EXPECT_THAT(names(), ::testing::IsSupersetOf({"default", "old"}));
  EXPECT_TRUE(std::ranges::any_of(Glob(DirName(registry), "workspaces.json.broken-*"), IsDir));
  EXPECT_TRUE(daemon_.Stop().ok());
  Remove(PreviousPath(registry));
  WriteFile(registry, "");
  daemon_.Start();
  EXPECT_THAT(names(), ElementsAre("default"));
  EXPECT_THAT(daemon_.log(), HasSubstr("state file lost"));
}

// Keeping the previous version is a spare: a save goes on without it, and the log says so once.
TEST_F(Spaces, AreSavedWhenThePreviousVersionCannotBeKept) {
  daemon_.CreateSpace("a");
  TryRemoveAll(PreviousPath(daemon_.data_dir() / "workspaces.json"));
  // A folder that is not empty blocks the place of the previous version, so both saves below fail
  // to keep one.
  daemon_.home().Write(".orvane/workspaces.json.prev/in-the-way", "");
  daemon_.CreateSpace("b");
  daemon_.CreateSpace("c");
  EXPECT_THAT(names(), ::testing::IsSupersetOf({"a", "b", "c"}));
  // Two pieces mean one match, although two saves met the obstacle.
  EXPECT_EQ(Split(daemon_.log(), "previous version of a state file not kept").size(), 2);
}

TEST_F(Spaces, ReportAWriteThatFailed) {
  // The folder of the Space default, which holds its automations for its windows and is written every few seconds,
  // goes first, while no daemon writes it.
  daemon_.Stop();
  RemoveAll(daemon_.data_dir() / "workspaces");
  // With a plain file at this path, no Space's folder can be made beneath it.
  daemon_.home().Write(".orvane/workspaces", "in the way");
  daemon_.Start();
  EXPECT_THAT([&] { create(R"({"name": "a", "chats": [{"name": "x"}]})"); }, ThrowsCode(Code::kInternal));
  Remove(daemon_.data_dir() / "workspaces.json");
  daemon_.home().Write(".orvane/workspaces.json/in-the-way", "");
  EXPECT_THAT([&] { daemon_.CreateSpace("b"); }, ThrowsCode(Code::kInternal));
  // The empty name is refused as invalid although the registry cannot be written either, so the
  // name is checked before the save.
  EXPECT_THAT([&] { daemon_.CreateSpace(""); }, ThrowsCode(Code::kInvalidArgument, "must not be empty"));
  // The failed creations must leave nothing behind in the daemon's own list.
  EXPECT_THAT(names(), ElementsAre("default"));
}

}  // namespace
}  // namespace orvane
