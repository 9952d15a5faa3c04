/*
 * Steps the watcher one interval at a time and counts its offers, each of which is refused by a
 * throw.
 */
#include "host/self_watch.h"

#include "base/tasks.h"
#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"

namespace orvane::host {
namespace {

TEST(SelfWatch, OffersEachNewFileOnceItHasSettled) {
  const TempDir dir;
  const Path path = dir.Write("Orvane.app/Contents/MacOS/orvaned", "1");
  EXPECT_TRUE(InAppBundle(path));
  EXPECT_FALSE(InAppBundle(dir / "Orvane/Contents/MacOS/orvaned"));

  FakeClock clock;
  std::atomic<int> offers = 0;
  TaskGroup watch;
  watch.Go("watch",
           [&](const Context& ctx) { WatchBinary(ctx, clock, path, [&] { throw Error("refusal {}", ++offers); }); });
  // "22" is gone before a second look; "333" is offered at its second look and, once refused, not
  // at the next two.
  const struct {
    const char* replaced_by;
    int offers;
  } looks[] = {{"", 0}, {"22", 0}, {"333", 0}, {"", 1}, {"", 1}, {"", 1}, {"4444", 1}, {"", 2}};
  ASSERT_TRUE(clock.WaitForSleepers());
  for (const auto& look : looks) {
    if (*look.replaced_by) WriteFileAtomic(path, look.replaced_by);
    clock.Advance(kWatchInterval);
    // The watcher sleeps again only after it has finished its look, so the count is steady here.
    ASSERT_TRUE(clock.WaitForSleepers());
    EXPECT_EQ(offers, look.offers) << "look " << &look - looks;
  }
}

}  // namespace
}  // namespace orvane::host
