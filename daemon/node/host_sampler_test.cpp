/*
 * Feeds literal text and a hand-made process list to the two parsers and to Aggregate, so no
 * expected value depends on the machine that runs the test.
 */
#include "node/host_sampler.h"

#include <unistd.h>

#include "base/testing/testing.h"

namespace orvane::node {
namespace {

TEST(HostSampler, ReadsProcessesAndPressure) {
  uint64_t ticks = 0;
  // Begins after the name: parent 7 is the second field, 30 and 12 are the ticks that add up to
  // 42, and 25 is the resident size in pages.
  const std::string fields = " S 7 1 1 0 -1 4194560 100 0 0 0 30 12 0 0 20 0 1 0 100 1000 25 18446744073709551615";
  // The name itself holds spaces and parentheses, so the fields can be counted only from the last
  // closing one.
  const auto proc = ParseProcStat("42 (a (b) c) x)" + fields, ticks, 4096);
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->pid, 42);
  EXPECT_EQ(proc->ppid, 7);
  EXPECT_EQ(proc->rss, 25u * 4096);
  EXPECT_EQ(ticks, 42u);
  EXPECT_FALSE(ParseProcStat("42 no parenthesis" + fields, ticks, 4096));
  EXPECT_FALSE(ParseProcStat("42 (x) S 1", ticks, 4096));

  EXPECT_EQ(ParseMemoryPressure("some avg10=12.50 avg60=0 total=1\nfull avg10=50"), api::MEMORY_PRESSURE_WARNING);
  EXPECT_EQ(ParseMemoryPressure("some avg10=40.00 avg60=0"), api::MEMORY_PRESSURE_CRITICAL);
  EXPECT_EQ(ParseMemoryPressure("some avg10=1.00"), api::MEMORY_PRESSURE_NORMAL);
  EXPECT_EQ(ParseMemoryPressure("full avg10=50"), api::MEMORY_PRESSURE_UNSPECIFIED);

  // Process 1 has children 2 and 3, and 2 has child 4, so w1 gets 10 + 20 + 30 + 40 = 100 bytes
  // and w2 gets two processes. Process 9 is its own parent and must still count once; "gone" has
  // no process and so no entry.
  const std::vector<Proc> procs = {{1, 0, 10, 1}, {2, 1, 20, 2}, {3, 1, 30, 3}, {4, 2, 40, 4}, {9, 9, 5, 0}};
  const auto resources = Aggregate(procs, {{"w2", 2}, {"w1", 1}, {"gone", 77}, {"self", 9}});
  ASSERT_EQ(resources.size(), 3u);
  EXPECT_EQ(resources[0].session_id(), "self");
  EXPECT_EQ(resources[0].processes(), 1u);
  EXPECT_EQ(resources[1].session_id(), "w1");
  EXPECT_EQ(resources[1].processes(), 4u);
  EXPECT_EQ(resources[1].rss(), 100u);
  EXPECT_EQ(resources[2].processes(), 2u);
}

}  // namespace
}  // namespace orvane::node
