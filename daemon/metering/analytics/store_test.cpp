/*
 * Runs the analytics store against a real SQLite file in a temporary directory, so that schema
 * upgrade, deduplication, cursors and sums are checked as stored rows. The fixture's store writes
 * the events; the reader and the cleaner open the same directory by path and see what it wrote.
 * The cleaner tests drive time through a fake clock: waiting for a sleeper means a pass has ended,
 * and only then are rows counted or time advanced. The sink is tested apart from SQLite with a
 * recorder that blocks and throws on demand.
 */
#include "metering/analytics/store.h"

#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"
#include "metering/analytics/cleaner.h"
#include "metering/analytics/reader.h"
#include "metering/analytics/sink.h"

namespace orvane::metering {
namespace {

const Time kT0 = FromUnixMs(1'767'614'400'000);  // Monday 2026-01-05 12:00 UTC

// Rows are told apart by `key` alone, and `messages` is 1, so a sum of messages equals the number
// of distinct events recorded.
TokenUsageEvent tokens(std::string key, std::string session, Time ts, int64_t input) {
  TokenUsageEvent event{{.session_id = std::move(session), .workspace_id = "ws", .agent = "claude", .ts = ts}};
  event.dedup_key = std::move(key);
  event.model = "m";
  event.input = input;
  event.messages = 1;
  return event;
}

// Leaving out `exited` gives a window that is still open: `finalized` stays false and the exit
// code is -1. Passing a time makes the closing record and moves `active_to` to the exit, while
// `active_from` stays at the creation.
SessionLifecycleEvent lifecycle(std::string session, Time created, Time exited = {}, int exit_code = -1) {
  SessionLifecycleEvent event{
      {.session_id = std::move(session), .workspace_id = "ws", .agent = "claude", .ts = created}};
  event.created_at = event.active_from = event.active_to = created;
  event.exited_at = exited;
  event.exit_code = exit_code;
  event.window_type = 2;
  event.finalized = exited != Time{};
  if (event.finalized) event.active_to = exited;
  return event;
}

// `dir_` has to be declared before `store_`: the store's initialiser uses its path, and
// destruction in reverse order closes the database before the directory object goes.
class StoreTest : public ::testing::Test {
 protected:
  sqlite::Database& db() { return store_->db(); }
  // A table name cannot be a bound parameter in SQL, so it is formatted into the text; callers
  // pass literals.
  int64_t count(std::string_view table) {
    return *db().QueryValue<int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table));
  }

  TempDir dir_;
  std::unique_ptr<Store> store_ = Store::Open(dir_.path());
};

TEST_F(StoreTest, UpgradesAFileOfAnEarlierGeneration) {
  store_.reset();
  TempDir old;
  {
    // The inner scope closes this connection before the store opens the same file.
    sqlite::Database db(old / "db.sqlite");
    // The old shape lacks `tool_use_id` and `resulted`, repeats its version rows (five rows for
    // the versions 1 and 2) and has a table that the upgrade must drop.
    db.Script(
        "CREATE TABLE schema_version (version INTEGER NOT NULL);"
        "INSERT INTO schema_version VALUES (1), (1), (1), (2), (2);"
        "CREATE TABLE analytics_command (dedup_key TEXT NOT NULL UNIQUE, ts INTEGER NOT NULL, install_id TEXT NOT NULL,"
        " session_id TEXT NOT NULL, workspace_id TEXT NOT NULL, agent TEXT NOT NULL, command TEXT NOT NULL,"
        " source TEXT NOT NULL);"
        "INSERT INTO analytics_command VALUES ('k', 1, 'i', 's', 'w', 'a', 'ls', 'transcript');"
        "CREATE TABLE analytics_rtk_claim (x INTEGER);");
  }
  // The second pass opens a file that is already upgraded: the upgrade has to be repeatable
  // without adding version rows or touching the command row.
  for (int pass = 0; pass < 2; ++pass) {
    auto store = Store::Open(old.path());
    EXPECT_TRUE(store->db().HasColumn("analytics_command", "tool_use_id"));
    EXPECT_TRUE(store->db().HasColumn("analytics_command", "resulted"));
    // The row from before the upgrade survives and counts as a command without a result.
    EXPECT_EQ(*store->db().QueryValue<int64_t>("SELECT COUNT(*) FROM analytics_command WHERE resulted = 0"), 1);
    EXPECT_EQ(*store->db().QueryValue<int64_t>("SELECT COUNT(*) FROM schema_version"), 2);
    EXPECT_FALSE(store->db().QueryValue<int64_t>("SELECT 1 FROM sqlite_master WHERE name = 'analytics_rtk_claim'"));
    EXPECT_TRUE(store->db().QueryValue<int64_t>("SELECT 1 FROM sqlite_master WHERE name = 'idx_command_session_tool'"));
  }
}

