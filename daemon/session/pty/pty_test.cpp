#include "session/pty/pty.h"

#include "base/testing/testing.h"

namespace orvane::session {
namespace {

// The waiters hold no copy of the master: closing it still hangs up the terminal, and its program ends.
TEST(FlushWaiters, LeaveTheTerminalToHangUpWhenItsMasterCloses) {
  PtyProcess pty = StartOnPty({.argv = {"sh", "-c", "echo ready; exec cat"}}, {80, 24});
  FlushWaiters waiters;
  waiters.Register(pty.master.fd());
  ASSERT_TRUE(waiters.Registered());
  char buffer[64];
  ASSERT_THAT(std::string_view(buffer, pty.master.Read(Patiently(), buffer)), HasSubstr("ready"));
  pty.master.Close();
  const auto status = pty.process.Wait(Patiently());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGHUP);
}

}  // namespace
}  // namespace orvane::session
