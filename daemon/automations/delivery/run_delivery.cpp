#include "automations/delivery/run_delivery.h"

namespace orvane::automations {
namespace {

std::string_view triggerWord(api::RunTrigger trigger) {
  switch (trigger) {
    case api::RUN_TRIGGER_MANUAL:
      return "manual";
    case api::RUN_TRIGGER_CATCHUP:
      return "catch-up";
    case api::RUN_TRIGGER_TEST:
      return "test";
    case api::RUN_TRIGGER_MCP:
      return "MCP";
    case api::RUN_TRIGGER_CALL:
      return "call";
    case api::RUN_TRIGGER_COMMIT:
      return "new commits";
    case api::RUN_TRIGGER_AFTER:
      return "after another automation";
    default:
      return "schedule";
  }
}

Delivered deliver(const Context& ctx, Core& core, const api::Run& run) {
  if (!run.commits()) return {.note = "no changes"};
  if (!core.deliverer) return {.note = "committed, not pushed: delivery is off"};
  const auto place = core.host.PlaceOf(ctx, run.workspace_id());
  if (!place) return {.note = "committed, not pushed: Space not found"};

  const std::string name = core.store.automations.NameOf(run.automation_id()).value_or("Automation");
  const Time started = run.started_at_ms() ? FromUnixMs(run.started_at_ms()) : core.clock.Now();
  const TimeZone zone = TimeZone::Local();
  std::string body = Trimmed(run.result_text());
  if (!body.empty()) body += "\n\n---\n";
  body += fmt::format("Orvane automation “{}”, run {} ({}, {} trigger), {}.", name, run.id(), run.agent(),
                      triggerWord(run.trigger()), zone.Format("%Y-%m-%d %H:%M %Z", started));
  return core.deliverer->Deliver(ctx, {.repo_dir = place->repo_dir,
                                       .fetch_from = place->fetch_from,
                                       .branch = run.branch(),
                                       .title = name + " — " + zone.Format("%Y-%m-%d", started),
                                       .body = body});
}

}  // namespace

void DeliverRun(const Context& ctx, Core& core, api::Run& run) {
  if (run.branch().empty()) return;
  const Delivered delivered = deliver(ctx, core, run);
  ctx.Check();
  run.set_pr_url(delivered.pr_url);
  run.set_reason(delivered.note);
}

}  // namespace orvane::automations
