/*
 * Checks how a request ages and that malformed session ids are refused, passing in later times
 * instead of waiting.
 */
#include "session/browser_shims.h"

#include "base/testing/testing.h"

namespace orvane::session {
namespace {

TEST(BrowserShims, ARequestIsShownThenOnlyRelayedThenRemoved) {
  const TempDir data;
  const Time asked = Now();
  WriteOpenRequest(data.path(), "w", "https://first.test", asked);
  // Replaces the first request, and shows that an upper-case scheme counts as a web link and is
  // kept as written.
  WriteOpenRequest(data.path(), "w", "HTTPS://second.test", asked);
  EXPECT_EQ(FreshOpenRequest(data.path(), "w", asked + 60s).value().url, "HTTPS://second.test");
  // 600 s lies between the 120 s of showing and the 900 s of relaying.
  EXPECT_FALSE(FreshOpenRequest(data.path(), "w", asked + 600s));
  EXPECT_TRUE(RelayOpenRequest(data.path(), "w", asked + 600s));
  EXPECT_FALSE(RelayOpenRequest(data.path(), "w", asked + 901s));
  EXPECT_FALSE(FreshOpenRequest(data.path(), "w", asked + 901s));
  // The FreshOpenRequest call just above did the removal; RelayOpenRequest leaves the file alone.
  EXPECT_FALSE(Exists(data / "sessions/w/open-request.json"));
}

TEST(BrowserShims, AWindowIdCannotLeadElsewhere) {
  const TempDir data;
  for (const char* id : {"", ".", "..", "a/b"}) {
    EXPECT_THAT([&] { WriteOpenRequest(data.path(), id, "https://a.test", Now()); }, ThrowsText("bad session id"));
    EXPECT_FALSE(RelayOpenRequest(data.path(), id, Now()));
  }
}

}  // namespace
}  // namespace orvane::session
