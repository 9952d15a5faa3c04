/*
 * Runs whole `orvane` command lines inside the test process and checks exit status, output and
 * complaints. Each test calls run(), which feeds RunTool from strings and keeps what it wrote in
 * out_ and err_, so a later run replaces the results of an earlier one. The environment comes from
 * tool_, which the tests change to pose as other windows or as none. For the plug-in commands,
 * install() puts small shell scripts in place of the agent programs.
 */
#include "tools/cli/tool.h"

#include "tools/testing/window.h"

namespace orvane::tools {
namespace {

class Tool : public WindowTest {
 protected:
  // The words of `line` are split at blanks. Returns the exit status.
  int run(std::string_view line, std::string input = "") {
    const auto words = Words(line);
    StringReader in(std::move(input));
    StringWriter out, err;
    Env env = CurrentEnv();
    // The window's entries go after those of the process. Tests rely on a later entry winning over
    // an earlier one of the same name, for instance when they push a second ORVANE_SESSION_ID.
    env.insert(env.end(), tool_.env.begin(), tool_.env.end());
    const int status = RunTool({words.begin(), words.end()}, {in, out, err, env});
    out_ = out.text;
    err_ = err.text;
    return status;
  }

  // An agent program that keeps its list of plug-ins in a file.
  void install(const std::string& agent) {
    // The agent is called as `grok plugin install FOLDER`, so $2 is the action and $3 the folder.
    // `list` succeeds with no output while nothing is installed, whereas `uninstall` returns the
    // failure of rm when there is no file, which a test below uses.
    home_.Script("bin/" + agent, R"(case $2 in list) cat "$0.plugins" || :;; install) echo "$3" >"$0.plugins";;
                                               uninstall) rm "$0.plugins" 2>/dev/null;; esac)");
  }

