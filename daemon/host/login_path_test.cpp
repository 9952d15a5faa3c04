/*
 * Checks the login PATH lookups against a scripted shell in a temporary home, and the helpers that
 * clean environments.
 */
#include "host/login_path.h"

#include "base/testing/testing.h"

namespace orvane::host {
namespace {

TEST(LoginPath, FindsWhatOnlyTheLoginShellKnows) {
  TempHome home;
  // Chatty, and broken when interactive.
  home.SetEnv("SHELL", home.Script("shell", R"(echo hello; [ "$1" = -lc ] && PATH=$(cat ~/path) && eval "$3")"));
  home.Write("path", (home / "first").native());
  const Path first = home.Script("first/one", ""), second = home.Script("second/two", "");
  // The cache belongs to the whole process, so an earlier test may have filled it.
  ForgetAgentBins();
  EXPECT_EQ(LookPathLogin("one"), first);

  home.Write("path", (home / "second").native());
  // Searches only the cached PATH, which still names the first folder; ResolveAgentBin then misses
  // there too and reads anew.
  EXPECT_FALSE(LookPathLogin("two"));
  EXPECT_EQ(ResolveAgentBin("two"), second);

  home.Write("path", "");
  ForgetAgentBins();
  EXPECT_EQ(LookPathLogin("two"), second) << "an empty reading must not replace a good one";
}

TEST(LoginPath, CleansEnvironments) {
  EXPECT_EQ(MergePath("/a::/b:/a", "/b:/c"), "/a:/b:/c");
  EXPECT_THAT(WithoutForeignMarkers({"TMUX=1", "TMUXX=1", "LC_TERMINAL_VERSION=1", "ZELLIJ_X=1", "MY_TMUX=1"}),
              ElementsAre("TMUXX=1", "MY_TMUX=1"));
}

}  // namespace
}  // namespace orvane::host
