/*
 * Checks the container driver without a real container program. Most tests write a small shell
 * script into a temporary home, hand its path to CLI, and judge the driver by how it takes the
 * script's output and exit status, or by the arguments the script noted. The script's file name
 * also picks the dialect, since CLI goes by the last part of its path. Argument lists and inspect
 * output are checked directly, with no child process.
 */
#include "remote/vm/runtime.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/resources.h"
#include "base/testing/testing.h"

namespace orvane::remote::vm {
namespace {

class Runtimes : public ::testing::Test {
 protected:
  // A runtime whose program is that script, under that name; it notes its arguments in ~/calls.
  CLI playing(const std::string& script, const std::string& name = "docker") {
    // The note is written first, so a call is recorded even when the script then exits or kills
    // itself. Runtimes of the same name share one path, so finish with one before making the next.
    return CLI(home.Script("bin/" + name, "echo \"$@\" >>\"$HOME/calls\"\n" + script));
  }
  std::string calls() const { return TryReadFile(home / "calls").value_or(""); }

  TempHome home;
};

TEST_F(Runtimes, ChoosesTheProgramAndItsDialect) {
  EXPECT_EQ(CLI::FromEnv().bin(), "container");
  // A blank value counts as unset; a real one is trimmed, as the next case shows.
  home.SetEnv("ORVANE_VM_RUNTIME", "  ");
  EXPECT_EQ(CLI::FromEnv().bin(), "container");
  home.SetEnv("ORVANE_VM_RUNTIME", " /opt/bin/docker ");
  EXPECT_EQ(CLI::FromEnv().Isolation(), "docker");
  const struct {
    const char* bin;
    bool apple;
  } cases[] = {{"container", true}, {"/usr/local/bin/container", true}, {"container2", false}, {"Container", false}};
  // The whole last path component is compared, with its case: "container2" and "Container" both
  // get the docker dialect.
  for (const auto& c : cases) EXPECT_EQ(CLI(c.bin).apple(), c.apple) << c.bin;
  EXPECT_EQ(CLI("container").Isolation(), "apple_container");
}

TEST_F(Runtimes, RunsAContainerWithItsMountsAndLimits) {
  // With cpus at 0 and no root_dir, their flags must be absent altogether, not passed as zero or
  // empty.
  Spec spec{.name = "orvane-vm-1", .profile_dir = "/p", .port = 4000};
  EXPECT_EQ(CLI("docker").RunArgs(spec),
            (Strings{"run", "-d", "--name", "orvane-vm-1", "-p", "127.0.0.1:4000:7333", "-v", "/p:/home/dev", "-e",
                     "ORVANE_NODE_ISOLATION=docker", "--memory", "3G", "orvane-node:latest"}));
  spec = {
      .name = "n", .image = "img:2", .profile_dir = "/p", .root_dir = "/src", .port = 1, .cpus = 3, .memory_mb = 2048};
  EXPECT_EQ(CLI("container").RunArgs(spec),
            (Strings{"run", "-d", "--name", "n", "-p", "127.0.0.1:1:7333", "-v", "/p:/home/dev", "-e",
                     "ORVANE_NODE_ISOLATION=apple_container", "--memory", "2048M", "--cap-add", "ALL", "--cpus", "3",
                     "-v", "/src:/src", "img:2"}));
  home.SetEnv("ORVANE_VM_MEMORY", " 6G ");
  // Argument 11 is the value after "--memory". The variable counts here because memory_mb is 0;
  // the 2048 above gives "2048M".
  EXPECT_EQ(CLI("docker").RunArgs({.name = "n"})[11], "6G");
}

TEST_F(Runtimes, ReadsTheStateInBothDialects) {
  const struct {
    const char* output;
    State state;
  } cases[] = {
      {"[]", State::kMissing},
      {R"([{"State": {"Status": "exited"}}])", State::kStopped},
      {R"([{"status": {"state": "running"}}])", State::kRunning},
      {R"([{"status": {"state": "paused"}}])", State::kUnknown},
      {R"([{"Id": "x"}])", State::kUnknown},
  };
  // The two dialects nest the state under different keys. An empty array means missing, while an
  // entry with an unfamiliar state or none at all is unknown.
  for (const auto& c : cases) EXPECT_EQ(ParseState(c.output), c.state) << c.output;
  EXPECT_THAT([] { ParseState("Error: oops"); }, ThrowsText("inspect: "));
}

// Only the runtime's own word about that container makes it missing: a runtime that cannot run, or that fails about
// something else, must not make the hub forget or remove a live container.
TEST_F(Runtimes, AContainerIsMissingOnlyWhenTheRuntimeSaysSo) {
  // The third and fourth scripts say "no such" and "not found", but of something other than the
  // container. The last has the right words but dies by a signal, so it never exited with a status
  // of its own.
  const struct {
    const char* script;
    std::optional<State> state;  // nothing: it throws
  } cases[] = {
      {"echo 'Error: No such object: orvane-vm-1' >&2; exit 1", State::kMissing},
      {"echo 'Error: notFound: \"container orvane-vm-1 not found\"' >&2; exit 1", State::kMissing},
      {"echo 'Error: no such file or directory: /var/run/docker.sock' >&2; exit 1", std::nullopt},
      {"echo 'XPC connection error: service not found' >&2; exit 1", std::nullopt},
      {"echo 'No such object: orvane-vm-1' >&2; kill -9 $$", std::nullopt},
  };
  for (const auto& c : cases) {
    const CLI runtime = playing(c.script);
    if (c.state) {
      EXPECT_EQ(runtime.StateOf(Patiently(), "orvane-vm-1"), *c.state) << c.script;
    } else {
      EXPECT_THAT([&] { runtime.StateOf(Patiently(), "orvane-vm-1"); }, ThrowsText("inspect: ")) << c.script;
    }
  }
  // A program that cannot even be started says nothing about the container, so this too throws.
  EXPECT_THAT([] { CLI("/nowhere/docker").StateOf(Patiently(), "orvane-vm-1"); }, ThrowsText("inspect: "));
}

TEST_F(Runtimes, DeletesOnlyWhatMayExist) {
  // Delete asks for the state first; once the runtime calls the container missing, no removal is
  // tried.
  playing(R"(case $1 in inspect) echo "No such container: $2" >&2; exit 1 ;; esac)").Delete(Patiently(), "gone");
  EXPECT_EQ(calls(), "inspect gone\n");
  // This inspect fails without a reason, so the container may still exist and the removal goes
  // ahead. The calls file keeps the line of the runtime before.
  playing("case $1 in inspect) exit 1 ;; esac").Delete(Patiently(), "odd");
  EXPECT_EQ(calls(), "inspect gone\ninspect odd\nrm -f odd\n");
}

TEST_F(Runtimes, ReportsTheLastWordsOfAFailure) {
  // The message ends with the last line of stderr, trimmed; with stdout when stderr is empty; with
  // nothing when both are.
  const struct {
    const char* script;
    const char* message;
  } cases[] = {
      {"echo one >&2; echo 'two ' >&2; exit 3", "docker start: exit status 3: two"},
      {"echo out; exit 3", "docker start: exit status 3: out"},
      {"exit 3", "docker start: exit status 3: "},
  };
  for (const auto& c : cases) {
    const CLI runtime = playing(c.script);
    // Caught by hand to compare the whole message, program path included.
    try {
      runtime.Start(Patiently(), "n");
      ADD_FAILURE() << c.script;
    } catch (const Error& error) {
      // The table writes "docker" for a path known only at run time; that word is cut off and the
      // script's real path put in its place.
      EXPECT_EQ(error.message(), (home / "bin/docker").native() + " " + std::string(TrimPrefix(c.message, "docker ")))
          << c.script;
    }
  }
}

TEST_F(Runtimes, TellsWhatIsMissingBeforeRunning) {
  EXPECT_THAT([] { CLI("/nowhere/docker").Available(Patiently()); },
              ThrowsText("VM runtime unavailable: /nowhere/docker is not installed"));
  // Under the name "container", a program that is there but fails gets the hint for starting
  // Apple's service.
  EXPECT_THAT([&] { playing("exit 1", "container").Available(Patiently()); },
              ThrowsText("VM runtime unavailable: Apple container is not running: container system start"));
  playing("exit 0").Available(Patiently());
  // Only the `image` command fails here; any other would succeed, so a failing Run is due to the
  // image check.
  const CLI no_image = playing("case $1 in image) exit 1 ;; esac");
  EXPECT_THAT([&] { no_image.Run(Patiently(), {.name = "n", .profile_dir = home / "p"}); },
              ThrowsSentinel(ErrUnavailable));
  EXPECT_THAT([&] { no_image.HasImage(Patiently(), ""); }, ThrowsText("image orvane-node:latest not found"));
  // The image is checked before the profile folder is made, so a refused Run leaves no folder
  // behind.
  EXPECT_FALSE(Exists(home / "p"));

  playing("exit 0").Run(Patiently(), {.name = "n", .profile_dir = home / "profiles/a"});
  EXPECT_TRUE(IsDir(home / "profiles/a"));
}

TEST_F(Runtimes, FindsTheImageAndWhereItIsBuilt) {
  const Path data = home / ".orvane";
  // The hook is global and the function set below refers to this test's home, so it must be put
  // back before the home goes.
  const Cleanup restore = [saved = ExecutablePathForImages()] { ExecutablePathForImages() = saved; };
  ExecutablePathForImages() = [&] { return home.Write("app/bin/orvaned", ""); };
  EXPECT_EQ(ResolveImage(data).image, "orvane-node:latest");
  EXPECT_EQ(ResolveImage(data).context_dir, "");

  home.Write(".orvane/tools/node-image/Dockerfile", "FROM x");
  // A VERSION with nothing but white space gives no tag, and the folder is passed over.
  home.Write(".orvane/tools/node-image/VERSION", "\n");
  EXPECT_EQ(ResolveImage(data).image, "orvane-node:latest");
  home.Write(".orvane/tools/node-image/VERSION", " 3 \n");
  EXPECT_EQ(ResolveImage(data).image, "orvane-node:3");
  // An image that a live upgrade started from elsewhere builds what the image before it would have.
  const Cleanup forget = [] { InheritResourcesDir({}); };
  home.Write("before/Resources/node-image/Dockerfile", "FROM x");
  home.Write("before/Resources/node-image/VERSION", "2");
  InheritResourcesDir(home / "before/Resources");
  // The inherited resources come before the data folder: 2 wins over 3.
  EXPECT_EQ(ResolveImage(data).image, "orvane-node:2");
  home.Write("app/Resources/node-image/Dockerfile", "FROM x");
  home.Write("app/Resources/node-image/VERSION", "4");
  // The program's own resources, found beside its bin folder, come before both.
  EXPECT_EQ(ResolveImage(data).image, "orvane-node:4");
  EXPECT_EQ(ResolveImage(data).context_dir, home / "app/Resources/node-image");
  // What the node runs is built from it: one that another user could change is passed over.
  ASSERT_EQ(::chmod((home / "app/Resources/node-image/Dockerfile").c_str(), 0666), 0);
  // The search goes on to the next folder, the inherited one, rather than failing.
  EXPECT_EQ(ResolveImage(data).image, "orvane-node:2");

  home.SetEnv("ORVANE_VM_IMAGE", " mine:1 ");
  EXPECT_EQ(ResolveImage(data).image, "mine:1");
  // An image named by the user has no build folder, even though usable ones exist.
  EXPECT_EQ(ResolveImage(data).context_dir, "");
}

}  // namespace
}  // namespace orvane::remote::vm
