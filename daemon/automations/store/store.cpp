/*
 * Opens the database file, brings its schema up to date and makes the writes that span several
 * tables. The constructor and `Reopen` both end in `prepare`, so no operation meets an old schema.
 * `Apply` and `DeleteWorkspace` each run in one transaction, so a failure midway leaves nothing
 * behind.
 */
#include "automations/store/store.h"

#include "automations/store/schema.h"
#include "base/log.h"

namespace orvane::automations {
namespace {

std::string failure(std::string_view operation, const Path& path) {
  return fmt::format("automations: {} {}", operation, path);
}

}  // namespace

Store::Store(const Path& data_dir)
    : path_(data_dir / "automations.sqlite"),
      db_(Wrapping(failure("open", path_), [&] { return sqlite::Database(path_); })) {
  prepare();
}

void Store::Close() { db_.Close(); }

void Store::Reopen() {
  // Reading the version serves as a probe: it throws on a closed connection.
  const bool open = !Try([&] { db_.UserVersion(); });
  if (open) return;
  db_.Close();
  Wrapping(failure("open", path_), [&] { db_.Reopen(); });
  prepare();
}

void Store::prepare() {
  // If the migration throws, the connection is closed on the way out. Failing to close orphaned
  // steps is only logged, and the store still opens.
  Cleanup close = [&] { db_.Close(); };
  Wrapping(failure("migrate", path_), [&] { Migrate(db_); });
  close.Dismiss();
  if (const auto error = Try([&] { steps.CloseOrphans(NowMs()); })) {
    log::Warn("automations: шаги закончившихся прогонов не закрыты", "err", *error);
  }
}

void Store::Apply(const Edit& edit) {
  db_.Transaction([&] {
    for (const auto& version : edit.versions) changes.InsertVersion(version);
    for (const Change& change : edit.changes) changes.Put(change);
    if (edit.record) automations.Put(*edit.record);
    if (!edit.delete_id.empty()) deleteAutomation(edit.delete_id);
    if (edit.answer) requests.InsertAck(*edit.answer, edit.now_ms);
  });
}

// Runs in the transaction of `Apply`. Steps go before runs, because their subquery finds them
// through the rows of `runs`.
void Store::deleteAutomation(const std::string& id) {
  for (const char* statement : {
           "DELETE FROM run_steps WHERE run_id IN (SELECT id FROM runs WHERE automation_id = ?)",
           "DELETE FROM runs WHERE automation_id = ?",
           "DELETE FROM automation_versions WHERE automation_id = ?",
           "DELETE FROM automation_changes WHERE automation_id = ?",
           "DELETE FROM commit_watch WHERE automation_id = ?",
           "DELETE FROM automations WHERE id = ?",
       }) {
    db_.Exec(statement, id);
  }
}

void Store::DeleteWorkspace(const std::string& workspace_id) {
  db_.Transaction([&] {
    // Versions and watches are found through `automations`, and steps through `runs`, so those two
    // tables are emptied after the rows that depend on them. In the other order the subqueries
    // would find nothing and leave rows behind.
    for (const char* statement : {
             "DELETE FROM run_steps WHERE run_id IN (SELECT id FROM runs WHERE workspace_id = ?)",
             "DELETE FROM runs WHERE workspace_id = ?",
             "DELETE FROM automation_versions WHERE automation_id IN (SELECT id FROM automations WHERE workspace_id = "
             "?)",
             "DELETE FROM automation_changes WHERE workspace_id = ?",
             "DELETE FROM commit_watch WHERE automation_id IN (SELECT id FROM automations WHERE workspace_id = ?)",
             "DELETE FROM automations WHERE workspace_id = ?",
             "DELETE FROM space_settings WHERE workspace_id = ?",
         }) {
      db_.Exec(statement, workspace_id);
    }
  });
}

}  // namespace orvane::automations
