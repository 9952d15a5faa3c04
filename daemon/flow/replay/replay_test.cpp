/*
 * Tests Replay() as its caller would use it: each test loads a small workflow, replays it, ends
 * the attempts it planned by editing their log records, and replays again. The workflow, variables
 * and options are passed in afresh each time, so a test can rewrite a record and see how the same
 * run would have gone otherwise. Given() comes first and clears the log, and an attempt must be
 * started by Advance() before Succeed() or Fail() can end it.
 */
#include "flow/replay.h"

#include "base/collections.h"
#include "base/testing/testing.h"

namespace orvane::flow {
namespace {

// Plays the hub: logs what is planned, and ends attempts as the test says.
class ReplayTest : public ::testing::Test {
 protected:
  // "$A" and "$S" stand for a plain agent step and a plain shell step.
  void Given(const std::string& steps, Variables variables = {}) {
    // The steps are pasted into a YAML flow mapping. The run's output is the variable `out`, so a
    // run that never sets it ends with the literal text {{out}}.
    const std::string graph =
        ReplaceAll(ReplaceAll(steps, "$A", "agent: {role: r, prompt: go}"), "$S", "shell: {run: ls}");
    workflow = Load("roles: {r: {agent: claude, model: opus}}\noutput: '{{out}}'\ngraph: {steps: {" + graph + "}}");
    vars = std::move(variables);
    log.clear();
  }

  // The paths that were started.
  Strings Advance() {
    plan = Replay(workflow, vars, log, options);
    Strings paths;
    for (const Action& action : plan.dispatch) {
      // Inserted at the front, so that Succeed() and Fail() find the newest attempt of a path
      // first. The record is not done yet, which replay takes as running.
      log.insert(log.begin(), {.path = action.path, .attempt = action.attempt, .kind = action.kind});
      paths.push_back(action.path);
    }
    return paths;
  }

  // Can be called again to rewrite an attempt that has ended. The reference holds until the next
  // Advance() inserts into the log. The path must have been started, as the search result is
  // dereferenced unchecked.
  StepRecord& Succeed(const std::string& path, const std::string& output = "") {
    StepRecord& record = *FindIf(log, [&](const StepRecord& r) { return r.path == path; });
    record.done = record.ok = true;
    record.output = output;
    record.session_id = "session of " + path;
    return record;
  }

  // Builds on Succeed(), so a failed attempt has a session as well, and its output is cleared.
  StepRecord& Fail(const std::string& path, const std::string& kind = "", int64_t at_ms = 0) {
    StepRecord& record = Succeed(path);
    record.ok = false;
    record.error_kind = kind;
    record.finished_at_ms = at_ms;
    return record;
  }

  // Replays once more and expects nothing new to start. The text reads state, reason and output,
  // as in "failed|z: exit code 7|".
  std::string Result() {
    EXPECT_THAT(Advance(), IsEmpty());
    return !plan.done ? "waiting"
                      : fmt::format("{}|{}|{}", plan.done->ok ? "ok" : "failed", plan.done->reason, plan.done->output);
  }

  Strings Notes() const {
    Strings notes;
    for (const Control& control : plan.controls) notes.push_back(control.path + ": " + control.note);
    return notes;
  }