  std::string out_, err_;
};

// Each case must exit with 2, complain on stderr and leave stdout empty, so that a script reading
// the output never takes a complaint for a result.
TEST_F(Tool, UsageErrorsExitWithTwo) {
  // Some cases sit right beside a valid one: 4294967296 is 2^32, one more than 32 bits hold, and
  // `--job= -` fails because update counts an empty job as a source.
  const std::pair<const char*, const char*> cases[] = {
      {"", "usage: orvane note"},
      {"automation", "usage: orvane automation"},
      {"automation --json list", "orvane automation --json: unknown command \"--json\"\n\nusage:"},
      {"automation list x", "orvane automation list: list takes no arguments\n\nusage: orvane automation"},
      {"automation get a --nope", "get takes exactly one automation id"},
      {"automation propose --nope", "flag provided but not defined"},
      {"automation propose x", R"(unexpected argument "x")"},
      {"automation propose --prompt - --spec-file -", "stdin can carry either the spec or the prompt"},
      {"automation propose --prompt X -", "give the prompt once"},
      {"automation update - --name N", "update takes the automation id first"},
      {"automation update a --revision 4294967296", "want a number from `orvane automation get`"},
      {"automation run a --input =x", R"(--input "=x": want name=value)"},
      {"automation run a --wait -5", R"(--wait "-5": seconds or "all")"},
      {"team list --all --personal", "orvane team list: give at most one of --all or --personal\n\nusage: orvane team"},
      {"team create --job x --job-file y", "give job description once"},
      {"team create --memory x --memory-file y", "give initial memory once"},
      {"team update t --setting x", R"(--setting "x": want key=value)"},
      {"team update t --job= -", "give job description once"},
      {"team delete t --expected-updated-at -1", "want milliseconds integer"},
      {"plugin remove", "orvane plugin: unknown command \"remove\"\n\nusage: orvane plugin"},
      {"plugin status --agent pi", R"(unknown agent "pi")"},
      {"mcp --session w", "--session and --data-dir are required"},
      {"mcp -h", "id окна"},
  };
  for (const auto& [line, complaint] : cases) {
    EXPECT_EQ(run(line), 2) << line;
    EXPECT_THAT(err_, HasSubstr(complaint));
    EXPECT_EQ(out_, "");
  }
  // Help that was asked for is a success, unlike the same usage text after a mistake.
  EXPECT_EQ(run("team help"), 0);
}

TEST_F(Tool, TooMuchInputIsNeverStoredCutShort) {
  // The first 32768 bytes are a prompt of exactly the permitted size, and the next byte is a
  // blank. A reader that stopped at the limit and trimmed would find nothing wrong and lose "and
  // more"; the command has to notice that input follows.
  const std::string blank_at_the_cut = std::string(32768, 'p') + "\nand more";
  for (const char* line : {"automation propose --name N --daily 9:00 -", "automation update a --prompt -"}) {
    EXPECT_EQ(run(line, blank_at_the_cut), 1);
    EXPECT_THAT(err_, EndsWith(": prompt is larger than 32 KB\n"));
  }
  EXPECT_EQ(run("automation propose --spec-file -", "name: n\n#" + std::string(128 * KiB, ' ')), 1);
  EXPECT_THAT(err_, HasSubstr("spec is too large"));
  // /dev/zero has no end, so this returns only if the read is bounded.
  EXPECT_EQ(run("automation propose --spec-file /dev/zero"), 1);
  // The same trap for the job description, whose limit is 16384 bytes.
  EXPECT_EQ(run("team create --name N -", std::string(16384, 'j') + "\nmore"), 1);
  EXPECT_EQ(err_, "orvane team create: job_description exceeds 16384 bytes\n");
  // None of the refused commands may have left anything in the window's folder.
  EXPECT_THAT(ListDir(home_ / "sessions/w"), IsEmpty());
}

TEST_F(Tool, PrintsTextOrJson) {
  EXPECT_EQ(run("automation status"), 0);
  EXPECT_EQ(out_, "Nothing proposed or requested from this window.\n");
  // A single dash works for a long flag too.
  EXPECT_EQ(run("automation list -json"), 0);
  EXPECT_EQ(out_, "{\n  \"automations\": null,\n  \"synced\": false\n}\n");
}

TEST_F(Tool, NoteAndCheckpoint) {
  for (const std::string command : {"note", "checkpoint"}) {
    // Begins with the clearing sign but has more words, so it must be stored whole.
    EXPECT_EQ(run(command + " - x"), 0);
    EXPECT_EQ(ReadFile(home_ / "sessions/w" / command), "- x");
    run(command);
    EXPECT_EQ(out_, "- x\n");
    run(command + " --clear");
    EXPECT_EQ(run(command), 0);
    EXPECT_EQ(out_, "");
  }
  // The id is present, so the command counts as being in a window and fails only on the bad id,
  // with 1. With no variables at all it is a usage error, with 2.
  tool_.env.push_back("ORVANE_SESSION_ID=../x");
  EXPECT_EQ(run("note x"), 1);
  tool_.env.clear();
  EXPECT_EQ(run("note x"), 2);
  EXPECT_EQ(err_, "orvane note: not inside a Orvane window (ORVANE_SESSION_ID is not set)\n");
}

// The server answers tools/list in each case, but what it offers depends on the window: 10 tools
// with automation on, 3 for an employee's window without it, none otherwise. An empty session id
// turns even a grok window with automation silent.
TEST_F(Tool, ThePluginsServerIsSilentWhereItIsNotNeeded) {
  const std::pair<Env, size_t> cases[] = {
      {{"ORVANE_WINDOW_AGENT=grok", "ORVANE_AUTOMATION_MCP=1"}, 10},
      {{"ORVANE_WINDOW_AGENT=grok", "ORVANE_EMPLOYEE_ID=e"}, 3},
      {{"ORVANE_WINDOW_AGENT=grok"}, 0},
      {{"ORVANE_WINDOW_AGENT=claude", "ORVANE_AUTOMATION_MCP=1"}, 0},
      {{"ORVANE_WINDOW_AGENT=grok", "ORVANE_AUTOMATION_MCP=1", "ORVANE_SESSION_ID="}, 0},
  };
  // Each case appends its variables to this copy, so none leaks into the next.
  const Env window = tool_.env;
  for (const auto& [more, count] : cases) {
    tool_.env = window;
    tool_.env.insert(tool_.env.end(), more.begin(), more.end());
    EXPECT_EQ(run("mcp", R"({"id":1,"method":"tools/list"})"), 0);
    EXPECT_THAT(json::Decode(out_)["result"]["tools"].AsArray(), SizeIs(count)) << Join(more, " ");
  }
}

TEST_F(Tool, ThePluginIsInstalledByItsAgentsOwnCommand) {
  const Path folder = home_ / "plugins/orvane", rule = home_ / ".grok/rules/orvane-status.md";
  install("grok");
  install("agy");
  // Stands for a user who has grok; the rule is linked below this folder.
  MakeDirs(home_ / ".grok");
  EXPECT_EQ(run("plugin install"), 0);
  EXPECT_THAT(out_, StartsWith("claude gets Orvane tools"));

  EXPECT_EQ(run("plugin install --agent all"), 0);
  // Pins the order: for each agent its own plug-in command is shown, and for grok the link to the
  // rule follows.
  EXPECT_THAT(out_, StartsWith(fmt::format("→ grok plugin install {0} --trust\n→ ln -s {0}/rules/orvane-status.md {1}\n"
                                           "→ agy plugin install {0}\nDone.",
                                           folder, rule)));
  // The exact size is pinned, so a change to the rule's text needs a new number here.
  EXPECT_THAT(ReadFile(rule), AllOf(StartsWith("---\ntrigger: always_on\n"), SizeIs(735)));
  const Path tool_link = json::Decode(ReadFile(folder / ".mcp.json"))["mcpServers"]["orvane"]["command"].AsString();
  // The configured command is a link, which must lead to the running program itself.
  EXPECT_EQ(RealPath(tool_link), ExecutablePath());
  run("plugin install --agent grok");
  EXPECT_THAT(out_, StartsWith("grok: plugin already installed\nDone."));
  run("plugin status --agent all");
  EXPECT_EQ(out_, "grok: installed, rule linked\nagy: installed\n");

  EXPECT_EQ(run("plugin uninstall --agent grok"), 0);
  EXPECT_FALSE(Exists(rule.parent_path()));
  // Grok's plug-in is already gone, so its script exits with 1 and the whole command fails. Agy
  // must still be uninstalled, as the last line checks: one agent's failure does not stop the
  // next.
  EXPECT_EQ(run("plugin uninstall --agent all"), 1);
  EXPECT_EQ(err_, "orvane plugin: grok: exit status 1\n");
  EXPECT_FALSE(Exists(home_ / "bin/agy.plugins"));
}

// A plain file where the rule's link belongs is the user's own. Install and uninstall both fail
// with a message and leave its content as it was.
TEST_F(Tool, ThePluginLeavesTheUsersOwnRuleAlone) {
  install("grok");
  const Path rule = home_.Write(".grok/rules/orvane-status.md", "mine");
  for (const std::string command : {"install", "uninstall"}) {
    EXPECT_EQ(run("plugin " + command + " --agent grok"), 1);
    EXPECT_EQ(err_, fmt::format("orvane plugin: grok rule: {} is not Orvane's, left as is\n", rule));
  }
  EXPECT_EQ(ReadFile(rule), "mine");
  // A link that leads nowhere holds no text of the user's, so it does not stop the install.
  Symlink("/nowhere", rule);
  EXPECT_EQ(run("plugin install --agent grok"), 0);
  EXPECT_TRUE(Exists(rule));
}

}  // namespace
}  // namespace orvane::tools
