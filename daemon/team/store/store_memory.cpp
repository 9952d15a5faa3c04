// Tombstones, the memory journal and the tidy-up's progress.
#include "base/json.h"
#include "team/store/store.h"

namespace orvane::team {
namespace {

// The maximum is below the 200 entries that are retained, and a listing takes no offset, so the
// older half of a full journal cannot be reached through ListMemoryJournal.
constexpr uint32_t kDefaultMemoryJournalLimit = 20, kMaxMemoryJournalLimit = 100;

// The seven text columns come first so that scanEntry can take them in one Scan and read the rest
// by number, 7 to 18. InsertMemoryJournal binds in the same order.
constexpr std::string_view kEntryColumns =
    "id, employee_id, reason, summary, diff_preview, agent, model, trigger, status, facts_added, facts_filed, "
    "facts_removed, readd_pruned, topics_json, input_tokens, output_tokens, cost_usd, started_at_ms, finished_at_ms";
// Shared by the listing and the trimming, so that what is kept is what a listing would put first.
// The rowid settles entries that finished in the same millisecond: the one inserted later counts
// as newer.
constexpr std::string_view kNewestEntries =
    "FROM memory_journal WHERE employee_id = ?1 ORDER BY finished_at_ms DESC, rowid DESC LIMIT ?2";

api::MemoryJournalEntry scanEntry(const sqlite::Row& row) {
  api::MemoryJournalEntry e;
  row.Scan(*e.mutable_id(), *e.mutable_employee_id(), *e.mutable_reason(), *e.mutable_summary(),
           *e.mutable_diff_preview(), *e.mutable_agent(), *e.mutable_model());
  e.set_trigger(row.Get<api::MemoryJournalTrigger>(7));
  e.set_status(row.Get<api::MemoryJournalStatus>(8));
  e.set_facts_added(row.Int(9));
  e.set_facts_filed(row.Int(10));
  e.set_facts_removed(row.Int(11));
  e.set_readd_pruned(row.Int(12));
  // A list of topics that does not decode is shown as empty; the rest of the entry still is.
  for (const std::string& topic : json::TryDecode<Strings>(row.Text(13)).value_or(Strings{})) e.add_topics(topic);
  e.set_input_tokens(row.Int(14));
  e.set_output_tokens(row.Int(15));
  e.set_cost_usd(row.Double(16));
  e.set_started_at_ms(row.Int(17));
  e.set_finished_at_ms(row.Int(18));
  return e;
}

TidyRecord scanTidyRecord(const sqlite::Row& row) {
  TidyRecord r;
  row.Scan(r.employee_id, r.daily_at, r.last_scheduled_ms);
  return r;
}

}  // namespace

// All keys are saved or none. An empty list starts no transaction.
void Store::SaveTombstones(std::string_view employee_id, const Strings& keys, Time removed) {
  if (keys.empty()) return;
  const auto db = this->db();
  db->Transaction([&] {
    for (const std::string& key : keys) {
      // ?3 uses the new time a second time, against the stored one. A key removed at 20 and saved
      // again with 10 stays at 20, so the order in which removals arrive does not matter.
      db->Exec(R"(INSERT INTO memory_tombstones (employee_id, fact_key, removed_at_ms) VALUES (?, ?, ?)
                  ON CONFLICT (employee_id, fact_key) DO UPDATE SET removed_at_ms = max(removed_at_ms, ?3))",
               employee_id, key, UnixMs(removed));
    }
  });
}

// The bound is inclusive here and exclusive in PruneTombstones, so for one and the same time the
// two agree: a removal at exactly that moment is loaded and not pruned.
Strings Store::LoadTombstones(std::string_view employee_id, Time removed_since) {
  return db()->QueryAll(
      [](const sqlite::Row& row) { return row.Text(0); },
      "SELECT fact_key FROM memory_tombstones WHERE employee_id = ? AND removed_at_ms >= ? ORDER BY fact_key",
      employee_id, UnixMs(removed_since));
}

void Store::PruneTombstones(Time removed_before) {
  db()->Exec("DELETE FROM memory_tombstones WHERE removed_at_ms < ?", UnixMs(removed_before));
}

// Inserting and trimming share a transaction, so no reader sees a journal above its limit. An id
// that exists already fails on the primary key and changes nothing.
void Store::InsertMemoryJournal(const MemoryJournalRecord& record) {
  const api::MemoryJournalEntry& e = record.entry;
  const std::string topics = json::Encode(Strings(e.topics().begin(), e.topics().end()));
  const auto db = this->db();
  db->Transaction([&] {
    // 23 values: the 19 entry columns, then the two hashes and the two cursors, which scanEntry
    // does not read.
    db->Exec(fmt::format("INSERT INTO memory_journal ({}, before_hash, after_hash, cursor_from, cursor_to) VALUES ({})",
                         kEntryColumns, sqlite::Placeholders(23)),
             e.id(), e.employee_id(), e.reason(), e.summary(), e.diff_preview(), e.agent(), e.model(), e.trigger(),
             e.status(), e.facts_added(), e.facts_filed(), e.facts_removed(), e.readd_pruned(), topics,
             e.input_tokens(), e.output_tokens(), e.cost_usd(), e.started_at_ms(), e.finished_at_ms(),
             record.before_hash, record.after_hash, record.cursor_from, record.cursor_to);
    // Goes by the time of finishing, not of insertion: in a full journal, an entry older than the
    // 200 others is deleted again at once. Only this employee's rows are touched.
    db->Exec(fmt::format("DELETE FROM memory_journal WHERE employee_id = ?1 AND rowid NOT IN (SELECT rowid {})",
                         kNewestEntries),
             e.employee_id(), kMemoryJournalRetention);
  });
}

std::vector<api::MemoryJournalEntry> Store::ListMemoryJournal(std::string_view employee_id, uint32_t limit) {
  return db()->QueryAll(scanEntry, fmt::format("SELECT {} {}", kEntryColumns, kNewestEntries), employee_id,
                        limit == 0 ? kDefaultMemoryJournalLimit : std::min(limit, kMaxMemoryJournalLimit));
}

// The three columns are in the order that scanTidyRecord expects.
std::vector<TidyRecord> Store::ListEnabledTidyRecords() {
  return db()->QueryAll(
      scanTidyRecord,
      "SELECT id, tidy_daily_at, tidy_last_scheduled_ms FROM employees WHERE tidy_enabled ORDER BY created_ms, id");
}

// 0 stands both for an employee that is unknown and for one whose timeline was never offered, as
// it is the column's default.
int64_t Store::TidyCursor(std::string_view employee_id) {
  return db()->QueryValue<int64_t>("SELECT tidy_cursor_offset FROM employees WHERE id = ?", employee_id).value_or(0);
}

// Takes the offset as it is, so it can also move the cursor back. The employee's updated_ms stays,
// since progress is no edit.
void Store::SetTidyCursor(std::string_view employee_id, int64_t offset) {
  db()->Exec("UPDATE employees SET tidy_cursor_offset = ? WHERE id = ?", offset, employee_id);
}

void Store::SetTidyLastScheduled(std::string_view employee_id, Time slot) {
  db()->Exec("UPDATE employees SET tidy_last_scheduled_ms = ? WHERE id = ?", UnixMs(slot), employee_id);
}

}  // namespace orvane::team
