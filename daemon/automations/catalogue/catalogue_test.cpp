/*
 * Drives the catalogue through the service's calls and checks what a save, an edit, a restore, a
 * validation and a deletion leave behind. The tests start from kForm or from a spec text and read
 * the outcome back through the service, the store or the node. Steps inside a test build on each
 * other, above all where revisions are counted, so a save added in the middle shifts the numbers
 * expected after it.
 */
#include "automations/testing/fixture.h"

namespace orvane::automations {
namespace {

// The spaces around the name are there to be trimmed, and the mode is left out so that a save has
// to fill in read-only. Minute 780 is 13:00, one hour after the time at which the clock starts.
constexpr char kForm[] = R"(workspace_id: 'space' name: ' Review ' agent: 'claude' prompt: 'Look'
                            schedule {kind: SCHEDULE_KIND_DAILY minute_of_day: 780} enabled: true )";

class CatalogueTest : public ServiceTest {
 protected:
  // Gives "revision author" for each version in the order of the service's answer, which is newest
  // first.
  Strings authorsOf(const std::string& id) {
    Strings authors;
    const auto listed = service->ListAutomationVersions(ctx, TextProto("automation_id: '{}'", id));
    for (const auto& version : listed.versions())
      authors.push_back(fmt::format("{} {}", version.revision(), version.author()));
    return authors;
  }
};

TEST_F(CatalogueTest, AFormBecomesASpecAndIgnoresWhatIsTheServicesToSay) {
  const api::Automation saved = Save(TextProto(std::string(kForm) + R"(model: 'opus' timeout_minutes: 720 revision: 9
      auto_approved: true proposal_state: PROPOSAL_STATE_APPROVED paused_reason: 'x' recent_states: RUN_STATE_FAILED)"));
  EXPECT_EQ(saved.name(), "Review");
  EXPECT_EQ(saved.mode(), api::AUTOMATION_MODE_READ_ONLY);
  EXPECT_EQ(saved.workflow().roles().at("main").model(), "opus");
  // 720 is the longest limit that passes; the next test has 721 refused.
  EXPECT_EQ(saved.timeout_minutes(), 720);
  EXPECT_EQ(saved.revision(), 1);
  EXPECT_EQ(saved.next_run_ms(), UnixMs(clock.Now() + 1h));
  EXPECT_FALSE(saved.auto_approved() || saved.proposal_state() || saved.recent_states_size());
  // A save answers with the same full view that a listing gives, so the two must match field for
  // field.
  EXPECT_EQ(service->ListAutomations(ctx, TextProto("workspace_id: 'space'")).automations(0).DebugString(),
            saved.DebugString());
}

TEST_F(CatalogueTest, RefusesABadSaveAndStoresNothing) {
  // Each case is merged over a good form, so only the field it names is at fault. The merge
  // reaches into the schedule as well: its kind stays daily, and minute 2000 is what gets refused.
  const std::pair<const char*, const char*> cases[] = {
      {"name: ' '", "name is required"},
      {"prompt: ' '", "prompt is required"},
      {"agent: 'pi'", R"(agent "pi" cannot run automations: want one of claude, codex, grok, agy, opencode)"},
      {"mode: 7", "mode 7 is not supported"},
      {"schedule {minute_of_day: 2000}", "schedule: minute_of_day 2000"},
      {"timeout_minutes: 721", "time limit 721 min is longer than 720"},
      {"workspace_id: 'nowhere'", R"(Space "nowhere" not found)"},
      {"spec: 'name: ['", "spec: "},
      {"spec: 'name: x'", "spec: graph"},
  };
  for (const auto& c : cases) {
    api::Automation form = TextProto(kForm);
    form.MergeFrom(TextProto(c.first));
    EXPECT_THAT([&] { Save(form); }, ThrowsCode(Code::kInvalidArgument, c.second));
  }
  EXPECT_THAT([&] { Save(TextProto("id: 'x\"'")); }, ThrowsCode(Code::kNotFound, R"(automation "x\"" not found)"));
  EXPECT_THAT(parts().store.automations.InSpace("space"), IsEmpty());

  api::Automation moved = Save(TextProto(kForm));
  moved.set_workspace_id("other");
  EXPECT_THAT([&] { Save(moved); }, ThrowsText(R"(belongs to Space "space" and cannot move)"));
  service->Close();
  EXPECT_THAT([&] { Save(TextProto(kForm)); }, ThrowsCode(Code::kInternal, "closed"));
}

TEST_F(CatalogueTest, EditingFieldsPatchesTheSpecAndSkipsWhatIsQueued) {
  api::Automation automation = Get(Add("# mine\n" + OneStep("Review", "description: kept")));
  hub.SetLimit(api::LIMIT_KIND_SESSION, 90, clock.Now() + 1h);
  const std::string queued = Start(automation.id());
  // Blank lines around the spec are trimmed before it is compared with the stored one, so this
  // save changes nothing: the revision stays 1 and the queued run keeps its place.
  automation.set_spec("\n" + automation.spec() + "\n");
  automation = Save(automation);
  EXPECT_EQ(automation.revision(), 1);
  EXPECT_EQ(automation.next_run_note(), "limit: session 90% — waits until 13:00");
  EXPECT_THAT(StandingOf(queued), StartsWith("QUEUED"));

  // The form still carries the old spec, which counts as unchanged, so the new prompt is written
  // into the stored text and its comment and description survive.
  automation.set_prompt("Look harder");
  EXPECT_THAT(Save(automation).spec(),
              AllOf(HasSubstr("# mine"), HasSubstr("description: kept"), HasSubstr("Look harder")));
  EXPECT_EQ(StandingOf(queued), "SKIPPED: changed by user");
}

TEST_F(CatalogueTest, AScenarioKeepsItsSpecAndRefusesFieldsThatWouldChangeIt) {
  api::Automation scenario = Get(Add("name: Build\ngraph: {steps: {make: {shell: {run: make}}}}"));
  EXPECT_EQ(scenario.schedule().kind(), api::SCHEDULE_KIND_MANUAL);
  // Without a spec the form is compared with the scenario's summary. Switching it off is no part
  // of the spec and goes through without a new version; a new name would need a new spec.
  scenario.clear_spec();
  scenario.set_enabled(false);
  EXPECT_EQ(Save(scenario).name(), "Build");
  scenario.set_name("Other");
  EXPECT_THAT([&] { Save(scenario); }, ThrowsCode(Code::kInvalidArgument, "pass the whole new spec"));
  EXPECT_EQ(Get(scenario.id()).name(), "Build");
  EXPECT_THAT(authorsOf(scenario.id()), ElementsAre("1 user"));
}

TEST_F(CatalogueTest, VersionsAreKeptRestoredAndDeleted) {
  // Put straight into the store, this automation has neither a spec nor a revision, as one from
  // before versions. Its first edit stores the old text as revision 1 and the new one as 2.
  parts().store.automations.Put({TextProto(std::string(kForm) + "id: 'old' mode: AUTOMATION_MODE_READ_ONLY")});
  EXPECT_THAT(authorsOf("old"), ElementsAre("0 before versions"));
  api::Automation automation = Get("old");
  automation.set_prompt("Second");
  Save(automation);

  const auto restore = [&](int revision) {
    return service->RestoreAutomationVersion(ctx, TextProto("automation_id: 'old' revision: {}", revision))
        .automation();
  };
  EXPECT_EQ(restore(1).prompt(), "Look");
  // Restoring 1 made revision 3. Restoring 3, already the current one, adds nothing.
  EXPECT_EQ(restore(3).revision(), 3);
  EXPECT_THAT([&] { restore(9); }, ThrowsCode(Code::kNotFound, R"(revision "9" not found)"));
  // One current revision in the list refuses the whole request: revision 1 is still there at the
  // end.
  EXPECT_THAT([&] { service->DeleteAutomationVersions(ctx, TextProto("automation_id: 'old' revisions: [1, 3]")); },
              ThrowsCode(Code::kFailedPrecondition, "revision 3 is the current one"));
  // Revision 7 does not exist and is passed over.
  service->DeleteAutomationVersions(ctx, TextProto("automation_id: 'old' revisions: [2, 7]"));
  EXPECT_THAT(authorsOf("old"), ElementsAre("3 restored from 1", "1 before versions"));
}

TEST_F(CatalogueTest, ValidationAnswersWithTheProblems) {
  const auto valid = service->ValidateAutomation(ctx, TextProto("automation {{{}}}", kForm));
  EXPECT_THAT(valid.errors(), IsEmpty());
  EXPECT_THAT(valid.spec(), HasSubstr("Review"));
  EXPECT_THAT(valid.next_runs_ms(), SizeIs(3));

  const auto unreadable = service->ValidateAutomation(ctx, TextProto("spec: '['"));
  EXPECT_THAT(unreadable.errors(), SizeIs(1));
  EXPECT_FALSE(unreadable.has_workflow());
  // This text loads, so its problems are listed one by one, whereas text that cannot be read gives
  // a single load error.
  EXPECT_THAT(service->ValidateAutomation(ctx, TextProto("spec: 'description: x'")).errors(), SizeIs(::testing::Ge(2)));
}

TEST_F(CatalogueTest, DeletingStopsItsRunsAndClearsThemOffTheNode) {
  const std::string id = Add(OneStep("Mend", "mode: changes_code"));
  const std::string done = Start(id);
  Report(done, Succeeded());
  const std::string going = Start(id);
  EXPECT_THAT(node.cleaned(), IsEmpty());

  service->DeleteAutomation(ctx, TextProto("id: '{}'", id));
  // The runs are cleared off the node in the background, so the checks have to wait for that work.
  Settle();
  EXPECT_THAT(node.stopped(), ElementsAre(going));
  EXPECT_THAT(node.cleaned(), UnorderedElementsAre(done, going));
  EXPECT_THAT([&] { RunOf(done); }, ThrowsCode(Code::kNotFound));
}

}  // namespace
}  // namespace orvane::automations
