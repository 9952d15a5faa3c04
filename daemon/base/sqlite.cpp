#include "base/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/lazy_sync.h"
#include "base/text.h"

namespace orvane::sqlite {
namespace {

constexpr size_t kMaxCachedStatements = 200;
constexpr int kStepsBetweenInterruptChecks = 10'000;
// As SQLite's own automatic checkpoint: a write-ahead log this long is copied back into the database.
constexpr int kAutoCheckpointPages = 1000;

// saturating_sum(x): the sum of the integers, which stays at an end of the 64-bit range once it has reached it rather
// than failing with "integer overflow" as SUM does, so that one absurd count cannot break every sum over it. NULLs are
// skipped; 0 for none.
struct SaturatingSum {
  int64_t value;
  bool held;
};

void saturatingSumStep(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL) return;
  auto* sum = static_cast<SaturatingSum*>(sqlite3_aggregate_context(context, sizeof(SaturatingSum)));
  if (!sum) return sqlite3_result_error_nomem(context);
  const int64_t value = sqlite3_value_int64(values[0]);  // a REAL beyond the range reads as its end
  if (sum->held) return;
  if (__builtin_add_overflow(sum->value, value, &sum->value)) *sum = {value < 0 ? INT64_MIN : INT64_MAX, true};
}

void saturatingSumFinal(sqlite3_context* context) {
  const auto* sum = static_cast<SaturatingSum*>(sqlite3_aggregate_context(context, 0));
  sqlite3_result_int64(context, sum ? sum->value : 0);
}

// After a commit's frames are in the write-ahead log of the main database, `wal`, holding `pages` pages.
int afterCommit(void* wal, sqlite3* db, const char* name, int pages) {
  if (std::string_view(name) == "main") SyncSoon(*static_cast<const Path*>(wal));
  if (pages >= kAutoCheckpointPages) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace

std::string Placeholders(size_t count) { return Join(std::vector(count, '?'), ", "); }

bool Row::IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

int64_t Row::Int(int column) const { return sqlite3_column_int64(statement_, column); }

double Row::Double(int column) const { return sqlite3_column_double(statement_, column); }

std::string Row::Text(int column) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  return bytes ? std::string(bytes, sqlite3_column_bytes(statement_, column)) : "";
}

Rows::Rows(Unbound, Database& db, std::string_view sql) : db_(db), lock_(db.mutex_), sql_(sql) {
  if (auto cached = db.idle_statements_.extract(sql_)) {
    statement_ = cached.mapped();
  } else {
    db.check(sqlite3_prepare_v2(db.handle(), sql.data(), sql.size(), &statement_, nullptr));
  }
}

Rows::~Rows() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  auto& idle = db_.idle_statements_;
  const bool kept =
      db_.handle_ && idle.size() < kMaxCachedStatements && idle.emplace(std::move(sql_), statement_).second;
  if (!kept) sqlite3_finalize(statement_);
}

bool Rows::Next() {
  const int result = sqlite3_step(statement_);
  if (result != SQLITE_ROW && result != SQLITE_DONE) db_.check(result);
  return result == SQLITE_ROW;
}

void Rows::bindNull() { db_.check(sqlite3_bind_null(statement_, ++bound_)); }

void Rows::bindInt(int64_t value) { db_.check(sqlite3_bind_int64(statement_, ++bound_, value)); }

void Rows::bindDouble(double value) { db_.check(sqlite3_bind_double(statement_, ++bound_, value)); }

void Rows::bindBytes(std::string_view bytes, bool is_text) {
  const char* data = bytes.empty() ? "" : bytes.data();  // a null pointer would bind NULL
  db_.check(is_text ? sqlite3_bind_text64(statement_, ++bound_, data, bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8)
                    : sqlite3_bind_blob64(statement_, ++bound_, data, bytes.size(), SQLITE_TRANSIENT));
}

Database::Database(const Path& path, const Options& options) : path_(AbsolutePath(path)), options_(options) {
  Reopen();
}

void Database::Close() {
  const std::lock_guard lock(mutex_);
  for (const auto& [sql, statement] : std::exchange(idle_statements_, {})) sqlite3_finalize(statement);
  sqlite3_close_v2(std::exchange(handle_, nullptr));
}

