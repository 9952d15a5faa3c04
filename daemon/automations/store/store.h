// automations.sqlite: all that the service remembers. Owned by the Service. Thread-safe: one connection serves every
// operation in turn. A row that is missing is a std::nullopt; any other failure throws.
#pragma once

#include "automations/store/automation_table.h"
#include "automations/store/change_table.h"
#include "automations/store/request_table.h"
#include "automations/store/run_table.h"
#include "automations/store/step_table.h"
#include "automations/store/watch_table.h"

namespace orvane::automations {

// All that one change of the catalogue writes.
struct Edit {
  std::optional<Record> record;
  std::string delete_id;  // an automation to delete with all that hangs on it
  std::vector<api::AutomationVersion> versions;
  std::vector<Change> changes;
  std::optional<Answer> answer;  // to the window that asked for the change
  int64_t now_ms = 0;
};

class Store {
 public:
  // Opens or creates the file in `data_dir` and brings it up to date.
  explicit Store(const Path& data_dir);

  // Between these two every operation throws. Reopening an open store changes nothing.
  void Close();
  void Reopen();

  // Makes the operations of `body` one, which other threads see whole or not at all.
  template <class Body>
  auto Transaction(Body body) {
    return db_.Transaction(std::move(body));
  }

  void Apply(const Edit& edit);

  // Everything of a Space but the answers to its windows.
  void DeleteWorkspace(const std::string& workspace_id);

 private:
  void prepare();
  void deleteAutomation(const std::string& id);

  const Path path_;
  sqlite::Database db_;

 public:
  AutomationTable automations{db_};
  ChangeTable changes{db_};
  RunTable runs{db_};
  StepTable steps{db_};
  RequestTable requests{db_};
  WatchTable watches{db_};
};

}  // namespace orvane::automations
