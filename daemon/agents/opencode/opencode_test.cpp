#include "agents/opencode/opencode.h"

#include "base/sqlite.h"
#include "base/testing/testing.h"

namespace orvane::agents {
namespace {

TEST(OpenCode, TellsWhenASessionChanged) {
  TempHome home;
  EXPECT_EQ(OpenCodeDBPath(), home / ".local/share/opencode/opencode.db");
  home.SetEnv("XDG_DATA_HOME", home / "a #b?c");
  const Path path = OpenCodeDBPath();
  const auto errnum_for = [&](const std::string& id) {
    return Try([&] { OpenCodeSessionUpdated(path, id); }).value().errnum();
  };
  EXPECT_EQ(errnum_for("s"), ENOENT);
  EXPECT_THAT([&] { OpenCodeSessionUpdated(home.path(), "s"); }, ThrowsText("is not a regular file"));

  MakeDirs(path.parent_path());
  sqlite::Database db(path);
  EXPECT_THAT([&] { OpenCodeSessionUpdated(path, "s"); }, ThrowsText("opencode: no such table"));
  db.Script("CREATE TABLE session(id, time_updated); INSERT INTO session VALUES('s', 1234), ('unset', NULL)");
  EXPECT_EQ(OpenCodeSessionUpdated(path, "s"), 1234);
  EXPECT_EQ(errnum_for("unset"), ENOENT);
  EXPECT_EQ(errnum_for("unknown"), ENOENT);
}

// The tables of opencode's database that are read, as opencode writes them.
class OpenCodeHistory : public testing::Test {
 protected:
  OpenCodeHistory() {
    db.Script(R"(
      CREATE TABLE session(id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT NOT NULL, title TEXT NOT NULL,
                           time_updated INTEGER NOT NULL, time_archived INTEGER);
      CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL,
                           data TEXT NOT NULL);
      CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL, data TEXT NOT NULL);
      INSERT INTO session VALUES('ses_a', NULL, '/w', 'New session - 2026-12-30', 1000, NULL),
                                ('ses_sub', 'ses_a', '/w', 'helper', 1000, NULL);)");
  }
  void add(const std::string& id, int64_t at_ms, const std::string& data, const Strings& parts) {
    db.Exec("INSERT INTO message VALUES(?, 'ses_a', ?, ?)", id, at_ms, data);
    for (size_t i = 0; i < parts.size(); ++i) {
      db.Exec("INSERT INTO part VALUES(?, ?, 'ses_a', ?)", fmt::format("{}_{}", id, i), id, parts[i]);
    }
    db.Exec("UPDATE session SET time_updated = ? WHERE id = 'ses_a'", at_ms);
  }
  std::vector<std::string> read(uint64_t offset, uint64_t& next) const {
    std::vector<std::string> said;
    next = agent.ReadHistory(agent.HistoryFiles().at(0).path, offset, [&](const HistoryMessage& message) {
      said.push_back(fmt::format("{} {} {}", static_cast<int>(message.role), message.cwd, message.text));
    });
    return said;
  }

  TempHome home;
  const Path path = [] {
    MakeDirs(OpenCodeDBPath().parent_path());
    return OpenCodeDBPath();
  }();
  sqlite::Database db{path};
  const OpenCodeAgent agent;
};

TEST_F(OpenCodeHistory, IsReadByConversationUpToAnAnswerBeingWritten) {
  add("msg_1", 2000, R"({"role":"user"})", {R"({"type":"text","text":"please q-run-opencode"})"});
  add("msg_2", 2001, R"({"role":"assistant","time":{"completed":2002}})",
      {R"({"type":"step-start"})", R"({"type":"tool","tool":"read"})", R"({"type":"text","text":"done it"})"});
  add("msg_3", 2003, R"({"role":"user"})",
      {R"({"type":"text","text":"<context>","synthetic":true})", R"({"type":"text","text":"and again"})"});
  add("msg_4", 2004, R"({"role":"assistant","time":{}})", {R"({"type":"text","text":"half"})"});

  const std::vector<HistoryFile> files = agent.HistoryFiles();
  ASSERT_THAT(files, SizeIs(1)) << "not the helper's";
  EXPECT_EQ(files[0].path, path.native() + "#ses_a");
  EXPECT_EQ(files[0].size, 4u);
  EXPECT_EQ(UnixMs(files[0].modified), 2004);
  uint64_t next = 0;
  EXPECT_THAT(read(0, next), ElementsAre("0 /w ", "1  please q-run-opencode", "2  done it", "1  and again"));
  EXPECT_EQ(next, 3u) << "the answer being written is read later";

  db.Exec("UPDATE message SET data = ? WHERE id = 'msg_4'", R"({"role":"assistant","time":{"completed":2005}})");
  db.Exec("UPDATE session SET title = 'Scripted title'");
  EXPECT_THAT(read(next, next), ElementsAre("2  half", "3  Scripted title"));
  EXPECT_EQ(next, 4u);

  const std::vector<SessionInfo> sessions = agent.ListSessions();
  ASSERT_THAT(sessions, SizeIs(1));
  EXPECT_EQ(sessions[0].id, "ses_a");
  EXPECT_EQ(sessions[0].cwd, "/w");
  EXPECT_EQ(sessions[0].title, "Scripted title");
}

TEST_F(OpenCodeHistory, SumsTheAnswersOfATurn) {
  add("msg_1", 2000, R"({"role":"user"})", {});
  add("msg_2", 2001,
      R"({"role":"assistant","cost":0.5,"tokens":{"input":11,"output":7,"reasoning":2,"cache":{"read":3,"write":1}}})",
      {});
  add("msg_3", 2002,
      R"({"role":"assistant","cost":0.25,"tokens":{"input":11,"output":7,"cache":{"read":0,"write":0}}})", {});
  const OpenCodeUsage all = OpenCodeUsageSince(path, "ses_a", 2000);
  EXPECT_EQ(std::tuple(all.input, all.output, all.cache_read, all.cache_write, all.messages),
            std::tuple(22, 16, 3, 1, 2));
  EXPECT_DOUBLE_EQ(all.cost_usd, 0.75);
  EXPECT_EQ(OpenCodeUsageSince(path, "ses_a", 2002).messages, 1);
  EXPECT_EQ(OpenCodeUsageSince(home / "none.db", "ses_a", 0).messages, 0);
}

}  // namespace
}  // namespace orvane::agents
