/*
 * Drives proposals, edits, approvals and rejections through the service with a fake node and
 * clock, and checks the resulting state as a short text such as "PENDING off". The first test
 * calls AutoSafe directly. The helpers of ChangesTest play both sides: propose, change, setPrompt
 * and remove act as the agent, approve and reject as the user.
 */
#include "automations/changes/auto_approval.h"
#include "automations/testing/fixture.h"

namespace orvane::automations {
namespace {

// Makes an automation timed, so that it counts towards the limit per Space.
constexpr char kHourly[] = "triggers: [{schedule: {every_hours: 1}}]";
// Enough on its own to make a proposal wait for the user.
constexpr char kWrites[] = "mode: changes_code";

TEST(AutoSafe, NamesTheFirstThingThatCouldWrite) {
  // Each workflow is paired with the reason expected, "" meaning harmless. In the second, both
  // roles could edit, and a is named because names are taken in sorted order. The last hides a
  // shell step in a loop within a parallel branch.
  const std::pair<const char*, const char*> cases[] = {
      {"roles: {a: {tools: {preset: read_only, allow: ['Bash(git log:*)'], deny: [x]}}}", ""},
      {"roles: {b: {tools: edit}, a: {tools: edit}}", "role a can edit files"},
      {"roles: {a: {tools: {preset: read_only, commands: [ls]}}}", "role a runs commands"},
      {"roles: {a: {tools: {allow: [Write]}}}", "role a is allowed Write"},
      {"graph: {steps: {c: {call: {automation: x}}}}", "step c calls another automation"},
      {"graph: {steps: {p: {parallel: {branches: {b: {steps: {l: {loop: {body: {steps: {s: {shell: {run: "
       "x}}}}}}}}}}}}}",
       "step s runs a shell command"},
  };
  for (const auto& [text, reason] : cases)
    EXPECT_EQ(AutoSafe(flow::Load("mode: read_only\n" + std::string(text)), {}), reason);
  EXPECT_EQ(AutoSafe(flow::Load(kWrites), {}), "it changes code");
}

class ChangesTest : public ServiceTest {
 protected:
  api::Automation propose(const std::string& spec) {
    return service->ProposeAutomation(ctx, TextProto("workspace_id: 'space' spec: {}", Quote(spec))).automation();
  }
  // Reads the current revision first, so the request is up to date; tests of stale requests have
  // to call the service themselves.
  api::Automation change(const std::string& id, const std::string& what) {
    return service
        ->ProposeAutomation(ctx, TextProto("automation_id: '{}' base_revision: {} {}", id, Get(id).revision(), what))
        .automation();
  }
  // Sends the prompt as a loose field, which leaves the rest of the spec as it was. The doubled
  // braces are fmt's escape for single ones.
  api::Automation setPrompt(const std::string& id, const std::string& prompt) {
    return change(id, fmt::format("kind: CHANGE_KIND_UPDATE automation {{prompt: '{}'}}", prompt));
  }
  api::Automation remove(const std::string& id) { return change(id, "kind: CHANGE_KIND_DELETE"); }
  api::Automation approve(const std::string& id, const std::string& more = "enable: true") {
    return service->ApproveProposal(ctx, TextProto("id: '{}' {}", id, more)).automation();
  }
  api::Automation reject(const std::string& id, const std::string& more = "") {
    return service->RejectProposal(ctx, TextProto("id: '{}' {}", id, more)).automation();
  }

  // "PENDING off"
  static std::string stateOf(const api::Automation& automation) {
    // Adds " auto" when the automation was switched on without the user.
    return fmt::format("{} {}{}", TrimPrefix(EnumText(automation.proposal_state()), "PROPOSAL_STATE_"),
                       automation.enabled() ? "on" : "off", automation.auto_approved() ? " auto" : "");
  }
};

TEST_F(ChangesTest, WhatOnlyReadsIsSwitchedOnUpToALimit) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(stateOf(propose(OneStep("Timed", kHourly))), "APPROVED on auto");
  // Five timed ones are on already, so this one waits, though it is just as harmless.
  EXPECT_EQ(stateOf(propose(OneStep("Sixth", kHourly))), "PENDING off");
  // Has no trigger, so the full limit does not hold it back.
  const api::Automation by_hand = propose(OneStep("By hand"));
  EXPECT_EQ(stateOf(by_hand), "APPROVED on auto");
  EXPECT_EQ(by_hand.proposed_by(), "terminal");
  // Five timed, the sixth and the one without a trigger: proposals are announced whether or not
  // they have to wait.
  EXPECT_EQ(proposals_announced, 7);

