#include "base/process.h"

#include <thread>

#include "base/testing/testing.h"

namespace orvane {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  static Command shell(std::string script) { return {.argv = {"sh", "-c", std::move(script)}}; }
  TempHome home_;
};

TEST_F(ProcessTest, FeedsAndCollectsMoreThanAPipeHolds) {
  const std::string input(MiB, 'x');
  const RunResult result = RunCommand(Patiently(), shell("cat; echo bad >&2; exit 3"), {.input = input});
  EXPECT_TRUE(result.out == input);
  EXPECT_EQ(result.err, "bad\n");
  EXPECT_EQ(result.status.ToString(), "exit status 3");
}

TEST_F(ProcessTest, TheChildInheritsNothingByAccident) {
  PrepareProcess();
  const Fd open_across_exec(::dup2(STDERR_FILENO, 50));
  Command command = shell("echo $A; test -e /proc/$$/fd/50; echo $?; exec grep -E 'Sig(Ign|Blk)' /proc/self/status");
  command.env = {"A=first", "PATH=/usr/bin:/bin", "A=last"};
  EXPECT_EQ(RunCommand(Patiently(), command).out, "last\n1\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ProcessTest, AFailedStartIsReported) {
  EXPECT_THAT([] { Process::Start({.argv = {"no-such-program"}}); }, ThrowsSentinel(ErrProgramNotFound));
  EXPECT_THAT([] { Process::Start({.argv = {"/dev/null"}}); }, ThrowsText("fork/exec /dev/null: permission denied"));
  EXPECT_THAT([] { Process::Start({.argv = {"true"}, .dir = "/missing"}); }, ThrowsText("chdir /missing"));
  EXPECT_THAT([] { Process::Start({.argv = {"echo", std::string(1, '\0')}}); }, ThrowsText("invalid argument"));
}

TEST_F(ProcessTest, DoesNotWaitForAGrandchildThatHoldsThePipe) {
  const RunResult result = RunCommand(Patiently(), shell("sleep 100 & echo $!"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(::kill(ParseInt<pid_t>(Trim(result.out)).value(), SIGKILL), 0);
}

TEST_F(ProcessTest, TerminateEndsAGroupThatIgnoresSigterm) {
  Command command = shell("trap '' TERM; sleep 100 & echo $!; wait");
  command.group = Command::Group::kOwnGroup;
  command.out = Stdio::Piped();
  Process child = Process::Start(command);
  const pid_t grandchild = ParseInt<pid_t>(BufferedReader(child.out).ReadLine(Patiently(), 100)->text).value();
  EXPECT_EQ(child.Terminate(10ms).ToString(), "signal: killed");
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(grandchild); }));
  EXPECT_TRUE(RunCommand(Timeout(20ms), shell("sleep 100")).interrupted);
}

// What a thread starts to wait for ends with that thread, here one that ends without waiting.
TEST_F(ProcessTest, AChildCanDieWithTheThreadThatStartedIt) {
  pid_t pids[2] = {};
  std::thread([&] {
    for (const bool dies : {true, false}) {
      Process child = Process::Start({.argv = {"sleep", "100"}, .dies_with_caller = dies});
      pids[dies ? 0 : 1] = child.pid();
      child.Detach();
    }
  }).join();
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pids[0]); }));
  EXPECT_TRUE(ProcessAlive(pids[1]));
  ::kill(pids[1], SIGKILL);
}

}  // namespace
}  // namespace orvane