  api::Workflow workflow;
  Variables vars;
  std::vector<StepRecord> log;
  Options options;
  Plan plan;
};

TEST_F(ReplayTest, PassesValuesAndSessionsFromStepToStep) {
  Given(R"(a: {agent: {role: r, prompt: 'on {{topic}}', output_variable: said}, next: b, timeout_minutes: 5},
           b: {shell: {run: 'echo {{said}}', output_variable: j, parse_json: true}, next: c},
           c: {call: {automation: ' other ', inputs: {n: '{{j.n}}'}, output_variable: out}, next: d}, d: {$A})",
        {{"topic", "cats"}});
  ASSERT_THAT(Advance(), ElementsAre("a"));
  EXPECT_EQ(plan.dispatch[0].prompt + plan.dispatch[0].model, "on catsopus");
  EXPECT_EQ(plan.dispatch[0].timeout_minutes, 5u);
  EXPECT_FALSE(plan.dispatch[0].tools);
  // While the attempt is open, another replay plans nothing.
  EXPECT_EQ(Result(), "waiting");
  Succeed("a", "it's");
  ASSERT_THAT(Advance(), ElementsAre("b"));
  // The value is quoted for the shell where it is put into the command, but stands unchanged in
  // the environment.
  EXPECT_EQ(plan.dispatch[0].command, R"(echo 'it'\''s')");
  EXPECT_EQ(plan.dispatch[0].env.at("ORVANE_VAR_SAID"), "it's");
  Succeed("b", "none");
  EXPECT_EQ(Result(), "failed|b: stdout is not JSON|");
  // Turns the same attempt into one that prints JSON after other text; the JSON is still found,
  // and n becomes 3.
  Succeed("b", "so: {\"n\": 3}");
  ASSERT_THAT(Advance(), ElementsAre("c"));
  // The automation's name is trimmed, and the number arrives as the text "3".
  EXPECT_EQ(plan.dispatch[0].call + plan.dispatch[0].call_inputs.at("n"), "other3");
  Succeed("c", "done");
  ASSERT_THAT(Advance(), ElementsAre("d"));
  // Resumes the session of a, the earlier agent step of the same role, across the shell step and
  // the call between them.
  EXPECT_EQ(plan.dispatch[0].resume_session, "session of a");
  Succeed("d");
  EXPECT_EQ(Result(), "ok||done");
}

TEST_F(ReplayTest, RoutesFailuresAndRecordsDecisions) {
  // The first case has no condition and is not taken, so the second one matches on exit code 2.
  // The 100 characters of `long` are cut to 80 in the note.
  Given(R"(a: {shell: {run: ls, exit_code_variable: code}, on_failure: pick},
           pick: {switch: {cases: [{next_step: z}, {when: [{conditions: [{variable: code, operator: equals, value: '2'}]}], next_step: set}]}},
           set: {set_variable: {assignments: [{variable: out, value: '{{long}}'}]}, next: z}, z: {$S})",
        {{"long", std::string(100, 'x')}});
  Advance();
  Fail("a").exit_code = 2;
  EXPECT_THAT(Advance(), ElementsAre("z"));
  EXPECT_THAT(Notes(), ElementsAre("pick: case 2", "set: out = " + std::string(80, 'x') + "…"));
  // Step z has no on_failure, so its failure ends the run.
  Fail("z").exit_code = 7;
  EXPECT_EQ(Result(), "failed|z: exit code 7|");
}

TEST_F(ReplayTest, RetriesOnlyWhatMayPass) {
  // With room for one agent step, the retries below show that transient failures do not use up the
  // limit.
  options.max_agent_steps = 1;
  Given("a: {$A, allow_failure: true, next: b}, b: {$S}");
  Advance();
  // Two infra failures are each tried again, 60 seconds after the failed attempt finished: one
  // that ends at 1000 ms is retried from 61000 ms.
  for (const int64_t at_ms : {1000, 2000}) {
    Fail("a", "infra", at_ms);
    ASSERT_THAT(Advance(), ElementsAre("a"));
    EXPECT_EQ(plan.dispatch[0].not_before_ms, at_ms + 60000);
  }
  // Ends the run although the step allows failure.
  Fail("a", "auth");
  EXPECT_EQ(Result(), "failed|a: agent failed|");
  // Makes the third attempt an infra failure instead. There is no further retry, and allow_failure
  // now lets the run go on to b.
  Fail("a", "infra");
  EXPECT_THAT(Advance(), ElementsAre("b"));

  Given("a: {$A}");
  Advance();
  Fail("a", "quota", 5);
  ASSERT_THAT(Advance(), ElementsAre("a"));
  // The second quota failure comes ten hours after the first and is final.
  Fail("a", "quota", 5 + Milliseconds(10h)).error = "no quota";
  EXPECT_EQ(Result(), "failed|a: no quota|");
}

TEST_F(ReplayTest, AsksOnceMoreForTheSchema) {
  Given("a: {agent: {role: r, output_schema: {type: object}, output_variable: out}}");
  Advance();
  // An array does not match a schema that wants an object. The step is asked once more in the same
  // session, and a second mismatch fails it.
  Succeed("a", "[]");
  ASSERT_THAT(Advance(), ElementsAre("a"));
  EXPECT_THAT(plan.dispatch[0].prompt, HasSubstr("required JSON schema ($: want an object). Reply again"));
  EXPECT_EQ(plan.dispatch[0].schema_json + plan.dispatch[0].resume_session, R"({"type":"object"}session of a)");
  Succeed("a", "[]");
  EXPECT_EQ(Result(), "failed|a: output does not match the schema: $: want an object|");
  // The structured reply is used instead of the output text, which still does not match.
  Succeed("a", "[]").structured = "{}";
  EXPECT_EQ(Result(), "ok||{}");
}

