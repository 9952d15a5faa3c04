/*
 * Follows a spec from YAML text to a list of broken rules. The Load tests pin which texts are
 * refused and how shorthands and words become fields of the message, and one of them reads a
 * loaded workflow from several threads. The Validate tests go through problemsOf, which loads a
 * text, validates it and gives one line per problem, so their specs must first pass Load. Expected
 * lists are compared in order, which makes the order of the checks part of what is tested. The
 * last test puts the manual's own examples through the same path.
 */
#include <thread>

#include "base/regex.h"
#include "base/testing/testing.h"
#include "flow/schema.h"
#include "flow/validate.h"
#include "flow/variables.h"

namespace orvane::flow {
namespace {

// Each case pairs a text with words from the error it must raise. The 200000 spaces are over the
// size limit yet must be called empty, so blankness is judged before size, while 131073 letters
// are one byte too many. An alias inside its own anchor counts as unknown, and timeout_minutes
// beside timeoutMinutes is one field given twice.
TEST(Load, RefusesFaultsOfForm) {
  std::string bomb = "a0: &a0 [x, x, x, x]\n";
  // Each level names the one before it three times, so under a kilobyte of text stands for 4 *
  // 3^29 leaves. Load must refuse it by its aliasing, since the size limit does not catch it.
  for (int i = 1; i < 30; ++i) bomb += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}]\n", i, i - 1);
  const std::pair<std::string, std::string> cases[] = {
      {std::string(200000, ' '), "spec is empty"},
      {std::string(kMaxSpecBytes + 1, 'x'), "spec is too large: 131073 bytes, limit 131072"},
      {"name: [", "yaml: line 2"},
      {"name: \xff", "yaml: "},
      {"- a", "spec must be a YAML mapping"},
      {"# only a comment", "spec must be a YAML mapping"},
      {"1: a", "spec must be a YAML mapping"},
      {"name: a\nname: b", "yaml: mapping key \"name\" already defined"},
      {"graph: {steps: {1: {}}}", "yaml: a mapping key is not text"},
      {"name: *nowhere", "yaml: unknown anchor"},
      {"name: &self [*self]", "yaml: unknown anchor"},
      {bomb, "yaml: document contains excessive aliasing"},
      {"name: " + std::string(100000, '['), "nested too deeply"},
      {"limits: {max_cost_usd: .inf}", "yaml: unsupported value"},
      {"triggers: [{schedule: {daily_at: 7}}]", "schedule: time \"7\": want HH:MM"},
      {"triggers: [{schedule: {at: '24:00'}}]", "schedule: time \"24:00\""},
      {"triggers: [{schedule: {weekdays: [mo]}}]", "schedule: weekdays: unknown day \"mo\", want mon..sun"},
      {"name: 5", "spec: name: want text"},
      {"mode: automation_mode_changes_code", "spec: mode: invalid value"},
      {"limits: {timeout_minutes: -1}", "spec: limits.timeout_minutes: want a whole number"},
      {"limits: {timeout_minutes: 1, timeoutMinutes: 2}", "spec: limits: duplicate field"},
      {"inputs: [{required: 'true'}]", "spec: inputs[0].required"},
      {"triggers: [{after: {states: failed}}]", "spec: triggers[0].after.states: want a list"},
      {"graph: {steps: {a: {agent: {promt: x}}}}", "spec: graph.steps.a.agent: unknown field \"promt\""},
      {"graph: {steps: {a: {agent: {}, shell: {}}}}", "spec: graph.steps.a: \"shell\" cannot stand beside \"agent\""},
      {"graph: {steps: {a: {agent: {output_schema: '{}'}}}}", "output_schema: want a mapping"},
  };
  for (const auto& c : cases) EXPECT_THAT([&] { Load(c.first); }, ThrowsText(c.second));
}

// A time becomes hours * 60 + minutes, so 07:30 is 450. A day adds the bit of its index in
// kDayNames: mon, wed and fri give 2 + 8 + 32 = 42, and Saturday gives 64. Naming days beside
// daily_at turns the kind into weekly. An explicit kind stays as written even with every_hours
// beside it, and weekdays given as a number is taken as the mask itself and leaves the kind unset.
TEST(Load, ExpandsScheduleShorthands) {
  const std::pair<std::string, std::string> cases[] = {
      {"{daily_at: 07:30}", "kind: SCHEDULE_KIND_DAILY minute_of_day: 450"},
      {"{weekdays: [mon, Wednesday, fri], at: '18:00'}", "kind: SCHEDULE_KIND_WEEKLY minute_of_day: 1080 weekdays: 42"},
      {"{daily_at: '9:00', weekdays: [Saturday]}", "kind: SCHEDULE_KIND_WEEKLY minute_of_day: 540 weekdays: 64"},
      {"{every_hours: '6', tz: UTC}", "kind: SCHEDULE_KIND_INTERVAL every_hours: 6 tz: \"UTC\""},
      {"{kind: daily, every_hours: 6.0}", "kind: SCHEDULE_KIND_DAILY every_hours: 6"},
      {"{at: '08:15', weekdays: 3}", "minute_of_day: 495 weekdays: 3"},
  };
  // The debug text prints just the fields that are set, so a field filled in by mistake fails the
  // comparison as surely as a missing one.
  for (const auto& [text, loaded] : cases) {
    EXPECT_EQ(Load("triggers:\n- schedule: " + text).triggers(0).schedule().ShortDebugString(), loaded);
  }
}

