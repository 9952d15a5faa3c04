#include "session/pty/pty.h"

#include <sys/resource.h>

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

long voluntarySwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// A read of a master that finds nothing sleeps until the kernel's pass that brings the echo has ended; the set tells of
// the echo while the reader keeps its processor.
TEST(Arrivals, TellOfAnEchoWithoutTheReaderSleeping) {
  PtyProcess pty = StartOnPty({.argv = {"sh", "-c", "echo ready; exec cat"}}, {80, 24});
  const Arrivals arrivals(pty.master.fd());
  ASSERT_NE(arrivals.fd(), pty.master.fd());
  std::string seen;
  char buffer[64];
  while (!seen.ends_with("ready\r\n")) seen.append(buffer, pty.master.Read(Patiently(), buffer));
  Context().Sleep(50ms);
  EXPECT_FALSE(arrivals.Came());

  constexpr int kKeystrokes = 20;
  long slept = 0;
  for (int i = 0; i < kKeystrokes; ++i) {
    const long before = voluntarySwitches();
    pty.master.Write(Patiently(), "x");
    const Instant deadline = MonotonicNow() + 10s;
    while (!arrivals.Came()) ASSERT_LT(MonotonicNow(), deadline);
    const auto count = pty.master.TryRead(buffer);
    slept += voluntarySwitches() - before;
    ASSERT_EQ(std::string_view(buffer, count.value_or(0)), "x");
    EXPECT_FALSE(arrivals.Came());
  }
  // A read in its place slept in nearly every keystroke.
  EXPECT_LE(slept, 2);
}

// Without a descriptor to spare for the set, the terminal is asked as it was before. The limit is lowered in a child of
// the test's own, where no other thread wants a descriptor meanwhile.
TEST(Arrivals, LeaveTheTerminalToBeAskedWithoutADescriptorToSpare) {
  PtyProcess pty = StartOnPty({.argv = {"cat"}}, {80, 24});
  const auto withoutDescriptors = [&] {
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit none{};
    if (lowest_free < 0 || ::getrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(2);
    none.rlim_cur = lowest_free;
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(2);
    const Arrivals arrivals(pty.master.fd());
    std::_Exit(arrivals.fd() == pty.master.fd() && arrivals.Came() ? 0 : 1);
  };
  EXPECT_EXIT(withoutDescriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::session
