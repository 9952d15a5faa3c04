#include "session/limits/store.h"

#include "base/process.h"
#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"
#include "http/headers.h"

namespace orvane::session {
namespace {

class Limits : public ::testing::Test {
 protected:
  Limits() { home_.SetEnv("SHELL", ""); }

  // "<kind> <percent> <reset> <scope>;" for each window.
  static std::string outline(const api::AgentLimits& limits) {
    std::string text;
    for (const auto& w : limits.windows()) {
      text += Trimmed(fmt::format("{} {} {} {}", static_cast<int>(w.kind()), w.used_percent(), w.resets_at_ms(),
                                  w.scope())) +
              ";";
    }
    return text;
  }

  // A program that answers the second request with `answer`, amid noise.
  Path rpcAgent(const std::string& name, const std::string& answer) {
    return home_.Script("bin/" + name, fmt::format(R"(echo run >>~/runs; read first; echo 'log line'; echo '{{"id":1}}'
        until read next; case $next in *'"id":2'*) ;; *) false ;; esac; do :; done
        echo '{{"method":"note"}}'; echo '{{"id":2,{}}}'; exec sleep 100)",
                                                   answer));
  }

  TempHome home_;
};

TEST_F(Limits, AreReadFromEachAgentsOwnAnswer) {
  const Path agy = home_.Script(
      "agy", R"(printf 'Main\tFive hour limit\t80%%\t1970-01-01T00:00:09Z\nX\tWeekly\t120\nY\tDaily\t5\n')");
  EXPECT_EQ(outline(ProbeAgy(Patiently(), agy)), "1 20 9000 Main;2 0 0 X;");

  const Path codex =
      rpcAgent("codex", R"("result":{"rateLimits":{"primary":{"usedPercent":12.5,"windowDurationMins":1440,)"
                        R"("resetsAt":7},"secondary":{"usedPercent":101}}})");
  EXPECT_EQ(outline(ProbeCodex(Patiently(), codex)), "1 12.5 7000;2 100 0;");

  const Path grok =
      rpcAgent("grok", R"("result":{"config":{},"creditUsagePercent":3,"currentPeriod":{"type":"X_MONTHLY"}})");
  EXPECT_EQ(outline(ProbeGrok(Patiently(), grok)), "3 3 0;");

  EXPECT_THAT([&] { ProbeGrok(Patiently(), rpcAgent("grok", R"("error":{"message":"no"})")); },
              ThrowsText("grok billing: no"));
  EXPECT_THAT([&] { ProbeAgy(Patiently(), "/bin/true"); }, ThrowsText("no quota lines"));
}

TEST_F(Limits, AProbeThatHangsIsEndedWithItsWholeGroup) {
  const Path hangs = home_.Script("hangs", "sleep 100 & echo $! >~/new; mv ~/new ~/child; wait");
  for (const auto probe : {ProbeAgy, ProbeCodex}) {
    TaskGroup probing;
    probing.Go("probe", [&](const Context& ctx) { EXPECT_THROW(probe(ctx, hangs), Error); });
    ASSERT_TRUE(Eventually([&] { return Exists(home_ / "child"); }));
    probing.Stop();
    EXPECT_TRUE(Eventually([&] { return !ProcessAlive(ParseInt<pid_t>(Trim(ReadFile(home_ / "child"))).value()); }));
    Remove(home_ / "child");
  }
}

TEST_F(Limits, AreKeptAcrossARestartAndResetWhenTheirTimeComes) {
  home_.Write("limits.json", R"({"agents": [{"agent": "grok", "unknown": 1}, {"agent": "agy"}]})");
  rpcAgent("codex", R"("result":{"rateLimits":{"primary":{"usedPercent":1}}})");
  FakeClock clock(FromUnixSeconds(100));
  const http::Headers headers = {{"anthropic-ratelimit-unified-5h-utilization", "0.4237"},
                                 {"anthropic-ratelimit-unified-5h-reset", "200"},
                                 {"anthropic-ratelimit-unified-7d-utilization", "soon"}};
  {
    LimitsStore store(home_.path(), clock);
    store.ObserveClaude([&](std::string_view name) { return headers.Get(name); });
    ASSERT_TRUE(Eventually([&] { return store.Snapshot().size() == 3; }));
    EXPECT_EQ(outline(store.Snapshot()[0]), "1 42.37 200000;");
    store.Flush(Patiently());
  }
  EXPECT_EQ(ReadFile(home_ / "runs"), "run\n") << "one probe in five minutes";

  clock.Advance(100s);
  const auto restored = LimitsStore(home_.path(), clock).Snapshot();
  ASSERT_THAT(restored, SizeIs(3));
  EXPECT_EQ(outline(restored[0]), "1 0 0;");
  EXPECT_EQ(restored[1].agent() + " " + restored[2].agent(), "codex agy");
}

}  // namespace
}  // namespace orvane::session
