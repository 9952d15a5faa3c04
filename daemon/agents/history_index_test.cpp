/*
 * Exercises the history index from transcript files to search hits, in a temporary home with a
 * fake clock. Tests write or change files, run a pass through find() or best(), and check the
 * hits, the texts read or the table rows. A hook in the reader lets a test look in, throw or
 * cancel between two records. The last tests cover the timed loop and the list of sources.
 */
#include "agents/history_index.h"

#include "agents/testing/transcripts.h"
#include "base/tasks.h"
#include "base/testing/fake_clock.h"

namespace orvane::agents {
namespace {

// The adapters' own reader, with a hook after each record.
class WatchedReader : public HistoryReader {
 public:
  std::vector<HistoryFile> HistoryFiles() const override { return reader_.HistoryFiles(); }
  uint64_t ReadHistory(const Path& path, uint64_t offset, const HistorySink& emit) const override {
    return reader_.ReadHistory(path, offset, [&](const HistoryMessage& message) {
      emit(message);
      // Runs once the store has taken the record. What the hook throws leaves through ReadHistory,
      // just as a reader's own failure would.
      if (after_record) after_record(message);
    });
  }

  HistorySink after_record;

 private:
  const HistoryReader& reader_ = *ByBin("claude")->As<HistoryReader>();
};

class History : public testing::Test {
 protected:
  History() { open(); }

  // emplace destroys the previous index before it opens the same directory again, so calling this
  // in mid-test acts as a restart: only what the database holds is carried over.
  void open() { index.emplace(home / "data", std::vector<HistorySource>{{"claude", &reader}}, clock); }
  static Path file(int session, const std::string& project = "p") {
    // The digit replaces the first character of kFirstId. The records name no session, so the id
    // comes from this file name, and find() can tell sessions apart by their first character.
    return fmt::format(".claude/projects/{}/{}{}.jsonl", project, session, kFirstId.substr(1));
  }
  std::string said(const std::string& text, Duration age = 0s) const {
    // `text` goes into the JSON unescaped, so a test that writes \\n in C++ puts a JSON newline
    // escape into the message.
    return fmt::format(R"({{"type":"user","cwd":"/w","timestamp":"{}","message":{{"content":"{}"}}}})",
                       FormatRfc3339(clock.Now() - age), text) +
           "\n";
  }
  // The sessions found after a pass, by their digits.
  std::string find(std::string_view query, int limit = 0) {
    index->Refresh(Patiently());
    std::string digits;
    for (const HistoryHit& hit : index->Search(Patiently(), query, limit)) digits += hit.session_id.front();
    return digits;
  }
  HistoryHit best(std::string_view query) {
    index->Refresh(Patiently());
    return index->Search(Patiently(), query, 1).at(0);
  }
  sqlite::Database database() const { return sqlite::Database(home / "data/history.sqlite"); }
  int rows(const std::string& table) const { return *database().QueryValue<int>("SELECT count(*) FROM " + table); }