void Database::Reopen() {
  const std::lock_guard lock(mutex_);
  if (handle_) return;
  // Created without being opened: closing a descriptor of the file would drop the locks of our other connections.
  if (!options_.read_only && ::mknod(path_.c_str(), S_IFREG | kPrivateFile, 0) == 0) SyncDir(DirName(path_));
  const int access = options_.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  Cleanup close = [this] { Close(); };
  check(sqlite3_open_v2(path_.c_str(), &handle_, access | SQLITE_OPEN_NOMUTEX, nullptr));
  sqlite3_busy_timeout(handle_, Milliseconds(options_.busy_timeout));
  check(sqlite3_create_function_v2(handle_, "saturating_sum", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nullptr,
                                   saturatingSumStep, saturatingSumFinal, nullptr));
  if (options_.wal && !options_.read_only) {
    Script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
    // A commit does not wait for the disk, but reaches it within a moment: a power cut costs only the last ones. The
    // hook runs once the commit is in the log, where a commit hook would run before; and it takes the place of the
    // automatic checkpoint, which it does as SQLite would.
    sqlite3_wal_hook(handle_, afterCommit, const_cast<Path*>(&wal_path_));
  }
  close.Dismiss();
}

void Database::Script(const std::string& sql) {
  const std::lock_guard lock(mutex_);
  check(sqlite3_exec(handle(), sql.c_str(), nullptr, nullptr, nullptr));
}

void Database::Interruptibly(const Context& ctx, const std::function<void()>& body) {
  const std::lock_guard lock(mutex_);
  ctx.Check();
  const auto ended = [](void* context) -> int { return static_cast<const Context*>(context)->Done(); };
  sqlite3_progress_handler(handle(), kStepsBetweenInterruptChecks, ended, const_cast<Context*>(&ctx));
  const auto error = Try(body);
  sqlite3_progress_handler(handle(), 0, nullptr, nullptr);
  if (error) throw ctx.Done() ? ctx.Err() : *error;
}

int Database::UserVersion() { return QueryValue<int>("PRAGMA user_version").value_or(0); }

bool Database::HasColumn(std::string_view table, std::string_view column) {
  return Query("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", table, column).Next();
}

void Database::Migrate(std::span<const Migration> steps) {
  const size_t first = std::max(UserVersion(), 0);
  for (size_t done = first; done < steps.size(); ++done) {
    Wrapping(fmt::format("step {}", done + 1), [&] {
      Transaction([&] {
        steps[done](*this);
        Script(fmt::format("PRAGMA user_version = {}", done + 1));
      });
    });
  }
  // A new schema is on the disk before anything is stored in it.
  if (first < steps.size() && options_.wal) Script("PRAGMA wal_checkpoint(PASSIVE)");
}

sqlite3* Database::handle() const {
  if (!handle_) throw Error("database is closed");
  return handle_;
}

void Database::check(int result) const {
  if (result == SQLITE_OK) return;
  const Error error(handle_ ? sqlite3_errmsg(handle_) : sqlite3_errstr(result));
  if (result == SQLITE_CONSTRAINT) throw error.WithSentinel(ErrConstraint);
  if (result == SQLITE_CORRUPT || result == SQLITE_NOTADB) throw error.WithSentinel(ErrCorrupt);
  throw error;
}

int64_t Database::finish(Rows& rows) {
  while (rows.Next()) {
  }
  return sqlite3_changes64(handle());
}

int64_t Database::lastRowId() const { return sqlite3_last_insert_rowid(handle()); }

void Database::transact(const std::function<void()>& body) {
  const std::lock_guard lock(mutex_);
  const bool nested = !sqlite3_get_autocommit(handle());
  Script(nested ? "SAVEPOINT nested" : options_.read_only ? "BEGIN" : "BEGIN IMMEDIATE");
  Cleanup roll_back = [&] {
    sqlite3_exec(handle_, nested ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK", nullptr, nullptr, nullptr);
  };
  body();
  Script(nested ? "RELEASE nested" : "COMMIT");
  roll_back.Dismiss();
}

}  // namespace orvane::sqlite
