/*
 * Checks the parts beneath the VMs feature one by one: resource limits, the registry file, profile
 * folders, the placing of the node's binary, the node log and the idle tracker. Files are written
 * to temporary folders, and times are passed in or come from a fake clock, so that idle hours pass
 * without waiting.
 */
#include "base/env.h"
#include "base/files.h"
#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"
#include "hub/vms/idle.h"
#include "hub/vms/vm_spaces.h"

namespace orvane::hub {
namespace {

// On a host with 8 processors a request for 16 gets 8; 512 MB is raised to 1024, and 8192 MB on a
// host of 10240 is cut to 6144. Host limits of zero leave the defaults of 4 processors and 4096
// MB.
TEST(VmResources, AreBroughtIntoTheHostsBounds) {
  const struct {
    HostLimits host;
    int cpus, memory_mb;  // requested; 0 for none
    int want_cpus, want_memory_mb;
  } cases[] = {
      {{8, 16384}, 0, 0, 4, 4096},    {{4, 6144}, 0, 0, 2, 2048},    {{2, 4096}, 0, 0, 1, 1024},
      {{8, 16384}, 16, 0, 8, 4096},   {{8, 16384}, 0, 512, 4, 1024}, {{8, 16384}, 0, 8192, 4, 8192},
      {{8, 10240}, 0, 8192, 4, 6144}, {{0, 0}, 0, 512, 4, 1024},     {{0, 0}, 0, 0, 4, 4096},
  };
  for (const auto& c : cases) {
    api::VmResources requested;
    requested.set_cpus(c.cpus);
    requested.set_memory_mb(c.memory_mb);
    // A row with neither value passes null, as a request without resources would. A row with one
    // value sends the other as 0, which must take the default too.
    const api::VmResources got = c.host.Clamp(c.cpus || c.memory_mb ? &requested : nullptr);
    EXPECT_EQ(got.cpus(), c.want_cpus) << c.host.cpus << " " << c.host.memory_mb << " " << c.cpus;
    EXPECT_EQ(got.memory_mb(), c.want_memory_mb) << c.host.cpus << " " << c.host.memory_mb << " " << c.memory_mb;
  }
  EXPECT_EQ(FormatMB(1024), "1 GB");
  EXPECT_EQ(FormatMB(1536), "1.5 GB");
  // 3000 / 1024 is 2.93, shown with one decimal; a whole number of gigabytes has none.
  EXPECT_EQ(FormatMB(3000), "2.9 GB");
  // An entry that names its processors keeps an unset memory as 0; an entry with neither value
  // gets 4 and 1024.
  EXPECT_EQ(EntryResources({.cpus = 2}).memory_mb(), 0);
  EXPECT_EQ(EntryResources({}).cpus(), 4);
  EXPECT_EQ(EntryResources({}).memory_mb(), 1024);
  EXPECT_THAT(NewVmNodeID(), ::testing::MatchesRegex("vm-[0-9a-f]{8}"));
}

TEST(VmRegistry, KeepsWhatItCouldWriteAndNothingElse) {
  const TempDir data;
  VmRegistry registry(data / "dir/vms.json");
  // The folder does not exist yet, so the write fails, and the entry must not stay in memory
  // either.
  EXPECT_THAT([&] { registry.Add({.node_id = "vm-1"}); }, ThrowsCode(Code::kInternal, "vms.json: "));
  EXPECT_FALSE(registry.ByNode("vm-1"));
  MakeDirs(data / "dir");
  registry.Add({.node_id = "vm-1", .workspace_id = "w", .port = 5});
  EXPECT_THAT([&] { registry.Update({.node_id = "vm-2"}); }, ThrowsText("vm vm-2 is not registered"));
  registry.Update({.node_id = "vm-1", .workspace_id = "w", .port = 6});
  // A second registry reads the file anew, which shows that the update reached the disk.
  EXPECT_EQ(VmRegistry(data / "dir/vms.json").ByWorkspace("w")->port, 6);
  EXPECT_THAT(ReadFile(data / "dir/vms.json"), Not(HasSubstr("cpus")));
  registry.Remove("vm-1");
  EXPECT_EQ(ReadFile(data / "dir/vms.json"), "[]");
}

TEST(VmProfiles, ListsOnlyValidFolders) {
  const TempDir data;
  // The hidden folder, the name of 65 characters and the plain file must be left out, and
  // "default" comes ahead of the sorted rest.
  for (const char* name : {"work_1", ".hidden", "b", "default"}) MakeDirs(data / "profiles" / name);
  MakeDirs(data / "profiles" / std::string(65, 'a'));
  data.Write("profiles/file", "");
  const vm::CLI runtime("docker");
  const VmSupport support(runtime, data.path());
  EXPECT_EQ(support.Profiles(), (Strings{"default", "b", "work_1"}));
  EXPECT_EQ(support.ProfileDir(""), data / "profiles/default");
}

// The guest owns everything below its profile folder, and may have put a link where the hub writes.
TEST(PlaceBinary, FollowsNoLinkThatTheGuestPlanted) {
  const TempDir dir;
  const Path source = dir.Write("build/orvaned", "new build");
  const Path victim = dir.Write("host/secret", "keep");
  MakeDirs(dir / "profile/.orvane");
  // Here the link stands for a folder on the way, so the copy must fail before anything is created
  // behind it.
  Symlink(dir / "host", dir / "profile/.orvane/bin");
  EXPECT_THAT([&] { PlaceBinary(source, dir / "profile", ".orvane/bin/orvaned"); }, ThrowsText("open bin"));
  EXPECT_THAT(ListDir(dir / "host"), SizeIs(1));

  Remove(dir / "profile/.orvane/bin");
  MakeDirs(dir / "profile/.orvane/bin");
  // Here the link has the final name: the rename must replace the link itself and leave its target
  // as it was.
  Symlink(victim, dir / "profile/.orvane/bin/orvaned");
  PlaceBinary(source, dir / "profile", ".orvane/bin/orvaned");
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_TRUE(Lstat(dir / "profile/.orvane/bin/orvaned")->is_regular());
  EXPECT_EQ(ReadFile(dir / "profile/.orvane/bin/orvaned"), "new build");
  EXPECT_EQ(Lstat(dir / "profile/.orvane/bin/orvaned")->mode & 0777, 0755u);
  // One entry means that the temporary copy is gone.
  EXPECT_THAT(ListDir(dir / "profile/.orvane/bin"), SizeIs(1));

  const FileInfo before = *Lstat(dir / "profile/.orvane/bin/orvaned");
  PlaceBinary(source, dir / "profile", ".orvane/bin/orvaned");  // the same bytes are not written again
  // A second copy would have been a new file, so the same file shows that nothing was written.
  EXPECT_TRUE(Lstat(dir / "profile/.orvane/bin/orvaned")->SameFile(before));
}

TEST(VmLog, MovesAFullFileAside) {
  const TempDir dir;
  // Days away from the turn of the year, so the header's year is the same in any time zone.
  const Time at = FromUnixSeconds(1'767'614'400);
  AppendVmLog(dir.path(), "vm-1", "first\n", at);
  EXPECT_THAT(ReadFile(dir / "vm-vm-1.log"),
              AllOf(StartsWith("=== 2026-"), HasSubstr("вывод узла до остановки VM ===\nfirst\n")));
  // Leaves 760 bytes: the 500 and their header must fit into them, and the 1000 that follow
  // cannot.
  WriteFile(dir / "vm-vm-1.log", std::string(kVmLogMaxBytes - 760, 'x'));
  AppendVmLog(dir.path(), "vm-1", std::string(500, 'y'), at);
  EXPECT_FALSE(Exists(dir / "vm-vm-1.log.1"));
  AppendVmLog(dir.path(), "vm-1", std::string(1000, 'z'), at);
  EXPECT_TRUE(Exists(dir / "vm-vm-1.log.1"));
  EXPECT_THAT(ReadFile(dir / "vm-vm-1.log"), EndsWith(std::string(1000, 'z')));
}

TEST(VmIdle, ReadsItsSetting) {
  const TempHome home;
  const struct {
    const char* value;
    Duration idle;
  } cases[] = {{"", 30min}, {"  ", 30min}, {" OFF ", 0min}, {"00", 0min}, {"15", 15min}, {"-5", 30min}, {"abc", 30min}};
  // Blank, negative and unreadable values fall back to 30 minutes. "OFF" is trimmed and read in
  // any case, and it and a number equal to zero give 0, with which RunHibernation returns at once.
  for (const auto& c : cases) {
    const_cast<TempHome&>(home).SetEnv("ORVANE_VM_IDLE_MINUTES", c.value);
    EXPECT_EQ(IdleFromEnv(), c.idle) << c.value;
  }
}

TEST(VmIdle, AStopHappensOnlyWhenNothingUsedTheVmSinceTheDecision) {
  FakeClock clock;
  IdleTracker idle(clock);
  const Time now = clock.Now();
  EXPECT_EQ(idle.IdleSince("vm-1", now, std::nullopt), now);  // first seen: the clock starts
  EXPECT_EQ(idle.IdleSince("vm-1", now + 1h, now + 5min), now + 5min);
  // An older report does not move the start of idleness back from the five minutes already known.
  EXPECT_EQ(idle.IdleSince("vm-1", now + 1h, now - 5min), now + 5min);

  uint64_t seen = idle.Mark("vm-1");
  idle.Touch("vm-1");
  EXPECT_FALSE(idle.BeginStop("vm-1", seen));

  Permit pinned = idle.Pin("vm-1");
  // Marked after the pin, so that the refusal comes from the pin and not from a stale mark.
  seen = idle.Mark("vm-1");
  EXPECT_FALSE(idle.BeginStop("vm-1", seen));
  clock.Advance(2h);
  pinned.reset();  // a whole idle period begins with the last unpin
  EXPECT_EQ(idle.IdleSince("vm-1", clock.Now(), std::nullopt), clock.Now());

  seen = idle.Mark("vm-1");
  ASSERT_TRUE(idle.BeginStop("vm-1", seen));
  EXPECT_FALSE(idle.BeginStop("vm-1", seen));
  std::atomic<bool> got_pin = false;
  TaskGroup tasks;
  tasks.Go("pin", [&](const Context&) {
    const Permit permit = idle.Pin("vm-1");
    got_pin = true;
  });
  // The task may ask for its pin before or after this line; in both orders it must get it.
  idle.EndStop("vm-1", true);
  ASSERT_TRUE(Eventually([&] { return got_pin.load(); }));
}

}  // namespace
}  // namespace orvane::hub
