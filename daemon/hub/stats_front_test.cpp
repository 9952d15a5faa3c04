#include "hub/stats_front.h"

#include "base/testing/testing.h"

namespace orvane::hub {
namespace {

api::BillPeriod period(api::StatsWindow window, int64_t from, int64_t to, int64_t messages) {
  api::BillPeriod p;
  p.set_window(window);
  p.set_from_ms(from);
  p.set_to_ms(to);
  p.set_messages(messages);
  return p;
}

TEST(MergeUsageStats, JoinsThePeriodsOfEveryNode) {
  api::GetUsageStatsResponse local, remote;
  local.set_timezone("Local");
  *local.add_periods() = period(api::STATS_WINDOW_DAY, 1000, 2000, 3);
  local.add_windows()->set_session_id("a");
  *remote.add_periods() = period(api::STATS_WINDOW_DAY, 0, 3000, 4);
  *remote.add_periods() = period(api::STATS_WINDOW_WEEK, 500, 3000, 1);
  remote.add_windows()->set_session_id("b");
  remote.set_timezone("UTC+1");

  const api::GetUsageStatsResponse merged = MergeUsageStats({local, remote});
  EXPECT_EQ(merged.timezone(), "Local");
  ASSERT_EQ(merged.periods_size(), 2);
  EXPECT_EQ(merged.periods(0).from_ms(), 1000);
  EXPECT_EQ(merged.periods(0).to_ms(), 3000);
  EXPECT_EQ(merged.periods(0).messages(), 7);
  EXPECT_EQ(merged.periods(1).window(), api::STATS_WINDOW_WEEK);
  ASSERT_EQ(merged.windows_size(), 2);
  EXPECT_EQ(merged.windows(1).session_id(), "b");
  EXPECT_EQ(MergeUsageStats({}).periods_size(), 0);

  // A node whose sums reached the top keeps them there.
  const int64_t top = std::numeric_limits<int64_t>::max();
  local.mutable_periods(0)->set_input(top);
  remote.mutable_periods(0)->set_input(1);
  EXPECT_EQ(MergeUsageStats({local, remote}).periods(0).input(), top);
}

}  // namespace
}  // namespace orvane::hub
