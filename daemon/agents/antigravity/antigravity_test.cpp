/*
 * Tests the adapter against a temporary home holding hand-made agy files. The helpers varint and
 * nested encode step payloads, the fixture stores them in a real SQLite database, and the tests
 * compare the exported Markdown. The last test feeds raw bytes to WireMessage without a database.
 */
#include "agents/antigravity/antigravity.h"

#include "agents/antigravity/export.h"
#include "agents/antigravity/wire.h"
#include "agents/testing/transcripts.h"
#include "base/sqlite.h"

namespace orvane::agents {
namespace {

using namespace std::string_literals;

// Protobuf's base-128 form: seven bits per byte, lowest first, with the high bit set while more
// follow. 300 becomes AC 02.
std::string varint(size_t value) {
  return value < 0x80 ? std::string(1, value) : static_cast<char>(value | 0x80) + varint(value >> 7);
}

// `bytes` as the innermost of nested fields.
std::string nested(std::vector<int> path, std::string bytes) {
  // Wraps from the innermost field outwards. Wire type 2 marks a length-delimited field, so the
  // path {19, 2} with `one` gives 12 03 `one`, then 9A 01 05 before that.
  for (; !path.empty(); path.pop_back()) bytes = varint(path.back() << 3 | 2) + varint(bytes.size()) + bytes;
  return bytes;
}

class Antigravity : public testing::Test {
 protected:
  Antigravity() {
    MakeDirs(database.parent_path());
    SetTranscriptExportDir(home / "transcripts");
  }
  // The export directory is state of the whole process, so it is cleared for the tests that
  // follow.
  ~Antigravity() { SetTranscriptExportDir({}); }

  // The connection stays open, so the steps lie in the write-ahead log only.
  void addStep(int type, const std::string& payload) {
    // The database is created with the first step, which lets a test put a file of its own at that
    // path instead. SQLite numbers `idx` itself, in the order of insertion.
    if (!db) db.emplace(database).Script("CREATE TABLE steps(idx INTEGER PRIMARY KEY, step_type, step_payload)");
    db->Exec("INSERT INTO steps(step_type, step_payload) VALUES(?, ?)", type, sqlite::Blob{payload});
  }

