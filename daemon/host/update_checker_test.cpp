/*
 * Pins the order of versions, and what a checker still remembers when a later manifest is refused.
 */
#include "host/update_checker.h"

#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"
#include "http/testing/test_server.h"

namespace orvane::host {
namespace {

TEST(Updates, VersionsHaveTheirOrder) {
  // Numbers come before words, a longer list after its own prefix, 10 after 2, and a release after
  // its pre-releases.
  const Strings rising = {"1.2.3-1",     "1.2.3-alpha", "1.2.3-rc", "1.2.3-rc.2",
                          "1.2.3-rc.10", "1.2.3+7",     "1.9.9",    "v1.10.0"};
  for (size_t a = 0; a < rising.size(); ++a) {
    // Each pair is tried both ways, and each version against itself, which must not be newer.
    for (size_t b = 0; b < rising.size(); ++b) EXPECT_EQ(Newer(rising[a], rising[b]), a > b) << a << ' ' << b;
  }
  for (const char* bad : {"2.0", "2.0.0-", "2..0", "2.0.x"}) EXPECT_FALSE(Newer(bad, "1.0.0")) << bad;
}

TEST(Updates, AFailedCheckKeepsWhatWasKnown) {
  Guarded<std::string> manifest(R"({"version": "v2.0.0", "url": "https://a", "notes_url": "http://b"})");
  const http::TestServer server([&](const Context& ctx, http::Request&, http::ResponseWriter& response) {
    response.Send(ctx, 200, "application/json", manifest.Copy());
  });
  FakeClock clock;
  UpdateChecker checker({.current = "v1.0.0+1", .url = server.url(), .clock = &clock});
  EXPECT_TRUE(checker.Check(Patiently()).available);
  EXPECT_EQ(checker.Status().latest.notes_url, "");

  *manifest.Lock() = R"({"version": "3.0.0", "url": "http://a"})";
  // The clock has stood still since the first check, so the changed manifest is not fetched yet.
  EXPECT_EQ(checker.Check(Patiently()).error, "") << "too soon to ask again";
  // Exactly the minimum gap, which is enough.
  clock.Advance(10s);
  EXPECT_EQ(checker.Check(Patiently()).error, "manifest: download url must be https");
  EXPECT_EQ(checker.Status().latest.version, "2.0.0");
}

}  // namespace
}  // namespace orvane::host
