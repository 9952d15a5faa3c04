#include "team/testing/team_fixture.h"
#include "team/tidy/prompt.h"
#include "team/tidy/proposal.h"
#include "team/tidy/schedule.h"

namespace orvane::team {
namespace {

TEST(TidyProposal, IsCheckedAgainstTheOldMemory) {
  const std::string secret = "Authorization: Bearer abcdef0123456789abcdef";
  const struct {
    std::string old_memory;
    TidyProposal proposal;
    std::string verdict;
  } cases[] = {
      {Facts(0, 60), {Facts(3, 60)}, ""},
      {Facts(0, 60), {Facts(0, 61)}, "exceeds_max_lines: new MEMORY.md has 61 lines (max 60)"},
      {"", {secret}, "contains_secret: new_memory_md"},
      {"", {"", {{"../x", secret}}}, R"(contains_secret: topic "../x")"},
      {"", {"", {{"../x", "a"}}}, "invalid_topic"},
      {"", {"", {{"archive", "a"}}}, "invalid_topic"},
      {"", {"", {9, {"t", "a"}}}, "too_many_filed: 9 topic appends exceed max 8"},
      {"", {"", {{"t", std::string(4097, '.')}}}, R"(too_many_filed: topic "t" append_markdown is 4097 bytes)"},
      {"", {Facts(0, 13)}, "too_many_new_facts: 13 new facts exceed max 12"},
      {Facts(0, 30), {Facts(0, 19)}, "too_many_removed: removed 11 facts out of 30 (max 10)"},
      {Facts(0, 60), {Facts(0, 44)}, "too_many_removed: removed 16 facts out of 60 (max 15)"},
      {Facts(0, 90), {Facts(0, 57), {{"t", Facts(57, 33)}}}, ""},
      {"", {"", {{"t", " "}}}, R"(not_copied: topic "t" has empty)"},
      {Facts(0, 4), {""}, "not_copied: removed 4 facts without filing them"},
      {Facts(0, 61), {Facts(0, 60)}, "not_copied: removed 1 facts"},
      {Facts(0, 4), {"", {{"t", Facts(0, 1)}}}, "not_copied: only 25% of removed fact keywords"},
      {Facts(0, 4), {"", {{"t", Facts(0, 2)}}}, ""},
  };
  for (const auto& c : cases) {
    const auto rejection = ValidateTidyProposal(c.old_memory, c.proposal);
    const std::string verdict = rejection ? rejection->reason + ": " + rejection->detail : "";
    EXPECT_THAT(verdict, StartsWith(c.verdict));
    EXPECT_EQ(verdict.empty(), c.verdict.empty()) << verdict;
  }
  EXPECT_EQ(ParseTidyProposal(R"({"new_memory_md": ""})").new_memory_md, "");
}

TEST(TidySchedule, FiresOnceAfterItsJitterAndCatchesUpForSixHours) {
  const TimeZone zone = TimeZone::Load("Europe/Berlin");
  const struct {
    const char *daily_at, *slot;
  } cases[] = {
      {"", "2026-01-05T03:00:00+01:00"},
      {"23:59", "2026-01-31T23:59:00+01:00"},
      {"02:30", "2026-03-29T03:30:00+02:00"},  // skipped by the clocks
      {"02:30", "2026-10-25T02:30:00+02:00"},  // repeated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    const Time slot = *ParseRfc3339(c.slot), fire_at = slot + TidyJitter("e", slot, zone);
    EXPECT_LT(fire_at, slot + 15min);
    const TidyRecord record{"e", c.daily_at, UnixMs(slot - 12h)};
    EXPECT_FALSE(TidyDue(record, fire_at - 1s, zone));
    EXPECT_EQ(TidyDue(record, fire_at, zone).value().nominal, slot);
    EXPECT_FALSE(TidyDue(record, fire_at + 6h, zone).value().missed);
    EXPECT_TRUE(TidyDue(record, fire_at + 6h + 1s, zone).value().missed);
    EXPECT_FALSE(TidyDue({"e", c.daily_at, UnixMs(slot)}, fire_at + 1h, zone));
  }
}

TEST(TidyTranscript, HoldsTheNewestMessagesThatFit) {
  History history;
  for (int i = 1; i <= 50; ++i) history.messages.push_back({i, 0, "user", fmt::format("{:.>984}", i)});
  const std::string transcript = SliceRedactedTranscript(history, 0);
  EXPECT_THAT(transcript, AllOf(SizeIs(32'062), StartsWith("[unknown] USER: ..."), EndsWith(".50")));
  EXPECT_THAT(SliceRedactedTranscript(history, 49), SizeIs(1000));
  history.messages.push_back({51, 0, "assistant", std::string(40'000, '.')});
  EXPECT_THAT(SliceRedactedTranscript(history, 0), AllOf(SizeIs(32'768), EndsWith("…")));
}

}  // namespace
}  // namespace orvane::team
