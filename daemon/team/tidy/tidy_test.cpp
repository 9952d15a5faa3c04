#include "base/json.h"
#include "base/process.h"
#include "team/testing/team_fixture.h"

namespace orvane::team {
namespace {

class TidyTest : public TeamFixture {
 protected:
  TidyTest() {
    Hire(R"("memoryTidy": {"enabled": true, "dailyAt": "13:00"})");
    SetMemory("- tea\n- milk\n");
    window_ = Open();
    host_.Log(window_, {User("I like cake, Bearer abcdef0123456789abcdef")});
  }

  // The agent notes its prompt and its folder, and then runs `script`.
  void Agent(const std::string& script) { home_.Script("bin/claude", "cat > ~/prompt; pwd > ~/cwd\n" + script); }
  static std::string Answer(std::string_view text) {
    const json::Value usage = json::Object{{"input_tokens", 7}};
    const json::Value result = json::Object{{"type", "result"}, {"result", text}, {"usage", usage}};
    return "printf '%s\\n' " + ShellQuote(json::Encode(result));
  }

  api::MemoryJournalEntry Tidy() { return team_->RunMemoryTidy({}, About<api::RunMemoryTidyRequest>()).entry(); }

  // Lets that much time pass, and waits until the loop has done its tick.
  void Pass(Duration time) {
    ASSERT_TRUE(clock_.WaitForSleepers());
    clock_.Advance(time);
    ASSERT_TRUE(clock_.WaitForSleepers());
  }

  std::string window_;
};

TEST_F(TidyTest, AppliesAProposalButForBlockedFacts) {
  SetMemory("- tea\n");
  Deliver(window_);
  Agent(Answer(
      R"({"new_memory_md": "- cake\r\n- Milk", "file_to_topics": [{"topic": "drinks", "append_markdown": "- tea\n"}]})"));
  const auto entry = Tidy();
  EXPECT_EQ(entry.summary(), "Tidied memory: +1 added, 1 filed, -1 removed, 1 guarded");
  EXPECT_EQ(entry.diff_preview(),
            "- - tea\n+ - cake\n> memory/drinks.md (+1 lines)\n! archived (re-add guard): - Milk");
  EXPECT_EQ(entry.model(), "haiku");
  EXPECT_EQ(entry.input_tokens(), 7);
  EXPECT_EQ(Journal().at(0).DebugString(), entry.DebugString());
  EXPECT_EQ(Memory(), "- cake\n");
  EXPECT_EQ(ReadFile(folder().MemoryTopicDir() / "drinks.md"), "# drinks\n\n## 2026-01-05 (tidy-up)\n- tea\n");
  EXPECT_THAT(ReadFile(home_ / "prompt"),
              AllOf(HasSubstr("teammate \"Ada\". Today's date is 2026-01-05.\n"),
                    HasSubstr("```markdown\n- tea\n```\n"), HasSubstr("USER: I like cake"), Not(HasSubstr("abcdef"))));

  EXPECT_EQ(Tidy().reason(), "no_new_activity");
  SetMemory(Facts(0, 61));
  Tidy();
  EXPECT_THAT(ReadFile(home_ / "prompt"),
              AllOf(HasSubstr("under memory/: drinks ("), HasSubstr("No new conversation")));
}

TEST_F(TidyTest, EveryOtherOutcomeIsJournalledAndChangesNothing) {
  EXPECT_EQ(Tidy().summary(), "Skipped: claude is not installed on this Mac");
  const struct {
    std::string script, reason, summary;
  } cases[] = {
      {"echo ' no login ' >&2; exit 3", "exec_failed", "no login"},
      {"exit 3", "exec_failed", "exit status 3"},
      {Answer("sorry"), "invalid_output", "no valid JSON object"},
      {Answer("{}"), "invalid_proposal", "decode tidy proposal: "},
      {Answer(R"({"new_memory_md": null})"), "invalid_proposal", "decode tidy proposal: "},
      {Answer(R"({"new_memory_md": 5})"), "invalid_proposal", "decode tidy proposal: "},
      {Answer(R"({"new_memory_md": "", "file_to_topics": [{"topic": "../x"}]})"), "invalid_topic",
       "invalid_topic: topic"},
  };
  for (const auto& c : cases) {
    Agent(c.script);
    const auto entry = Tidy();
    EXPECT_EQ(entry.reason(), c.reason);
    EXPECT_THAT(entry.summary(), HasSubstr(c.summary));
    EXPECT_EQ(Journal().at(0).id(), entry.id());
    EXPECT_EQ(Memory(), "- tea\n- milk\n");
  }

  host_.limits = {Proto<api::AgentLimits>(R"({"agent": "claude", "windows": [
      {"kind": "LIMIT_KIND_MONTHLY", "usedPercent": 99}, {"kind": "LIMIT_KIND_SESSION", "usedPercent": 95, "resetsAtMs": 1},
      {"kind": "LIMIT_KIND_WEEKLY", "usedPercent": 84.7}]})")};
  EXPECT_EQ(Tidy().summary(), "Skipped due to quota limit (limit: weekly 85%)");
  EXPECT_EQ(CountRawLines(ReadFile(folder().MemoryJournalPath())), std::size(cases) + 2);
}

TEST_F(TidyTest, ReadsTheMirrorOfASegmentWhereverThereIsOne) {
  MakeDirs(DirName(folder().SegmentMirrorPath(0)));
  WriteFile(folder().SegmentMirrorPath(0), chat::Encode(User("I like mirrors")));
  Agent(Answer(R"({"new_memory_md": "- tea\n- milk\n"})"));
  Tidy();
  EXPECT_THAT(ReadFile(home_ / "prompt"), AllOf(HasSubstr("USER: I like mirrors"), Not(HasSubstr("cake"))));
}

TEST_F(TidyTest, ALateAnswerIsNotApplied) {
  Restart({.timeout = 600ms});
  Agent(Answer(R"({"new_memory_md": ""})") + "; sleep 100 & echo $! > ~/child; wait");
  EXPECT_EQ(Tidy().summary(), "Timed out after 1s");
  EXPECT_EQ(Memory(), "- tea\n- milk\n");
  // What the agent started goes with it, and so does its folder.
  const auto child = ParseInt<pid_t>(Trim(ReadFile(home_ / "child")));
  ASSERT_TRUE(child);
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(*child); }));
  EXPECT_FALSE(Exists(Trimmed(ReadFile(home_ / "cwd"))));
}

