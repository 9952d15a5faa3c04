/*
 * Takes one install job through its life on a fake clock: started, joined by a second start, ended
 * at its limit with its process, then forgotten.
 */
#include "node/agent_installs.h"

#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"

namespace orvane::node {
namespace {

TEST(AgentInstalls, AreEndedAtTheirLimitAndForgottenLater) {
  TempHome home;
  // The script prints its own pid, and exec keeps that pid for the sleep, so the log names the
  // process that must be gone later.
  home.SetEnv("SHELL", home.Script("shell", "case $2 in exec*) echo $$; exec sleep 100 ;; esac"));
  FakeClock clock;
  AgentInstalls installs(clock);
  const std::string id = installs.Start("pi").id();
  EXPECT_EQ(installs.Start("pi").id(), id);
  ASSERT_TRUE(Eventually([&] { return installs.Get(id, 100).log_tail().ends_with('\n'); }));
  ASSERT_TRUE(clock.WaitForSleepers());

  clock.Advance(10min);
  ASSERT_TRUE(Eventually([&] { return installs.Get(id, 0).state() == api::AGENT_INSTALL_STATE_FAILED; }));
  EXPECT_EQ(installs.Get(id, 0).error(), "timed out after 10m0s");
  EXPECT_FALSE(ProcessAlive(ParseInt<pid_t>(Trim(installs.Get(id, 100).log_tail())).value()));
  clock.Advance(10min + 1s);
  EXPECT_THAT([&] { installs.Get(id, 0); }, ThrowsCode(Code::kNotFound));
}

}  // namespace
}  // namespace orvane::node
