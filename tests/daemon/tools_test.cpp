// The tools that agents run inside their windows, as the built program serves them.
#include <fcntl.h>
#include <sys/ioctl.h>

#include "base/collections.h"
#include "base/json.h"
#include "test_daemon.h"

namespace orvane {
namespace {

// A window of the Space "default", and the `orvane` command and MCP server that an agent in it runs.
class WindowTools : public ::testing::Test {
 protected:
  RunResult orvane(const Strings& args) const {
    Command command{.argv = {BuiltProgram("bin/orvane")}, .dir = daemon_.home().path(), .env = windowEnv()};
    Append(command.argv, args);
    return RunCommand(Patiently(), command);
  }

  // The answer to one call of `tool`.
  json::Value mcp(const std::string& tool, const std::string& arguments) const {
    const std::string call = fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", tool, arguments);
    Command command{.argv = {BuiltProgram("bin/orvane"), "mcp", "--session", window_, "--data-dir", daemon_.data_dir(),
                             "--workspace", "default"},
                    .dir = daemon_.home().path(),
                    .env = windowEnv()};
    const RunResult run = RunCommand(Patiently(), command, {.input = call + "\n"});
    EXPECT_TRUE(run.ok()) << run.err;
    return json::Decode(TrimRight(run.out, "\n"))["result"];
  }

  std::string checkpoint() const {
    return TryReadFile(daemon_.data_dir() / "sessions" / window_ / "checkpoint").value_or("");
  }

  TestDaemon daemon_;
  const std::string window_ = daemon_.CreateWindow({"sh", "-c", "sleep 300"});

 private:
  Env windowEnv() const {
    Env env = daemon_.env();
    Append(env, {"ORVANE_DATA_DIR=" + daemon_.data_dir().string(), "ORVANE_SESSION_ID=" + window_,
                 "ORVANE_WORKSPACE_ID=default", "ORVANE_HUB_URL=" + daemon_.url()});
    return env;
  }
};

// An empty Space id is the Space "default", which always exists: what a window there proposes, it then lists, and an
// edit or deletion based on a revision that is no longer current fails where a script or an agent sees it.
TEST_F(WindowTools, AWindowOfTheDefaultSpaceListsItsAutomationsAndSeesAStaleEditFail) {
  const RunResult proposed = orvane({"automation", "propose", "--name", "Nightly", "--prompt", "p", "--weekdays",
                                     "fri-mon", "--at", "23:59", "--agent", "claude", "--json"});
  ASSERT_TRUE(proposed.ok()) << proposed.err;
  const std::string id = json::Decode(proposed.out)["automation_id"].AsString();
  ASSERT_FALSE(id.empty()) << proposed.out;
  const RunResult listed = orvane({"automation", "list"});
  ASSERT_TRUE(listed.ok()) << listed.err;
  EXPECT_THAT(listed.out, AllOf(HasSubstr("Nightly"), HasSubstr(id), Not(HasSubstr("No data"))));

  for (const Strings& change :
       {Strings{"update", id, "--revision", "99", "--prompt", "q"}, Strings{"delete", id, "--revision", "99"}}) {
    Strings args = {"automation"};
    Append(args, change);
    const RunResult refused = orvane(args);
    EXPECT_EQ(refused.status.code, 1) << change[0];
    EXPECT_THAT(refused.err, HasSubstr("changed: it is at revision")) << change[0];
    EXPECT_EQ(refused.out, "") << change[0];
  }
  const RunResult as_json = orvane({"automation", "delete", id, "--revision", "99", "--json"});
  EXPECT_EQ(as_json.status.code, 1);
  EXPECT_EQ(json::Decode(as_json.out)["state"].AsString(), "rejected") << as_json.out;
  const json::Value deleted = mcp("automation_delete", fmt::format(R"({{"automation_id":"{}","revision":99}})", id));
  EXPECT_TRUE(deleted["isError"].AsBool()) << json::Encode(deleted);
  EXPECT_THAT(deleted["content"][0]["text"].AsString(), HasSubstr("changed: it is at revision"));
  EXPECT_THAT(orvane({"automation", "list"}).out, HasSubstr(id));
}

// A call that leaves out what the tool requires is refused, and changes nothing.
TEST_F(WindowTools, ACheckpointWithoutItsTextIsRefused) {
  ASSERT_FALSE(mcp("window_checkpoint", R"({"text":"halfway"})")["isError"].AsBool());
  for (const char* arguments : {"{}", R"({"text":null})", R"({"note":"x"})"}) {
    const json::Value answer = mcp("window_checkpoint", arguments);
    EXPECT_TRUE(answer["isError"].AsBool()) << arguments;
    EXPECT_THAT(answer["content"][0]["text"].AsString(), HasSubstr("text is required")) << arguments;
  }
  EXPECT_THAT(checkpoint(), HasSubstr("halfway"));
  EXPECT_EQ(mcp("window_checkpoint", R"({"text":""})")["content"][0]["text"].AsString(), "Status cleared.");
}

// Each call that waits for the hub holds a thread and a request in the window's folder until its answer or its time
// comes, so a client that sends many at once is refused beyond a few dozen rather than costing a thread apiece.
TEST(Tools, AnMcpClientWaitsForAFewDozenCallsAtOnce) {
  constexpr int kCalls = 100, kMayWait = 32;
  TestDaemon daemon;
  const std::string window = "a-window-that-nobody-answers";
  MakeDirs(daemon.data_dir() / "sessions" / window);
  std::string input;
  for (int id = 0; id < kCalls; ++id) {
    input += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":)"
                         R"({{"name":"automation_result","arguments":{{"run_id":"r{}"}}}}}})",
                         id, id % 2) +
             "\n";
  }
  Command command{.argv = {BuiltProgram("bin/orvaned"), "mcp", "--session", window, "--data-dir", daemon.data_dir()},
                  .dir = daemon.home().path(),
                  .env = BareEnv(daemon.home().path())};
  const RunResult run = RunCommand(Patiently(), command, {.input = input});
  ASSERT_TRUE(run.ok()) << run.err;

