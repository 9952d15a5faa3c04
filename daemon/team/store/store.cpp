// The connection, the employees and their segments.
#include "team/store/store.h"

#include "base/files.h"
#include "base/json.h"
#include "team/store/schema.h"

namespace orvane::team {
namespace {

using ChatSettings = std::map<std::string, std::string>;

// The order is shared by three places that must change together: scanEmployee reads by position,
// SaveEmployee binds its values in this order, and the numbers ?2 to ?14 in its update count along
// this list. The tidy-up's cursor and last slot are left out on purpose: a column that is not
// named here survives a save.
constexpr std::string_view kEmployeeColumns =
    "id, workspace_id, name, role, color, avatar, agent, job_description, "
    "chat_settings, tidy_enabled, tidy_daily_at, tidy_model, created_ms, updated_ms";

// As above, the order is tied to scanSegment, to the values in UpsertSegment and to the numbers in
// its update.
constexpr std::string_view kSegmentColumns =
    "employee_id, idx, agent, agent_session_id, window_id, cwd, node_id, reason, "
    "base, end_size, synced_size, prompt_hash, memory_snapshot, started_ms, ended_ms";

// The first eight columns, 0 to 7, are text and are taken in one Scan. From 8 on each is read by
// its number, so a column inserted in the middle shifts all the numbers after it.
Employee scanEmployee(const sqlite::Row& row) {
  Employee e;
  row.Scan(*e.mutable_id(), *e.mutable_workspace_id(), *e.mutable_name(), *e.mutable_role(), *e.mutable_color(),
           *e.mutable_avatar(), *e.mutable_agent(), *e.mutable_job_description());
  // Settings that do not decode count as none, so one bad row does not make the whole list of
  // employees fail.
  const auto settings = json::TryDecode<ChatSettings>(row.Text(8)).value_or(ChatSettings{});
  e.mutable_chat_settings()->insert(settings.begin(), settings.end());
  e.mutable_memory_tidy()->set_enabled(row.Int(9) != 0);
  e.mutable_memory_tidy()->set_daily_at(row.Text(10));
  e.mutable_memory_tidy()->set_model(row.Text(11));
  e.set_created_at_ms(row.Int(12));
  e.set_updated_at_ms(row.Int(13));
  return e;
}

Segment scanSegment(const sqlite::Row& row) {
  Segment s;
  row.Scan(s.employee_id, s.index, s.agent, s.agent_session_id, s.window_id, s.cwd, s.node_id, s.reason, s.base,
           s.end_size, s.synced_size, s.prompt_hash, s.memory_snapshot, s.started_ms, s.ended_ms);
  return s;
}

}  // namespace

// The directory must exist before the open: SQLite creates a missing file but no missing
// directory.
Store::Store(const Path& data_dir) : path_(data_dir / "team.sqlite") {
  MakeDirs(data_dir);
  Reopen();
}

// The pointer is taken out under the lock, and the lock is released before the connection closes.
// A second Close finds null and does nothing.
void Store::Close() {
  if (const auto db = std::exchange(*db_.Lock(), nullptr)) db->Close();
}

// Holds the lock from the check to the end, so two callers cannot both open and migrate the file.
// Does nothing when the store is already open.
void Store::Reopen() {
  auto current = db_.Lock();
  if (*current) return;
  std::shared_ptr<sqlite::Database> db;
  // A corrupt file may be noticed at the open or only when MigrateSchema reads the version. Both
  // cases get the same label, so the message does not depend on which came first.
  if (const auto error = Try([&] { db = std::make_shared<sqlite::Database>(path_); })) {
    throw error->Wrap("team: {}", error->Is(sqlite::ErrCorrupt) ? "read user_version" : "open sqlite");
  }
  // Published only after the migration. If that throws, the pointer stays null and a later Reopen
  // starts afresh.
  MigrateSchema(*db);
  *current = std::move(db);
}

// Hands out a shared pointer instead of holding the lock, so queries do not wait for each other
// here, and the object outlives a Close that comes in the middle of one.
std::shared_ptr<sqlite::Database> Store::db() const {
  auto db = db_.Copy();
  if (!db) throw Error("team: store is closed");
  return db;
}

// The IN test does both jobs of the filter: "shop" matches the rows whose workspace is "shop", and
// an empty id equals the first item for every row. The name settles equal creation times.
std::vector<Employee> Store::ListEmployees(std::string_view workspace_id) {
  return db()->QueryAll(scanEmployee,
                        fmt::format("SELECT {} FROM employees WHERE ?1 IN ('', workspace_id) ORDER BY created_ms, name",
                                    kEmployeeColumns),
                        workspace_id);
}

std::optional<Employee> Store::GetEmployee(std::string_view id) {
  return db()->QueryOne(scanEmployee, fmt::format("SELECT {} FROM employees WHERE id = ?", kEmployeeColumns), id);
}

// Updates in place instead of replacing the row, since a replacement would reset the columns that
// are not listed to their defaults. ?1 and ?13, the id and the creation time, are missing from the
// update for the same reason: the stored ones stay.
void Store::SaveEmployee(const Employee& e) {
  const ChatSettings settings(e.chat_settings().begin(), e.chat_settings().end());
  const auto& tidy = e.memory_tidy();
  db()->Exec(fmt::format(R"(INSERT INTO employees ({}) VALUES ({}) ON CONFLICT (id) DO UPDATE SET
                              workspace_id = ?2, name = ?3, role = ?4, color = ?5, avatar = ?6, agent = ?7,
                              job_description = ?8, chat_settings = ?9, tidy_enabled = ?10, tidy_daily_at = ?11,
                              tidy_model = ?12, updated_ms = ?14)",
                         kEmployeeColumns, sqlite::Placeholders(14)),
             e.id(), e.workspace_id(), e.name(), e.role(), e.color(), e.avatar(), e.agent(), e.job_description(),
             json::Encode(settings), tidy.enabled(), tidy.daily_at(), tidy.model(), e.created_at_ms(),
             e.updated_at_ms());
}