  // The order of these members matters: `database` is built from `home` and `state`, and `db`
  // closes before `home` is destroyed.
  TempHome home;
  const Path state = ".gemini/antigravity-cli";
  const Path database = home / state / "conversations" / (kFirstId + ".db");
  std::optional<sqlite::Database> db;
  const AntigravityAgent agent;
};

TEST_F(Antigravity, KnowsTheLastConversationOfEachDirectory) {
  home.Write(state / "cache/last_conversations.json", R"({"/a":"one","/b":""})");
  EXPECT_EQ(agent.ResolveSessionID("/a", 0), "one");
  EXPECT_EQ(agent.ResolveSessionID("/a/", 0), "");
  // `/b` is left out because its id is empty.
  EXPECT_THAT(agent.ListSessions(), ElementsAre(testing::FieldsAre("one", "/a", testing::_, "", 0)));
  home.Write(state / "cache/last_conversations.json", "[]");
  EXPECT_THAT(agent.ListSessions(), IsEmpty());
}

TEST_F(Antigravity, ReadsPromptsButNotCommandsAmongBadLines) {
  Strings lines;
  for (const char* text : {"first", "/help", " exit ", " ", "exit now"}) {
    lines.push_back(fmt::format(R"({{"display":"{}","workspace":"/w","conversationId":"c"}})", text));
  }
  home.Write(state / "history.jsonl", AmongBadLines(lines));
  EXPECT_THAT(HistoryOf(agent, agent.HistoryFiles().at(0).path), ElementsAre("user|/w|first", "user|/w|exit now"));
}

TEST_F(Antigravity, ExportsAConversation) {
  // The invalid byte is removed first, which leaves 8001 characters: one more than the limit.
  addStep(14, nested({19, 2}, std::string(8000, 'u') + "\xff" + "é"));
  addStep(15, nested({20}, nested({3}, "let\nme think") + nested({1}, " Yes. ")));
  // A second reply step in a row, so its tool call lands under the Assistant heading already
  // there.
  addStep(15, nested({20, 7}, nested({2}, "run") + nested({3}, "{\n}")));
  addStep(99, nested({19, 2}, "unknown"));
  // The tag never ends, so the payload counts as having no fields and the step adds nothing.
  addStep(14, "\xff\xff\xff");
  // The output contains four backticks, so the fence around it needs five.
  addStep(132,
          nested({140}, nested({1}, nested({1}, "toolSummary") + nested({2}, "ran\nit")) + nested({2, 1}, "a ```` b")));
  addStep(17, nested({24, 3, 2}, "broke"));
  addStep(101, nested({114, 4, 4}, "go on"));

  const Path path = agent.TranscriptPath("", kFirstId);
  ASSERT_EQ(path, home / "transcripts" / ("agy-" + kFirstId + ".md"));
  EXPECT_THAT(ReadFile(path),
              AllOf(StartsWith("# agy conversation " + kFirstId + "\n\nExported by Orvane from"),
                    EndsWith("Z. Read-only copy; long blocks are truncated.\n\n## User\n\n" + std::string(8000, 'u') +
                             " …[truncated 1 chars]\n"
                             "\n## Assistant\n\n_Thinking:_ let me think\n\nYes.\n\n- tool `run`: { }\n"
                             "\n## Tool results\n\n**ran it**\n`````text\na ```` b\n`````\n\n"
                             "\n## Error\n\nbroke\n\n## Message from parent agent\n\ngo on\n")));
  EXPECT_THAT(Glob(GetEnv("TMPDIR"), "agy-export-*"), IsEmpty());
}

TEST_F(Antigravity, ExportsAgainOnlyAfterAChangeAndAPause) {
  const Time start = Now() - 1h;
  addStep(14, nested({19, 2}, "one"));
  Touch(database, start - 1min);
  // Staleness compares file times with the `now` passed in, so the export is dated to `start` by
  // hand.
  Touch(ExportAgyConversation(database, start), start);
  addStep(14, nested({19, 2}, "two"));
  // The new step is in the log, but the export is 4 s old, one second short of the pause.
  EXPECT_THAT(ReadFile(ExportAgyConversation(database, start + 4s)), EndsWith("one\n"));
  const std::string second = ReadFile(ExportAgyConversation(database, start + 5s));
  EXPECT_THAT(second, EndsWith("one\ntwo\n"));
  // The pause is long over but nothing has changed. Equal text proves that no export was made,
  // since a new one would carry another time in its header.
  EXPECT_EQ(ReadFile(ExportAgyConversation(database, start + 2h)), second);
}

TEST_F(Antigravity, AFailedExportIsLoggedOnceAndKeepsTheOlderOne) {
  LogCapture log;
  WriteFile(database, "not a database, whatever its name");
  EXPECT_EQ(agent.TranscriptPath("", kFirstId), "");
  const Path older = Touch(home.Write("transcripts/agy-" + kFirstId + ".md", "older"), Now() - 1h);
  // The older export is stale by its dates, so it is the remembered failure that prevents a second
  // attempt.
  EXPECT_EQ(agent.TranscriptPath("", kFirstId), older);
  // Two pieces mean that the message occurs once.
  EXPECT_THAT(Split(log.text(), "экспорт не удался"), SizeIs(2));
}

TEST(Wire, SkipsOtherRecordsAndStopsAtAMalformedOne) {
  // Field 1 as varint, fixed64 and fixed32, then field 1 inside a group of field 2: none is a
  // length-delimited field at the top level. The literals are split so that a hex escape does not
  // swallow the digits after it.
  const std::string others = "\x08\x96\x01"s +
                             "\x09"
                             "12345678" +
                             "\x0d"
                             "1234" +
                             "\x13" + nested({1}, "in a group") + "\x14";
  // The second record claims 127 bytes with 11 left, so reading stops there and `lost` is not
  // reached.
  const std::string bytes = others + nested({1}, "found") +
                            "\x0a\x7f"
                            "short" +
                            nested({1}, "lost");
  EXPECT_THAT(WireMessage(bytes).All(1), SizeIs(1));
  EXPECT_EQ(WireMessage(bytes).Text({1}), "found");
  EXPECT_EQ(WireMessage(bytes).Text({2, 1}), "");
}

}  // namespace
}  // namespace orvane::agents
