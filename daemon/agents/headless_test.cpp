/*
 * Pins down how headless agents are started, how their output is read and how their activity is
 * labelled, mostly with tables of literal inputs and expected results. The `Headless` tests follow
 * a run from the command line and environment through the check of a role to the parsed result and
 * its token count. The `Activity` tests feed single output lines to the agents' parsers, and the
 * `ReplyOnly` tests cover one-shot calls that get no tools. Since the expected strings are
 * compared whole, a change in the order of flags or in the wording of a message shows up here.
 */
#include "agents/reply_only.h"
#include "agents/testing/transcripts.h"

namespace orvane::agents {
namespace {

constexpr HeadlessMode kRead = HeadlessReadOnly, kChange = HeadlessChangesCode;

TEST(Headless, BuildsEachAgentsCommandLine) {
  // The five values are, in order, the session to resume, the schema's text, the schema's file,
  // the model and the effort. Codex is given the file "F", while the others get the text "S".
  // `no_effort` serves agy and opencode, which refuse an effort level.
  const HeadlessOpts all{"R", "S", "F", "M", "E"}, no_effort{"R", "S", "F", "M"};
  // The stray spaces and stars must be gone from the result: the two commands become "Bash(npm
  // test:*)" and "Bash(make:*)".
  const HeadlessOpts commands{.tools = {ToolsEditCommands, {" npm test * ", "make*"}}};
  // "Read" is already among Claude Code's read tools and "D" is given twice, so the expected
  // lists, with one "Read" and one "D", show that repeats are dropped.
  const HeadlessOpts rules{.tools = {.allow = {"Read", "A"}, .deny = {"D", "D"}}};
  const std::string claude = "-p|--output-format|stream-json|--verbose|";
  const std::string read_tools =
      "Read,Glob,Grep,WebFetch,WebSearch,Bash(git log:*),Bash(git show:*),Bash(git status:*),Bash(git diff:*)";
  // Grok and agy take the prompt inside the flag, as `--single=P` and `--print=P`; the other three
  // get it after `--`, which ends the options. Either way a prompt that begins with a dash isn't
  // read as a flag.
  const std::string codex = "exec|--json|--skip-git-repo-check|", grok = "--single=P|--output-format|streaming-json|";
  const std::string grok_edit = "--permission-mode|acceptEdits|--allow|Edit(./**)|--allow|Write(./**)|";
  const std::string agy = "--print=P|--output-format|json|--disable-slash-commands|";
  const struct {
    const char* bin;
    HeadlessMode mode;
    // Full access takes effect only in a run that may change code and has the default preset. The
    // rows set it to true beside kRead, edit, read_only and edit_and_commands as well, and there
    // the narrower limits must stay. Where it does take effect, the allow rules disappear from the
    // command line, as they add nothing, but the deny rule "D" is kept.
    bool full_access;
    HeadlessOpts opts;
    std::string argv;
  } cases[] = {
      {"claude", kRead, true, rules,
       claude + "--permission-mode|dontAsk|--allowedTools|" + read_tools +
           ",A|--disallowedTools|Edit,Write,NotebookEdit,MultiEdit,D|--|P"},
      {"claude", kChange, true, commands,
       claude + "--permission-mode|acceptEdits|--allowedTools|" + read_tools +
           ",Bash(git add:*),Bash(git commit:*),Bash(npm test:*),Bash(make:*)|--|P"},
      {"claude", kChange, true, rules, claude + "--dangerously-skip-permissions|--disallowedTools|D|--|P"},
      {"claude", kChange, true, all,
       claude + "--dangerously-skip-permissions|--model|M|--effort|E|--resume|R|--json-schema|S|--|P"},
      {"codex", kRead, false, all,
       codex + "-s|read-only|-m|M|-c|model_reasoning_effort=E|--output-schema|F|resume|R|--|P"},
      {"codex", kChange, true, {.tools = {ToolsEdit}}, codex + "-s|workspace-write|--|P"},
      {"codex", kChange, true, {.tools = {ToolsReadOnly}}, codex + "-s|read-only|--|P"},
      {"codex", kChange, true, {}, codex + "--dangerously-bypass-approvals-and-sandbox|--|P"},
      {"grok", kRead, false, all, grok + "--permission-mode|dontAsk|-m|M|--reasoning-effort|E|-r|R|--json-schema|S"},
      {"grok", kChange, false, rules, grok + grok_edit + "--allow|Read|--allow|A|--deny|D|--deny|Bash(*)"},
      {"grok", kChange, true, rules, grok + "--always-approve|--deny|D"},
      {"grok", kChange, false, commands,
       "--single=P\n\nShell access in this run is limited. Run only commands that start with one of these, one command "
       "per "
       "call, without ; && | or $(…):\n- npm test\n- make\nAny other shell command stops the whole run. Do the rest "
       "with your "
       "file tools.|--output-format|streaming-json|" +
           grok_edit + "--allow|Bash(npm test:*)|--allow|Bash(make:*)"},
      {"agy",
       kRead,
       false,
       {},
       agy +
           R"j(--mode|accept-edits|--settings|{"permissions":{"deny":["command(*)","write_file(*)","mcp(*)","execute_url(*)"]}})j"},
      {"agy", kChange, false, {}, agy + R"j(--mode|accept-edits|--settings|{"permissions":{"deny":["command(*)"]}})j"},
      {"agy", kChange, true, no_effort,
       agy + "--dangerously-skip-permissions|--model|M|--conversation|R|--json-schema|S"},
      {"opencode", kChange, true, {}, "run|--format|json|--agent|build|--auto|--|P"},
      {"opencode", kRead, false, no_effort,
       "run|--format|json|--agent|plan|-m|M|-s|R|--|P\n\nReply with only one JSON object that matches this JSON "
       "Schema, with no text around it:\nS"},
  };
  // The bar between arguments shows where one ends and the next begins, so a value that was
  // wrongly split or glued to its flag fails the comparison.
  for (const auto& c : cases)
    EXPECT_EQ(Join(Headless(c.bin)->HeadlessArgv("P", c.mode, c.full_access, c.opts), "|"), c.argv);
}

// An option that an agent can't honour has to raise `ErrHeadlessUnsupported`, not be dropped
// silently, or a run would start with fewer limits than it was given. A row also tests the agents
// it doesn't name: they must accept the same options.
TEST(Headless, RefusesWhatAnAgentCannotExpressOrWouldTakeForAFlag) {
  // The refusing agents are collected in this order, so `refusing` has to list them in it too.
  const char* every = "claude codex grok agy opencode";
  const struct {
    HeadlessMode mode;
    HeadlessOpts opts;
    const char* refusing;
  } cases[] = {
      {HeadlessMode(0), {}, every},
      {HeadlessMode(3), {}, every},
      {kRead, {.model = "--help"}, every},
      {kRead, {.effort = "-x"}, every},
      {kRead, {.resume = "--last"}, every},
      {kChange, {.tools = {ToolsEditCommands}}, "codex agy"},
      {kRead, {.tools = {.deny = {"D"}}}, "codex agy opencode"},
      {kRead, {.effort = "low"}, "agy opencode"},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> refusing;
    for (const std::string_view bin : Words(every)) {
      const auto error = Try([&] { Headless(bin)->HeadlessArgv("P", c.mode, false, c.opts); });
      // An error of another kind doesn't count as a refusal: the agent is then absent from the
      // list, and a row that expects it fails.
      if (error && error->Is(ErrHeadlessUnsupported)) refusing.push_back(bin);
    }
    EXPECT_EQ(Join(refusing, " "), c.refusing);
  }
}

TEST(Headless, OpenCodeTakesItsPermissionsFromTheEnvironment) {
  const HeadlessAgent& agent = *Headless("opencode");
  // A read-only run denies edits and starts the shell rules from "deny" for everything, with four
  // git commands that only read as the exceptions.
  EXPECT_THAT(agent.HeadlessEnv(kRead, false),
              ElementsAre(R"(OPENCODE_PERMISSION={"bash":{"*":"deny","git diff*":"allow",)"
                          R"("git log*":"allow","git show*":"allow","git status*":"allow"},"edit":"deny"})"));
  // Full access is on here, yet the shell stays limited, because edit_and_commands names what may
  // run. The command "npm test *" turns into the pattern "npm test*", and git add and git commit
  // join the allowed ones.
  EXPECT_THAT(
      agent.HeadlessEnv(kChange, true, {.tools = {ToolsEditCommands, {"npm test *"}}}),
      ElementsAre(
          R"(OPENCODE_PERMISSION={"bash":{"*":"deny","git add*":"allow","git commit*":"allow","git diff*":"allow",)"
          R"("git status*":"allow","npm test*":"allow"}})"));
  // With full access and the default preset there is nothing to limit, so no variable is set at
  // all.
  EXPECT_THAT(agent.HeadlessEnv(kChange, true), IsEmpty());
  EXPECT_THAT(Headless("claude")->HeadlessEnv(kRead, false), IsEmpty());
}

// The first two rows are roles that must pass; each of the others breaks a rule and states the
// exact message. Some rows come close to a limit: a rule of 201 characters is one too long, and
// the "Bash(ls:*)" that passes beside edit_and_commands in the first row is refused beside edit in
// the last.
TEST(Headless, ChecksARole) {
  const struct {
    std::string error, bin, model, effort;
    HeadlessTools tools;
    bool read_only;
  } cases[] = {
      {"", "claude", "opus[1m]", "max", {ToolsEditCommands, {"make"}, {"Bash(ls:*)"}}},
      {"", "codex", "any/model", "", {ToolsReadOnly}, true},
      {"unknown headless agent", "pi"},
      {R"(model "a b": letters, digits and . _ - : / [ ] only)", "codex", "a b"},
      {R"(model "-x": letters, digits and . _ - : / [ ] only)", "codex", "-x"},
      {"grok effort must be one of: low, medium, high, xhigh", "grok", "", "max"},
      {"grok-4.5 effort must be one of: low, medium, high", "grok", "grok-4.5", "xhigh"},
      {"agy takes the effort level in the model name: pick a model like gemini-4-carbon-high instead", "agy", "",
       "low"},
      {"opencode doesn't take an effort level", "opencode", "", "low"},
      {"codex can't limit shell commands: use edit, or pick claude or grok", "codex", "", "", {ToolsEditCommands}},
      {"claude doesn't support tools ", "claude", "", "", {ToolsPreset(4)}},
      {"a read-only automation can't edit files: turn on «Can change code» or use tools read_only",
       "grok",
       "",
       "",
       {ToolsEdit},
       true},
      {"tools edit_and_commands needs at least one command", "grok", "", "", {ToolsEditCommands}},
      {"commands work only with tools edit_and_commands", "grok", "", "", {ToolsEdit, {"make"}}},
      {R"(command "a;b": one command per line, without , ; & | ` $()", "grok", "", "", {ToolsEditCommands, {"a;b"}}},
      {"codex doesn't take allow/deny rules", "codex", "", "", {.deny = {"D"}}},
      {R"(rule " ": empty)", "claude", "", "", {.deny = {" "}}},
      {"rule \"" + std::string(201, 'r') + "\": longer than 200 characters",
       "claude",
       "",
       "",
       {.allow = {std::string(201, 'r')}}},
      {"tools edit allows no shell commands: use edit_and_commands", "claude", "", "", {ToolsEdit, {}, {"Bash(ls:*)"}}},
  };
  for (const auto& c : cases) {
    // A role that passes throws nothing, so `value_or` supplies an error without text, which
    // equals the empty `error` of the passing rows. One comparison thus covers both outcomes.
    EXPECT_EQ(Try([&] { CheckHeadless(c.bin, c.read_only, c.model, c.effort, c.tools); }).value_or(Error("")).message(),
              c.error);
  }
}

TEST(Headless, ClassifiesErrors) {
  // Several rows sit on the edge of a pattern. "Rate limit reached" also fits the infra class, but
  // quota is tried first. "error 500" has no http, status or code before the number, and in "id
  // 14290" the digits 429 are part of a longer number, so neither has a class. The byte \xff is
  // not valid UTF-8 and must not keep the rest of the text from matching.
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"Rate limit reached", "quota"},
                                                       {"rate limit exceeded", "infra"},
                                                       {"\xff Please RUN /login", "auth"},
                                                       {"status: 503", "infra"},
                                                       {"error 500", ""},
                                                       {"id 14290", ""},
                                                       {"UNAUTHENTICATED", "infra"}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(ClassifyError(text), expected) << text;
  // A refusal for the rate of calls must satisfy both functions: it stays in the infra class, and
  // `IsRateLimited` sets it apart from the other members of that class.
  for (const char* refusal : {"HTTP 429", "Rate limit exceeded", "rate_limit_error"}) {
    EXPECT_EQ(ClassifyError(refusal), "infra") << refusal;
    EXPECT_TRUE(IsRateLimited(refusal)) << refusal;
  }
  // Two of these are infra failures as well, which shows that the class alone doesn't make a text
  // a rate limit.
  for (const char* failure : {"connection reset", "id 14290", "status: 503"}) EXPECT_FALSE(IsRateLimited(failure));
}

TEST(Headless, ParsesEachAgentsOutput) {
  const std::string init = R"({"type":"system","subtype":"init","model":"first"})";
  const struct {
    const char* bin;
    // The lines are what an agent prints, noise included: the first row has a line cut at its
    // start, plain text and a result cut at its end, and only the init line between them counts.
    // Two rows spread one JSON value over several lines, an array for Claude Code and an object
    // for grok, so reading line by line alone would not do.
    Strings output;
    // Positional rows give the answer, session, cost, input tokens, output tokens, error,
    // structured output and model. Input includes the cache where the agent counts it apart: 1 + 2
    // + 4 = 7 for Claude Code, and (1) + (2 + 10 + 20) = 33 over opencode's two steps. Codex's
    // cached 50 is not added, so its two turns give 1 + 10 = 11. Opencode's reasoning tokens count
    // as output, 3 + 4 = 7, and its text from before the last step is dropped.
    HeadlessResult result;
  } cases[] = {
      {"claude", {R"(orn off"})", init, "plain text", R"({"type":"result","resu)"}, {.model = "first"}},
      {"claude",
       {"[", init + ",", R"({"type":"result","is_error":true,"subtype":"success"}])"},
       {.error = "agent reported an error", .model = "first"}},
      {"claude",
       {R"({"type":"result","is_error":true,"subtype":"success","result":" API Error: Request rejected (429) "})"},
       {.result = " API Error: Request rejected (429) ", .error = "API Error: Request rejected (429)"}},
      {"claude",
       {init, R"({"type":"result","is_error":true,"subtype":"error_max_turns"})",
        R"({"type":"result","result":"ok","session_id":"s","total_cost_usd":0.5,"structured_output":{"a": 1},"usage":{"input_tokens":1,)"
        R"("cache_creation_input_tokens":2,"cache_read_input_tokens":4,"output_tokens":8},"modelUsage":{"c":{"outputTokens":9},)"
        R"("b":{"outputTokens":9},"a":{"outputTokens":1}}})"},
       {"ok", "s", 0.5, 7, 8, "", R"({"a": 1})", "b"}},
      {"codex",
       {R"({"type":"thread.started","thread_id":"s"})", R"({"type":"turn.failed"})",
        R"({"type":"item.completed","item":{"type":"agent_message","text":"ok"}})",
        R"({"type":"turn.completed","usage":{"input_tokens":1,"cached_input_tokens":50,"output_tokens":2}})",
        R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":20}})"},
       {"ok", "s", 0, 11, 22}},
      {"codex",
       {R"({"type":"error","message":"retrying"})", R"({"type":"turn.failed","error":7})"},
       {.error = "turn failed"}},
      {"codex",
       {R"({"msg":{"type":"session_configured","session_id":"s"}})", R"({"msg":{"type":"error","message":"x"}})",
        R"({"msg":{"type":"token_count","info":{"total_token_usage":{"input_tokens":3,"output_tokens":4}}}})",
        R"({"msg":{"type":"token_count","info":null}})",
        R"({"msg":{"type":"task_complete","last_agent_message":"ok"}})"},
       {"ok", "s", 0, 3, 4}},
      {"grok",
       {R"({"type":"text","data":"o"})", R"({"type":"error"})", R"({"type":"text","data":"k","total_cost_usd":9})",
        R"({"type":"end","sessionId":"s","structuredOutput":"{}","usage":{"input_tokens":3},)"
        R"("modelUsage":{"a":{"modelCalls":1,"outputTokens":99},"b":{"modelCalls":2}}})"},
       {"ok", "s", 0, 3, 0, "", "{}", "b"}},
      {"grok",
       {"{", R"("text":"part","stopReason":"cancelled"})"},
       {.result = "part",
        .error = "grok stopped the turn: a tool call was not permitted (allow the command in tools, run it in a shell "
                 "step, or allow full access)"}},
      {"agy",
       {R"({"conversation_id":"s","response":"ok","status":"SUCCESS","model":"m","structured_output":null,)"
        R"("usage":{"input_tokens":1,"cache_read_tokens":2,"output_tokens":4}})",
        R"({"response":"stray"})"},
       {"ok", "s", 0, 3, 4, "", "", "m"}},
      {"agy", {R"({"conversation_id":"s","status":"ERROR"})"}, {.session_id = "s", .error = "agent status ERROR"}},
      {"opencode",
       {R"({"type":"text","sessionID":"s","part":{"text":"early"}})",
        R"({"type":"step_finish","part":{"cost":1,"tokens":{"input":1}}})", R"({"type":"step_start"})",
        R"({"type":"text","part":{"text":"o"}})", R"({"type":"text","part":{"text":"k"}})",
        R"({"type":"step_finish","part":{"cost":0.5,"tokens":{"input":2,"output":3,"reasoning":4,"cache":{"read":10,"write":20}}}})"},
       {"o\nk", "s", 1.5, 33, 7}},
      {"opencode",
       {R"({"type":"error","error":{"name":"APIError","data":{"message":" ","statusCode":429}}})"},
       {.error = "APIError (status 429)"}},
  };
  // The last line of the output is printed on a failure to tell which row it was.
  for (const auto& c : cases) EXPECT_EQ(Headless(c.bin)->ParseHeadless(Lines(c.output)), c.result) << c.output.back();
}

// Passes one line of output to the parser of the agent named `bin` and returns the labels it
// finds, which may be none.
Strings activity(const char* bin, const std::string& line) { return ByBin(bin)->As<ActivityParser>()->Activity(line); }

// A run that goes on with a thread is told the thread's total at its end; it cost what its own answers did.
TEST(Headless, CountsWhatACodexRunThatGoesOnWithAThreadCost) {
  TempHome home;
  const std::string id = "01a2c701-d645-7c42-8e07-23ca949c3820";
  // Builds one token_count event from a running total and the share of the latest answer. Input is
  // scaled by 11 and output by 7, so a mix-up of the two, or of total and share, changes the
  // numbers.
  const auto counted = [](const char* at, int total, int last) {
    return fmt::format(R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{)"
                       R"("total_token_usage":{{"input_tokens":{},"output_tokens":{}}},)"
                       R"("last_token_usage":{{"input_tokens":{},"output_tokens":{}}}}}}}}})"
                       "\n",
                       at, total * 11, total * 7, last * 11, last * 7);
  };
  // The thread has three answers, at seconds 1, 2 and 4. The event at second 3 carries no counts
  // and must not disturb the sum.
  home.Write(fmt::format(".codex/sessions/2026/12/30/rollout-2026-12-30T12-00-00-{}.jsonl", id),
             fmt::format(R"({{"type":"session_meta","payload":{{"id":"{}","cwd":"/w"}}}})", id) + "\n" +
                 counted("2026-12-30T12:00:01.000Z", 1, 1) + counted("2026-12-30T12:00:02.000Z", 2, 1) +
                 R"({"timestamp":"2026-12-30T12:00:03.000Z","type":"event_msg","payload":{"type":"token_count"}})" +
                 "\n" + counted("2026-12-30T12:00:04.000Z", 3, 1));
  const HeadlessAgent& codex = *Headless("codex");
  // The agent's output reports the whole thread, 3 × 11 = 33 and 3 × 7 = 21, although part of it
  // belongs to an earlier run.
  HeadlessResult result =
      codex.ParseHeadless(fmt::format(R"({{"type":"thread.started","thread_id":"{}"}})"
                                      "\n"
                                      R"({{"type":"turn.completed","usage":{{"input_tokens":33,"output_tokens":21}}}})",
                                      id));
  EXPECT_EQ(result.input_tokens, 33);
  EXPECT_EQ(result.output_tokens, 21);
  // The run starts at 1.5 seconds, after the first answer, so the two later ones are its own: 2 ×
  // 11 = 22 input and 2 × 7 = 14 output tokens.
  codex.CountOwnUsage(result, UnixMs(*ParseRfc3339("2026-12-30T12:00:01.500Z")));
  EXPECT_EQ(result.input_tokens, 22) << "the two answers after the start";
  EXPECT_EQ(result.output_tokens, 14);

  // This id differs from the one in the file's name, so there is nothing to count from and the 5
  // has to survive.
  HeadlessResult unknown{.session_id = "02a2c701-d645-7c42-8e07-23ca949c3820", .input_tokens = 5};
  codex.CountOwnUsage(unknown, 0);
  EXPECT_EQ(unknown.input_tokens, 5) << "no rollout, the output's count";
}

TEST(Activity, LabelsATool) {
  // A blank argument is passed over, so "edit" takes its path from `path`, and "mcp__odd" shows
  // `b`, the first usable value in key order, not `c`, which is written first. A pattern that is a
  // number leaves the bare name "Grep". The last row has 121 characters and is cut to 119 plus the
  // ellipsis, 120 in all; "é" takes two bytes, so counting bytes would cut it elsewhere.
  const struct {
    std::string name, input, label;
  } cases[] = {
      {"Read", R"({"file_path":"/repo/wt-p2/feature/src/a.c"})", "Read feature/src/a.c"},
      {"edit", R"({"file_path":" ","path":"/wt/a/b/wt"})", "Edit …/a/b/wt"},
      {"Write", R"({"filePath":"a/b/c"})", "Write a/b/c"},
      {"Bash", R"({"command":"make\n  test"})", "Bash: make test"},
      {"Grep", R"({"pattern":7})", "Grep"},
      {"WebFetch", R"({"url":"https://example.org"})", "WebFetch: example.org"},
      {"TodoWrite", "null", "Updating the plan"},
      {"mcp__orvane__note__set", "{}", "orvane.note__set"},
      {"mcp__odd", R"({"c":"last","a":" ","b":"first"})", "mcp__odd: first"},
      {"é" + std::string(120, 'x'), "{}", "é" + std::string(118, 'x') + "…"},
  };
  for (const auto& c : cases) {
    // Grok's line format serves all the rows, as it carries the tool's name and its raw input side
    // by side.
    EXPECT_THAT(activity("grok", fmt::format(R"({{"type":"tool_call","title":"{}","rawInput":{}}})", c.name, c.input)),
                ElementsAre(c.label));
  }
}

TEST(Activity, ReadsEachAgentsLines) {
  // One message can hold several tool calls, and each gives a label in its order; the text part
  // gives none. "Task" comes without input and is still labelled.
  EXPECT_THAT(
      activity("claude", R"({"type":"assistant","message":{"content":[{"type":"text"},{"type":"tool_use","name":"LS",)"
                         R"("input":{"path":"."}},{"type":"tool_use","name":"Task"}]}})"),
      ElementsAre("List .", "Task"));
  const auto codex = [](const std::string& item) {
    return activity("codex", R"({"type":"item.started","item":)" + item + "}");
  };
  EXPECT_THAT(codex(R"({"type":"command_execution","command":"ls"})"), ElementsAre("Bash: ls"));
  EXPECT_THAT(codex(R"({"type":"file_change","changes":[{"path":"a.c"}]})"), ElementsAre("Edit a.c"));
  // A file change that lists no files still shows that an edit is going on.
  EXPECT_THAT(codex(R"({"type":"file_change","changes":[]})"), ElementsAre("Edit"));
  EXPECT_THAT(codex(R"({"type":"mcp_tool_call","server":"s","tool":"t"})"), ElementsAre("s.t"));
  EXPECT_THAT(codex(R"({"type":"reasoning"})"), IsEmpty());
  EXPECT_THAT(activity("opencode", R"({"type":"tool_use","part":{"tool":"read","state":{"input":{"filePath":"a"}}}})"),
              ElementsAre("Read a"));
  // A tool name isn't enough here: with a `rawInput` that is no object, the line gives no label.
  EXPECT_THAT(activity("grok", R"({"type":"tool_call","toolName":"read","rawInput":"not an object"})"), IsEmpty());
}

TEST(ReplyOnly, BuildsACommandWithoutTools) {
  // Shows the arguments and, after " < ", the text for standard input. The spaces around the
  // schema and the model, and the one after "claude ", must not reach the command.
  const auto command = [](const char* agent) {
    const auto [args, input] = ReplyOnlyArgv(agent, "P", " {} ", " M ");
    return Join(args, "|") + " < " + input;
  };
  // Claude Code gets the prompt on standard input, unlike grok and agy, whose input is empty. The
  // two bars after `--tools` enclose an empty argument: an empty list of tools, which must not be
  // left out as a missing value would be.
  EXPECT_EQ(command("claude "),
            "-p|--tools||--strict-mcp-config|--permission-mode|dontAsk|--no-session-persistence|"
            "--output-format|json|--effort|low|--json-schema|{}|--model|M < P");
  EXPECT_EQ(command("grok"),
            "--single=P|--output-format|json|--permission-mode|dontAsk|--disable-web-search|--no-memory|"
            "--no-subagents|--deny|*|--max-turns|1|--json-schema|{}|-m|M < ");
  // Unlike an ordinary read-only run of agy, this one denies reading files and URLs too.
  EXPECT_EQ(
      command("agy"),
      R"j(--print=P|--output-format|json|--disable-slash-commands|--mode|accept-edits|--settings|)j"
      R"j({"permissions":{"deny":["command(*)","read_file(*)","write_file(*)","mcp(*)","read_url(*)","execute_url(*)"]}}|)j"
      "--json-schema|{}|--model|M < ");

  // Each of these calls must throw before there is a command: an agent without this mode, a blank
  // prompt, a model that looks like a flag, and a schema that isn't complete JSON.
  EXPECT_THAT([] { ReplyOnlyArgv("codex", "P", "", ""); },
              ThrowsText(R"(reply-only "codex": headless mode not supported)"));
  EXPECT_THAT([] { ReplyOnlyArgv("grok", " ", "", ""); }, ThrowsText("reply-only: empty prompt"));
  EXPECT_THAT([] { ReplyOnlyArgv("grok", "P", "", "-x"); }, ThrowsText(R"(reply-only: invalid model "-x")"));
  EXPECT_THAT([] { ReplyOnlyArgv("grok", "P", "{", ""); }, ThrowsText("reply-only: invalid json schema"));
}

TEST(ReplyOnly, FindsTheAnswerObjectAndKeepsTheUsageOfAFailure) {
  // Prose and code fences around the object are allowed, and "{is}" is passed over because it
  // isn't JSON. Two objects with text between them are refused, and neither is picked. A
  // `structured_output` goes before an object in the text, and `is_error` makes the call a failure
  // even when the text holds a valid object.
  const std::pair<std::string, std::string> cases[] = {
      {R"j("result":"Here {is} it:\r\n```json\r\n{ }\r\n```")j", "{ }"},
      {R"("result":"Sure: {\"a\":{}} and no more")", R"({"a":{}})"},
      {R"("result":"{}","structured_output":{"b":1})", R"({"b":1})"},
      {R"("result":"```\n{} or {}")", "reply-only: no valid JSON object in agent output"},
      {R"("result":"{}","is_error":true,"subtype":"broke")", "reply-only claude: broke"},
  };
  for (const auto& [members, expected] : cases) {
    const ReplyOnlyResult result =
        ExtractReplyOnlyResult("claude", R"({"type":"result","total_cost_usd":2,)" + members + "}");
    // Joining the answer and the error message also checks that a failure leaves no answer behind,
    // since either one in excess would change the string.
    EXPECT_EQ(result.json + result.error.value_or(Error("")).message(), expected);
    // The cost is checked in the failing rows too: a call without a usable answer has still been
    // paid for.
    EXPECT_EQ(result.cost_usd, 2);
  }
  EXPECT_EQ(ExtractReplyOnlyResult("agy", "\n").error->message(), "reply-only: empty output");
}

}  // namespace
}  // namespace orvane::agents