// Shorthands belong to places in the message, not to words. Here a role is called tools, a step is
// called schedule, and the trigger inputs and the output schema use keys such as mode, kind and
// at. All of these must come through as written, while the real mode, tools and states fields are
// translated. The text after the document separator must not be read, or its unknown key would be
// refused.
TEST(Load, RewritesWordsButNeverTheUsersData) {
  const api::Workflow workflow = Load(R"(
name: 2024-05-01
description: ~
mode: Changes-Code
roles:
  tools: &role {agent: claude, tools: edit}
  other: {<<: *role, agent: codex}
triggers:
  - after: {automation: x, states: [failed, 6, RUN_STATE_SKIPPED]}
    inputs: {mode: fast, tools: all, kind: small}
graph:
  steps:
    schedule:
      allowFailure: true
      agent:
        outputSchema: {properties: {schedule: {at: noon}, tools: x, mode: y}, enum: [1, null, []]}
---
not: read
)");
  // An unquoted date stays text, although a bare number such as 5 is refused for the same field.
  EXPECT_EQ(workflow.name(), "2024-05-01");
  EXPECT_EQ(workflow.mode(), api::AUTOMATION_MODE_CHANGES_CODE);
  // The merge key brings in the tools of the anchored role, and the agent written beside it wins
  // over the merged one.
  EXPECT_EQ(workflow.roles().at("other").ShortDebugString(), "agent: \"codex\" tools { preset: TOOLS_PRESET_EDIT }");
  // A state may be given as a short word, a number or the full enum name: failed loads as 4 and
  // RUN_STATE_SKIPPED as 5.
  EXPECT_THAT(workflow.triggers(0).after().states(), ElementsAre(4, 6, 5));
  EXPECT_EQ(workflow.triggers(0).inputs().at("mode"), "fast");
  EXPECT_EQ(workflow.triggers(0).inputs().at("tools"), "all");
  const api::Step& step = workflow.graph().steps().at("schedule");
  EXPECT_TRUE(step.allow_failure());
  // The schema keeps its null and its empty list, and its nested schedule is not expanded. The
  // JSON text has its keys sorted, so enum comes before properties although the spec wrote it
  // after.
  EXPECT_EQ(JsonText(SchemaOf(step.agent().output_schema())),
            R"({"enum":[1,null,[]],"properties":{"mode":"y","schedule":{"at":"noon"},"tools":"x"}})");
}

// Describes each error by itself, so that a test can match problems one by one instead of one
// joined string. With the default checks, whatever needs the caller's judgement is skipped.
Strings problemsOf(const std::string& spec, const Checks& checks = {}) {
  Strings lines;
  for (const api::ValidationError& error : Validate(Load(spec), checks)) lines.push_back(Describe({error}));
  return lines;
}

// A loaded workflow is shared by the threads that run, show and schedule it: reading its maps, at any depth, writes
// nothing, which the thread sanitizer's build checks.
TEST(Load, GivesAWorkflowThatThreadsMayReadAtOnce) {
  const api::Workflow workflow = Load(R"(
name: Shared
roles: {main: {agent: claude}, second: {agent: codex}}
graph:
  entry: both
  steps:
    both:
      parallel:
        branches:
          one: {entry: a, steps: {a: {agent: {role: main, prompt: hi}}}}
          two: {entry: b, steps: {b: {shell: {run: echo}}}}
)");
  std::vector<std::jthread> readers;
  std::atomic<size_t> seen = 0;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      // Odd threads copy the whole message and even ones walk its maps down into the parallel
      // branches, so copying and iterating overlap.
      if (i % 2) {
        seen += api::Workflow(workflow).roles().size();
      } else {
        for (const auto& [name, step] : workflow.graph().steps()) {
          for (const auto& [branch, graph] : step.parallel().branches()) seen += graph.steps().size();
        }
      }
    });
  }
  // Destroying a jthread joins it, so the sum is complete before it is compared.
  readers.clear();
  // Two threads each add 2 roles, and two threads each add one step for each of 2 branches, which
  // makes 8.
  EXPECT_EQ(seen, 2u * 2 + 2u * 2);
}

