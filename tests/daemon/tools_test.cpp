// The tools that agents run inside their windows, as the built program serves them.
#include "base/json.h"
#include "test_daemon.h"

namespace orvane {
namespace {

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

}  // namespace
}  // namespace orvane
