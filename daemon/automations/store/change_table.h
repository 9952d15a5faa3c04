// Each automation's history: the numbered versions of its spec, and the changes that agents made. Part of the Store.
#pragma once

#include "automations/model.h"
#include "base/sqlite.h"

namespace orvane::automations {

struct Change {
  api::AutomationChange change;
  std::string automation_id, workspace_id;
};

class ChangeTable {
 public:
  explicit ChangeTable(sqlite::Database& db) : db_(db) {}

  void InsertVersion(const api::AutomationVersion& version);
  std::optional<api::AutomationVersion> Version(const std::string& automation_id, uint32_t revision);
  std::vector<api::AutomationVersion> Versions(const std::string& automation_id);  // newest first
  void DeleteVersions(const std::string& automation_id, const std::vector<uint32_t>& revisions);

  // Writing a change again only fills in its outcome.
  void Put(const Change& change);
  std::optional<Change> Get(const std::string& id);

  // How many changes of one window wait for the user. Callers without a window share one count in each Space.
  int PendingChangesBy(const std::string& node_id, const std::string& session_id, const std::string& workspace_id);

 private:
  sqlite::Database& db_;
};

}  // namespace orvane::automations
