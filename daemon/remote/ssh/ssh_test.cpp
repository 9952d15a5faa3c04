/*
 * Runs the SSH driver against small shell scripts in place of ssh, and hands ParseProbe literal
 * text, so no server or network is needed. The fixture writes each script under a temporary home
 * and returns a driver that finds it. Failures are provoked by exit statuses and words on standard
 * error, and the tunnel's pauses are measured on a fake clock.
 */
#include "remote/ssh/ssh.h"

#include "base/tasks.h"
#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"

namespace orvane::remote {
namespace {

class Ssh : public ::testing::Test {
 protected:
  // A driver whose ssh is that script.
  SSH playing(const std::string& script, const std::string& target = " dev@box ") {
    // The finder gives this one script for any name asked, so scp resolves to it as well.
    const Path program = home.Script("bin/ssh", script);
    return {target, [=](std::string_view) { return program; }};
  }

  TempHome home;
};

TEST_F(Ssh, RefusesATargetThatIsNoAddress) {
  // The default target, " dev@box ", has blanks around it, so this also shows that the constructor
  // trims.
  EXPECT_EQ(playing("").Target(), "dev@box");
  for (const char* target : {"", "-oProxyCommand=x", "a b", "a;b"}) {
    EXPECT_THAT([&] { playing("", target); }, ThrowsText("expected user@host")) << target;
  }
  EXPECT_THAT([] { SSH("box", [](std::string_view) { return std::nullopt; }); }, ThrowsText("ssh not found"));
}

TEST_F(Ssh, ReadsTheLastThreeLinesOfTheProbe) {
  // The greeting and the "\r" must both be dropped, and "aarch64" must come out as "arm64".
  const ServerFacts facts = ParseProbe("Welcome!\nLinux aarch64\r\n/home/u\n0123abcd\n");
  EXPECT_EQ(facts.os + "|" + facts.arch + "|" + facts.home + "|" + facts.machine,
            "Linux aarch64|arm64|/home/u|0123abcd");
  EXPECT_EQ(facts.NodePlace(), "0123abcd:/home/u");
  const std::pair<const char*, const char*> refused[] = {{"Darwin arm64\n/Users/u\nm", "only Linux"},
                                                         {"Linux riscv64\n/home/u\nm", "architecture riscv64"},
                                                         {"Linux x86_64\n~\nm", "unexpected $HOME"},
                                                         {"x\nLinux x86_64\n/home/u\n\n", "no machine id"},
                                                         {"Linux x86_64\n/home/u", "unexpected server response"}};
  for (const auto& c : refused) EXPECT_THAT([&] { ParseProbe(c.first); }, ThrowsText(c.second));
}

TEST_F(Ssh, ExplainsFailures) {
  const auto failing = [&](const std::string& words) {
    // The words become printf's format, so "\\n" here is a line break there. 255 is the status ssh
    // uses for errors of its own.
    return [this, words] { playing("printf '" + words + "' >&2; exit 255").Run(Patiently(), "true"); };
  };
  EXPECT_THAT(failing("Host key verification failed."), ThrowsSentinel(ErrHostKey));
  EXPECT_THAT(failing("x\\ndev@box: Permission denied (publickey).\\n"),
              ThrowsText("ssh: key-based access denied (passwords are not supported): dev@box: Permission"));
  EXPECT_THAT(failing("x\\nno route\\n"), ThrowsText("ssh: no route"));
  EXPECT_THAT(failing(""), ThrowsText("ssh: exit status 255"));
}

TEST_F(Ssh, AFolderCanOnlyBeAPath) {
  // The loop leaves the last argument in `script`, which is then run from the home folder, as a
  // login shell would. The folders are thus really made.
  const SSH ssh = playing(R"(for script; do :; done; cd && exec sh -c "$script")");
  const std::pair<const char*, const char*> cases[] = {
      {"~/a b", "a b"}, {"-x", "-x"}, {"-", "-"}, {"it's $(touch no)", "it's $(touch no)"}};
  for (const auto& [asked, made] : cases) EXPECT_EQ(ssh.MkdirAbs(Patiently(), asked), home / made);
  EXPECT_EQ(ssh.MkdirAbs(Patiently(), "~"), home.path());
}

// Though not so slowly that a server would be long out of reach after a long fault of the network has healed.
TEST_F(Ssh, ATunnelThatKeepsFailingIsRetriedEverMoreSlowly) {
  const SSH ssh = playing("exit 1");
  const LogCapture log;
  FakeClock clock;
  // Declared last, so it is destroyed first, while the clock and driver that its task refers to
  // still exist.
  TaskGroup tasks;
  tasks.Go("tunnel", [&](const Context& ctx) { ssh.KeepTunnel(ctx, 1, clock); });
  for (const Duration pause : {1s, 2s, 4s, 5s, 5s, 5s}) {
    // The tunnel runs in its own task: the log is read and the clock moved only once it sleeps.
    ASSERT_TRUE(clock.WaitForSleepers());
    EXPECT_THAT(std::string(Split(Trim(log.text()), "\n").back()), HasSubstr("in=" + FormatDuration(pause)));
    clock.Advance(pause);
  }
}

}  // namespace
}  // namespace orvane::remote
