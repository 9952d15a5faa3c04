#include "base/sqlite.h"

#include <sqlite3.h>

#include "base/lazy_sync.h"
#include "base/testing/testing.h"

namespace orvane::sqlite {
namespace {

TEST(Sqlite, BindsReadsAndRollsBack) {
  const TempDir dir;
  Database db(dir / "a?b#.sqlite");
  EXPECT_EQ(Stat(dir / "a?b#.sqlite")->mode & 0777, 0600u);
  db.Script("CREATE TABLE t (name TEXT PRIMARY KEY, size INTEGER)");
  db.Transaction([&] {
    db.Exec("INSERT INTO t VALUES (?, ?)", "", std::optional<int>());
    const auto twice = [&] { db.Exec("INSERT INTO t VALUES ('b', 1)"), db.Exec("INSERT INTO t VALUES ('b', 2)"); };
    EXPECT_THAT([&] { db.Transaction(twice); }, ThrowsSentinel(ErrConstraint));
  });
  const Strings names = {"", "b"};
  const auto size = [](const Row& row) { return row.Get<std::optional<int>>(0); };
  EXPECT_THAT(db.QueryAll(size, "SELECT size FROM t WHERE name IN (" + Placeholders(2) + ")", names),
              ElementsAre(std::nullopt));

  db.Close();
  EXPECT_THAT([&] { db.Exec("DELETE FROM t"); }, ThrowsText("database is closed"));
  db.Reopen();
  EXPECT_EQ(db.Exec("DELETE FROM t"), 1);
}

TEST(Sqlite, ASaturatingSumHoldsAtTheEndsOfTheRange) {
  const TempDir dir;
  Database db(dir / "db");
  db.Script("CREATE TABLE t (g, n)");
  const int64_t top = std::numeric_limits<int64_t>::max(), bottom = std::numeric_limits<int64_t>::min();
  for (const auto& [group, n] : std::vector<std::pair<int, std::optional<int64_t>>>{
           {1, top / 2 + 1}, {1, top / 2 + 1}, {1, -5}, {2, bottom}, {2, -1}, {3, 2}, {3, std::nullopt}, {3, 3}}) {
    db.Exec("INSERT INTO t VALUES (?, ?)", group, n);
  }
  const auto sum = [](const Row& row) { return row.Get<int64_t>(0); };
  EXPECT_THAT(db.QueryAll(sum, "SELECT saturating_sum(n) FROM t GROUP BY g ORDER BY g"), ElementsAre(top, bottom, 5));
  EXPECT_EQ(db.QueryValue<int64_t>("SELECT saturating_sum(n) FROM t WHERE g = 4"), 0);
  EXPECT_EQ(db.QueryValue<int64_t>("SELECT saturating_sum(n + n) FROM t WHERE g = 1"), top) << "a sum that went real";
}

TEST(Sqlite, AFailedMigrationKeepsTheStepsBeforeIt) {
  const TempDir dir;
  Database db(dir / "db");
  const Database::Migration steps[] = {
      [](Database& db) { db.Script("CREATE VIRTUAL TABLE words USING fts5(text); CREATE TABLE t (a)"); },
      [](Database& db) { db.Script("ALTER TABLE t ADD b; nonsense"); },
  };
  EXPECT_THAT([&] { db.Migrate(steps); }, ThrowsText("step 2: "));
  EXPECT_EQ(db.UserVersion(), 1);
  EXPECT_TRUE(db.HasColumn("t", "a"));
  EXPECT_FALSE(db.HasColumn("t", "b"));
}

// The system's file layer, with a round of the syncer before each write to a write-ahead log: a round that falls while
// a commit's frames are written, as one may at any moment.
class RoundsBetweenWalWrites {
 public:
  RoundsBetweenWalWrites() : real_(sqlite3_vfs_find(nullptr)) {
    vfs_ = *real_;
    vfs_.zName = "rounds-between-wal-writes";
    vfs_.szOsFile = sizeof(Shim) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = open;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~RoundsBetweenWalWrites() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }

 private:
  struct Shim {
    sqlite3_file base;
    sqlite3_file* real;
  };

  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<Shim*>(file)->real; }

  // Only a write-ahead log is wrapped; every other file is the system's own.
  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* const system = static_cast<RoundsBetweenWalWrites*>(vfs->pAppData)->real_;
    if (!(flags & SQLITE_OPEN_WAL)) return system->xOpen(system, name, file, flags, out_flags);
    auto* const shim = reinterpret_cast<Shim*>(file);
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    const int result = system->xOpen(system, name, shim->real, flags, out_flags);
    shim->base.pMethods = shim->real->pMethods ? &kWal : nullptr;
    return result;
  }

  static constexpr sqlite3_io_methods kWal = {
      .iVersion = 1,
      .xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
      .xRead = [](sqlite3_file* f, void* b, int n,
                  sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), b, n, at); },
      .xWrite =
          [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
            SyncPendingNow();
            return real(f)->pMethods->xWrite(real(f), b, n, at);
          },
      .xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
      .xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
      .xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
      .xLock = [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
      .xUnlock = [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
      .xCheckReservedLock = [](sqlite3_file* f,
                               int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
      .xFileControl = [](sqlite3_file* f, int op,
                         void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
      .xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
      .xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
  };

  sqlite3_vfs* const real_;
  sqlite3_vfs vfs_;
};

// A commit is handed to the syncer once its frames are in the log: a round while they are written would otherwise take
// the log without them, and leave the commit to wait for the next one's round.
TEST(Sqlite, ACommitWaitsForARoundThatComesAfterItsFrames) {
  const TempDir dir;
  const RoundsBetweenWalWrites rounds;
  Database db(dir / "db");
  db.Script("CREATE TABLE t (text TEXT)");
  for (int i = 0; i < 3; ++i) {
    db.Exec("INSERT INTO t VALUES ('row')");
    EXPECT_GT(PendingSyncs(), 0u) << "commit " << i;
  }
}

// Each commit is in the write-ahead log before it is handed to the syncer, and the log is still copied back into the
// database as it grows, as SQLite's own checkpoint would.
TEST(Sqlite, ACommittedLogIsSyncedAndCheckpointed) {
  const TempDir dir;
  Database db(dir / "db");
  db.Script("CREATE TABLE t (bytes BLOB)");
  const std::string page(4 * KiB, 'p');
  for (int i = 0; i < 3000; ++i) db.Exec("INSERT INTO t VALUES (?)", Blob{page});
  const int64_t page_size = *db.QueryValue<int64_t>("PRAGMA page_size");
  EXPECT_LT(Stat(dir / "db-wal")->size, static_cast<uint64_t>(1500 * page_size));
  EXPECT_GT(PendingSyncs(), 0u);
  SyncPendingNow();
}

}  // namespace
}  // namespace orvane::sqlite
