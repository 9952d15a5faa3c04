/*
 * Checks that changes of instructions and memory reach a running agent once, and that facts taken
 * out of the memory do not slip back in. Deliver stands for a message that was sent and committed,
 * while a bare PrepareChatMessage stands for one that never arrived. Restart shows that the
 * outcome rests on stored state.
 */
#include "team/testing/team_fixture.h"

namespace orvane::team {
namespace {

class CourierTest : public TeamFixture {
 protected:
  // The memory is written before the window opens, so the agent starts out knowing it and the
  // first delivery has nothing to add.
  void OpenWith(std::string_view memory) {
    Hire();
    SetMemory(memory);
    window_ = Open();
  }

  std::string window_;
};

TEST_F(CourierTest, AnUpdateIsRepeatedUntilItIsDeliveredAndThenNeverAgain) {
  OpenWith("- tea\n");
  EXPECT_EQ(Deliver(window_), "hi");
  EXPECT_TRUE(Edit(R"("role": "QA")").instructions_pending());
  SetMemory("- tea\n- milk\n");
  // The prepared message dies at the end of this statement without a commit: its gate is released,
  // and the update stays pending.
  const std::string undelivered = team_->PrepareChatMessage({}, window_, "hi").text;
  EXPECT_THAT(undelivered,
              AllOf(StartsWith("[Updated instructions for Ada — "),
                    HasSubstr("Name: Ada\nRole: QA\n\n(No custom standing instructions.)\n```\n\n[MEMORY.md"),
                    EndsWith("- milk\n```\n\nhi")));

  Strings texts(4);
  // The gate lets these sends through one at a time, so whichever comes first carries the update
  // and the other three go out bare.
  InParallel(texts.size(), [&](size_t i) { texts[i] = Deliver(window_); });
  EXPECT_THAT(texts, UnorderedElementsAre(undelivered, "hi", "hi", "hi"));
  EXPECT_FALSE(host_.emitted().back().employee().instructions_pending());
  Restart();
  EXPECT_EQ(Deliver(window_), "hi");
  EXPECT_EQ(Deliver("no such window"), "hi");
}

TEST_F(CourierTest, ARemovedFactStaysOutForNinetyDays) {
  OpenWith("- tea\n- [2026-01-01] 2026-03-01 is the release\n");
  SetMemory("- tea\n");
  Deliver(window_);
  Restart();
  // Bullet, leading date and letter case all differ from the removed line, yet it counts as the
  // same fact. The second date belongs to the fact itself.
  SetMemory("- tea\n* [2026-02-02] 2026-03-01 is THE release\n");
  EXPECT_EQ(Deliver(window_), "hi");
  EXPECT_EQ(Memory(), "- tea\n");
  EXPECT_THAT(ReadFile(folder().MemoryArchivePath()),
              EndsWith("(re-add guard)\n* [2026-02-02] 2026-03-01 is THE release\n"));
  EXPECT_EQ(Get().last_tidy().trigger(), api::MEMORY_JOURNAL_TRIGGER_READD_GUARD);
  EXPECT_THAT(ReadFile(folder().MemoryJournalPath()), HasSubstr(R"("trigger":"readd_guard","status":"succeeded")"));

  clock_.Advance(91 * 24h);
  Restart();
  SetMemory("- tea\n- [2026-06-01] 2026-03-01 is the release\n");
  EXPECT_THAT(Deliver(window_), HasSubstr("is the release"));
}

TEST_F(CourierTest, AFactPushedPastTheLoadedLinesIsNotRemoved) {
  OpenWith(Facts(1, 60));
  SetMemory(Facts(0, 61));
  Deliver(window_);
  // Pruning runs before the comparison within a delivery, so a removal wrongly noted by the first
  // would take effect in the second.
  Deliver(window_);
  EXPECT_EQ(Memory(), Facts(0, 61));
}

TEST_F(CourierTest, AnUnreadableMemoryRemovesNothing) {
  OpenWith("- tea\n");
  Remove(folder().MemoryFilePath());
  // A directory in the file's place makes reading fail, which must not be taken for a memory whose
  // facts were all removed.
  MakeDirs(folder().MemoryFilePath());
  EXPECT_EQ(Deliver(window_), "hi");
  Remove(folder().MemoryFilePath());
  SetMemory("- tea\n");
  EXPECT_EQ(Deliver(window_), "hi");
  EXPECT_EQ(Memory(), "- tea\n");
}

}  // namespace
}  // namespace orvane::team
