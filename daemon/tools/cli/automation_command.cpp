/*
 * Turns the words after `orvane automation` into calls on the automation tools and prints what
 * they return. A handler registers its flags on the Subcommand, parses, builds the input from the
 * bound variables and passes the result to Print or PrintOutcome. The order matters, because the
 * bound variables hold nothing from the command line until the parse has run. Wrong input leaves a
 * handler as an exception, which RunSubcommand turns into a message and an exit status.
 */
#include "flow/spec.h"
#include "tools/automation/proposals.h"
#include "tools/automation/reports.h"
#include "tools/automation/run.h"
#include "tools/automation/status.h"
#include "tools/cli/subcommand.h"
#include "tools/cli/tool.h"

namespace orvane::tools {
namespace {

// Kept by hand beside kCommands: a new subcommand or flag does not show up here by itself. It goes
// to standard error, both for help and after a usage error.
constexpr std::string_view kUsage = R"(usage: orvane automation <command> [flags]

  propose --name NAME (--prompt TEXT | --prompt-file FILE | -)
          (--daily HH:MM | --weekdays mon-fri --at HH:MM | --every 4h)
          [--mode read-only|changes-code] [--agent claude|codex|grok]
  propose --spec-file FILE|-
      Propose a scheduled automation for this Space, from fields or a YAML spec.
      One that only reads turns on at once unless the Space asks for approval;
      anything else stays disabled until the user approves it in Orvane.
  get ID                   One automation: its YAML spec, revision and last change.
  update ID [--revision N] (--spec-file FILE|- | --name … --prompt … --daily …)
      Edit an automation; Orvane applies the edit. Unless it is your own read-only
      automation, it is disabled until the user approves. --revision (from get)
      guards against edits made since you read it; default: the revision Orvane
      last synced.
  delete ID [--revision N] Delete an automation: your own read-only one goes at once,
                           others are disabled, and deleted when the user approves.
  list                     The automations of this Space.
  status [ID]              Your proposals, edits and run requests, or one of them,
                           or an automation by id.
  run AUTOMATION_ID [--input name=value]… [--wait SECONDS|all]
                           Run an approved automation now. --wait waits for its result
                           (steps, PR, report) up to SECONDS or until it finishes (all),
                           printing progress to standard error.
  runs [--automation ID]   Recent runs of this Space: state, PR, start of the report.
  result RUN_ID            The full report of a run of this Space.

  --json                   Machine-readable output (any command).
)";

// The callback keeps a reference to `revision`, so that variable must outlive the parse. Without
// the flag it stays nullopt, which is distinct from any number, 0 included.
void addRevisionFlag(FlagSet& flags, std::optional<uint32_t>& revision) {
  flags.AddCustom("revision", [&revision](std::string_view text) {
    revision = ParseInt<uint32_t>(Trim(text));
    if (!revision) throw Error("revision {}: want a number from `orvane automation get`", Quote(text));
  });
}

// The flags of `propose` and `update`.
struct ProposalFlags {
  // The flags write straight into the members, so this object has to stay where it is until the
  // parse is over.
  explicit ProposalFlags(FlagSet& flags) {
    addRevisionFlag(flags, revision);
    flags.Add("spec-file", spec_file);
    flags.Add("name", fields.name);
    flags.Add("prompt", fields.prompt);
    flags.Add("prompt-file", prompt_file);
    flags.Add("daily", fields.schedule.daily);
    flags.Add("weekdays", fields.schedule.weekdays);
    flags.Add("at", fields.schedule.at);
    flags.Add("every", fields.schedule.every);
    flags.Add("mode", fields.mode);
    flags.Add("agent", fields.agent);
  }

  // With the texts that come from files and standard input.
  ProposeInput Gather(const Subcommand& command, const Strings& words) const {
    // AsksForInput throws on any leftover word other than "-", so this line also rejects stray
    // arguments. A bare `-` and `--prompt -` mean the same.
    const bool piped = AsksForInput(words) || fields.prompt == "-";
    if (piped && spec_file == "-") throw UsageError("stdin can carry either the spec or the prompt");
    // Adds up the sources of the prompt: literal text, file, standard input. `--prompt x
    // --prompt-file f` gives 1 + 1 + 0 = 2 and is refused; `--prompt - -` counts once, as `piped`.
    if (!IsOneOf(fields.prompt, {"", "-"}) + !prompt_file.empty() + piped > 1) {
      throw UsageError("give the prompt once: --prompt, --prompt-file or - (stdin)");
    }
    ProposeInput input = fields;
    // Standard input yields at most kMaxSpecBytes + 1 bytes, so a spec that is too long stays
    // recognizable as such; a named file has the limit of ReadNamedFile instead.
    if (!spec_file.empty())
      input.spec = spec_file == "-" ? command.ReadInput(flow::kMaxSpecBytes) : ReadNamedFile(spec_file);
    if (!prompt_file.empty()) input.prompt = ReadNamedFile(prompt_file);
    if (piped) {
      input.prompt = command.ReadInput(kMaxPromptBytes);
      CheckPromptSize(input.prompt);  // now: once trimmed, a prompt that was cut short could pass for a whole one
    }
    return input;
  }

