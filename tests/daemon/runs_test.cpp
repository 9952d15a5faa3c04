#include "korvel/v0/automation.rpc.h"
#include "runs/testing/repository.h"
#include "test_daemon.h"

namespace orvane {
namespace {

using runs::ShellStep;

class Runs : public ::testing::Test {
 protected:
  auto client() { return node_.Client<rpc::RunServiceClient>(); }

  template <class Request>
  static Request about(const std::string& id) {
    Request request;
    request.set_run_id(id);
    return request;
  }
  api::RunStatus start(const api::RunSpec& spec) {
    api::StartRunRequest request;
    *request.mutable_spec() = spec;
    request.mutable_spec()->set_workspace_id(space_);
    return client().StartRun(Patiently(), request).status();
  }
  api::RunStatus status(const std::string& id) {
    return client().GetRunStatus(Patiently(), about<api::GetRunStatusRequest>(id)).status();
  }
  api::RunStatus outcome(const std::string& id) {
    EXPECT_TRUE(Eventually([&] { return status(id).state() != api::RUN_STATE_RUNNING; }));
    return status(id);
  }
  api::RunStatus run(const api::RunSpec& spec) {
    start(spec);
    return outcome(spec.run_id());
  }

  TempHome home_;  // for the git that the test itself runs
  TestDaemon node_{{.args = {"--role", "node"}}};
  const runs::Repository repository_{node_.home() / "project"};
  const std::string space_ = node_.CreateSpace("project", repository_.path());
};

TEST_F(Runs, OutliveTheDaemonAndLeaveTheUsersCheckoutAlone) {
  const api::RunSpec step = ShellStep(1, "until [ -e ~/go ]; do sleep 0.01; done; echo once >>made; cat made", "work");
  EXPECT_EQ(start(step).state(), api::RUN_STATE_RUNNING);
  node_.Stop(SIGKILL);
  node_.Start();
  EXPECT_THAT([&] { start(step); }, ThrowsCode(Code::kAlreadyExists, "run already exists"));
  EXPECT_THAT([&] { client().CleanupRun(Patiently(), about<api::CleanupRunRequest>("wf.1")); },
              ThrowsCode(Code::kFailedPrecondition, "run is still running"));

  node_.home().Write("go", "");
  const api::RunStatus ended = outcome("wf.1");
  EXPECT_EQ(ended.state(), api::RUN_STATE_SUCCEEDED) << ended.error();
  EXPECT_EQ(Trim(ended.result_text()), "once");
  EXPECT_EQ(repository_.Sh("git status --porcelain; git branch --show-current; ls"), "main\nREADME");
}

// A link in place of the folder of runs, or of a run's, would have a run's files written, read and removed elsewhere.
TEST_F(Runs, MakeTheirFoldersThroughNoLink) {
  const Path elsewhere = node_.home() / "elsewhere";
  const struct {
    const char* link;
    const char* run_id;
  } cases[] = {{"runs", "wf.1"}, {"runs/wf.2", "wf.2"}};
  for (const auto& c : cases) {
    node_.Stop();
    MakeDirs(elsewhere);
    MakeDirs(node_.data_dir() / "runs");
    RemoveAll(node_.data_dir() / c.link);
    Symlink(elsewhere, node_.data_dir() / c.link);
    node_.Start();
    api::RunSpec step = ShellStep(1, "echo ran", "work");
    step.set_run_id(c.run_id);
    EXPECT_THAT([&] { start(step); }, ThrowsCode(Code::kFailedPrecondition, "symbolic link")) << c.link;
    EXPECT_THAT(ListDir(elsewhere), IsEmpty()) << c.link;
    RemoveAll(node_.data_dir() / c.link);
  }
}

// A stopped run has ended only once its program has gone, which takes a program that ignores SIGTERM seconds: it is
// running until then, with no time of its end, and its cleanup then ends it at once rather than refuse it.
TEST_F(Runs, AreStoppedWithAGroupThatIgnoresSigterm) {
  for (const int step : {1, 2}) {
    const std::string id = fmt::format("wf.{}", step), file = fmt::format("child{}", step);
    start(ShellStep(step, fmt::format("trap '' TERM; sleep 100 & echo $! >~/new; mv ~/new ~/{}; wait", file)));
    ASSERT_TRUE(Eventually([&] { return Exists(node_.home() / file); }));
    const pid_t child = ParseInt<pid_t>(Trim(ReadFile(node_.home() / file))).value();
    client().StopRun(Patiently(), about<api::StopRunRequest>(id));
    const api::RunStatus stopping = status(id);
    ASSERT_TRUE(ProcessAlive(child)) << "gone before its grace was up";
    EXPECT_EQ(stopping.state(), api::RUN_STATE_RUNNING) << id;
    EXPECT_EQ(stopping.finished_at_ms(), 0) << id;
    if (step == 1) {
      const api::RunStatus ended = outcome(id);
      EXPECT_EQ(ended.state(), api::RUN_STATE_CANCELLED);
      EXPECT_GT(ended.finished_at_ms(), 0);
      EXPECT_TRUE(Eventually([&] { return !ProcessAlive(child); }));
    } else {
      client().CleanupRun(Patiently(), about<api::CleanupRunRequest>(id));
      EXPECT_FALSE(ProcessAlive(child)) << "cleaned up while its program ran";
      EXPECT_THAT([&] { status(id); }, ThrowsCode(Code::kNotFound, "run not found"));
    }
  }
}

TEST_F(Runs, HaveFullAccessOnANode) {
  node_.home().Script("bin/claude",
                      R"(echo "$@" >~/argv; echo '{"type":"result","subtype":"success","result":"done"}')");
  EXPECT_EQ(run(runs::AgentRun("single", "work")).result_text(), "done");
  EXPECT_THAT(ReadFile(node_.home() / "argv"), ::testing::ContainsRegex("skip-permissions|bypassPermissions"));
  client().CleanupRun(Patiently(), about<api::CleanupRunRequest>("single"));
  EXPECT_THAT([&] { status("single"); }, ThrowsCode(Code::kNotFound, "run not found"));
}

TEST_F(Runs, FailClearlyOnWhatCannotBeRun) {
  EXPECT_THAT([&] { status("../x"); }, ThrowsCode(Code::kInvalidArgument));
  int number = 0;
  for (const std::string& command : {std::string("echo \0", 6), "echo " + std::string(MiB, 'x')}) {
    const api::RunStatus ended = run(ShellStep(++number, command));
    EXPECT_EQ(ended.state(), api::RUN_STATE_FAILED);
    EXPECT_THAT(ended.error(), ::testing::ContainsRegex("NUL byte|over the 128 KB"));
  }
}

// A run's records are written once, so there is nothing to go back to; the log says which one was lost.
TEST_F(Runs, SayWhichRecordADamagedDiskLost) {
  for (const int number : {1, 2}) EXPECT_EQ(run(ShellStep(number, "true")).state(), api::RUN_STATE_SUCCEEDED);
  EXPECT_TRUE(node_.Stop().ok());
  const Path runs = node_.data_dir() / "runs";
  WriteFile(runs / "wf.1" / "run.json", "");
  WriteFile(runs / "wf.2" / "status.json", R"({"exit_code": 0, "fin)");
  node_.Start();
  EXPECT_THAT([&] { status("wf.1"); }, ThrowsCode(Code::kNotFound));
  EXPECT_NE(status("wf.2").state(), api::RUN_STATE_SUCCEEDED);
  const std::string log = node_.log();
  const auto lines = Split(log, "\n");
  for (const Path& file : {runs / "wf.1" / "run.json", runs / "wf.2" / "status.json"}) {
    EXPECT_TRUE(std::ranges::any_of(lines, [&](std::string_view line) {
      return Contains(line, "run record lost") && Contains(line, file.native());
    })) << file;
  }
}

}  // namespace
}  // namespace orvane
