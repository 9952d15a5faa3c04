/*
 * Checks that the last readable entrypoint of a transcript is found, and that a full cache pushes
 * out its oldest verdict.
 */
#include "session/tracking/agent_sessions.h"

#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"

namespace orvane::session {
namespace {

TEST(Entrypoints, TakeTheLastLineThatNamesOne) {
  TempDir dir;
  EXPECT_EQ(TranscriptEntrypoint(dir / "missing.jsonl"), "");
  // Read from the end, the empty object and the cut line are passed over before the sdk-ts one is
  // reached.
  const Path transcript =
      dir.Write("t.jsonl", "{\"entrypoint\":\"cli\"}\n{\"entrypoint\":\"sdk-ts\"}\n{\"entrypoint\": cut\n{}\n");
  EXPECT_EQ(TranscriptEntrypoint(transcript), "sdk-ts");

  FakeClock clock;
  std::map<Path, int> reads;
  EntrypointCache cache(clock, [&](const Path& path) {
    ++reads[path];
    return std::string("cli");
  });
  // One path more than fits, 65 in all, read 10 ms apart so that p0 is the oldest.
  for (int i = 0; i <= static_cast<int>(EntrypointCache::kSize); ++i) {
    cache.Get(fmt::format("p{}", i));
    clock.Advance(10ms);
  }
  cache.Get("p1");
  EXPECT_EQ(reads["p1"], 1);  // still cached
  cache.Get("p0");
  EXPECT_EQ(reads["p0"], 2);  // the 65th path pushed out the earliest
  clock.Advance(EntrypointCache::kRecheck);
  cache.Get("p1");
  EXPECT_EQ(reads["p1"], 2);  // read again after a minute
}

}  // namespace
}  // namespace orvane::session
