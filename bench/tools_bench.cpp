// What an agent in a window pays for its tools: a command that it runs between two steps, and the MCP server that
// waits beside it for the whole session.
#include "base/testing/testing.h"
#include "report.h"

using namespace orvane;

namespace {

constexpr std::string_view kWindow = "w1";
constexpr size_t kMaxAnswerBytes = MiB;

// The session id here and the directory made in measureCheckpoint both come from kWindow, so they
// must keep naming the same window.
Env windowEnv(const TempDir& data_dir) {
  return {"ORVANE_SESSION_ID=" + std::string(kWindow), "ORVANE_DATA_DIR=" + data_dir.path().native(),
          "ORVANE_WORKSPACE_ID=default", "ORVANE_AUTOMATION_MCP=1"};
}

// The program is run by its path but sees only its base name as argv[0]: /bin/true gets "true".
// Seconds become milliseconds at the end, so 0.002 s gives 2.
double startMs(const Path& program, const Strings& words, const Env& env) {
  Strings argv = {BaseName(program)};
  argv.insert(argv.end(), words.begin(), words.end());
  return bench::BestSeconds(
             [&] {
               const RunResult result = RunCommand({}, {.argv = argv, .env = env, .program = program});
               // Without this throw, a command that fails at once would count as a fast start.
               if (!result.ok()) throw Error("{} failed: {}", program, result.err);
             },
             100) *
         1e3;
}

void measureCheckpoint(const TempDir& data_dir) {
  MakeDirs(data_dir.path() / "sessions" / kWindow);
  const Env env = windowEnv(data_dir);
  // Both commands run with the same environment through the same helper, so /bin/true shows what
  // starting a process costs by itself.
  bench::Report("orvane checkpoint", startMs(BuiltProgram("bin/orvane"), {"checkpoint", "tests pass"}, env), "ms",
                "/bin/true", startMs("/bin/true", {}, env), bench::AtMost(8));
}

// Once it has answered the client's first questions, and then waits.
void measureIdleServer(const TempDir& data_dir) {
  Process server = Process::Start({.argv = {"orvaned", "mcp"},
                                   .env = windowEnv(data_dir),
                                   .in = Stdio::Piped(),
                                   .out = Stdio::Piped(),
                                   .program = BuiltProgram("bin/orvaned")});
  server.in.Write({}, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                      "\n"
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n"
                      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                      "\n");
  BufferedReader answers(server.out);
  // Three messages were sent but two answers are awaited: the notification has no id, and JSON-RPC
  // gives it no reply. Waiting for a third would stall here.
  for (int answered = 0; answered < 2; ++answered) {
    if (!answers.ReadLine(Patiently(), kMaxAnswerBytes)) throw Error("the MCP server ended early");
  }
  // Memory is read while the input pipe is still open, so the server is waiting for its next
  // request and not shutting down.
  bench::ReportBelow("idle MCP server", bench::ResidentMegabytes(server.pid()), "MB", 8);
  // Closing the pipe gives the server its end of input, and must come before the wait for its
  // exit.
  server.in.Close();
  server.Wait();
}

}  // namespace

int main() {
  const TempDir data_dir;
  measureCheckpoint(data_dir);
  measureIdleServer(data_dir);
}