  // The input's end cuts short the calls that wait, which are answered then.
  int answered = 0, refused = 0;
  for (const std::string_view line : Split(TrimRight(run.out, "\n"), "\n")) {
    const json::Value answer = json::Decode(line);
    ++answered;
    if (Contains(answer["result"]["content"][0]["text"].AsString(), "calls are waiting already")) {
      EXPECT_GE(answer["id"].AsInt(), kMayWait) << line;
      ++refused;
    }
  }
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(refused, kCalls - kMayWait);
}

// A call's answer waits to be written for as long as its client does not read, and the call counts among those that
// wait until then: a client that sends call after call and reads nothing holds a few dozen threads, not one for each
// answer that its pipe has no room for, and gets every answer once it reads.
TEST(Tools, AnMcpClientThatDoesNotReadHoldsAFewDozenCallsAtOnce) {
  constexpr int kCalls = 500, kMayWait = 32;
  TempDir home;
  MakeDirs(home / "data/sessions/w");
  Process server =
      Process::Start({.argv = {BuiltProgram("bin/orvaned"), "mcp", "--session", "w", "--data-dir", home / "data"},
                      .dir = home.path(),
                      .env = BareEnv(home.path()),
                      .in = Stdio::Piped(),
                      .out = Stdio::Piped()});
  // Room for all the calls, and for only a few answers; each answer comes at once, as the arguments are missing.
  ASSERT_GE(::fcntl(server.in.fd(), F_SETPIPE_SZ, 1 * MiB), 0);
  ASSERT_GE(::fcntl(server.out.fd(), F_SETPIPE_SZ, 4 * KiB), 0);
  // One after the other, as an agent sends them, rather than so many at once that a few dozen are running anyway.
  for (int id = 0; id < kCalls; ++id) {
    server.in.Write(Patiently(), fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":)"
                                             R"({{"name":"automation_run","arguments":{{}}}}}})"
                                             "\n",
                                             id));
    std::this_thread::sleep_for(1ms);
  }

  // Until the server has read every call or has stopped reading.
  const auto unread = [&] {
    int bytes = 0;
    return ::ioctl(server.in.fd(), FIONREAD, &bytes) == 0 ? bytes : 0;
  };
  for (int last = -1, same = 0; unread() > 0 && same < 20; std::this_thread::sleep_for(50ms)) {
    same = unread() == last ? same + 1 : 0;
    last = unread();
  }
  EXPECT_LE(ListDir(fmt::format("/proc/{}/task", server.pid())).size(), kMayWait + 2);

  BufferedReader answers(server.out);
  int answered = 0;
  while (answered < kCalls && answers.ReadLine(Patiently(), 1 * MiB)) ++answered;
  EXPECT_EQ(answered, kCalls);
  server.in.Close();
  EXPECT_TRUE(server.Wait(Patiently()).value_or(ExitStatus()).ok());
}

}  // namespace
}  // namespace orvane
