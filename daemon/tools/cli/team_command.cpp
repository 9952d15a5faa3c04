/*
 * Turns the words after `orvane team` into one call on the teammates library and prints what comes
 * back. RunTeamTool hands the kCommands table to RunSubcommand; the chosen handler first registers
 * its flags, then parses, then checks combinations, and only then calls TeamList, TeamGet,
 * TeamCreate, TeamUpdate or TeamDelete. Flags are bound by reference to locals of the handler, so
 * nothing may read those locals before parsing. Create and update share ProfileFlags but treat an
 * absent flag differently: create turns it into an empty value, update passes the absence on. Bad
 * combinations are thrown as UsageError before the library is called.
 */
#include "tools/cli/subcommand.h"
#include "tools/cli/tool.h"
#include "tools/teammates/teammates.h"

namespace orvane::tools {
namespace {

constexpr std::string_view kUsage = R"(usage: orvane team <command> [flags]

  list [--all | --personal]
      List teammates of this Space (outside Orvane: Space matching cwd).
  get ID
      Show full teammate profile, settings, and job description.
  create --name NAME (--job TEXT | --job-file FILE | -)
         [--role ROLE] [--agent claude|grok|agy] [--color #RRGGBB]
         [--memory TEXT | --memory-file FILE] [--setting key=value]...
         [--personal]
      Create a sleeping teammate in this Space's Team.
      (--personal is only allowed outside a Space window.)
  update ID [--name NAME] [--role ROLE] [--job TEXT | --job-file FILE | -]
         [--agent claude|grok|agy] [--color #RRGGBB] [--setting key=value]...
         [--expected-updated-at MS]
      Update an existing teammate of this Space.
  delete ID [--expected-updated-at MS]
      Delete a teammate of this Space (kills live window if running).

  --json                   Machine-readable output (any command).
)";

// A flag whose absence differs from an empty value.
void addOptional(FlagSet& flags, std::string name, std::optional<std::string>& value) {
  // The callback keeps a reference, so `value` has to outlive the parse. It stays nullopt if the
  // flag is not given, while `--name=` sets it to an empty string.
  flags.AddCustom(std::move(name), [&value](std::string_view text) { value = text; });
}

// The flags that `create` and `update` share.
struct ProfileFlags {
  // The flags refer to the fields of this very object, so it must stay where it is, neither copied
  // nor moved, until parsing is over.
  explicit ProfileFlags(FlagSet& flags) {
    addOptional(flags, "name", name);
    addOptional(flags, "role", role);
    addOptional(flags, "job", job);
    addOptional(flags, "agent", agent);
    addOptional(flags, "color", color);
    flags.Add("job-file", job_file);
    flags.Add("setting", settings);
  }

  // Resolves the sources of the job text to one: stdin for a lone `-` or for `--job -`, else the
  // named file, else the flag's own text. Call it after parsing, since it reads the parsed fields
  // and the remaining words.
  std::optional<std::string> JobDescription(const Subcommand& command, const Strings& words) const {
    const bool piped = AsksForInput(words) || job == "-";
    // Adds up the sources as zeros and ones. `--job x --job-file y` gives 1 + 1 + 0 = 2 and is
    // refused. `--job -` gives 0 + 0 + 1, since a dash counts as stdin and not as text.
    if ((job && job != "-") + !job_file.empty() + piped > 1) {
      throw UsageError("give job description once: --job, --job-file or - (stdin)");
    }
    if (piped) return command.ReadInput(kMaxTeamJobDescBytes);
    // Without a file this returns `job` as it is, so nullopt still means that no description was
    // given and an empty string that an empty one was.
    return job_file.empty() ? job : ReadNamedFile(job_file);
  }

  // Returns nullopt if no --setting was given, which lets update tell "no settings named" from a
  // map. A key given twice keeps its last value.
  std::optional<TextMap> ChatSettings() const {
    if (settings.empty()) return std::nullopt;
    TextMap parsed;
    for (const std::string& pair : settings) {
      const auto [key, value, found] = Cut(pair, "=");
      // The key must have text, but the value may be empty: `k=` passes, while `x` and `=x` are
      // refused.
      if (!found || IsBlank(key)) throw UsageError(fmt::format("--setting {}: want key=value", Quote(pair)));
      parsed[Trimmed(key)] = Trim(value);
    }
    return parsed;
  }

  std::optional<std::string> name, role, job, agent, color;
  std::string job_file;
  Strings settings;
};

int64_t parseExpected(const std::string& text) {
  // Text that is no number becomes -1, so one comparison refuses it together with real negatives.
  // Zero passes.
  const int64_t ms = ParseInt(Trim(text)).value_or(-1);
  if (ms < 0) throw UsageError(fmt::format("--expected-updated-at {}: want milliseconds integer", Quote(text)));
  return ms;
}

int listCommand(Subcommand& command) {
  bool all = false, personal = false;
  command.flags.Add("all", all);
  command.flags.Add("personal", personal);
  command.Parse(0, 0, "list takes no positional arguments");
  if (all && personal) throw UsageError("give at most one of --all or --personal");
  // With neither flag the scope is the Space; the check above has already ruled out both flags at
  // once.
  const TeamScope scope = all ? TeamScope::kAll : personal ? TeamScope::kPersonal : TeamScope::kSpace;
  return command.Print(TeamList({}, command.tool, scope));
}

int getCommand(Subcommand& command) {
  return command.Print(TeamGet({}, command.tool, command.ParseOne("get takes exactly one teammate id")));
}

int createCommand(Subcommand& command) {
  ProfileFlags profile(command.flags);
  TeamCreateInput input;
  std::string memory_file;
  command.flags.Add("memory", input.initial_memory);
  command.flags.Add("memory-file", memory_file);
  command.flags.Add("personal", input.personal);
  const Strings words = command.Parse();

  // In create an empty --job counts as not given, so `--job= -` reads stdin. Update skips this
  // step, and there the same words count as two sources and are refused. It has to come before
  // JobDescription, which counts an empty but present job.
  if (profile.job == "") profile.job.reset();
  input.job_description = profile.JobDescription(command, words).value_or("");
  if (!memory_file.empty()) {
    // Only non-empty memory text conflicts with the file; with `--memory=` the file's content is
    // used.
    if (!input.initial_memory.empty()) throw UsageError("give initial memory once: --memory or --memory-file");
    input.initial_memory = ReadNamedFile(memory_file);
  }
  // A new teammate has no earlier values to keep, so from here on each absent flag becomes an
  // empty value.
  input.chat_settings = profile.ChatSettings().value_or(TextMap());
  input.name = profile.name.value_or("");
  input.role = profile.role.value_or("");
  input.agent = profile.agent.value_or("");
  input.color = profile.color.value_or("");
  return command.Print(TeamCreate({}, command.tool, input));
}

int updateCommand(Subcommand& command) {
  ProfileFlags profile(command.flags);
  // The default goes through parseExpected like a given value, so without the flag the library
  // receives 0.
  std::string expected = "0";
  command.flags.Add("expected-updated-at", expected);
  Strings words = command.Parse();
  // Braced initializers are evaluated from left to right. TakeFirstID therefore takes the id off
  // `words` before JobDescription looks there for a `-`; moving that field up would let it see the
  // id as well.
  const TeamUpdateInput input{
      .employee_id = TakeFirstID(words, "update takes the teammate id first"),
      .expected_updated_at_ms = parseExpected(expected),
      .name = profile.name,
      .role = profile.role,
      .job_description = profile.JobDescription(command, words),
      .agent = profile.agent,
      .color = profile.color,
      .chat_settings = profile.ChatSettings(),
  };
  return command.Print(TeamUpdate({}, command.tool, input));
}

int deleteCommand(Subcommand& command) {
  std::string expected;
  command.flags.Add("expected-updated-at", expected);
  const std::string id = command.ParseOne("delete takes exactly one teammate id");
  // Here an empty string stands for "not given" and becomes 0 without a parse, the same value that
  // update sends by default.
  return command.Print(TeamDelete({}, command.tool, id, expected.empty() ? 0 : parseExpected(expected)));
}

constexpr SubcommandEntry kCommands[] = {
    {"list", listCommand},     {"get", getCommand},       {"create", createCommand},
    {"update", updateCommand}, {"delete", deleteCommand},
};

}  // namespace

int RunTeamTool(const Strings& words, const Console& console) {
  return RunSubcommand("team", kUsage, kCommands, words, console);
}

}  // namespace orvane::tools
