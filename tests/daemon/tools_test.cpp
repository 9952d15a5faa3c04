// The tools that agents run inside their windows, as the built program serves them.
#include <fcntl.h>
#include <sys/ioctl.h>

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