TEST_F(StoreTest, KeepsOneRowPerKeyAndCompletesCommands) {
  store_->Record(tokens("t1", "s", kT0, 5));
  store_->Record(tokens("t1", "s", kT0, 5));
  store_->Record(tokens("t2", "s", kT0, 5));
  EXPECT_EQ(count("analytics_token_usage"), 2);

  CommandEvent first{{.session_id = "s", .ts = kT0}};
  first.dedup_key = "s|tool:1";
  first.command = "git status";
  first.tool = "Bash";
  first.tool_use_id = "1";
  store_->Record(first);
  // The same key with `resulted` set completes the row: exit code, duration and output tokens are
  // filled in. The changed `ts` and `command` are there to show that the first write's values are
  // kept.
  CommandEvent done = first;
  done.ts = kT0 + 5s;
  done.command = "other";
  done.exit_code = 1;
  done.duration_ms = 5000;
  done.output_tokens = 7;
  done.resulted = true;
  store_->Record(done);
  // This copy is taken from `first`, so `resulted` is not set, and its exit code 9 must not
  // replace the stored 1.
  CommandEvent late = first;
  late.exit_code = 9;
  store_->Record(late);  // a first write again changes nothing
  db().QueryOne(
      [&](const sqlite::Row& row) {
        EXPECT_EQ(row.Int(0), 1);
        EXPECT_EQ(row.Int(1), 5000);
        EXPECT_EQ(row.Int(2), 7);
        EXPECT_EQ(row.Int(3), 1);
        EXPECT_EQ(row.Text(4), "git status");
        EXPECT_EQ(row.Int(5), UnixMs(kT0));
        return 0;
      },
      "SELECT exit_code, duration_ms, output_tokens, resulted, command, ts FROM analytics_command");

  // No `dedup_key` is set here; the stored key is expected to be built from the session and the
  // tool use id.
  ToolResultEvent result{{.session_id = "s", .ts = kT0}};
  result.tool_use_id = "1";
  store_->Record(result);
  store_->Record(result);
  EXPECT_EQ(db().QueryValue<std::string>("SELECT dedup_key FROM analytics_tool_result"), "s|result:1");
}

TEST_F(StoreTest, ClosesLifecyclesOnceAndFinalisesOrphans) {
  store_->Record(lifecycle("a", kT0));
  store_->Record(lifecycle("a", kT0 + 1h));  // a second open record changes nothing
  store_->Record(lifecycle("b", kT0));
  // The closing record brings its own creation time, kT0 + 2h, yet the row keeps kT0 from the
  // first open record; exit time, exit code and turns come from the closing one.
  SessionLifecycleEvent final = lifecycle("a", kT0 + 2h, kT0 + 3h, 0);
  final.turns = 4;
  store_->Record(final);
  db().QueryOne(
      [&](const sqlite::Row& row) {
        EXPECT_EQ(row.Int(0), UnixMs(kT0));
        EXPECT_EQ(row.Int(1), UnixMs(kT0 + 3h));
        EXPECT_EQ(row.Int(2), 0);
        EXPECT_EQ(row.Int(3), 4);
        return 0;
      },
      "SELECT created_at, exited_at, exit_code, turns FROM analytics_session_lifecycle WHERE session_id = 'a'");
  // Only "b" is still open, so one row is closed; the second call finds none left and leaves the
  // first call's exit time in place.
  EXPECT_EQ(store_->FinalizeOrphans(kT0 + 4h), 1);
  EXPECT_EQ(store_->FinalizeOrphans(kT0 + 5h), 0);
  // Joins three columns into one string. In SQL, `||` with a NULL gives NULL, so a match also
  // proves that none of them is NULL. An empty reason leaves the trailing space seen in the
  // expected strings.
  const auto state = [&](const char* id) {
    return db().QueryValue<std::string>(
        "SELECT exited_at || ' ' || exit_code || ' ' || reason FROM analytics_session_lifecycle WHERE session_id = ?",
        id);
  };
  EXPECT_EQ(state("b"), fmt::format("{} -1 daemon_restart", UnixMs(kT0 + 4h)));

  // A window that lived on in its supervisor starts again: open once more, and then closed by its own end. One that
  // ended is not opened again.
  store_->Record(lifecycle("b", kT0 + 6h));
  store_->Record(lifecycle("a", kT0 + 6h));
  EXPECT_EQ(state("b"), "0 -1 ");
  EXPECT_EQ(state("a"), fmt::format("{} 0 ", UnixMs(kT0 + 3h)));
  store_->Record(lifecycle("b", kT0 + 7h, kT0 + 8h, 2));
  EXPECT_EQ(state("b"), fmt::format("{} 2 ", UnixMs(kT0 + 8h)));
}