TEST_F(ReplayTest, StopsAtBudgetsAndWhenDrained) {
  const std::pair<Options, const char*> cases[] = {
      {{.max_agent_steps = 1}, "failed|limit: 1 agent steps|"},
      {{.max_cost_usd = 0.5}, "failed|limit: cost $0.50|"},
      {{.max_tokens = 9}, "failed|limit: 9 tokens|"},
      {{.drain = true}, "ok|stopped by the user: finished what was running|{{out}}"},
  };
  for (const auto& [limits, result] : cases) {
    options = {};
    Given("a: {$A, next: b}, b: {$A, allow_failure: true}");
    Advance();
    // The limits are set after a has started, so they meet only b. An attempt that is already
    // running is left to finish.
    options = limits;
    EXPECT_EQ(Result(), "waiting");
    // Both calls edit the same record. 0.5 and 9 equal the limits exactly, which is enough to stop
    // b, and its allow_failure does not help.
    Succeed("a").cost_usd = 0.5;
    Succeed("a").tokens = 9;
    EXPECT_EQ(Result(), result);
  }
}

TEST_F(ReplayTest, LoopsAndReduces) {
  const auto over = [](const std::string& reducer, const std::string& body = "s: {set_variable: {}}") {
    return "l: {loop: {iteration: {source_variable: list, item_variable: x}, index_variable: i, reducer: "
           "{collect_from: x, "
           "output_variable: out, " +
           reducer + "}, body: {steps: {" + body + "}}}}";
  };
  const std::string objects = R"([{"b": 1, "a": {"x": 1}}, {"a": {"y": 2}}])";
  // In the accumulator case, x first becomes "[]", which gives [[]]; the next x is "[[]]", which
  // gives [[],[[]]]. In the break case, 5 is skipped, 6 is collected although it breaks, and 7 is
  // never reached. In the last case the list was parsed before the loop began, so its 99 rounds
  // stand while the text doubles: 199 characters pass 64 MB at the 19th doubling.
  const struct {
    std::string steps, list, result, last_note;
  } cases[] = {
      {over(""), R"([[1,2],3,"hi"])", R"(ok||[[1,2],3,"hi"])", "l: 3 iteration(s)"},
      {over("operation: flatten"), "[[1,2],3]", "ok||[1,2,3]", "l: 2 iteration(s)"},
      {over("operation: merge"), objects, R"(ok||{"a":{"y":2},"b":1})", "l: 2 iteration(s)"},
      {over("operation: deep_merge"), objects, R"(ok||{"a":{"x":1,"y":2},"b":1})", "l: 2 iteration(s)"},
      {over("init_value: '[0]'"), " ", "ok||[0]", "l: 0 iteration(s)"},
      {over("accumulator_variable: acc", "s: {set_variable: {assignments: [{variable: x, value: '{{acc}}'}]}}"),
       "[1,2]", "ok||[[],[[]]]", "l: 2 iteration(s)"},
      {over("skip: [{conditions: [{variable: i, operator: equals, value: '0'}]}]",
            "s: {break: {when: [{conditions: [{variable: x, operator: greater, value: '5'}]}]}}"),
       "[5,6,7]", "ok||[6]", "l: 2 iteration(s) · break"},
      {over(""), "{}", "failed|l: list is not a JSON array|", ""},
      {over(""), "[" + Join(std::vector(501, 0), ",") + "]", "failed|l: 501 items, more than max_iterations 500|", ""},
      {"l: {loop: {while: {}, max_iterations: 3}}", "", "ok||{{out}}", "l: 3 iteration(s) · max_iterations"},
      {"l: {loop: {while: {exit: [{}]}, max_iterations: 3}}", "", "ok||{{out}}", "l: 0 iteration(s) · exit condition"},
      {over("", "s: {set_variable: {assignments: [{variable: list, value: '{{list}}{{list}}'}]}}"),
       "[" + Join(std::vector(99, 0), ",") + "]", "failed|limit: a rendered text is over 64 MB|", ""},
  };
  for (const auto& c : cases) {
    Given(c.steps, {{"list", c.list}});
    EXPECT_EQ(Result(), c.result) << c.steps;
    // Where the loop fails before its first iteration, or a text grows too large, no note is left.
    EXPECT_EQ(Notes().empty() ? "" : Notes().back(), c.last_note);
  }
}

