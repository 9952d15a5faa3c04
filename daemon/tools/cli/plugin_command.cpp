/*
 * Installs, removes or reports the plug-in by running each agent's own `plugin` command.
 * RunPluginTool checks the words and settles the agent, runForAgents builds the folder if needed
 * and goes through the programs it finds, and PluginHost does the work for one of them. Failures
 * inside a host become notices and a false result, so one agent's trouble does not keep the next
 * from its turn.
 */
#include <unistd.h>

#include "base/process.h"
#include "host/login_path.h"
#include "tools/cli/plugin.h"
#include "tools/cli/subcommand.h"
#include "tools/cli/tool.h"

namespace orvane::tools {
namespace {

constexpr std::string_view kUsage = R"(usage: orvane plugin install|uninstall|status [--agent grok|agy|all]

Installs the Orvane plugin (window status line, automations) into an agent that
cannot get Orvane tools per window: grok and agy. The agent's own command does it
(grok plugin install …, agy plugin install …) and is printed before it runs.
grok plugins cannot carry rules, so for grok the rule is also linked into
$GROK_HOME/rules (~/.grok/rules), and unlinked on uninstall.
The default agent is this window's own, otherwise every installed one.
claude and codex already get Orvane tools in Orvane windows and need no plugin.
)";

// The plug-in commands of one agent program. Each says what it has to say, and returns whether it went well.
class PluginHost {
 public:
  // `rule_` is built from the member plugin_dir_, since the parameter has been moved from by then.
  // Members are initialized in the order of their declaration, so rule_ must stay declared after
  // plugin_dir_.
  PluginHost(std::string agent, Path program, Path plugin_dir, const Console& console)
      : agent_(std::move(agent)),
        program_(std::move(program)),
        plugin_dir_(std::move(plugin_dir)),
        console_(console),
        rule_(plugin_dir_, console) {}

  // "not installed" is a good answer and returns true; only a failure to ask the agent gives
  // "unknown" and false.
  bool Status() const {
    std::string state;
    const auto error = Try([&] { state = listed() ? "installed" : "not installed"; });
    if (isGrok()) state += rule_.Linked() ? ", rule linked" : ", rule not linked";
    console_.Print(fmt::format("{}: {}\n", agent_, error ? fmt::format("unknown ({})", *error) : state));
    return !error;
  }

  bool Install() const {
    if (!isGrok()) return run({"plugin", "install", plugin_dir_});
    bool installed = false;
    // If the list cannot be had, the plug-in counts as not installed and the installation is tried
    // anyway.
    Try([&] { installed = listed(); });
    if (installed) console_.Print("grok: plugin already installed\n");
    // The rule is linked even when the plug-in was already there, so a second install restores a
    // missing link. After a failed installation it is not linked.
    return (installed || run({"plugin", "install", plugin_dir_, "--trust"})) &&
           attempt("grok rule", [&] { rule_.Link(); });
  }

  bool Uninstall() const {
    const bool removed = run({"plugin", "uninstall", "orvane"});
    // `removed` is tested last so that the rule is unlinked even when the agent's own uninstall
    // failed.
    return (!isGrok() || attempt("grok rule", [&] { rule_.Unlink(); })) && removed;
  }

 private:
  bool isGrok() const { return agent_ == "grok"; }

  // Searches the captured output for the name without relying on its layout. A failed command
  // throws, which lets callers tell "not installed" from "could not ask".
  bool listed() const {
    const RunResult result = RunCommand({}, {.argv = {program_, "plugin", "list"}, .env = console_.env});
    if (!result.ok()) throw Error(result.status.ToString());
    return Contains(result.out, "orvane");
  }

  // On the user's own terminal, since the agent may have a question.
  bool run(Strings argv) const {
    // Printed before the program path goes in front, so the user sees `grok plugin install …` with
    // the short name.
    console_.Print(fmt::format("→ {} {}\n", agent_, Join(argv, " ")));
    argv.insert(argv.begin(), program_);
    return attempt(agent_, [&] {
      const Command command{.argv = argv,
                            .env = console_.env,
                            .in = Stdio::To(STDIN_FILENO),
                            .out = Stdio::To(STDOUT_FILENO),
                            .err = Stdio::To(STDERR_FILENO)};
      if (const ExitStatus status = Process::Start(command).Wait(); !status.ok()) throw Error(status.ToString());
    });
  }

