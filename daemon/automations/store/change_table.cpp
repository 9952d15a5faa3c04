/*
 * Stores the versions of each automation's spec and the changes proposed to it, in two tables of
 * one database. Each table has a column list that both its reads and its writes go through, which
 * keeps names and values in step. Versions are inserted and deleted but not rewritten, while a
 * change is written again once its outcome is known.
 */
#include "automations/store/change_table.h"

#include "automations/store/columns.h"

namespace orvane::automations {
namespace {

const Columns& versionColumns() {
  static const Columns list(api::AutomationVersion::descriptor(),
                            {"automation_id", "revision", "spec", "author", "change_id", "created_at_ms"});
  return list;
}

// The last two columns are not fields of the message but members of Change. They are matched by
// position, so readChange and Put must pass them last and in this order.
const Columns& changeColumns() {
  static const Columns list(api::AutomationChange::descriptor(),
                            {"id",
                             "kind",
                             "state",
                             "revision_before",
                             "revision_after",
                             "enabled_before",
                             "proposal_state_before",
                             "proposed_by",
                             {"proposed_by_session", "proposed_by_session_id"},
                             {"proposed_by_node", "proposed_by_node_id"},
                             "proposed_at_ms",
                             "decided_at_ms",
                             "restored",
                             "message"},
                            {"automation_id", "workspace_id"});
  return list;
}

api::AutomationVersion readVersion(const sqlite::Row& row) {
  api::AutomationVersion version;
  versionColumns().Read(row, version);
  return version;
}

Change readChange(const sqlite::Row& row) {
  Change change;
  changeColumns().Read(row, change.change, change.automation_id, change.workspace_id);
  return change;
}

// The automation's id is bound first, before any value that `rest` needs. `rest` follows a
// finished condition, so it may go on with AND or with ORDER BY.
std::string selectVersions(std::string_view rest) {
  return fmt::format("SELECT {} FROM automation_versions WHERE automation_id = ? {}", versionColumns().names(), rest);
}

}  // namespace

void ChangeTable::InsertVersion(const api::AutomationVersion& version) {
  db_.Exec(versionColumns().InsertInto("automation_versions"), versionColumns().Of(version));
}

std::optional<api::AutomationVersion> ChangeTable::Version(const std::string& automation_id, uint32_t revision) {
  return db_.QueryOne(readVersion, selectVersions("AND revision = ?"), automation_id, revision);
}

std::vector<api::AutomationVersion> ChangeTable::Versions(const std::string& automation_id) {
  return db_.QueryAll(readVersion, selectVersions("ORDER BY revision DESC"), automation_id);
}

// One transaction, so either all the listed versions go or none. A revision that is not there is
// passed over.
void ChangeTable::DeleteVersions(const std::string& automation_id, const std::vector<uint32_t>& revisions) {
  db_.Transaction([&] {
    for (const uint32_t revision : revisions) {
      db_.Exec("DELETE FROM automation_versions WHERE automation_id = ? AND revision = ?", automation_id, revision);
    }
  });
}

// On a known id only the five columns named here change. The rest, such as the kind, the revision
// before and who proposed it, keep what the first write gave them, whatever the caller passes now.
void ChangeTable::Put(const Change& change) {
  db_.Exec(changeColumns().InsertInto("automation_changes") +
               " ON CONFLICT (id) DO UPDATE SET state = excluded.state, revision_after = excluded.revision_after, "
               "decided_at_ms = excluded.decided_at_ms, restored = excluded.restored, message = excluded.message",
           changeColumns().Of(change.change), change.automation_id, change.workspace_id);
}

std::optional<Change> ChangeTable::Get(const std::string& id) {
  // An empty id means no change, so it is answered without a query.
  if (id.empty()) return std::nullopt;
  return db_.QueryOne(readChange,
                      fmt::format("SELECT {} FROM automation_changes WHERE id = ?", changeColumns().names()), id);
}

// With a session, the node has to match too, so equal session ids on two nodes are counted apart.
// Without one, the node plays no part: if two such callers have 2 and 1 changes waiting in the
// same Space, both get 3.
int ChangeTable::PendingChangesBy(const std::string& node_id, const std::string& session_id,
                                  const std::string& workspace_id) {
  // State 1 is a change still waiting. The session is compared in both cases, so an empty one
  // finds only changes that were stored without a session.
  const std::string count = "SELECT COUNT(*) FROM automation_changes WHERE state = 1 AND proposed_by_session = ? AND ";
  // COUNT yields a row even when nothing matches, so there is a value to dereference, 0 at the
  // least.
  return session_id.empty() ? *db_.QueryValue<int>(count + "workspace_id = ?", session_id, workspace_id)
                            : *db_.QueryValue<int>(count + "proposed_by_node = ?", session_id, node_id);
}

}  // namespace orvane::automations