TEST_F(StoreTest, HoldsBackCommandsThatAwaitTheirOutcome) {
  for (int i = 1; i <= 4; ++i) {
    // Command 2 is five minutes older than the others and the only one without a result.
    CommandEvent command{{.session_id = "s", .ts = kT0 - (i == 2 ? 5min : 0min)}};
    command.dedup_key = fmt::format("k{}", i);
    command.command = "ls";
    command.tool_use_id = fmt::format("u{}", i);
    command.resulted = i != 2;
    store_->Record(command);
  }
  // Reading stops at the waiting command instead of skipping it: k3 and k4 have results but stay
  // behind k2, so only k1 is returned. A reader that moved its cursor past k2 would not come back
  // for it. At kT0 + 15min, k2 is 20 minutes old and is released without a result, so all four
  // come.
  EXPECT_THAT(store_->ReadCommands(0, 500, kT0), SizeIs(1));
  EXPECT_THAT(store_->ReadCommands(0, 500, kT0 + 15min), SizeIs(4));
}

// `started` tells the test that the writer has taken an event off the queue, and `release` holds
// the writer there. `written` is atomic because the writer changes it while the test polls it.
class SlowRecorder : public Recorder {
 public:
  void Record(const Event& event) override {
    // The throw comes before the latches and the counter, so a failing event neither blocks nor
    // counts as written.
    if (std::holds_alternative<ToolResultEvent>(event)) throw std::runtime_error("boom");
    started.Set();
    release.Wait(Patiently());
    ++written;
  }
  Latch started, release;
  std::atomic<int> written = 0;
};

TEST(Sink, DropsWhatDoesNotFitAndSurvivesAFailingStore) {
  auto recorder = std::make_shared<SlowRecorder>();
  Sink sink(recorder, nullptr);
  sink.Record(tokens("first", "s", kT0, 1));
  // Without this wait the first event might still sit in the queue and take one of its places, and
  // two events would be dropped instead of one.
  ASSERT_TRUE(recorder->started.Wait(Patiently()));
  // The writer holds the first; the queue takes 4096 more.
  for (size_t i = 0; i <= kEventBuffer; ++i) sink.Record(tokens("x", "s", kT0, 1));
  // The loop runs to `i <= kEventBuffer`, so it offers 4097 events: 4096 fit and one is dropped.
  const int64_t dropped = sink.Dropped();
  EXPECT_EQ(dropped, 1);
  recorder->release.Set();
  // Waits until the queue has drained (the first event plus 4096), so that the next two events
  // surely find room.
  ASSERT_TRUE(Eventually([&] { return recorder->written == kEventBuffer + 1; }));
  sink.Record(ToolResultEvent{});  // the store throws: counted, and the writer goes on
  sink.Record(tokens("after", "s", kT0, 1));
  // `written` is read right after this without polling, so Close has to return only once the
  // queued events are handled.
  sink.Close();
  EXPECT_EQ(sink.Failed(), 1);
  EXPECT_EQ(recorder->written, kEventBuffer + 2);
  // After Close an event is counted as dropped; Record neither throws nor blocks.
  sink.Record(tokens("late", "s", kT0, 1));
  EXPECT_EQ(sink.Dropped(), dropped + 1);
}

TEST(InstallID, ComesFromTheEnvironmentOrTheFile) {
  TempHome home;
  EXPECT_EQ(ResolveInstallID(home.path()), ResolveInstallID(home.path()));
  const std::string saved = ReadFile(home / "install_id");
  EXPECT_EQ(saved.size(), 36u);
  // The mask leaves the permission bits: the owner may read and write, and nobody else has access.
  EXPECT_EQ(Stat(home / "install_id")->mode & 0777, 0600u);
  // An id in braces is not accepted from the environment, so the saved one still applies; the
  // plain form below is taken exactly as written, upper case included.
  home.SetEnv("ORVANE_INSTALL_ID", "{0A1B2C3D-0000-4000-8000-000000000000}");
  EXPECT_EQ(ResolveInstallID(home.path()), saved);
  home.SetEnv("ORVANE_INSTALL_ID", "0A1B2C3D-0000-4000-8000-000000000000");
  EXPECT_EQ(ResolveInstallID(home.path()), "0A1B2C3D-0000-4000-8000-000000000000");
  home.SetEnv("ORVANE_INSTALL_ID", "");
  home.Write("install_id", saved + "\n");
  EXPECT_NE(ResolveInstallID(home.path()), saved);
}