  ProposeInput fields;
  std::string spec_file, prompt_file;
  std::optional<uint32_t> revision;
};

// The parse runs as an argument of Gather, hence before its body reads the fields.
int proposeCommand(Subcommand& command) {
  ProposalFlags flags(command.flags);
  return command.PrintOutcome(Propose({}, command.tool, flags.Gather(command, command.Parse())));
}

// The id has to be taken off before Gather sees the words, since Gather accepts nothing but "-".
// `update ID -` parses to {ID, -}; the id goes to Update and the remaining "-" asks for the prompt
// on standard input.
int updateCommand(Subcommand& command) {
  ProposalFlags flags(command.flags);
  Strings words = command.Parse();
  const std::string id = TakeFirstID(words, "update takes the automation id first");
  return command.PrintOutcome(Update({}, command.tool, id, flags.revision, flags.Gather(command, words)));
}

int getCommand(Subcommand& command) {
  return command.Print(Get({}, command.tool, command.ParseOne("get takes exactly one automation id")));
}

// The flag must be registered before ParseOne, which would otherwise reject `--revision` as
// unknown.
int deleteCommand(Subcommand& command) {
  std::optional<uint32_t> revision;
  addRevisionFlag(command.flags, revision);
  const std::string id = command.ParseOne("delete takes exactly one automation id");
  return command.PrintOutcome(Delete({}, command.tool, id, revision));
}

int listCommand(Subcommand& command) {
  command.Parse(0, 0, "list takes no arguments");
  return command.Print(List({}, command.tool));
}

// An empty id stands for all requests.
int statusCommand(Subcommand& command) {
  const Strings ids = command.Parse(0, 1, "status takes at most one id");
  return command.Print(Status({}, command.tool, ids.empty() ? "" : ids.front()));
}

// The name is trimmed and must not be blank, while the value is kept as written: ` a = b` stores "
// b" under "a". `a=` is accepted and stores an empty value. When a name is repeated, the last
// value wins.
TextMap parseInputs(const Strings& pairs) {
  TextMap inputs;
  for (const std::string& pair : pairs) {
    const auto [name, value, found] = Cut(pair, "=");
    if (!found || IsBlank(name)) throw UsageError(fmt::format("--input {}: want name=value", Quote(pair)));
    inputs[Trimmed(name)] = value;
  }
  return inputs;
}

// No flag, or a blank one, means not waiting at all. "90" gives 90 seconds, and "all" is still
// bounded, by kLongestRunWait. Signs of a wrong value surface as a usage error before the run is
// requested.
Duration parseWait(std::string_view text) {
  if (IsBlank(text)) return 0s;
  if (IsOneOf(Trim(text), {"all", "end", "finish"})) return kLongestRunWait;
  const auto seconds = ParseInt<uint32_t>(Trim(text));
  if (!seconds) throw UsageError(fmt::format("--wait {}: seconds or \"all\"", Quote(text)));
  return std::chrono::seconds(*seconds);
}

int runCommand(Subcommand& command) {
  Strings inputs;
  std::string wait;
  command.flags.Add("input", inputs);
  command.flags.Add("wait", wait);
  const std::string id = command.ParseOne("run takes exactly one automation id");
  // Both helpers read variables that ParseOne has just filled, and both may throw, so a malformed
  // `--input` or `--wait` starts no run.
  RunInput input{id, parseInputs(inputs), parseWait(wait)};
  // Progress goes to standard error, which leaves standard output to the result alone. With --json
  // no callback is set.
  if (!command.json) input.progress = [&](const std::string& line) { command.console.Notice("… " + line + "\n"); };
  return command.PrintOutcome(Run({}, command.tool, input));
}

// Without --automation the id stays empty, and no single automation is singled out.
int runsCommand(Subcommand& command) {
  std::string automation_id;
  command.flags.Add("automation", automation_id);
  command.Parse(0, 0, "runs takes no arguments besides --automation");
  return command.Print(Runs({}, command.tool, automation_id));
}

int resultCommand(Subcommand& command) {
  return command.Print(Result({}, command.tool, command.ParseOne("result takes exactly one run id")));
}

// The first word must equal a name here exactly; there are no abbreviations. The handlers share
// one signature so that the table can hold plain function pointers.
constexpr SubcommandEntry kCommands[] = {
    {"propose", proposeCommand}, {"update", updateCommand}, {"get", getCommand},
    {"delete", deleteCommand},   {"list", listCommand},     {"status", statusCommand},
    {"run", runCommand},         {"runs", runsCommand},     {"result", resultCommand},
};

}  // namespace

int RunAutomationTool(const Strings& words, const Console& console) {
  return RunSubcommand("automation", kUsage, kCommands, words, console);
}

}  // namespace orvane::tools