  TempHome home;
  FakeClock clock;
  WatchedReader reader;
  std::optional<HistoryIndex> index;
};

TEST_F(History, ReadsOnlyWhatWasAppended) {
  home.Write(file(1), said("first\\n  words") + said("second"));
  EXPECT_THAT(best("second"), testing::FieldsAre("claude", kFirstId, "/w", "first words", "\uE000second\uE001",
                                                 clock.Now(), testing::Gt(0)));

  Strings read;
  reader.after_record = [&](const HistoryMessage& message) { read.push_back(message.text); };
  // From here on the hook sees only what the reopened index reads. The first two messages must not
  // show up in `read`.
  open();
  home.Append(file(1), Lines({R"({"type":"ai-title","aiTitle":"Named"})"}) + said("third") + "{\"torn");
  EXPECT_EQ(best("third").title, "Named");
  EXPECT_EQ(find("first"), "1");
  EXPECT_THAT(read, ElementsAre("Named", "third"));
  // The three spoken messages. The title record changes only the session, and the torn line waits
  // until its end is written.
  EXPECT_EQ(rows("messages"), 3);
}

TEST_F(History, ReadsARewrittenFileAgainAndForgetsADeletedOne) {
  // The old time makes the rewrite below count as changed, since "apple" and "melon" give files of
  // equal size.
  Touch(home.Write(file(1), said("apple")), Now() - 1h);
  EXPECT_EQ(find("apple"), "1");
  // Each text takes another way to a full reread: "melon" and "watermelon" leave the file long
  // enough but change its head, while "fig" makes it shorter than the stored offset.
  for (const std::string text : {"melon", "watermelon", "fig"}) {
    Touch(home.Write(file(1), said(text)), Now());
    EXPECT_EQ(best(text).title, text);
    EXPECT_EQ(rows("messages_fts"), 1);
  }

  home.Write(file(1, "q"), said("pear"));
  // Both files belong to one session, which already has a title from its first prompt, so the
  // later prompt does not replace it.
  EXPECT_EQ(best("pear").title, "fig");
  Remove(home / file(1));
  EXPECT_EQ(find("fig"), "");
  // The session still has a message in the other file, so its row and title outlive the first
  // file.
  EXPECT_EQ(best("pear").title, "fig");
  Remove(home / file(1, "q"));
  EXPECT_EQ(find("pear"), "");
  for (const char* table : {"sources", "sessions", "messages", "messages_fts"}) EXPECT_EQ(rows(table), 0) << table;
}

TEST_F(History, AFileGoesInWholeOrNotAtAll) {
  LogCapture log;
  home.Write(file(1), said("fruit") + said("poison"));
  home.Write(file(2), said("fruit"));
  reader.after_record = [&](const HistoryMessage& message) {
    // The file's transaction is still open, so a search on another connection finds nothing of it
    // yet.
    EXPECT_THAT(index->Search({}, "fruit", 0), IsEmpty());
    if (message.text == "poison") throw Error("unreadable");
  };
  // Session 1 also said "fruit", but that message was rolled back together with the rest of its
  // file.
  EXPECT_EQ(find("fruit"), "2");
  EXPECT_THAT(log.text(), AllOf(HasSubstr("historyindex: файл пропущен"), HasSubstr("unreadable")));

  CancelScope pass;
  reader.after_record = [&](const HistoryMessage&) { pass.Cancel(); };
  EXPECT_THAT([&] { index->Refresh(pass); }, ThrowsSentinel(ErrCanceled));
  // The one row is session 2's. Its file is unchanged and was not read again, and the cancelled
  // file left nothing behind.
  EXPECT_EQ(rows("messages"), 1);
  reader.after_record = nullptr;
  EXPECT_EQ(find("poison"), "1");
}

TEST_F(History, KeepsVersionOneAndRebuildsAnyOther) {
  home.Write(file(1), said("apple"));
  EXPECT_EQ(find("apple"), "1");
  // Turns the database into one of version 1, whose sources had no `head` column.
  database().Script("ALTER TABLE sources DROP COLUMN head; PRAGMA user_version = 1");
  open();
  EXPECT_EQ(rows("messages"), 1);
  home.Append(file(1), said("pear"));
  EXPECT_EQ(find("pear"), "1");
  // The old row was kept and only the appended line was read. An empty head counts as matching, so
  // reading resumed at the stored offset.
  EXPECT_EQ(rows("messages"), 2);

  database().Script("PRAGMA user_version = 3");
  open();
  EXPECT_EQ(rows("messages"), 0);
  EXPECT_EQ(find("apple"), "1");
  EXPECT_EQ(database().UserVersion(), 2);
}

TEST_F(History, UnderstandsAQuery) {
  home.Write(file(1), said("Café build\\nbroke"));
  // "bu" is a prefix of "build", but the space in "bu " ends the word, and "b" is too short for a
  // prefix. In the last two queries the limit of 16 distinct words decides: "O" repeats "o", which
  // leaves "build" the 16th place, whereas "p" pushes it to the 17th and out.
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"?! \xff", ""},
                                                       {"CAFE", "1"},
                                                       {"bu", "1"},
                                                       {"bu ", ""},
                                                       {"b", ""},
                                                       {"\xff"
                                                        "broke",
                                                        "1"},
                                                       {R"(text:"build" NOT (x*)", "1"},
                                                       {"a b c d e f g h i j k l m n o O build", "1"},
                                                       {"a b c d e f g h i j k l m n o p build", ""}};
  for (const auto& [query, found] : cases) EXPECT_EQ(find(query), found) << query;
  EXPECT_EQ(best("broke cafe").snippet, "\uE000Café\uE001 build \uE000broke\uE001");
}