TEST_F(TidyTest, AnEditDuringTheRunIsKeptAndASecondRunRefused) {
  Agent("while [ ! -e ~/go ]; do sleep 0.01; done; " + Answer(R"({"new_memory_md": "- cake"})"));
  TaskGroup tasks;
  tasks.Go("tidy", [&](const Context&) { EXPECT_EQ(Tidy().reason(), "memory_changed_during_run"); });
  EXPECT_TRUE(Eventually([&] { return Exists(home_ / "cwd"); }));
  EXPECT_TRUE(Get().tidy_running());
  EXPECT_THAT([&] { Tidy(); }, ThrowsCode(Code::kFailedPrecondition, "tidy-up is already running"));
  SetMemory("- mine\n");
  home_.Write("go", "");
  tasks.Wait();
  EXPECT_EQ(Memory(), "- mine\n");
  EXPECT_FALSE(host_.emitted().back().employee().tidy_running());
  EXPECT_EQ(Tidy().status(), api::MEMORY_JOURNAL_STATUS_SUCCEEDED);  // the same chat is offered again
}

TEST_F(TidyTest, RunsOnceADayButNotJustAfterAWakeNorTooLate) {
  std::atomic<bool> dark_wake = true;
  host::WakeGuard wake([&] {
    return host::PowerSnapshot{clock_.Now(), clock_.Monotonic().time_since_epoch(), dark_wake};
  });
  Restart({.wake = &wake});
  Agent("exit 1");
  TaskGroup loop;
  loop.Go("loop", [&](const Context& ctx) { team_->RunMemoryTidyLoop(ctx); });

  Pass(90min);
  EXPECT_THAT(Journal(), IsEmpty());
  dark_wake = false;
  for (int i = 0; i < 3; ++i) Pass(10min);
  ASSERT_THAT(Journal(), SizeIs(1));
  EXPECT_EQ(Journal()[0].trigger(), api::MEMORY_JOURNAL_TRIGGER_SCHEDULED);

  Pass(30h);  // to 20:00 of the next day
  EXPECT_THAT(Journal(), SizeIs(1));
  Pass(18h);
  EXPECT_THAT(Journal(), SizeIs(2));
}

}  // namespace
}  // namespace orvane::team