TEST_F(StoreTest, SumsPeriodsAndWindows) {
  const TimeZone zone = TimeZone::Fixed(3h);
  // Monday 12:00 UTC is 15:00 in the zone: the day and the week begin at 21:00 UTC on Sunday.
  EXPECT_EQ(PeriodBounds(StatsWindow::kDay, kT0, zone).first, kT0 - 15h);
  EXPECT_EQ(PeriodBounds(StatsWindow::kWeek, kT0, zone).first, kT0 - 15h);
  // The instant is 15 hours and one second before kT0, which is Sunday 23:59:59 in the zone, so
  // its week begins seven days earlier.
  EXPECT_EQ(PeriodBounds(StatsWindow::kWeek, kT0 - 1s * 15 * 3600 - 1s, zone).first, kT0 - 15h - 7 * 24h);
  EXPECT_EQ(PeriodBounds(StatsWindow::kAll, kT0, zone).first, Time{});

  // Only "a" falls within today. The whole-time period adds "b" and "c", giving 10 + 20 + 30 = 60
  // input over two windows and three messages.
  store_->Record(tokens("a", "w1", kT0 - 1h, 10));
  store_->Record(tokens("b", "w1", kT0 - 30 * 24h, 20));
  store_->Record(tokens("c", "w2", FromUnixMs(0), 30));
  store_->Record(tokens("d", "w2", kT0 + 1h, 40));  // later than now: in no period
  store_->Record(lifecycle("w1", kT0 - 2h, kT0 - 1h, 0));
  store_->Record(lifecycle("w3", kT0 - 1h));
  ToolResultEvent bash{{.session_id = "w1", .ts = kT0}};
  bash.tool_use_id = "1";
  bash.tool = "Bash";
  bash.chars = 100;
  store_->Record(bash);
  ToolResultEvent other = bash;
  other.tool_use_id = "2";
  // The lower-case name shows that the match is exact: its 5 characters count towards the total of
  // 105 but not towards `bash_chars`.
  other.tool = "bash";
  other.chars = 5;
  store_->Record(other);

  StatsReader reader(dir_.path());
  const StatsResult result = reader.UsageStats(Patiently(), {.now = kT0, .zone = zone, .zone_name = "UTC+3"});
  EXPECT_EQ(result.timezone, "UTC+3");
  ASSERT_THAT(result.periods, SizeIs(4));
  EXPECT_EQ(result.periods[0].input, 10);
  EXPECT_EQ(result.periods[0].windows, 1);
  EXPECT_EQ(result.periods[3].input, 60);
  EXPECT_EQ(result.periods[3].windows, 2);
  EXPECT_EQ(result.periods[3].messages, 3);
  // Windows come from lifecycles: w2 has tokens but no lifecycle and is not listed, while w3 has
  // no tokens and is listed with 0.
  ASSERT_THAT(result.windows, SizeIs(2));
  EXPECT_EQ(result.windows[0].session_id, "w3");
  EXPECT_EQ(result.windows[0].exited_at, Time{});
  EXPECT_EQ(result.windows[0].new_input, 0);
  EXPECT_EQ(result.windows[1].new_input, 30);
  EXPECT_EQ(result.windows[1].tool_result_chars, 105);
  EXPECT_EQ(result.windows[1].bash_chars, 100);

  // A workspace without events still yields all its periods, filled with zeros.
  const StatsResult none = reader.UsageStats(Patiently(), {.workspace_id = "nowhere", .now = kT0});
  EXPECT_EQ(none.periods[3].input, 0);
  EXPECT_THAT(none.windows, IsEmpty());
}