TEST(Validate, ListsTheDocumentsProblemsInOrder) {
  // An empty workflow reports no problem with its mode, because the unset value is a valid one.
  EXPECT_EQ(Describe(Validate({}, {})), "name: name is required; graph: graph needs at least one step");
  // The stubs make each caller's check visible: one agent is refused, and the other two checks
  // throw. The thrown text must appear as the problem's message. Mode 3 is not the mode that
  // changes code, so role_ok is told read-only.
  const Checks checks{.agent_ok = [](const std::string& agent) { return agent != "pi"; },
                      .schedule = [](const api::Schedule&) { throw Error("no such time"); },
                      .role_ok = [](bool read_only, const api::Role&) { throw Error("read-only: {}", read_only); }};
  // Numbers sit one above their limits, such as 2001 against 2000. Roles are reported by sorted
  // name, not as written. The bare mcp trigger and the first two globs must give nothing. Triggers
  // that pass input a avoid the complaint about a required input, which the schedule trigger gets.
  // State 9 has no name, so its number is shown.
  EXPECT_THAT(
      problemsOf(R"(
name: ' me '
mode: 3
inputs: [{name: a, required: true}, {name: a}, {name: 1a, type: text}, {name: sys}]
roles: {c: {agent: claude}, b: {agent: pi}, a b: {}, a: {}}
limits: {max_agent_steps: 2001, quota_wait_hours: 49, timeout_minutes: 721}
triggers:
  - {}
  - mcp: {}
  - {schedule: {}}
  - {cron: {expr: '* * * * *', tz: Mars/Base}, inputs: {a: x}}
  - {commit: {quiet_seconds: 3601, branch: a..b, paths: ['src/**', '[^a-c\]]?', '[a', '', '[]a]', 'a\']}, inputs: {a: x}}
  - {after: {automation: me, states: [running, succeeded, 9]}, inputs: {a: x}}
graph: {steps: {a: {shell: {run: ls}}}}
)",
                 checks),
      ElementsAre("mode: mode 3 is not supported", "inputs[1].name: input \"a\" is declared twice",
                  "inputs[2].name: input name \"1a\" must be a plain identifier",
                  "inputs[2].type: type \"text\": want string, number, boolean or json",
                  "inputs[3].name: input name \"sys\" is reserved", "roles.a.agent: agent is required",
                  "roles.a b: role name \"a b\" must be a plain identifier",
                  "roles.b.agent: agent \"pi\" cannot run automations", "roles.c: read-only: true",
                  "limits.max_agent_steps: 2001 agent steps is above the limit 2000",
                  "limits.quota_wait_hours: quota wait 49 h is longer than 48",
                  "limits.timeout_minutes: time limit 721 min is longer than 720",
                  "triggers[0]: trigger needs schedule, cron, commit, after or mcp",
                  "triggers[2].inputs: input \"a\" is required", "triggers[2].schedule: no such time",
                  "triggers[3].cron: cron runs more often than every 5 minutes",
                  "triggers[3].cron.tz: time zone \"Mars/Base\": unknown time zone Mars/Base",
                  "triggers[4].commit.quiet_seconds: quiet time 3601 s is longer than 3600",
                  "triggers[4].commit.branch: branch \"a..b\" is not a valid branch name",
                  HasSubstr("\"[a\" is not a valid glob"), HasSubstr("\"\" is not"), HasSubstr("\"[]a]\" is not"),
                  HasSubstr("\"a\\\\\" is not"), "triggers[5].after.automation: an automation cannot follow itself",
                  "triggers[5].after.states: state RUN_STATE_RUNNING is not a finished state",
                  "triggers[5].after.states: state 9 is not a finished state"));
}

// In the specs a $ stands for a small shell config, and the expected lines leave out the leading
// "graph.", which the loop adds. In the cycle case a leads to b, b to c, and c back to b on
// failure, so the cycle is named after b. The workflow is called me, which is why calling ' me'
// counts as calling itself.
TEST(Validate, ChecksGraphsAtEveryDepth) {
  const std::pair<std::string, Strings> cases[] = {
      {"steps: {a: {next: b, shell: $}, b: {shell: $}}", {}},
      {"steps: {a: {}, b: {}}", {"entry: entry is required: the graph has several steps without incoming transitions"}},
      {"entry: z, steps: {a: {}}", {"entry: entry \"z\" is not a step"}},
      {"entry: a, steps: {a: {next: b, shell: $}, b: {next: c, shell: $}, c: {on_failure: b, shell: $}, d: {shell: $}}",
       {"steps.d: step \"d\" is unreachable from entry \"a\"",
        "steps: transitions form a cycle through \"b\": repeat work with a loop step"}},
      {"steps: {a b: {next: z, retry: {max_attempts: 11, backoff_seconds: 3601}}}",
       {"steps.a b: step id \"a b\" must be a plain identifier",
        "steps.a b.next: next \"z\" is not a step of this graph", "steps.a b.retry: retry works only on agent steps",
        "steps.a b.retry.max_attempts: at most 10 attempts",
        "steps.a b.retry.backoff_seconds: pause is longer than an hour",
        "steps.a b: step needs exactly one of agent, shell, call, switch, loop, break, set_variable, parallel"}},
      {"steps: {a: {agent: {role: r, prompt: ' '}}}",
       {"steps.a.agent.role: role \"r\" is not declared in roles", "steps.a.agent.prompt: prompt is required"}},
      {"steps: {a: {call: {automation: ' me'}}}", {"steps.a.call.automation: an automation cannot call itself"}},
      {"steps: {a: {shell: {run: 'eval {{r.s}}'}}}",
       {"steps.a.shell.run: {{r.s}} as an argument of eval, ssh or sh -c would run its value as code: read "
        "\"$ORVANE_VAR_R\" instead (a large value: the file \"$ORVANE_VAR_FILE_R\")"}},
      {"steps: {a: {switch: {cases: [{when: [{conditions: [{}]}]}], default_step: z}}}",
       {"steps.a.switch.cases[0].next_step: next_step is required",
        "steps.a.switch.cases[0].when[0].conditions[0].variable: variable is required",
        "steps.a.switch.cases[0].when[0].conditions[0].operator: operator is required",
        "steps.a.switch.default_step: default_step \"z\" is not a step of this graph"}},
      {"steps: {a: {loop: {while: {}, concurrency: 2}}}",
       {"steps.a.loop.max_iterations: max_iterations is required for while",
        "steps.a.loop.concurrency: concurrency works only with iteration over a list",
        "steps.a.loop.body: loop body needs at least one step"}},
      {"steps: {a: {loop: {iteration: {}, max_iterations: 501, concurrency: 33, body: {steps: {b: {break: {}}}}}}}",
       {"steps.a.loop.iteration.source_variable: source_variable is required",
        "steps.a.loop.iteration.item_variable: item_variable must be a plain identifier",
        "steps.a.loop.max_iterations: max_iterations 501 is above the limit 500",
        "steps.a.loop.concurrency: concurrency 33 is above the limit 32"}},
      {"steps: {a: {loop: {while: {}, max_iterations: 20, body: {steps: {p: {parallel: {branches: {x: {steps: {b: "
       "{break: {}}}}}}}}}}}}",
       {"steps.a.loop.body.steps.p.parallel: parallel needs at least two branches",
        "steps.a.loop.body.steps.p.parallel.branches.x.steps.b.break: break is only allowed inside a loop body"}},
      {"steps: {p: {parallel: {branches: {y: {steps: {s: {set_variable: {assignments: [{variable: out}]}}}},"
       " x: {steps: {s: {shell: {run: ls, exit_code_variable: out}}}}}}}}",
       {"steps.p.parallel.branches.y: branches \"x\" and \"y\" both write variable \"out\""}},
  };
  // Taken by value, because the expected lines are changed in place and the table is const.
  for (auto [graph, problems] : cases) {
    for (std::string& problem : problems) problem.insert(0, "graph.");
    EXPECT_EQ(problemsOf("name: me\ngraph: {" + ReplaceAll(graph, "$", "{run: ls}") + "}"), problems) << graph;
  }
}

TEST(Manual, HasOnlyValidExamples) {
  const std::string manual = ReadFile(BuiltProgram("test-bin/automations.md"));
  const std::vector<Regex::Match> examples = Regex("(?s)```yaml\n(.*?)```").FindAll(manual);
  // Without a minimum, a pattern that finds no examples would let the loop below pass with nothing
  // checked.
  EXPECT_GE(examples.size(), 4u);
  for (const Regex::Match& example : examples) {
    // RoleCheck is passed so that the examples' roles are judged too. An example that does not
    // load throws here and fails the test as well.
    EXPECT_THAT(problemsOf(std::string(example[1]), {.role_ok = RoleCheck}), IsEmpty()) << example[1];
  }
}

}  // namespace
}  // namespace orvane::flow
