/*
 * Runs the functions that read opencode's database against real SQLite files in a temporary home.
 * The first test goes step by step from no file, through a database without tables, to one with
 * sessions. The others share a fixture that makes the tables and two sessions, and whose add()
 * writes messages and their parts into ses_a.
 */
#include "agents/opencode/opencode.h"

#include "base/sqlite.h"
#include "base/testing/testing.h"

namespace orvane::agents {
namespace {

TEST(OpenCode, TellsWhenASessionChanged) {
  TempHome home;
  EXPECT_EQ(OpenCodeDBPath(), home / ".local/share/opencode/opencode.db");
  // A space, # and ? would have a special meaning if the path were read as a URI; the folder must
  // work all the same.
  home.SetEnv("XDG_DATA_HOME", home / "a #b?c");
  const Path path = OpenCodeDBPath();
  // Try hands back the error that was thrown, so value() also fails the test when nothing was
  // thrown.
  const auto errnum_for = [&](const std::string& id) {
    return Try([&] { OpenCodeSessionUpdated(path, id); }).value().errnum();
  };
  EXPECT_EQ(errnum_for("s"), ENOENT);
  EXPECT_THAT([&] { OpenCodeSessionUpdated(home.path(), "s"); }, ThrowsText("is not a regular file"));

  MakeDirs(path.parent_path());
  // Opening creates the database but no tables, so the next error comes from the query and carries
  // the "opencode" prefix.
  sqlite::Database db(path);
  EXPECT_THAT([&] { OpenCodeSessionUpdated(path, "s"); }, ThrowsText("opencode: no such table"));
  db.Script("CREATE TABLE session(id, time_updated); INSERT INTO session VALUES('s', 1234), ('unset', NULL)");
  EXPECT_EQ(OpenCodeSessionUpdated(path, "s"), 1234);
  // The query leaves out a NULL time, so this session fares like an unknown one.
  EXPECT_EQ(errnum_for("unset"), ENOENT);
  EXPECT_EQ(errnum_for("unknown"), ENOENT);
}

// The tables of opencode's database that are read, as opencode writes them.
class OpenCodeDatabase : public testing::Test {
 protected:
  // ses_sub shares the folder and the time of ses_a and differs by its parent, so a query that
  // forgot parent_id would return both.
  OpenCodeDatabase() {
    db.Script(R"(
      CREATE TABLE session(id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT NOT NULL, title TEXT NOT NULL,
                           time_updated INTEGER NOT NULL, time_archived INTEGER);
      CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL,
                           data TEXT NOT NULL);
      CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL, data TEXT NOT NULL);
      INSERT INTO session VALUES('ses_a', NULL, '/w', 'New session - 2026-12-30', 1000, NULL),
                                ('ses_sub', 'ses_a', '/w', 'helper', 1000, NULL);)");
  }
  // Part ids are the message's id and an index, such as msg_1_0. They sort as text, so more than
  // ten parts would come out of order: _10 goes before _2.
  void add(const std::string& id, int64_t at_ms, const std::string& data, const Strings& parts) {
    db.Exec("INSERT INTO message VALUES(?, 'ses_a', ?, ?)", id, at_ms, data);
    for (size_t i = 0; i < parts.size(); ++i) {
      db.Exec("INSERT INTO part VALUES(?, ?, 'ses_a', ?)", fmt::format("{}_{}", id, i), id, parts[i]);
    }
    db.Exec("UPDATE session SET time_updated = ? WHERE id = 'ses_a'", at_ms);
  }
  // The order of the members matters: path is worked out from the environment that home sets up,
  // and db is closed before home goes away.
  TempHome home;
  const Path path = [] {
    MakeDirs(OpenCodeDBPath().parent_path());
    return OpenCodeDBPath();
  }();
  sqlite::Database db{path};
};

TEST_F(OpenCodeDatabase, SumsTheAnswersOfATurn) {
  add("msg_1", 2000, R"({"role":"user"})", {});
  add("msg_2", 2001,
      R"({"role":"assistant","cost":0.5,"tokens":{"input":11,"output":7,"reasoning":2,"cache":{"read":3,"write":1}}})",
      {});
  add("msg_3", 2002,
      R"({"role":"assistant","cost":0.25,"tokens":{"input":11,"output":7,"cache":{"read":0,"write":0}}})", {});
  // Input is 11 + 11 = 22, and output 7 + 2 + 7 = 16 with the reasoning of the first answer. The
  // user's message lies within the time but is not counted.
  const OpenCodeUsage all = OpenCodeUsageSince(path, "ses_a", 2000);
  EXPECT_EQ(std::tuple(all.input, all.output, all.cache_read, all.cache_write, all.messages),
            std::tuple(22, 16, 3, 1, 2));
  EXPECT_DOUBLE_EQ(all.cost_usd, 0.75);
  // The starting time is inclusive, so msg_3, begun at exactly 2002, still counts.
  EXPECT_EQ(OpenCodeUsageSince(path, "ses_a", 2002).messages, 1);
  EXPECT_EQ(OpenCodeUsageSince(home / "none.db", "ses_a", 0).messages, 0);
}

// A window tells its conversation by what its user wrote: the latest first, without what opencode adds itself.
TEST_F(OpenCodeDatabase, GivesTheLatestPromptsOfAFoldersConversations) {
  add("msg_1", 2000, R"({"role":"user"})", {R"({"type":"text","text":"first words"})", R"({"type":"file"})"});
  add("msg_2", 2001, R"({"role":"assistant"})", {R"({"type":"text","text":"an answer"})"});
  // Of these five parts two remain: the synthetic one, the blank one and the one that is not JSON
  // drop out, and the lone surrogate becomes U+FFFD.
  add("msg_3", 2002, R"({"role":"user"})",
      {R"({"type":"text","text":"then more"})", R"({"type":"text","synthetic":true,"text":"Called a tool"})",
       R"({"type":"text","text":" "})", "{not json", R"({"type":"text","text":"lone \ud800 half"})"});
  // The newest message, but its role cannot be read, so its text must not pass for the user's.
  add("msg_4", 2003, "{not json", {R"({"type":"text","text":"of no known message"})"});
  const std::vector<Agent::Written> recent = OpenCodeAgent().RecentPrompts("/w");
  ASSERT_EQ(recent.size(), 1u) << "a sub-agent's conversation is its parent's";
  EXPECT_EQ(recent[0].session_id, "ses_a");
  // Messages come newest first, while the parts within one keep their own order.
  EXPECT_THAT(recent[0].prompts, ElementsAre("then more", "lone \uFFFD half", "first words"));
  EXPECT_THAT(OpenCodeAgent().RecentPrompts("/elsewhere"), IsEmpty());
}

}  // namespace
}  // namespace orvane::agents