// Once retention empties a table, its row ids begin again at 1: the cursors come down with the rows, so that the new
// rows are not taken for sent ones.
TEST_F(StoreTest, RetentionLowersTheCursorsOfATableThatItEmpties) {
  FakeClock clock;
  const Time now = clock.Now();
  for (int i = 0; i < 3; ++i) store_->Record(tokens(fmt::format("old{}", i), "s", now - 91 * 24h, 1));
  store_->Record(tokens("edge", "s", now - 90 * 24h, 1));
  // Two cursors point into the same table under different names, and both must come down when it
  // is emptied.
  store_->SetCursor("analytics_token_usage", 4);
  store_->SetCursor("token_usage", 3);
  Cleaner cleaner(OpenAnalyticsDB(dir_.path(), "cleaner", 1s), 90, 24h, clock);
  ASSERT_TRUE(clock.WaitForSleepers());          // the first pass is done
  EXPECT_EQ(count("analytics_token_usage"), 1);  // the row at the cutoff stays
  EXPECT_EQ(store_->Cursor("analytics_token_usage"), 4);
  EXPECT_EQ(store_->Cursor("token_usage"), 3);

  // A day later the edge row is 91 days old and goes too; the table is now empty, which is what
  // lowers the cursors.
  clock.Advance(24h);
  ASSERT_TRUE(clock.WaitForSleepers());
  EXPECT_EQ(count("analytics_token_usage"), 0);
  EXPECT_EQ(store_->Cursor("analytics_token_usage"), 0);
  EXPECT_EQ(store_->Cursor("token_usage"), 0);
  store_->Record(tokens("new", "s", now, 1));
  EXPECT_THAT(store_->ReadTokenUsage(store_->Cursor("analytics_token_usage"), 500), SizeIs(1));
}

TEST_F(StoreTest, RetentionDeletesInBatches) {
  FakeClock clock;
  const Time now = clock.Now();
  // One transaction spares 2500 separate commits and ends before the cleaner starts on its own
  // connection.
  db().Transaction([&] {
    for (int i = 0; i < 2500; ++i) store_->Record(lifecycle(fmt::format("w{}", i), now - 100 * 24h));
  });
  Cleaner cleaner(OpenAnalyticsDB(dir_.path(), "cleaner", 1s), 90, 24h, clock);
  // Batches are of 1000 rows: 2500 falls to 1500, then to 500, and the last, partial batch leaves
  // 0.
  for (const int64_t left : {1500, 500}) {  // a pause after each full batch
    ASSERT_TRUE(clock.WaitForSleepers());
    EXPECT_EQ(count("analytics_session_lifecycle"), left);
    clock.Advance(kCleanerPause);
  }
  ASSERT_TRUE(clock.WaitForSleepers());
  EXPECT_EQ(count("analytics_session_lifecycle"), 0);
}

// A table that refuses the delete ends the pass: what went before stays deleted, what comes after waits for the next.
TEST_F(StoreTest, RetentionStopsAtATableThatFailsAndSaysWhich) {
  FakeClock clock;
  const Time old = clock.Now() - 100 * 24h;
  store_->Record(tokens("t", "s", old, 1));
  CommandEvent command{{.session_id = "s", .ts = old}};
  command.dedup_key = "c";
  store_->Record(command);
  store_->Record(lifecycle("w", old));
  // The trigger makes SQLite abort each delete on this one table, so the failure comes from the
  // database itself.
  db().Script("CREATE TRIGGER refuse BEFORE DELETE ON analytics_command BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The capture has to exist before the cleaner, whose first pass starts without any advance of
  // the clock.
  LogCapture log;
  Cleaner cleaner(OpenAnalyticsDB(dir_.path(), "cleaner", 1s), 90, 24h, clock);
  ASSERT_TRUE(clock.WaitForSleepers());
  EXPECT_EQ(count("analytics_token_usage"), 0);
  EXPECT_EQ(count("analytics_command"), 1);
  EXPECT_EQ(count("analytics_session_lifecycle"), 1);
  EXPECT_THAT(log.text(), HasSubstr("analytics: retention-проход прерван — повтор следующим тиком "
                                    "table=analytics_command err=\"delete analytics_command older"));
  EXPECT_THAT(log.text(), HasSubstr("streak=1"));
  // An interrupted pass does not report deleted rows, although the token row is gone.
  EXPECT_THAT(log.text(), Not(HasSubstr("удалил строки")));

  db().Script("DROP TRIGGER refuse");
  // The next tick finishes the job: the command and the lifecycle are the two rows in `total=2`.
  clock.Advance(24h);
  ASSERT_TRUE(clock.WaitForSleepers());
  EXPECT_EQ(count("analytics_command") + count("analytics_session_lifecycle"), 0);
  EXPECT_THAT(log.text(), HasSubstr("analytics: retention-проход удалил строки total=2 cutoff=17"));
}

}  // namespace
}  // namespace orvane::metering
