/*
 * Stores what was last seen of a branch for an automation, one row for each pair of the two. `Get`
 * and `Put` read and write a whole row, and `KeepOnly` drops the rows whose pair is no longer
 * wanted.
 */
#include "automations/store/watch_table.h"

namespace orvane::automations {

std::optional<CommitWatch> WatchTable::Get(const WatchKey& key) {
  const auto read = [](const sqlite::Row& row) { return CommitWatch{row.Text(0), row.Text(1), row.Int(2)}; };
  return db_.QueryOne(
      read, "SELECT last_sha, pending_sha, changed_at_ms FROM commit_watch WHERE automation_id = ? AND branch = ?",
      key.automation_id, key.branch);
}

void WatchTable::Put(const WatchKey& key, const CommitWatch& watch) {
  db_.Exec(
      "REPLACE INTO commit_watch (automation_id, branch, last_sha, pending_sha, changed_at_ms) VALUES (?, ?, ?, ?, ?)",
      key.automation_id, key.branch, watch.last, watch.pending, watch.changed_at_ms);
}

// The keys are collected before the first delete, so the table does not change under a running
// query. An empty set removes every row.
void WatchTable::KeepOnly(const std::set<WatchKey>& keys) {
  const auto read = [](const sqlite::Row& row) { return WatchKey{row.Text(0), row.Text(1)}; };
  for (const WatchKey& key : db_.QueryAll(read, "SELECT automation_id, branch FROM commit_watch")) {
    if (keys.contains(key)) continue;
    db_.Exec("DELETE FROM commit_watch WHERE automation_id = ? AND branch = ?", key.automation_id, key.branch);
  }
}

}  // namespace orvane::automations