  // Turns what a step throws into a line on standard error and a false result, which the callers
  // combine with && and ||.
  bool attempt(std::string_view what, const std::function<void()>& step) const {
    const auto error = Try(step);
    if (error) console_.Notice(fmt::format("orvane plugin: {}: {}\n", what, *error));
    return !error;
  }

  const std::string agent_;
  const Path program_, plugin_dir_;
  const Console& console_;
  const GrokRule rule_;
};

int runForAgents(const std::string& command, const std::string& chosen, const Path& data_dir, const Console& console) {
  // Built once, before the loop, because the agents install from this folder. The other commands
  // leave it alone.
  if (const auto error = command == "install" ? Try([&] { BuildPlugin(data_dir); }) : std::nullopt) {
    return console.Fail(kExitFailed, "orvane plugin: build: " + error->message());
  }
  bool found = false, ok = true;
  // With "all", a program that is missing is skipped silently: if only agy is installed, the
  // outcome is agy's alone. It is an error only when none was found.
  for (const std::string& agent : chosen == "all" ? Strings{"grok", "agy"} : Strings{chosen}) {
    const auto program = host::LookPathLogin(agent);
    if (!program) continue;
    found = true;
    const PluginHost host(agent, *program, PluginDir(data_dir), console);
    // `&=` evaluates its right side even when `ok` is already false, so agy is handled after grok
    // has failed.
    ok &= command == "install" ? host.Install() : command == "uninstall" ? host.Uninstall() : host.Status();
  }
  if (!found && chosen == "all") return console.Fail(kExitFailed, "orvane plugin: neither grok nor agy is installed");
  if (!found) return console.Fail(kExitFailed, fmt::format("orvane plugin: {} is not installed", chosen));
  if (ok && command == "install") {
    console.Print("Done. New agent sessions in Orvane windows pick it up; running ones need a restart.\n");
  }
  return ok ? 0 : kExitFailed;
}

// claude and codex are passed on so that the caller can explain why they need no plug-in. An unset
// or unknown agent becomes "all".
std::string defaultAgent(const Console& console) {
  const std::string agent = console.Getenv("ORVANE_WINDOW_AGENT");
  return IsOneOf(agent, {"grok", "agy", "claude", "codex"}) ? agent : "all";
}

int failWithUsage(const std::string& message, const Console& console) {
  console.Notice(fmt::format("{}\n\n{}", message, kUsage));
  return kExitUsage;
}

}  // namespace

int RunPluginTool(const Strings& words, const Console& console) {
  // Also answers an empty list of words, so front() below has a word to return.
  if (const auto status = AnswerHelp(kUsage, words, console)) return *status;
  const std::string& command = words.front();
  if (!IsOneOf(command, {"install", "uninstall", "status"})) {
    return failWithUsage("orvane plugin: unknown command " + Quote(command), console);
  }
  std::string agent;
  FlagSet flags("orvane plugin " + command);
  flags.Add("agent", agent);
  if (const auto error = Try([&] { flags.ParseInterspersed(std::span(words).subspan(1)); })) {
    return failWithUsage(fmt::format("orvane plugin {}: {}", command, *error), console);
  }

  // An explicit --agent takes precedence over the window's own agent.
  if (agent.empty()) agent = defaultAgent(console);
  if (IsOneOf(agent, {"claude", "codex"})) {
    console.Print(agent +
                  " gets Orvane tools in Orvane windows already (MCP for the window's lifetime); no plugin needed.\n");
    return 0;
  }
  if (!IsOneOf(agent, {"grok", "agy", "all"})) {
    return console.Fail(kExitUsage, fmt::format("orvane plugin: unknown agent {} (grok, agy, all)", Quote(agent)));
  }
  // Checked last, so the answer for claude and codex, and the complaint about an unknown agent,
  // also work outside a window.
  const std::string data_dir = console.Getenv("ORVANE_DATA_DIR");
  if (data_dir.empty())
    return console.Fail(kExitUsage, "orvane plugin: not inside a Orvane window (ORVANE_DATA_DIR is not set)");
  return runForAgents(command, agent, data_dir, console);
}

}  // namespace orvane::tools
