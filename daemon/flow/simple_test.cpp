/*
 * Checks the way from spec text to the flat form and back: the exact text of a new spec, edits in
 * place, the summary of larger workflows, and YAML that survives parsing and emitting. Most Patch
 * tests go through patched, which flattens a spec, lets a callback alter the result and patches
 * the same text with it, so the callback's change is the one difference Patch sees.
 */
#include "flow/simple.h"

#include "base/testing/testing.h"
#include "flow/yaml/node.h"

namespace orvane::flow {
namespace {

// Holds what an edit could disturb: comments at several depths, both quoting styles, a camelCase
// key, non-ASCII text, and a prompt line that starts with # yet belongs to the prompt. The Patch
// cases search for pieces of this text, so a change here has to be made there too.
constexpr std::string_view kHandWritten = R"(# Nightly chores
name: "Tidy up" # shown in lists
roles: # one is enough
  writer:
    agent: claude
    # costly
    model: opus
limits:
  timeoutMinutes: 30 # generous
triggers:
  # when
  - schedule:
      daily_at: '09:00' # early
graph:
  steps:
    go:
      agent:
        role: writer
        prompt: | # keep it short
          Привет
          # not a comment
      # the end of the step
# the end
)";

// value() throws when the spec is not one-step, so an unsuitable fixture fails its test at once.
Simple flatten(std::string_view spec) { return Legacy(Load(spec)).value(); }

std::string patched(std::string_view spec, const std::function<void(Simple&)>& change) {
  Simple wanted = flatten(spec);
  change(wanted);
  return Patch(spec, wanted);
}

TEST(Simple, IsWrittenInTheUsualForm) {
  // The name has to be quoted or it would read back as a number; the blank description is dropped,
  // and the unset mode is written as read_only.
  Simple simple{
      .name = "5", .description = " ", .agent = "claude", .prompt = "a\nb", .model = "opus", .timeout_minutes = 30};
  api::Schedule& schedule = simple.schedule.emplace();
  schedule.set_kind(api::SCHEDULE_KIND_WEEKLY);
  // Bits 1 and 5 come out as mon and fri.
  schedule.set_weekdays(0b100010);
  // 570 is 9 * 60 + 30, written as 09:30.
  schedule.set_minute_of_day(570);
  schedule.set_tz("Europe/Berlin");
  EXPECT_EQ(FromLegacy(simple), R"(name: '5'
mode: read_only
roles:
  main: {agent: claude, model: opus}
limits: {timeout_minutes: 30}
triggers:
  - schedule: {weekdays: [mon, fri], at: '09:30', tz: Europe/Berlin}
  - mcp: {}
graph:
  steps:
    main:
      agent:
        role: main
        prompt: |-
          a
          b
)");
  simple.tools.emplace().set_preset(api::TOOLS_PRESET_EDIT_AND_COMMANDS);
  simple.tools->add_commands("make");
  EXPECT_THAT(FromLegacy(simple),
              HasSubstr("    tools:\n      preset: edit_and_commands\n      commands: [\"make\"]\n"));
}

TEST(Simple, AnyTextReadsBack) {
  // Written bare, many of these would turn into a null, a number, a mapping, a list, an alias, a
  // comment or a document marker; others test spaces, line breaks and control characters at the
  // edges.
  for (const std::string text : {"",
                                 "null",
                                 "1e3",
                                 "a: b",
                                 "a #b",
                                 "- x",
                                 "{a}",
                                 "a, b",
                                 "*x",
                                 "it's",
                                 " lead",
                                 "trail ",
                                 "\n",
                                 "a\n\n",
                                 "\n  a\nb\n",
                                 "a\r\nb",
                                 "\ta\n",
                                 "a\n ",
                                 "\x01\x7f\u0085\u2028",
                                 "---",
                                 "a\n---\n",
                                 "\"\\"}) {
    const Simple simple = flatten(FromLegacy({.agent = text, .prompt = text}));
    EXPECT_EQ(simple.agent, text);
    EXPECT_EQ(simple.prompt, text);
    // The empty text takes a different path for each field: the model key is removed, while the
    // prompt stays as an empty text.
    EXPECT_EQ(flatten(patched(kHandWritten, [&](Simple& s) { s.prompt = s.model = text; })).prompt, text);
  }
}

TEST(Simple, SummarisesWorkflows) {
  const api::Workflow workflow = Load(R"(
roles: {b: {agent: codex}, a: {agent: claude}}
triggers: [{cron: {expr: '0 9 * * *'}}]
graph: {steps: {a: {}, l: {loop: {body: {steps: {a: {}, b: {}}}}},
                p: {parallel: {branches: {x: {steps: {a: {}}}, y: {steps: {a: {}, b: {}}}}}}}})");
  EXPECT_FALSE(Legacy(workflow));
  const Simple summary = Summary(workflow);
  EXPECT_EQ(summary.prompt, "Scenario of 8 steps");
  EXPECT_EQ(summary.agent, "claude");
  // A cron trigger is neither a schedule nor manual, so the field stays unset.
  EXPECT_FALSE(summary.schedule);
  EXPECT_THAT([] { Patch("name: x", {}); }, ThrowsSentinel(ErrNotRunnable));
}

TEST(Patch, ChangesOnlyWhatDiffers) {
  // Each case replaces one piece of the fixture and compares the whole text, so a stray change
  // elsewhere fails as well.
  const struct {
    std::function<void(Simple&)> change;
    std::string_view from, to;
  } cases[] = {
      {[](Simple&) {}, "name", "name"},
      {[](Simple& s) { s.name = "Sweep"; }, "\"Tidy up\"", "\"Sweep\""},
      {[](Simple& s) { s.model = ""; }, "    # costly\n    model: opus\n", ""},
      {[](Simple& s) { s.effort = "high"; }, "opus\n", "opus\n    effort: high\n"},
      {[](Simple& s) { s.timeout_minutes = 45; }, "Minutes: 30", "Minutes: 45"},
      {[](Simple& s) { s.timeout_minutes = 0; }, "limits:\n  timeoutMinutes: 30 # generous\n", ""},
      {[](Simple& s) { s.prompt = "Hi"; }, "| # keep it short\n          Привет\n          # not a comment",
       "Hi # keep it short"},
      {[](Simple& s) { s.schedule->set_minute_of_day(545); }, "'09:00' # early", "'09:05'"},
      {[](Simple& s) { s.schedule->set_kind(api::SCHEDULE_KIND_MANUAL); },
       "# when\n  - schedule:\n      daily_at: '09:00' # early", "- mcp: {}"},
  };
  for (const auto& c : cases) EXPECT_EQ(patched(kHandWritten, c.change), ReplaceAll(kHandWritten, c.from, c.to));
}

TEST(Patch, PutsANewScheduleFirst) {
  // With no schedule trigger the flat form is MANUAL at minute 0, hence 00:00 once the kind
  // becomes daily.
  const std::string spec = "roles: {r: {agent: a}}\ngraph: {steps: {s: {agent: {role: r}}}}\ntriggers: [{mcp: {}}]";
  EXPECT_THAT(patched(spec, [](Simple& s) { s.schedule->set_kind(api::SCHEDULE_KIND_DAILY); }),
              EndsWith("triggers:\n  - schedule: {daily_at: '00:00'}\n  - {mcp: {}}\n"));
}

TEST(Patch, FailsRatherThanChangeSomethingElse) {
  // The prompt is an alias of the name, so a new name would reach the prompt too and must be
  // refused. A new prompt replaces just the alias, and the name keeps its value.
  const std::string spec = "name: &n x\nroles: {r: {agent: a}}\ngraph: {steps: {s: {agent: {role: r, prompt: *n}}}}";
  EXPECT_THAT([&] { patched(spec, [](Simple& s) { s.name = "y"; }); }, ThrowsText("spec: "));
  EXPECT_EQ(flatten(patched(spec, [](Simple& s) { s.prompt = "y"; })).name, "x");
}

TEST(Yaml, WritesBackWhatItRead) {
  // The alias *y has no anchor here, so parsing must keep aliases as written instead of resolving
  // them.
  for (const std::string_view text : {
           "a: >\n  one two\n\n  three\n    more\n  four\nb:\nc: !!str 5\n",
           "a: [\n    # first\n    1, # one\n    {b: 2}\n    # last\n  ] # done\n",
           "a: &x\n  - - 1\n    - 2\n  - b: 1\n    c: *y\n  - []\n",
       }) {
    EXPECT_EQ(yaml::Emit(yaml::Parse(text)), text);
  }
}

}  // namespace
}  // namespace orvane::flow
