#include "hub/servers/servers.h"

#include "base/testing/testing.h"

namespace orvane::hub {
namespace {

TEST(Servers, AChangeThatCannotBeWrittenDoesNotHappen) {
  const TempDir data;
  ServerRegistry registry(data / "dir/servers.json");
  EXPECT_THAT([&] { registry.Add({"lost"}); }, ThrowsCode(Code::kInternal, "servers.json: "));
  MakeDirs(data / "dir");
  registry.Add({"kept"});
  EXPECT_EQ(ServerRegistry(data / "dir/servers.json").All(), std::vector<ServerEntry>{{"kept"}});
}

// Up to a minute apart, after tries that reached the server; one that cannot reach it goes on at the tunnel's pace.
TEST(Servers, RevivesComeLessAndLessOften) {
  RevivePlan plan;
  Instant now(1h);
  const auto time_to_next = [&] {
    const Instant from = now;
    while (!plan.Due(now, true)) now += 15s;
    return now - from;
  };
  for (const Duration wait : {30s, 15s, 30s, 60s, 60s, 60s}) {
    EXPECT_EQ(time_to_next(), wait);
    plan.Done(now, false);
  }
  EXPECT_FALSE(plan.Due(now, false));
  EXPECT_EQ(time_to_next(), 30s);
}

}  // namespace
}  // namespace orvane::hub
