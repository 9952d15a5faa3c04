/*
 * Checks the text helpers and whole digests against exact strings, and the cache against files in
 * a temporary home. A build runs in the background and a request returns the result before it, so
 * the cache tests ask, wait for the builds to end and ask again. The interval between builds and
 * the idle limit are reached by advancing a fake clock, not by sleeping.
 */
#include "agents/digests.h"

#include "agents/digest/render.h"
#include "agents/digest/text.h"
#include "agents/testing/transcripts.h"
#include "base/testing/fake_clock.h"

namespace orvane::agents {
namespace {

TEST(DigestText, KeepsWhatTheUserMeant) {
  // Pairs of what was typed and what must remain. /clear vanishes because its arguments are blank,
  // /model stays because of opus, and the last case also drops a byte that is not valid UTF-8.
  const std::pair<const char*, const char*> cases[] = {
      {"<command-message>clear</command-message><command-name>/clear</command-name><command-args> </command-args>", ""},
      {"<command-name>/model</command-name>\n<command-args>opus</command-args>", "/model opus"},
      {"see <pasted_content id=\"1\">\n a\nb </pasted_content>", "see [pasted]\na\nb\n[/pasted]"},
      {"<bash-input> ls </bash-input><bash-stdout>a\nb</bash-stdout>", "! ls"},
      {" a < b\xff <system-reminder>\n</system-reminder>", "a < b"},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(UserText(typed), expected);
}

TEST(DigestText, CutsByCharacters) {
  // Six bytes but three code points, so the text is within the limit and stays whole.
  EXPECT_EQ(CapMiddle("ééé", 3), "ééé");
  EXPECT_EQ(CapMiddle("абвгдежзик", 6), "абвг\n[… 4 chars omitted …]\nик");
  EXPECT_EQ(RuneCount(CapHint(std::string(900, 'x'))), 800);
  // The blank line is not counted. The second line is cut to 4 runes and loses its trailing space,
  // and the closing ellipsis stands for the fourth line, d.
  EXPECT_EQ(FirstLines("# a \n\nb c d\nc\nd", 3, 4), "a\nb c…\nc …");
  // Only A and E become bold: B has no space after its mark, C has seven marks, and D is inside a
  // fence.
  EXPECT_EQ(DemoteHeadings(" ## A \n#B\n####### C\n```\n# D\n```\n# E"), "**A**\n#B\n####### C\n```\n# D\n```\n**E**");
}

TEST(DigestText, RendersAConversation) {
  Conversation conversation;
  conversation.cwd = "/w";
  conversation.branch = "main";
  conversation.AddUser("# Fix it");
  // The repeated message must not open a second exchange, since the digest below has it once.
  conversation.AddUser("# Fix it");
  // Shown among the calls, yet missing from the changed files, although the tool's name contains
  // write.
  conversation.AddTool("TodoWrite", {.file_path = "/w/todo"});
  for (int i = 0; i < 8; ++i) conversation.AddTool(i % 3 ? "Read" : "Edit", {.file_path = i % 3 ? "/x" : "/w/a.c"});
  conversation.AddUser("<agent-message from=\"b\">all clear</agent-message>");
  conversation.SetSummary("## So far");
  // Text after the summary begins exchange 2, which has no user message and carries the note on
  // compaction.
  conversation.Chunk(Turn::Role::kAssistant, "Still going");

  EXPECT_EQ(
      RenderDigest(conversation, {"claude", " A\nfix", "", "/t.jsonl", 3 * MiB / 2, FromUnixSeconds(60)}),
      "# Handoff digest: A fix\n\n- Agent: claude\n- Working directory: /w\n- Git branch (as recorded by the agent): "
      "main\n"
      "- Raw transcript, for details only: /t.jsonl (1.5 MB)\n"
      "- Built by Orvane at 1970-01-01T00:01:00Z, mechanically (no LLM): 2 exchanges — 2 in full, 0 shortened, 0 as "
      "one line, 0 omitted.\n"
      "- Files changed by the agent (from edit/write tool calls; check `git status` for the real state):\n  - a.c\n\n"
      "Tool outputs, reasoning and text injected by the agent harness are left out. Lines starting with → are tool "
      "calls (name and a short argument), not their results.\n\n"
      "## Earlier history (agent's own summary)\n\n**So far**\n\n## Conversation (oldest first)\n\n"
      "### 1. User\n\n**Fix it**\n\n**Agent:**\n\n→ TodoWrite(todo)\n→ Edit(a.c)\n→ Read(/x)\n"
      "→ … 4 more tool calls: Read×3, Edit×1\n→ Edit(a.c)\n→ Read(/x)\n\n[agent report] all clear\n\n"
      "_— the agent compacted its context here; earlier exchanges are covered by the summary above —_\n\n"
      "### 2. User\n\n_(no user message: the agent continued on its own)_\n\n**Agent:**\n\nStill going\n\n");
  // Without a subject or turns, the facts that have no value leave no line, so the build line
  // directly follows the title.
  EXPECT_THAT(RenderDigest({}, {}),
              AllOf(StartsWith("# Handoff digest: agent conversation\n\n- Built"), EndsWith("_No messages yet._\n")));
}

TEST(DigestText, GivesUpTheOldestFirst) {
  Conversation conversation;
  for (int i = 1; i <= 100; ++i) {
    conversation.AddUser(fmt::format("ask {}", i));
    conversation.AddTool("Bash", {});
    conversation.AddAssistant(fmt::format("answer {}", i));
  }
  // The blank line between 40 and 41 is the one that body adds where the list ends.
  EXPECT_THAT(RenderDigest(conversation, {}),
              AllOf(HasSubstr("100 exchanges — 20 in full, 40 shortened, 40 as one line, 0 omitted."),
                    HasSubstr("- **40.** ask 40 → answer 40 [1 tool calls]\n\n### 41. User (shortened)\n\nask 41\n\n"
                              "**Agent (last reply, shortened):** answer 41\n\n→ 1 tool calls: Bash×1\n\n### 42.")));
  // Runs through 13 budgets from 1000 to 6988, so the cut falls at different exchanges.
  for (size_t budget = 1000; budget < 7000; budget += 499) {
    const std::string digest = RenderDigest(conversation, {}, budget);
    EXPECT_LE(RuneCount(digest), budget);
    // The space after ask 1 matters: without it, ask 100 would match too.
    EXPECT_THAT(digest, AllOf(HasSubstr("_Exchanges 1–"), HasSubstr("### 100. User\n"), Not(HasSubstr("ask 1 "))));
  }
}

TEST(DigestText, ForgetsTheOldestOfTooManyTurns) {
  Conversation conversation;
  // Adds 20,001 turns, numbered from 0. With 5001 in front, the oldest 5001 are gone and at most
  // 15,000 are left.
  for (int i = 0; i <= 20'000; ++i) conversation.AddAssistant(std::to_string(i));
  EXPECT_EQ(conversation.Snapshot().front().text, "5001");
}

// Drives one Digests over a single transcript, whose session id holds characters that the file
// name must not keep.
class DigestCache : public testing::Test {
 protected:
  // The text goes into the JSON as it is, so it must need no escaping.
  static std::string reply(const std::string& text) {
    return R"({"type":"assistant","message":{"content":")" + text + "\"}}\n";
  }
  DigestInfo ask() { return digests.DigestFor(*ByBin("claude"), "/w", "a/ b", home / "t.jsonl"); }
  // The first request starts a build if one is due, and the second fetches what it left.
  DigestInfo settled() {
    ask();
    EXPECT_TRUE(digests.WaitIdle(Patiently()));
    return ask();
  }

  TempHome home;
  FakeClock clock;
  // Declared after the clock, which it holds by reference, so it is destroyed first.
  Digests digests{home / "out", clock};
};

TEST_F(DigestCache, RebuildsInTheBackgroundFromWhatWasAppended) {
  const std::string start = Lines({R"({"type":"user","message":{"content":"ask"}})"}) + reply("one");
  home.Write("t.jsonl", start);
  EXPECT_EQ(digests.DigestFor(*ByBin("agy"), "/w", "a", home / "t.jsonl"), DigestInfo());
  EXPECT_EQ(ask(), DigestInfo());
  const DigestInfo first = settled();
  EXPECT_EQ(first, (DigestInfo{home / "out/digest-claude-a_b.md", std::ssize(ReadFile(first.path)), "ask", "one"}));
  // One file also shows that the request for agy wrote none.
  EXPECT_THAT(ListDir(home / "out"), SizeIs(1));

  // The replacement is as long as the original, so the offset still fits. Finding one instead of
  // not in the later digest proves that the old part was not read again.
  home.Write("t.jsonl", ReplaceAll(start, "one", "not") + reply("two"));
  clock.Advance(4s);
  // After 4 s the change is held back by the 5 s interval, and one more second lets it through.
  EXPECT_EQ(settled(), first);
  clock.Advance(1s);
  EXPECT_EQ(settled().last_assistant_message, "two");
  EXPECT_THAT(ReadFile(first.path), EndsWith("ask\n\n**Agent:**\n\none\n\ntwo\n\n"));

  // Now shorter than the offset, so the conversation starts over and the old prompt is gone.
  home.Write("t.jsonl", reply("anew"));
  clock.Advance(5s);
  EXPECT_EQ(settled().last_user_prompt, "");
  // Beyond the 30 minutes of idle life, the entry is swept and the answer is empty as at the
  // start.
  clock.Advance(31min);
  EXPECT_EQ(ask(), DigestInfo());
}

TEST_F(DigestCache, AFailedBuildWaitsForAChangeAndRepeatsNothing) {
  LogCapture log;
  home.Write("t.jsonl", reply("one"));
  // A plain file where the directory should be makes the write fail after the transcript has been
  // read.
  home.Write("out", "in the way");
  EXPECT_EQ(settled(), DigestInfo());
  EXPECT_THAT(log.text(), HasSubstr("digest: сборка не удалась"));

  // Neither a free path nor the elapsed interval brings a new try while the transcript is the
  // same.
  Remove(home / "out");
  clock.Advance(5s);
  EXPECT_EQ(settled(), DigestInfo());
  // The new stamp allows a build, and one must appear just once although the failed build had read
  // it already.
  home.Append("t.jsonl", reply("two"));
  EXPECT_THAT(ReadFile(settled().path), EndsWith("**Agent:**\n\none\n\ntwo\n\n"));
}

}  // namespace
}  // namespace orvane::agents