// The tables have no foreign keys, so the dependent rows are deleted by hand. A new table with an
// employee_id belongs in this list. One transaction covers it all, so a failure leaves the
// employee complete.
void Store::DeleteEmployee(std::string_view id) {
  // One pointer for the whole transaction: calling db() for each statement could pick up another
  // connection after a Reopen.
  const auto db = this->db();
  db->Transaction([&] {
    for (const char* table : {"segments", "memory_tombstones", "memory_journal"}) {
      db->Exec(fmt::format("DELETE FROM {} WHERE employee_id = ?", table), id);
    }
    db->Exec("DELETE FROM employees WHERE id = ?", id);
  });
}

Segments Store::ListSegments(std::string_view employee_id) {
  return db()->QueryAll(scanSegment,
                        fmt::format("SELECT {} FROM segments WHERE employee_id = ? ORDER BY idx", kSegmentColumns),
                        employee_id);
}

// A negative end size marks a segment as open, and -1 is the column's default. One that closed at
// size 0 is closed.
bool Store::HasOpenSegmentOnNode(std::string_view node_id) {
  return db()->QueryValue<int>("SELECT 1 FROM segments WHERE node_id = ? AND end_size < 0", node_id).has_value();
}

// Nothing means that there is no such segment, which differs from 0, a segment of which nothing is
// synced.
std::optional<int64_t> Store::SegmentSyncedSize(const Segment& segment) {
  return db()->QueryValue<int64_t>("SELECT synced_size FROM segments WHERE employee_id = ? AND idx = ?",
                                   segment.employee_id, segment.index);
}

// In the update a bare synced_size is the value already stored. With 9 stored and 3 given, the row
// keeps 9, so a caller with an outdated copy cannot undo progress.
void Store::UpsertSegment(const Segment& s) {
  db()->Exec(fmt::format(R"(INSERT INTO segments ({}) VALUES ({}) ON CONFLICT (employee_id, idx) DO UPDATE SET
                              agent = ?3, agent_session_id = ?4, window_id = ?5, cwd = ?6, node_id = ?7, reason = ?8,
                              base = ?9, end_size = ?10, synced_size = max(synced_size, ?11), prompt_hash = ?12,
                              memory_snapshot = ?13, started_ms = ?14, ended_ms = ?15)",
                         kSegmentColumns, sqlite::Placeholders(15)),
             s.employee_id, s.index, s.agent, s.agent_session_id, s.window_id, s.cwd, s.node_id, s.reason, s.base,
             s.end_size, s.synced_size, s.prompt_hash, s.memory_snapshot, s.started_ms, s.ended_ms);
}

// The placeholders are bound in order of appearance, so the values for the assignments come before
// the two parts of the key. The assignments become SQL text as they are; pass literals only.
void Store::updateSegment(const Segment& segment, std::string_view assignments, const auto&... values) {
  db()->Exec(fmt::format("UPDATE segments SET {} WHERE employee_id = ? AND idx = ?", assignments), values...,
             segment.employee_id, segment.index);
}

// Stores the size as given, even a lower one, unlike UpsertSegment. This is the way to set it
// back.
void Store::UpdateSegmentSyncedSize(const Segment& s) { updateSegment(s, "synced_size = ?", s.synced_size); }

void Store::UpdateSegmentPromptHash(const Segment& s) { updateSegment(s, "prompt_hash = ?", s.prompt_hash); }

void Store::UpdateSegmentMemory(const Segment& s) { updateSegment(s, "memory_snapshot = ?", s.memory_snapshot); }

void Store::UpdateSegmentLive(const Segment& s) { updateSegment(s, "agent_session_id = ?", s.agent_session_id); }

// The caller must have set an end size of 0 or more, or the segment still counts as open. The
// window is cleared in the row only, not in the caller's copy.
void Store::CloseSegment(const Segment& s) {
  updateSegment(s, "end_size = ?, ended_ms = ?, window_id = ''", s.end_size, s.ended_ms);
}

}  // namespace orvane::team
