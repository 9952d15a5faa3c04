/*
 * Picks what this one executable does from the name it was started under and its first argument,
 * and turns the outcome into an exit status. Dispatch sets up what the commands share, hands over
 * to runCommand, and is where exceptions end. The supervisors of windows and chats run inside a
 * wrapper that limits the allocator and hands free memory back while they work. Wrong usage gives
 * status 2, a failure 1.
 */
#include "main/commands.h"

#include "api/pool.h"
#include "base/lazy_sync.h"
#include "base/log.h"
#include "base/tasks.h"
#include "chat/supervise.h"
#include "main/allocator.h"
#include "main/restart.h"
#include "main/serve.h"
#include "main/version.h"
#include "metering/cacheproxy/journal.h"
#include "metering/cacheproxy/report.h"
#include "rpc/message.h"
#include "runs/supervisor.h"
#include "session/browser_shims.h"
#include "session/supervise/supervisor.h"
#include "session/upgrade/candidate.h"
#include "tools/cli/tool.h"

namespace orvane::main {
namespace {

constexpr std::string_view kUsage =
    R"(usage: orvaned serve [--listen addr] [--data-dir dir] [--role all|node] [--node id=url]...
       orvaned restart [--data-dir dir]   (остановить работающий демон; launchd поднимет сам)
       orvaned supervise --id ID [--data-dir dir] [--cwd dir] [--type N] -- argv...
       orvaned run-supervise --dir <dataDir>/runs/<id> -- argv...
       orvaned chat-supervise --data-dir dir --id ID --bin BIN [--ws WS] [--chat NAME] [--cwd dir] [--resume RID] [--new-session-id SID] [--mcp-json JSON] [--cache-proxy-url U] [--env K=V]... -- argv...
       orvaned note [text...]
       orvaned automation propose|list|status|run ...   (= orvane automation)
       orvaned mcp --session ID --data-dir dir   (MCP Orvane окна, stdio)
       orvaned cacheproxy report [--data-dir dir] [--since 48h]
       orvaned handoff-check
)";

int usage() {
  // Goes to stderr, so that a program reading a command's stdout does not take the usage text for
  // its output.
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

std::string defaultDataDir() { return JoinPath(GetEnv("HOME"), ".orvane"); }

// A supervisor lives as long as its window, and big messages and floods pass through it for its readers: it gives back
// what they leave behind, as the daemon does.
int supervising(const std::function<int()>& run) {
  // Has to come before the task group, whose task may start the first additional thread.
  TuneAllocator(kSupervisorArenas);
  TaskGroup release;
  release.Go("release free memory",
             [](const Context& ctx) { ReleaseFreeMemory(ctx, Clock::Real(), kReleaseInterval); });
  return run();
}

int runSupervise(const Strings& args) {
  session::WindowSpec spec;
  unsigned cols = 80, rows = 24;
  int type = 0;
  std::string usage_start;
  FlagSet flags("supervise");
  DataDirFlag data_dir(flags);
  flags.Add("id", spec.id, "id сессии (обязателен)");
  flags.Add("ws", spec.workspace_id, "id воркспейса");
  flags.Add("chat", spec.chat_name, "имя чата");
  flags.Add("cwd", spec.cwd, "рабочая директория");
  flags.Add("cols", cols, "колонки терминала");
  flags.Add("rows", rows, "строки терминала");
  flags.Add("type", type, "тип окна (0=UNSPECIFIED, 1=TERMINAL, 2=AGENT)");
  flags.Add("env", spec.extra_env, "доп. env (KEY=VAL, repeatable)");
  flags.Add("usage-start", usage_start, "с какого места транскрипта окно считает расход (JSON)");
  // What follows the flags is the command line of the window's own program.
  spec.argv = flags.ParseOrExit(args);
  if (spec.id.empty()) {
    fmt::print(stderr, "supervise: --id is required\n");
    return 2;
  }
  if (!usage_start.empty()) {
    // Text that cannot be decoded ends the command before a supervisor starts; without the flag,
    // the field stays unset.
    const auto start = json::TryDecode<agents::UsageStart>(usage_start);
    if (!start) {
      fmt::print(stderr, "supervise: --usage-start: not a usage start: {}\n", usage_start);
      return 2;
    }
    spec.usage_start = start;
  }
  spec.size = {static_cast<uint16_t>(cols), static_cast<uint16_t>(rows)};
  spec.type = static_cast<session::WindowType>(type);
  // Caught here and not in Dispatch, so that the failure goes to the log and not just to stderr.
  const auto error = Try([&] { session::RunSupervisor({}, data_dir.value(), spec); });
  if (error) log::Error("supervisor exited", "err", *error);
  return error ? 1 : 0;
}

int runCacheProxy(const Strings& args) {
  if (args.empty() || args[0] != "report") return usage();
  FlagSet flags("cacheproxy report");
  DataDirFlag data_dir(flags);
  Duration since{};
  flags.Add("since", since, "период: только запросы за последние (например 48h)");
  // Skips the word "report", which was checked above and is not a flag.
  flags.ParseOrExit(std::span(args).subspan(1));
  // With --since 48h the report starts 48 hours before now; without it, or with a period that is
  // not positive, the start is the zero Time.
  const Time start = since > Duration::zero() ? Now() - since : Time{};
  Stream out = Stream::Standard(STDOUT_FILENO);
  if (const auto error = Try([&] { metering::Report({}, out, metering::JournalPaths(data_dir.value()), start); })) {
    fmt::print(stderr, "cacheproxy report: {}\n", *error);
    return 1;
  }
  return 0;
}

int runHandoffCheck() {
  fmt::print("{}\n", session::CheckOutput(kVersion));
  return 0;
}

int runCommand(const Strings& argv) {
  const std::string name = argv.empty() ? "" : BaseName(argv[0]);
  // The names are tried before the number of arguments, because a shim or the tool may be started
  // with none. The whole command line after the name is then theirs.
  if (session::IsBrowserShimName(name)) return session::RunBrowserShim(name, {argv.begin() + 1, argv.end()});
  if (name == tools::kToolName) return tools::RunTool({argv.begin() + 1, argv.end()});
  // Must stay ahead of the read of argv[1] below.
  if (argv.size() < 2) return usage();
  const std::string& command = argv[1];
  const Strings rest(argv.begin() + 2, argv.end());
  if (command == "serve") return RunServe(rest);
  if (command == "restart") return RunRestart(rest);
  if (command == "supervise") return supervising([&] { return runSupervise(rest); });
  if (command == runs::kSuperviseCommand) return runs::SuperviseMain(rest);
  if (command == "chat-supervise") return supervising([&] { return chat::SuperviseMain(rest); });
  // Unlike the others, these keep the command word: "orvaned note hi" passes "note" and "hi", just
  // as a start under the tool's name does.
  if (IsOneOf(command, {"mcp", "note", "automation"})) return tools::RunTool({argv.begin() + 1, argv.end()});
  if (command == "handoff-check") return runHandoffCheck();
  if (command == "cacheproxy") return runCacheProxy(rest);
  return usage();
}

}  // namespace

int Dispatch(const Strings& argv) {
  // A window's supervisor speaks no API, and leaves the schema out of protobuf's pool.
  if (argv.size() < 2 || argv[1] != "supervise") api::AddAllFiles();
  // What waits for the lazy syncer would end with the process: the daemon, and the supervisors of windows and chats.
  const Cleanup sync = [] { SyncPendingNow(); };
  rpc::QuietProtobufLog();
  try {
    // The cleanup above is declared outside the try block, so it runs after the command has ended,
    // whether by a return or by an exception caught here.
    return runCommand(argv);
  } catch (const Exit& exit) {
    // A request to exit arrives as an exception, so destructors run on the way; a direct call of
    // exit would skip those of local objects, the final sync among them.
    return exit.status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orvaned: %s\n", error.what());
    return 1;
  }
}

// The default is in place before the flag is added, so it holds when the flag is not given.
DataDirFlag::DataDirFlag(FlagSet& flags) : text_(defaultDataDir()) {
  flags.Add("data-dir", text_, "директория данных демона");
}

// Read it after parsing. An empty --data-dir counts as not given, and a relative one is made
// absolute, so a later change of the working directory does not move it.
Path DataDirFlag::value() const { return AbsolutePath(text_.empty() ? defaultDataDir() : text_); }

}  // namespace orvane::main
