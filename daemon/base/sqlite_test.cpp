#include "base/sqlite.h"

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

}  // namespace
}  // namespace orvane::sqlite
