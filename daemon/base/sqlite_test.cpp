#include "base/sqlite.h"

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