TEST_F(ReplayTest, RunsIterationsSideBySideAndMergesEach) {
  options.code = true;
  Given(
      "each: {loop: {iteration: {source_variable: list, item_variable: x}, concurrency: 2, body: {steps: {a: {$A}}},"
      " reducer: {collect_from: x, output_variable: out}}}",
      {{"list", "[1,2,3,4,5]"}});
  // Two of the five items start, as the concurrency allows.
  EXPECT_THAT(Advance(), ElementsAre("each[0]/a", "each[1]/a"));
  EXPECT_THAT(Notes(), ElementsAre("each: 0 of 5 done · 2 at once"));
  Succeed("each[1]/a");
  // Iteration 1 merges while iteration 0 still runs, but holds its place until then, so item 2
  // does not start yet.
  ASSERT_THAT(Advance(), ElementsAre("each[1]/@merge"));
  EXPECT_THAT(plan.dispatch[0].merge_from, ElementsAre(BranchWorktree("each", "1")));
  Fail("each[1]/@merge");
  EXPECT_EQ(Result(), "failed|each[1]: merge failed|");
  // Rewrites the failed merge as a good one, which frees the place for item 2.
  Succeed("each[1]/@merge");
  ASSERT_THAT(Advance(), ElementsAre("each[2]/a"));
  // An iteration does not resume the session of another.
  EXPECT_EQ(plan.dispatch[0].resume_session, "");

  options.drain = true;
  for (const char* path : {"each[0]/a", "each[2]/a"}) Succeed(path);
  // Draining still plans the two merges. Items 3 and 4 never start, and the result is in list
  // order although iteration 1 was merged first.
  for (const std::string& merge : Advance()) Succeed(merge);
  EXPECT_EQ(Result(), "ok|stopped by the user: finished what was running|[1,2,3]");
  EXPECT_THAT(Notes(), ElementsAre("each: 3 iteration(s) · stopped after 3 of 5"));
}

// Each shell step carries the run's variables, here 7 MB of them: what one walk plans holds at most 64 MB of such
// texts, and what it leaves waits for the next.
TEST_F(ReplayTest, PlansNoMoreTextAtOnceThanTheHubCanStart) {
  // Builds a list of 32 zeros, one for each place that the concurrency of 32 offers.
  Variables variables{{"list", "[0" + ReplaceAll(std::string(31, ','), ",", ",0") + "]"}};
  for (int i = 0; i < 7; ++i) variables[fmt::format("b{}", i)] = std::string(MiB, 'x');
  Given(
      "each: {loop: {iteration: {source_variable: list, item_variable: x}, concurrency: 32, body: {steps: {s: {$S}}}}}",
      variables);
  std::vector<size_t> planned;
  // Each pass ends what was planned and replays, until nothing more is planned.
  for (Strings paths; !(paths = Advance()).empty();) {
    planned.push_back(paths.size());
    for (const std::string& path : paths) Succeed(path);
  }
  // Nine steps hold a little over 63 MiB and a tenth would pass 64, so the 32 steps need four
  // walks.
  EXPECT_THAT(planned, ElementsAre(9, 9, 9, 5));
  EXPECT_EQ(Result(), "ok||{{out}}");
}

TEST_F(ReplayTest, JoinsParallelBranches) {
  options.code = true;
  const std::string branch = "{steps: {s: {shell: {run: ls, output_variable: out}}}}";
  Given("fan: {parallel: {max_concurrency: 2, branches: {c: " + branch + ", API Gateway: " + branch + ", b: " + branch +
        "}}}");
  // Upper case sorts first, so c is the branch that waits for a place.
  ASSERT_THAT(Advance(), ElementsAre("fan{API Gateway}/s", "fan{b}/s"));
  EXPECT_EQ(plan.dispatch[0].worktree, "p8eb8d6c9-api-gateway");

  Fail("fan{API Gateway}/s").error = "broke";
  // The failure is held back while b runs, and c is not started.
  EXPECT_EQ(Result(), "waiting");
  Succeed("fan{b}/s", "from b");
  EXPECT_EQ(Result(), "failed|fan{API Gateway}/s: broke|");

  // Rewrites the failed attempt, so the run goes on to c.
  Succeed("fan{API Gateway}/s", "from a");
  EXPECT_THAT(Advance(), ElementsAre("fan{c}/s"));
  Succeed("fan{c}/s", "");
  ASSERT_THAT(Advance(), ElementsAre("fan/merge"));
  EXPECT_THAT(plan.dispatch[0].merge_from, SizeIs(3));
  Succeed("fan/merge");
  // Values are merged in the order API Gateway, b, c: the text of b replaces the one before it,
  // and the empty output of c does not replace that.
  EXPECT_EQ(Result(), "ok||from b");
}

TEST_F(ReplayTest, SurvivesGraphsThatValidationRefuses) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "ok||{{out}}"},
      {"a: {}", "failed|step \"a\" has no config|"},
      {"a: {switch: {}, next: z}", "failed|step \"z\" not found|"},
      {"a: {switch: {}, next: b}, b: {switch: {}, next: b}",
       "failed|graph loops through \"b\": repeat with a loop step|"},
      {"p: {parallel: {branches: {x: {steps: {b: {break: {}}}}}}}", "failed|p{x}: break outside a loop|"},
  };
  // Such graphs must still end with a result. A graph without steps succeeds, and a step that
  // leads back to itself is stopped by the bound in walkGraph().
  for (const auto& [steps, result] : cases) {
    Given(steps);
    EXPECT_EQ(Result(), result);
  }
}

}  // namespace
}  // namespace orvane::flow
