/*
 * Tests how PiAgent picks a transcript and what it reads from one, on files written into a
 * temporary home. The first test depends on the files' ages, since the newest match wins, so each
 * file gets its own age.
 */
#include "agents/pi/pi.h"

#include "agents/testing/transcripts.h"

namespace orvane::agents {
namespace {

class Pi : public testing::Test {
 protected:
  // The name includes the folder but not the extension; age sets the file's time back from now.
  Path session(const std::string& name, const std::string& text, Duration age = 0s) {
    return Touch(home.Write(".pi/agent/sessions/" + name + ".jsonl", text), Now() - age);
  }
  // Doubled braces are literal ones to fmt. The values go in unescaped, so they must hold no
  // quotes or backslashes.
  static std::string header(const std::string& id, const std::string& cwd) {
    return fmt::format(R"({{"type":"session","id":"{}","cwd":"{}"}})", id, cwd);
  }

  TempHome home;
  const PiAgent agent;
};

TEST_F(Pi, TrustsTheHeaderOverTheFolder) {
  // Older than its neighbour below, and outside a directory's own folder only the newest is looked
  // at, so "/b" finds nothing.
  session("--stray--/hidden", header("hidden", "/b"), 2h);
  const Path stray = session("--stray--/x", header("stray", "/a/c:d"), 1h);
  EXPECT_EQ(agent.ResolveSessionID("/a/c:d", 0), "stray");
  EXPECT_EQ(agent.ResolveSessionID("/b", 0), "");

  // Now the directory has its own folder: "own" beats "older" by age, and "stray" by place
  // although that is newer.
  session("--a-c-d--/1", header("older", "/a/c:d"), 4h);
  session("--a-c-d--/2", header("own", "/a/c:d"), 3h);
  // The newest of all, but without a header: it cannot answer for a directory, yet its id is found
  // in its name.
  const Path named = session("--a-c-d--/x.named", "broken");
  EXPECT_EQ(agent.ResolveSessionID("/a/c:d", 0), "own");
  EXPECT_EQ(agent.TranscriptPath("/a/c:d", "named"), named);
  EXPECT_EQ(agent.TranscriptPath("/a/c:d", "stray"), stray);
  // hidden, stray, older and own; the broken one is missing.
  EXPECT_THAT(agent.ListSessions(), SizeIs(4));
  EXPECT_THAT(HistoryOf(agent, named), IsEmpty());
}

TEST_F(Pi, ReadsUsageCommandsAndWhatWasSaidAmongBadLines) {
  const std::string reply =
      R"({"type":"message","id":"e","message":{"role":"assistant","model":"m","usage":{"input":10,"output":20,)"
      R"("cacheRead":30,"cacheWrite":40},"content":[{"type":"text","text":"sure"},)"
      R"({"type":"toolCall","id":"1","name":"bash","arguments":{"command":"ls"}},)"
      R"({"type":"toolCall","id":"2","name":"edit","arguments":{"path":"a.c"}}]}})";
  // The last number is the context, 10 + 20 + 30 + 40, as the line gives no total.
  EXPECT_THAT(agent.ParseUsageLine(reply), ElementsAre(UsageDelta{"e", "m", 10, 20, 30, 40, 0, 0, 1, 100}));
  // Without the usage key all counts stay 0, and nothing is reported.
  EXPECT_THAT(agent.ParseUsageLine(ReplaceAll(reply, "usage", "other")), IsEmpty());
  // The edit call has no command, so only the bash call counts.
  EXPECT_THAT(agent.ParseCommandEvents(reply), ElementsAre(testing::FieldsAre("1", "ls", "bash", Time())));

  // The tool's result appears in neither reading below, and the compaction shows only in the
  // second.
  const Path path = session(
      "--w--/s", AmongBadLines({header("s", "/w"), R"({"type":"message","message":{"role":"user","content":"go"}})",
                                R"({"type":"message","message":{"role":"toolResult","content":"out"}})",
                                R"({"type":"compaction","summary":"so far"})", reply}));
  EXPECT_THAT(HistoryOf(agent, path), ElementsAre("session|/w|", "user||go", "assistant||sure"));
  EXPECT_THAT(RetoldFrom(agent, path), ElementsAre("user|go", "compact|", "assistant|sure", "tool|bash(ls)",
                                                   "tool|edit(a.c)", "summary|so far", "files|a.c", "place|/w"));
}

}  // namespace
}  // namespace orvane::agents
