// The catalogue's rows, and each Space's settings. Part of the Store.
#pragma once

#include "automations/model.h"
#include "base/sqlite.h"
#include "base/sync.h"

namespace orvane::automations {

// This many failed runs in a row switch a timed automation off.
inline constexpr int kPauseAfterFailures = 3;

class AutomationTable {
 public:
  explicit AutomationTable(sqlite::Database& db) : db_(db) {}

  // Notified of each automation stored, within its transaction (see RunTable::moved).
  Watchers& put() { return put_; }

  std::optional<Record> Get(const std::string& id);
  std::optional<std::string> NameOf(const std::string& id);

  // Oldest first. Armed ones are those whose triggers fire: enabled, and neither pending nor rejected.
  std::vector<Record> InSpace(const std::string& workspace_id);
  std::vector<Record> ArmedIn(const std::string& workspace_id);
  std::vector<Record> Armed();

  // The fire mark never moves back. The failure streak is not taken from the record: enabling clears it.
  void Put(const Record& record);

  // Counts a finished run in its automation's failure streak, once. With `pause_revision`, a streak that is long enough
  // switches the automation off, unless it has been edited since. Returns whether that happened.
  bool CountOutcome(const api::Run& run, std::optional<uint32_t> pause_revision);

  bool AskAgentAutomations(const std::string& workspace_id);
  void SetAskAgentAutomations(const std::string& workspace_id, bool ask);

 private:
  sqlite::Database& db_;
  Watchers put_;
};

}  // namespace orvane::automations