// A hyphenated word is found as it was written, not by its parts apart nor in another order.
TEST_F(History, FindsAHyphenatedWordWhole) {
  home.Write(file(1), said("please answer q-run-opencode"));
  home.Write(file(2), said("q-run-claude and opencode"));
  home.Write(file(3), said("the one q-opencode"));
  home.Write(file(4), said("opencode run q"));
  const std::pair<const char*, const char*> cases[] = {
      {"q-run-opencode", "1"}, {"Q-Run-OpenCode ", "1"},   {"q-run-op", "1"},       {"q-run", "12"},
      {"q-opencode-one", ""},  {"opencode q-run", "1243"}, {"q-opencode one", "3"}, {"run-q", "4"}};
  // For "opencode q-run", sessions 1 and 2 hold both terms and lead. Sessions 4 and 3 follow from
  // the pass for any word, as they hold only "opencode".
  for (const auto& [query, found] : cases) EXPECT_EQ(find(query), found) << query;
  EXPECT_EQ(best("q-run-opencode").snippet, "please answer \uE000q-run-opencode\uE001");
}

TEST_F(History, RanksByWordsCountAndRecency) {
  const Duration year = 365 * 24h;
  home.Write(file(1), said("red green", year) + said("red thing", year));
  home.Write(file(2), said("red thing", year));
  home.Write(file(3), said("red thing", year) + said("red thing", year));
  home.Write(file(4), said("red thing"));
  // Twenty messages without "red" keep that word rare. bm25 gives almost no weight to a word found
  // in most rows.
  home.Write(file(5), Join(Strings(20, said("other things")), ""));
  // The trailing space keeps "green" a whole word. Session 1 leads with both words, 4 is recent, 3
  // says "red" twice and 2 once.
  EXPECT_EQ(find("red green "), "1432");
  EXPECT_EQ(find("red green ", 2), "14");

  const auto hits = index->Search({}, "red green ", 0);
  // Sessions 4 and 2 differ only in age: the recency factor is 1 + 1 today and about 1 + 0 after a
  // year.
  EXPECT_NEAR(hits[1].score / hits[3].score, 2, 1e-6);
  // Two matching messages against one: 1 + 0.15 * ln 2 = 1.10397.
  EXPECT_NEAR(hits[2].score / hits[3].score, 1.10397, 1e-4);
}

TEST_F(History, RunsAfterADelayThenOnTimeOrWhenKicked) {
  TaskGroup loop;
  loop.Go("index", [&](const Context& ctx) { index->Run(ctx, 20s, 5min); });
  ASSERT_TRUE(clock.WaitForSleepers());
  EXPECT_TRUE(index->Indexing() && index->Stale(1min));
  clock.Advance(20s);
  // The loop sleeps again only after its first pass, so the checks below do not race with it.
  ASSERT_TRUE(clock.WaitForSleepers());
  EXPECT_FALSE(index->Indexing() || index->Stale(1min));

  // 61 seconds is past the one-minute age but far short of the 5 minute interval, so only the kick
  // can bring the next pass.
  clock.Advance(61s);
  EXPECT_TRUE(index->Stale(1min));
  index->Kick();
  EXPECT_TRUE(Eventually([&] { return !index->Stale(1min); }));
}

TEST(HistorySources, AreAllAgentsButOpenCode) {
  Strings agents;
  for (const HistorySource& source : HistorySources()) agents.push_back(source.agent);
  // An agent is in the list if it implements HistoryReader, and the order is that of All().
  EXPECT_THAT(agents, ElementsAre("claude", "codex", "grok", "agy", "pi"));
}

}  // namespace
}  // namespace orvane::agents