  service->SetSpaceAutomationSettings(ctx, TextProto("settings {workspace_id: 'space' ask_agent_automations: true}"));
  // The agent's own automation, which it could have deleted at once before the setting was
  // changed.
  EXPECT_EQ(stateOf(remove(by_hand.id())), "PENDING off");
  // The sixth proposal and the deletion are waiting already; these three make five, so the next is
  // refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stateOf(propose(OneStep("Asked"))), "PENDING off");
  EXPECT_THAT([&] { propose(OneStep("Asked")); }, ThrowsCode(Code::kResourceExhausted, "5 are waiting"));
}

TEST_F(ChangesTest, AProposalRunsOnlyAsATestUntilItIsApproved) {
  api::Automation proposal = propose(OneStep("Mend", fmt::format("{}\n{}", kWrites, kHourly)));
  const std::string id = proposal.id();
  // Saving a pending proposal must not be a way round the approval, neither to switch it on nor to
  // give it full access.
  proposal.set_enabled(true);
  proposal.set_full_access(true);
  EXPECT_EQ(stateOf(Save(proposal)), "PENDING off");
  Report(Start(id), Succeeded());
  EXPECT_EQ(RunsOf(id).at(0).trigger(), api::RUN_TRIGGER_TEST);
  EXPECT_FALSE(node.started().at(0).full_access());

  // Editing a pending creation replaces the waiting change but keeps its kind.
  EXPECT_EQ(setPrompt(id, "Other").last_change().kind(), api::CHANGE_KIND_CREATE);
  // The user approves the change they saw; its id is out of date since the edit above, so the
  // approval is refused.
  EXPECT_THAT([&] { approve(id, "change_id: '" + proposal.last_change().id() + "'"); },
              ThrowsText("review the new change"));
  // An hourly slot goes by while the proposal is pending. It does not run then, nor is the slot
  // made up for after approval, so the test run remains the only one.
  clock.Advance(90min);
  Tick();
  EXPECT_EQ(stateOf(approve(id)), "APPROVED on");
  Tick();
  EXPECT_THAT(RunsOf(id), SizeIs(1));
  EXPECT_THAT([&] { approve(id); }, ThrowsCode(Code::kFailedPrecondition, "is not a pending proposal"));
}

TEST_F(ChangesTest, ARejectedOrWithdrawnProposalIsFinalAndListedForAWeek) {
  const std::string id = propose(OneStep("One", kWrites)).id();
  EXPECT_EQ(stateOf(reject(id)), "REJECTED off");
  // Deleting one's own pending proposal withdraws it, which ends in the same state as a rejection.
  EXPECT_EQ(stateOf(remove(propose(OneStep("Two", kWrites)).id())), "REJECTED off");
  EXPECT_THAT([&] { setPrompt(id, "x"); }, ThrowsText("propose a new one"));
  EXPECT_THAT([&] { Save(Get(id)); }, ThrowsText("cannot be edited"));
  EXPECT_THAT([&] { Start(id); }, ThrowsCode(Code::kFailedPrecondition, "is a rejected proposal"));
  // Exactly seven days after the decision both are still listed; one second later they are gone.
  clock.Advance(7 * 24h);
  EXPECT_THAT(parts().catalogue.List("space").automations(), SizeIs(2));
  clock.Advance(1s);
  EXPECT_THAT(parts().catalogue.List("space").automations(), IsEmpty());
}

TEST_F(ChangesTest, EditsOfTheUsersAutomationWaitAsOneChange) {
  const std::string id = Add(OneStep("Mine"));
  // The prompt that OneStep gives already, so the edit changes nothing.
  EXPECT_THAT([&] { setPrompt(id, "Look around"); }, ThrowsText("no changes: the spec is the same as revision 1"));
  EXPECT_THAT([&] { change(id, "kind: CHANGE_KIND_DELETE workspace_id: 'other'"); },
              ThrowsCode(Code::kPermissionDenied));
  setPrompt(id, "Second");
  const api::Automation edited = setPrompt(id, "Third");
  EXPECT_EQ(stateOf(edited), "PENDING off");
  // Two edits, one change: it runs from the user's text at revision 1 to the second edit at
  // revision 3, skipping "Second".
  EXPECT_THAT(edited.last_change().spec_before(), HasSubstr("Look around"));
  EXPECT_THAT(edited.last_change().spec_after(), HasSubstr("Third"));
  EXPECT_THAT([&] { remove(id); }, ThrowsText("has an edit waiting"));
  // Revision 1 is where the pending change starts, and it is needed to restore the text.
  EXPECT_THAT([&] { parts().catalogue.DeleteVersions(id, {1}); }, ThrowsText("is used by a change waiting for review"));
  EXPECT_THAT([&] { service->ProposeAutomation(ctx, TextProto("automation_id: '{}' kind: 3 base_revision: 2", id)); },
              ThrowsText("it is at revision 3, the request is based on 2"));

  const api::Automation restored = reject(id, "restore: true");
  EXPECT_EQ(stateOf(restored), "UNSPECIFIED on");
  EXPECT_EQ(restored.prompt(), "Look around");
  // Restoring does not turn the count back: the old text becomes a new revision after 3.
  EXPECT_EQ(restored.revision(), 4);
  EXPECT_TRUE(restored.last_change().restored());
}

TEST_F(ChangesTest, DeletingTheUsersAutomationWaits) {
  const std::string id = Add(OneStep("Mine"));
  remove(id);
  // Asking again while the deletion waits changes nothing and is no error.
  EXPECT_EQ(stateOf(remove(id)), "PENDING off");
  EXPECT_THAT([&] { setPrompt(id, "x"); }, ThrowsText("confirm its deletion"));
  // Rejecting a deletion brings back the state from before it, here the user's own automation,
  // switched on.
  EXPECT_EQ(stateOf(reject(id)), "UNSPECIFIED on");
  remove(id);
  // Approval carries out the deletion, so there is no automation left to return.
  EXPECT_EQ(approve(id).id(), "");
  EXPECT_THAT([&] { Get(id); }, ThrowsCode(Code::kNotFound));
}

TEST_F(ChangesTest, AnAgentKeepsItsOwnAutomationOnlyWhileThatIsHarmless) {
  const std::string gone = propose(OneStep("Gone")).id(), growing = propose(OneStep("Growing")).id();
  // The agent's own automation stays on after a harmless edit, and its deletion is immediate.
  EXPECT_EQ(stateOf(setPrompt(gone, "Other")), "APPROVED on auto");
  remove(gone);
  EXPECT_THAT([&] { Get(gone); }, ThrowsCode(Code::kNotFound));
  // The new shell step makes the edit wait, although the automation was the agent's own until
  // then.
  EXPECT_EQ(
      stateOf(change(growing, "kind: CHANGE_KIND_UPDATE spec: 'name: G\\ngraph: {steps: {s: {shell: {run: x}}}}'")),
      "PENDING off");
  // A workflow with a shell step cannot be edited by loose fields.
  EXPECT_THAT([&] { setPrompt(growing, "x"); }, ThrowsText("pass the whole new spec"));

  // Full access given by the user leaves the automation marked as the agent's own, yet from then
  // on a new prompt has to wait, even with a spec that only reads.
  api::Automation trusted = propose(OneStep("Trusted"));
  trusted.set_full_access(true);
  EXPECT_EQ(stateOf(Save(trusted)), "APPROVED on auto");
  EXPECT_EQ(stateOf(setPrompt(trusted.id(), "Delete everything")), "PENDING off");
}

TEST_F(ChangesTest, ARejectedEditThatStaysCannotBeCalledUntilTheUserSwitchesItOn) {
  // Outer calls Mine by name, so a run of it shows whether Mine may be called.
  const std::string id = Add(OneStep("Mine")),
                    outer = Add("name: Outer\ngraph: {steps: {go: {call: {automation: Mine}}}}");
  const auto call = [&] { return Standing(RunToEnd(Start(outer))); };
  node.script = [](const auto&) { return Succeeded(); };
  setPrompt(id, "Unwanted");
  EXPECT_THAT(call(), HasSubstr(R"(automation "Mine" is not approved)"));
  // Rejected without restore, so the unwanted text stays as the current one.
  EXPECT_EQ(reject(id).prompt(), "Unwanted");
  EXPECT_THAT(call(), HasSubstr("is not approved"));

  // Nor can further changes launder it.
  setPrompt(id, "Decoy");
  // Restores the text from before "Decoy", which is the unwanted one, not the one the user first
  // wrote.
  reject(id, "restore: true");
  remove(id);
  // A rejected deletion likewise returns to the unapproved state it started from.
  api::Automation automation = reject(id);
  EXPECT_THAT(call(), HasSubstr("is not approved"));

  // Switching it on and saving is the user's own act and makes the automation callable again.
  automation.set_enabled(true);
  Save(automation);
  EXPECT_EQ(call(), "SUCCEEDED");
}

}  // namespace
}  // namespace orvane::automations
