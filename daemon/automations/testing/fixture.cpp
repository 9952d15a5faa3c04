/*
 * Builds the service over the fakes and turns its background work into steps that a test takes one
 * at a time. Poll and Tick make a pass and then wait for the tasks it set off, so a test can check
 * the outcome on the next line. Events and deliveries gather in the fixture itself and so outlast
 * a Restart.
 */
#include "automations/testing/fixture.h"

namespace orvane::automations {

std::string OneStep(const std::string& name, const std::string& more, const std::string& prompt) {
  // A "mode:" anywhere in `more` drops the default one, which would otherwise be a second key of
  // that name.
  const std::string mode = Contains(more, "mode:") ? "" : "mode: read_only\n";
  return fmt::format(
      "name: {}\n{}roles: {{main: {{agent: claude}}}}\ngraph:\n  steps:\n    main:\n"
      "      agent: {{role: main, prompt: {}}}\n{}\n",
      name, mode, prompt, more);
}

void ServiceTest::Restart() {
  // The old service must be gone before the new one is built, or both would have the same data
  // directory open at once.
  service.reset();
  // `deliver` points at the fixture without owning it, so letting go of the pointer never deletes
  // the fixture. The fixture must therefore outlive the service, which is why its destructor
  // resets the service first.
  service = std::make_unique<Service>(Options{
      .data_dir = home.path(),
      .host = hub,
      .wake = wake,
      .clock = clock,
      .deliver = std::shared_ptr<Deliverer>(std::shared_ptr<void>(), this),
      .emit = [this](const api::AutomationRunEvent& event, bool) { events.Lock()->push_back(event); },
      .proposed = [this](const api::AutomationProposedEvent&) { ++proposals_announced; },
      .no_jitter = !jitter,
  });
}

void ServiceTest::Poll(int times) {
  while (times--) {
    parts().Poll(ctx);
    Settle();
  }
}

void ServiceTest::Tick() {
  parts().scheduler.Tick(ctx);
  Settle();
}

void ServiceTest::SleepHost(Duration d) {
  // Observed on both sides of the jump, so that the whole of `d` falls between two observations.
  wake.Observe();
  clock.Set(clock.Now() + d);
  wake.Observe();
}

std::string ServiceTest::Add(const std::string& spec) {
  // The spec has line breaks and quotes of its own, so it is quoted to fit into one text field.
  return Save(TextProto("workspace_id: 'space' enabled: true spec: {}", Quote(spec))).id();
}

api::Automation ServiceTest::Save(const api::Automation& automation) {
  api::SaveAutomationRequest request;
  *request.mutable_automation() = automation;
  return service->SaveAutomation(ctx, request).automation();
}

api::Automation ServiceTest::Get(const std::string& id) {
  return parts().views.Full(parts().core.RequireAutomation(id));
}

std::string ServiceTest::Start(const std::string& automation_id, const TextMap& inputs) {
  api::RunAutomationRequest request;
  request.set_id(automation_id);
  request.mutable_inputs()->insert(inputs.begin(), inputs.end());
  return service->RunAutomation(ctx, request).run().id();
}

api::Run ServiceTest::RunOf(const std::string& run_id) {
  return service->GetRun(ctx, TextProto("id: '{}'", run_id)).run();
}

std::vector<api::Run> ServiceTest::RunsOf(const std::string& automation_id) {
  const auto listed = service->ListRuns(ctx, TextProto("automation_id: '{}'", automation_id));
  // The service lists the newest run first; this turns the list round.
  return {listed.runs().rbegin(), listed.runs().rend()};
}

Strings ServiceTest::StandingsOf(const std::string& automation_id) {
  Strings all;
  for (const api::Run& run : RunsOf(automation_id)) all.push_back(Standing(run));
  return all;
}

api::Run ServiceTest::RunToEnd(const std::string& run_id) {
  // After 50 polls a stuck run is returned unfinished instead of hanging the test, so callers
  // check the state.
  for (int polls = 0; polls < 50 && !IsFinal(RunOf(run_id).state()); ++polls) Poll();
  return RunOf(run_id);
}

void ServiceTest::Report(const std::string& id, const api::RunStatus& status) {
  node.Report(id, status);
  Poll();
}

Delivered ServiceTest::Deliver(const Context&, const DeliverRequest& request) {
  deliveries.Lock()->push_back(request);
  return {.pr_url = "https://example.test/pull/1"};
}

}  // namespace orvane::automations
