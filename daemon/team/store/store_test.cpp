/*
 * Runs the store on real SQLite files in temporary directories. Several tests open a second
 * connection to the same file, to look at what the store wrote or to put the file into a state
 * that the store itself would not produce. The limits and orders are checked with values chosen so
 * that ties and exact bounds occur.
 */
#include "team/store/store.h"

#include "base/testing/testing.h"

namespace orvane::team {
namespace {

TEST(Store, MigratesStepByStepAndRefusesWhatIsNewer) {
  const TempDir dir;
  Store(dir.path()).Close();
  sqlite::Database db(dir / "team.sqlite");
  EXPECT_EQ(db.UserVersion(), 5);
  // Counts the four indexes that the steps create by name. Those that SQLite makes for primary
  // keys are named sqlite_autoindex and do not match.
  EXPECT_EQ(db.QueryValue<int>("SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx%'"), 4);

  // Sets the version back but leaves the tidy columns of step 5 in place. The step runs again,
  // creates the journal anew and then fails on the first column.
  db.Script("DROP TABLE memory_journal; PRAGMA user_version = 4");
  EXPECT_THAT([&] { Store{dir.path()}; }, ThrowsText("team: migration v5: duplicate column"));
  // The table that the failed step had just created is gone, so the step was undone as a whole.
  EXPECT_FALSE(db.HasColumn("memory_journal", "id"));

  db.Script("PRAGMA user_version = 6");
  EXPECT_THAT([&] { Store{dir.path()}; }, ThrowsText("team: database schema version 6 is newer than supported 5"));

  dir.Write("junk/team.sqlite", std::string(4096, 'x'));
  EXPECT_THAT([&] { Store{dir / "junk"}; }, ThrowsText("team: read user_version: "));
}

// A file name is no URI: what would be its query or its fragment stays part of the path.
TEST(Store, OpensTheFileThatItsPathNames) {
  const TempDir dir;
  const Path data_dir = dir / "data?mode=memory#x%41";
  Employee employee;
  employee.set_id("e");
  Store(data_dir).SaveEmployee(employee);
  EXPECT_EQ(sqlite::Database(data_dir / "team.sqlite").QueryValue<std::string>("SELECT id FROM employees"), "e");
  EXPECT_TRUE(Store(data_dir).GetEmployee("e"));
}

TEST(Store, KeepsSegmentsAcrossAClose) {
  const TempDir dir;
  Store store(dir.path());
  Segment segment{.employee_id = "e", .agent = "claude", .window_id = "w", .node_id = "vm", .synced_size = 9};
  store.UpsertSegment(segment);
  // A lower size on the second upsert, which must not replace the 9.
  segment.synced_size = 3;
  store.UpsertSegment(segment);
  EXPECT_EQ(store.SegmentSyncedSize(segment), 9);
  EXPECT_TRUE(store.HasOpenSegmentOnNode("vm"));

  store.Close();
  EXPECT_THAT([&] { store.ListSegments("e"); }, ThrowsText("team: store is closed"));
  store.Reopen();
  segment.end_size = 40;
  store.CloseSegment(segment);
  EXPECT_EQ(store.ListSegments("e").at(0).window_id, "");
  EXPECT_FALSE(store.HasOpenSegmentOnNode("vm"));
}

TEST(Store, TombstonesKeepTheirLatestRemoval) {
  const TempDir dir;
  Store store(dir.path());
  store.SaveTombstones("e", {"b", "a"}, FromUnixMs(20));
  // "a" comes again with an earlier time and must stay at 20. Only "c" is then older than the
  // bound of the pruning below.
  store.SaveTombstones("e", {"a", "c"}, FromUnixMs(10));
  EXPECT_THAT(store.LoadTombstones("e", FromUnixMs(10)), ElementsAre("a", "b", "c"));
  store.PruneTombstones(FromUnixMs(20));
  EXPECT_THAT(store.LoadTombstones("e", {}), ElementsAre("a", "b"));
  // No employee "e" was ever saved, yet its tombstones go: the deletion does not depend on the
  // employee's own row.
  store.DeleteEmployee("e");
  EXPECT_THAT(store.LoadTombstones("e", {}), IsEmpty());
}

TEST(Store, JournalKeepsTheNewestOfEachEmployee) {
  const TempDir dir;
  Store store(dir.path());
  for (int i = 0; i < 203; ++i) {
    MemoryJournalRecord record;
    record.entry.set_id(std::to_string(i));
    record.entry.set_employee_id(i == 0 ? "other" : "e");
    // Ten entries in a row share a finishing time. 200, 201 and 202 all finish at 20, so only the
    // order of insertion makes "202" the newest.
    record.entry.set_finished_at_ms(i / 10);
    store.InsertMemoryJournal(record);
  }
  // 202 entries went to "e", of which 200 stay, and the single one of "other" is not counted
  // against them.
  EXPECT_EQ(sqlite::Database(dir / "team.sqlite").QueryValue<int>("SELECT count(*) FROM memory_journal"), 201);
  EXPECT_THAT(store.ListMemoryJournal("other", 0), SizeIs(1));
  EXPECT_THAT(store.ListMemoryJournal("e", 0), SizeIs(20));
  EXPECT_THAT(store.ListMemoryJournal("e", 500), SizeIs(100));
  EXPECT_EQ(store.ListMemoryJournal("e", 1).at(0).id(), "202");
}

}  // namespace
}  // namespace orvane::team
