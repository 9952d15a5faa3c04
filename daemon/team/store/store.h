// team.sqlite: the employees, their segments, the facts removed from their memory, and the memory journal. It checks
// nothing; an update that matches no row does nothing. Thread-safe; owned by the service.
#pragma once

#include "base/sqlite.h"
#include "base/sync.h"
#include "base/text.h"
#include "korvel/v0/team.pb.h"
#include "team/segment.h"

namespace orvane::team {

// The store keeps the fields that a client sets and the two times. The roster adds the rest.
using Employee = api::Employee;

// The schedule of a daily tidy-up that is switched on.
struct TidyRecord {
  std::string employee_id, daily_at;
  int64_t last_scheduled_ms = 0;  // the last slot that was dealt with
};

// A journal entry, with what clients are not shown.
struct MemoryJournalRecord {
  api::MemoryJournalEntry entry;
  std::string before_hash, after_hash;  // of MEMORY.md
  int64_t cursor_from = 0, cursor_to = 0;
};

inline constexpr int kMemoryJournalRetention = 200;  // entries for each employee

class Store {
 public:
  // Creates what is missing and brings the schema up to date.
  explicit Store(const Path& data_dir);

  // Between these two, every operation throws "team: store is closed".
  void Close();
  void Reopen();

  // Of one Space, or all for an empty id; oldest first.
  std::vector<Employee> ListEmployees(std::string_view workspace_id);
  std::optional<Employee> GetEmployee(std::string_view id);

  // Inserts or updates. An update keeps the creation time and the tidy-up's progress.
  void SaveEmployee(const Employee& employee);

  // With its segments, tombstones and journal.
  void DeleteEmployee(std::string_view id);

  Segments ListSegments(std::string_view employee_id);
  bool HasOpenSegmentOnNode(std::string_view node_id);
  std::optional<int64_t> SegmentSyncedSize(const Segment& segment);

  // Never lowers the synced size.
  void UpsertSegment(const Segment& segment);

  // Each stores the fields that it names, and no others.
  void UpdateSegmentSyncedSize(const Segment& segment);
  void UpdateSegmentPromptHash(const Segment& segment);
  void UpdateSegmentMemory(const Segment& segment);
  void UpdateSegmentLive(const Segment& segment);  // the agent's session id
  void CloseSegment(const Segment& segment);       // the end size and time; forgets the window

  // A tombstone is the key of a removed fact. It keeps its latest time of removal.
  void SaveTombstones(std::string_view employee_id, const Strings& keys, Time removed);
  Strings LoadTombstones(std::string_view employee_id, Time removed_since);
  void PruneTombstones(Time removed_before);

  void InsertMemoryJournal(const MemoryJournalRecord& record);

  // Newest first: 20 for a limit of 0, and never more than 100.
  std::vector<api::MemoryJournalEntry> ListMemoryJournal(std::string_view employee_id, uint32_t limit);

  std::vector<TidyRecord> ListEnabledTidyRecords();  // oldest employee first
  void SetTidyLastScheduled(std::string_view employee_id, Time slot);

  // The timeline up to this offset has been offered to a tidy-up.
  int64_t TidyCursor(std::string_view employee_id);
  void SetTidyCursor(std::string_view employee_id, int64_t offset);

 private:
  std::shared_ptr<sqlite::Database> db() const;
  void updateSegment(const Segment& segment, std::string_view assignments, const auto&... values);

  const Path path_;
  Guarded<std::shared_ptr<sqlite::Database>> db_;  // null while closed
};

}  // namespace orvane::team
