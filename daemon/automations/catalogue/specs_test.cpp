#include "automations/catalogue/specs.h"

#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"

namespace orvane::automations {
namespace {

std::string specNamed(std::string_view name) {
  return fmt::format("name: {}\ngraph: {{steps: {{s: {{shell: {{run: 'true'}}}}}}}}", name);
}

// Every save leaves a text behind; the cache must let those go while it keeps what the loops still read.
TEST(SpecCache, ForgetsTextsThatNoOneReadsAgainAndKeepsTheRest) {
  FakeClock clock;
  SpecCache cache(clock);
  const SpecRef used = cache.Load(specNamed("Used"));
  cache.Load(specNamed("Saved once"));
  for (int pass = 1; pass <= 10; ++pass) {
    clock.Advance(30s);
    EXPECT_EQ(cache.Load(specNamed("Used")), used) << pass;  // the same object: not read again
    cache.Load(specNamed(fmt::format("Save {}", pass)));
  }
  const uint64_t read = cache.misses();
  EXPECT_EQ(read, 12);
  EXPECT_NE(cache.Load(specNamed("Saved once")), nullptr);
  EXPECT_EQ(cache.misses(), read + 1) << "a text last read five minutes ago is still held";
}

}  // namespace
}  // namespace orvane::automations
