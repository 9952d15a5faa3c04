/*
 * Looks at each armed automation on a tick and turns its latest due time into a request for
 * admission. How late the tick is decides whether the run counts as on time, caught up or missed.
 * What has been admitted is launched in the background, so the tick does not wait for it.
 */
#include "automations/schedule/scheduler.h"

#include "automations/schedule/timetable.h"

namespace orvane::automations {
namespace {

constexpr Duration kOnTimeSlack = 2min;
constexpr Duration kCatchupWindow = 6h;

}  // namespace

void Scheduler::Tick(const Context& ctx) {
  if (const auto reason = core_.wake.Deferring()) {
    // Nothing has been read or stored yet, so no fire is lost: a later tick works out the latest
    // due time anew.
    return log::Debug("automations: тик отложен после пробуждения", "reason", *reason);
  }
  std::vector<Record> armed;
  log::TryOrWarn([&] { armed = core_.store.automations.Armed(); }, "automations: тик: автоматизации не прочитаны");
  const Time now = core_.clock.Now();
  for (const Record& record : armed) fire(ctx, record, now);
}

void Scheduler::fire(const Context& ctx, const Record& record, Time now) {
  auto due = Timetable(core_, record).LastDue(now);
  if (!due || now < due->start) return;

  const Duration late = now - due->start;
  // Lateness counts from the start with jitter. Up to 2 min is on time, beyond that a catch-up,
  // and from exactly 6 h missed. A missed fire is still admitted, with a skip reason, so that it
  // is on record and not found again.
  const bool missed = late >= kCatchupWindow;
  const bool scenario = core_.specs.Of(record.automation)->multi_step();
  const RunRequest request{
      .trigger = late <= kOnTimeSlack || missed ? api::RUN_TRIGGER_SCHEDULE : api::RUN_TRIGGER_CATCHUP,
      .caller = scenario ? "schedule" : "",
      .inputs = std::move(due->inputs),
      .scheduled_at_ms = UnixMs(due->at),
      .skip_reason = missed ? "missed" : "",
  };
  log::TryOrWarn(
      [&] {
        if (auto admitted = admission_.Admit(record, request)) {
          launcher_.LaunchInBackground(ctx, std::move(*admitted), record.automation);
        }
      },
      scenario ? "automations: срабатывание сценария не записано" : "automations: срабатывание не записано",
      "automation", record.automation.id());
}

}  // namespace orvane::automations
