/*
 * Runs tidy-ups from two sides, the timed loop and direct requests, which share one run slot and a
 * mark for each employee. The slot keeps runs from overlapping across employees, and the mark
 * keeps one employee from being taken up twice. Both paths pass their result through applied,
 * which calls the after_apply hook for runs that succeeded.
 */
#include "team/tidy/manager.h"

#include "team/tidy/run.h"
#include "team/tidy/schedule.h"

namespace orvane::team {
namespace {

constexpr Duration kPruneInterval = 1h;

}  // namespace

void TidyManager::Run(const Context& ctx) {
  RunEvery(ctx, office_.clock, kTidyTickInterval, "team tidy", [&] { tick(ctx); });
}

api::MemoryJournalEntry TidyManager::RunNow(const Context& ctx, const std::string& employee_id) {
  roster_.Load(employee_id);
  // Marked before waiting for the slot, so a second request for the same employee fails at once
  // instead of queueing behind the first.
  const Permit mark = roster_.MarkTidying(employee_id);
  if (!mark) throw Error(Code::kFailedPrecondition, "tidy-up is already running");
  const Permit turn = run_slot_.Acquire(ctx);
  if (options_.before_manual_run) options_.before_manual_run(ctx, employee_id);
  return applied(ctx, TidyRun(office_, roster_, memory_, employee_id, std::nullopt).Run(ctx, options_.timeout));
}

api::MemoryJournalEntry TidyManager::applied(const Context& ctx, api::MemoryJournalEntry entry) {
  if (entry.status() == api::MEMORY_JOURNAL_STATUS_SUCCEEDED && options_.after_apply) {
    options_.after_apply(ctx, entry.employee_id());
  }
  return entry;
}

void TidyManager::tick(const Context& ctx) {
  if (const auto reason = options_.wake ? options_.wake->Deferring() : std::nullopt) {
    return log::Debug("team tidy: tick deferred by wake guard", "reason", *reason);
  }
  const Time now = office_.clock.Now();
  maybePruneTombstones(now);
  std::vector<TidyRecord> records;
  if (const auto error = Try([&] { records = office_.store.ListEnabledTidyRecords(); })) {
    return log::Warn("team tidy: list tidy records failed", "err", *error);
  }

  for (const TidyRecord& record : records) {
    const std::string& id = record.employee_id;
    const auto slot = TidyDue(record, now, TimeZone::Local());
    if (!slot) continue;
    // A missed slot is only recorded as handled, without a run; otherwise it would come up again
    // at the next tick.
    if (slot->missed) {
      WarnOnFailure("team tidy: advance missed schedule failed", id,
                    [&] { office_.store.SetTidyLastScheduled(id, slot->nominal); });
      continue;
    }
    // Never waits: if a requested run holds the slot, the rest of the tick is dropped and the next
    // one looks again. The permit ends with each pass of the loop, which lets a waiting request in
    // between two employees.
    const Permit turn = run_slot_.TryAcquire();
    if (!turn || ctx.Done()) return;
    // A run that throws leaves its slot open, and the next tick tries again.
    if (const Permit mark = roster_.MarkTidying(id)) {
      WarnOnFailure("team tidy: scheduled run failed", id, [&] {
        applied(ctx, TidyRun(office_, roster_, memory_, id, slot->nominal).Run(ctx, options_.timeout));
      });
    }
  }
}

void TidyManager::maybePruneTombstones(Time now) {
  if (now - last_prune_ < kPruneInterval) return;
  // Set before the attempt, so a failing prune is also retried only after an hour, not at each
  // tick.
  last_prune_ = now;
  log::TryOrWarn([&] { office_.store.PruneTombstones(now - kTombstoneTTL); }, "team tidy: prune tombstones failed");
}

}  // namespace orvane::team
