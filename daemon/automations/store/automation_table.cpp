/*
 * Turns automations into rows and back, and keeps the count of failures that can switch one off.
 * One column list supplies the names and their order to both reading and writing, so the two must
 * change together. Saving an automation and counting a run's outcome both touch the streak, the
 * enabled flag and the pause reason, so each reads and writes them inside one transaction.
 */
#include "automations/store/automation_table.h"

#include "automations/store/columns.h"

namespace orvane::automations {
namespace {

// States 1 and 3 are pending and rejected. The condition is joined to others with AND, so an OR
// added here would need brackets.
constexpr std::string_view kArmed = "enabled = 1 AND proposal_state NOT IN (1, 3)";

// Built once, on first use. The first list holds fields of the message, where a pair gives the
// column and then the field if their names differ. The second holds columns handled by hand:
// readRecord and Put must name their values in exactly this order, since they are matched by
// position.
const Columns& columns() {
  static const Columns list(api::Automation::descriptor(),
                            {"id",
                             "workspace_id",
                             "name",
                             "agent",
                             "prompt",
                             "mode",
                             "full_access",
                             "enabled",
                             "created_at_ms",
                             "proposal_state",
                             {"proposed_by_session", "proposed_by_session_id"},
                             {"proposed_by_node", "proposed_by_node_id"},
                             "proposed_at_ms",
                             "proposed_by",
                             "spec",
                             "revision",
                             "auto_approved"},
                            {"schedule_kind", "minute_of_day", "weekdays", "every_hours", "tz", "last_scheduled_at_ms",
                             "decided_at_ms", "last_change_id", "fail_streak", "paused_reason"});
  return list;
}

// Numbers go through locals because protobuf offers setters for them rather than references, while
// strings are read straight into the message. Each record comes out with a schedule set, even if
// its columns hold nothing of use.
Record readRecord(const sqlite::Row& row) {
  Record record;
  api::Schedule& schedule = *record.automation.mutable_schedule();
  api::ScheduleKind kind;
  uint32_t minute_of_day, weekdays, every_hours, fail_streak;
  columns().Read(row, record.automation, kind, minute_of_day, weekdays, every_hours, *schedule.mutable_tz(),
                 record.last_scheduled_ms, record.decided_at_ms, record.last_change_id, fail_streak,
                 *record.automation.mutable_paused_reason());
  schedule.set_kind(kind);
  schedule.set_minute_of_day(minute_of_day);
  schedule.set_weekdays(weekdays);
  schedule.set_every_hours(every_hours);
  record.automation.set_consecutive_failures(fail_streak);
  return record;
}

// The id breaks ties between automations created in the same millisecond, so the order stays the
// same from call to call. The condition becomes part of the SQL, so values belong in its
// placeholders.
std::string select(std::string_view condition) {
  return fmt::format("SELECT {} FROM automations WHERE {} ORDER BY created_at_ms, id", columns().names(), condition);
}

}  // namespace

std::optional<Record> AutomationTable::Get(const std::string& id) {
  return db_.QueryOne(readRecord, select("id = ?"), id);
}

std::optional<std::string> AutomationTable::NameOf(const std::string& id) {
  return db_.QueryValue<std::string>("SELECT name FROM automations WHERE id = ?", id);
}

std::vector<Record> AutomationTable::InSpace(const std::string& workspace_id) {
  return db_.QueryAll(readRecord, select("workspace_id = ?"), workspace_id);
}

std::vector<Record> AutomationTable::ArmedIn(const std::string& workspace_id) {
  return db_.QueryAll(readRecord, select(fmt::format("workspace_id = ? AND {}", kArmed)), workspace_id);
}

std::vector<Record> AutomationTable::Armed() { return db_.QueryAll(readRecord, select(kArmed)); }

void AutomationTable::Put(const Record& record) {
  const api::Automation& automation = record.automation;
  const api::Schedule& schedule = automation.schedule();
  db_.Transaction([&] {
    // For a new automation this is an empty record, which counts as disabled with no failures.
    const Record stored = Get(automation.id()).value_or(Record());
    const api::Automation& before = stored.automation;
    // Only switching on clears the streak. Saving an enabled automation with two failures keeps
    // the two; saving one that was paused after three, now enabled, stores 0 and no reason.
    const bool resumed = automation.enabled() && (!before.enabled() || !before.paused_reason().empty());
    // REPLACE drops the old row whole, so what the caller may not decide has to be carried over
    // from the stored one. With a stored fire mark of 500 and a record that says 300, 500 stays.
    db_.Exec(fmt::format("REPLACE INTO automations ({}) VALUES ({})", columns().names(), columns().placeholders()),
             columns().Of(automation), schedule.kind(), schedule.minute_of_day(), schedule.weekdays(),
             schedule.every_hours(), schedule.tz(), std::max(stored.last_scheduled_ms, record.last_scheduled_ms),
             record.decided_at_ms, record.last_change_id, resumed ? 0 : before.consecutive_failures(),
             automation.enabled() ? "" : before.paused_reason());
    // Comes after the write, so that a watcher that looks finds the new row.
    put_.NotifyAll();
  });
}

bool AutomationTable::CountOutcome(const api::Run& run, std::optional<uint32_t> pause_revision) {
  return db_.Transaction([&] {
    // The update doubles as the test for a first call: a run already counted, or not in the table,
    // changes no row and the streak stays as it is. The mark and the count are committed together.
    if (!db_.Exec("UPDATE runs SET streak_counted = 1 WHERE id = ? AND streak_counted = 0", run.id())) return false;
    // Each state other than failed ends the streak, so only an unbroken series of failures adds
    // up.
    if (run.state() != api::RUN_STATE_FAILED) {
      db_.Exec("UPDATE automations SET fail_streak = 0, paused_reason = '' WHERE id = ?", run.automation_id());
      return false;
    }
    db_.Exec("UPDATE automations SET fail_streak = fail_streak + 1 WHERE id = ?", run.automation_id());
    // Runs after the increment, so the third failure already sees a streak of 3. It reports true
    // only if this very call switched the automation off: one that is already off, or whose
    // revision has moved on, matches no row.
    return pause_revision && db_.Exec(
                                 "UPDATE automations SET enabled = 0, paused_reason = ? "
                                 "WHERE id = ? AND enabled = 1 AND fail_streak >= ? AND revision = ?",
                                 fmt::format("failed {} times in a row", kPauseAfterFailures), run.automation_id(),
                                 kPauseAfterFailures, *pause_revision) > 0;
  });
}

// A Space whose setting was never stored has no row and counts as not asking.
bool AutomationTable::AskAgentAutomations(const std::string& workspace_id) {
  return db_.QueryValue<bool>("SELECT ask_agent_automations FROM space_settings WHERE workspace_id = ?", workspace_id)
      .value_or(false);
}

void AutomationTable::SetAskAgentAutomations(const std::string& workspace_id, bool ask) {
  db_.Exec("REPLACE INTO space_settings (workspace_id, ask_agent_automations) VALUES (?, ?)", workspace_id, ask);
}

}  // namespace orvane::automations
