/*
 * Builds what clients see of an automation from its stored record, its parsed spec, its timetable
 * and its history. Both the single view and the listing go through one private method, which works
 * on a copy and leaves the record as it was. The level of detail decides whether the workflow, all
 * upcoming starts, recent run states and the texts around the last change are added.
 */
#include "automations/catalogue/views.h"

#include "automations/schedule/timetable.h"
#include "base/log.h"
#include "rpc/message.h"

namespace orvane::automations {
namespace {

constexpr Duration kRejectedKeep = 7 * 24h;
constexpr uint32_t kRecentStatesMax = 10;
// A listing is itself in a Space's automations in the hub's sync request to a node.
constexpr int kListingEnclosingDepth = 2;

bool rejectedLongAgo(const Record& record, Time now) {
  // Without a recorded decision time, the week is counted from the proposal.
  const int64_t decided_ms = record.decided_at_ms ? record.decided_at_ms : record.automation.proposed_at_ms();
  return record.automation.proposal_state() == api::PROPOSAL_STATE_REJECTED &&
         now - FromUnixMs(decided_ms) > kRejectedKeep;
}

}  // namespace

api::Automation Views::Full(const Record& record) { return view(record, Detail::kFull, capacity_.Limits({})); }

google::protobuf::RepeatedPtrField<api::Automation> Views::Visible(const std::string& workspace_id, Detail detail) {
  // Read once, so that every note in a full listing is judged by the same limits.
  const UsageLimits limits = detail == Detail::kFull ? capacity_.Limits({}) : UsageLimits();
  const Time now = core_.clock.Now();
  google::protobuf::RepeatedPtrField<api::Automation> views;
  for (const Record& record : core_.store.automations.InSpace(workspace_id)) {
    if (rejectedLongAgo(record, now)) continue;
    api::Automation automation = view(record, detail, limits);
    // One that no answer can carry would take the whole listing down with it.
    if (const auto at = rpc::TooDeepAt(automation, kListingEnclosingDepth)) {
      log::Warn("automations: an automation nests too deeply to be listed", "automation", record.automation.id(), "at",
                Join(*at, "."));
      continue;
    }
    *views.Add() = std::move(automation);
  }
  return views;
}

api::Automation Views::view(const Record& record, Detail detail, const UsageLimits& limits) {
  api::Automation automation = record.automation;
  const SpecRef spec = core_.specs.Of(automation);
  // An automation stored without a spec is shown with the one generated from its fields.
  automation.set_spec(spec->text);
  if (detail == Detail::kFull && spec->workflow) *automation.mutable_workflow() = *spec->workflow;
  // Has to come before the note on the next run, which goes by the agent that this may fill in.
  // The role options follow separately, because a record whose other fields are complete is
  // skipped here and would lack them.
  SummaryFromSpec(automation, *spec);
  if (spec->one_step) FillRoleOptions(automation, *spec->one_step);

  if (automation.enabled()) {
    const auto starts = Timetable(core_, record).UpcomingStarts(core_.clock.Now());
    if (!starts.empty()) automation.set_next_run_ms(starts.front());
    if (detail == Detail::kFull) automation.mutable_next_runs_ms()->Assign(starts.begin(), starts.end());
    automation.set_next_run_note(nextRunNote(automation.agent(), limits));
  }
  // A save that went through is answered even when its history cannot be read.
  Try([&] { addHistory(automation, record, detail); });
  return automation;
}

void Views::addHistory(api::Automation& automation, const Record& record, Detail detail) {
  Store& store = core_.store;
  if (auto last = store.changes.Get(record.last_change_id)) *automation.mutable_last_change() = std::move(last->change);
  // The limit of 1 makes this loop run at most once; an automation that has not run yet gets no
  // last run.
  for (api::Run& last : store.runs.ListRuns("", automation.id(), 1)) {
    progress_.Enrich(last);
    *automation.mutable_last_run() = std::move(last);
  }
  if (detail == Detail::kShort) return;

  for (const auto state : store.runs.RecentStates(automation.id(), kRecentStatesMax)) {
    automation.add_recent_states(state);
  }
  if (!automation.has_last_change()) return;
  const auto spec_at = [&](uint32_t revision) {
    const auto version = store.changes.Version(automation.id(), revision);
    // A version that is no longer kept, for instance because the user deleted it, leaves its side
    // of the change empty.
    return version ? version->spec() : "";
  };
  api::AutomationChange& change = *automation.mutable_last_change();
  change.set_spec_before(spec_at(change.revision_before()));
  change.set_spec_after(spec_at(change.revision_after()));
}

std::string Views::nextRunNote(const std::string& agent, const UsageLimits& limits) {
  const Time now = core_.clock.Now();
  // A quota pause outranks a usage limit: its reason is the whole note.
  if (std::string pause = capacity_.quota.Reason(agent, now); !pause.empty()) return pause;
  const auto limit = LimitWait(limits, agent, now);
  if (!limit) return "";
  // Decides by whether the limit resets while a run may still wait in the queue. At 12:00, with a
  // session limit at 90% that resets at 13:00 and a queue wait that reaches that far, the note
  // ends in "waits until 13:00". The reset time is read only once this check has passed.
  if (!limit->ResetsBy(now + kQueueWait)) return limit->text + " — will be skipped";
  return limit->text + " — waits until " + LocalHourMinute(*limit->resets_at);
}

}  // namespace orvane::automations
