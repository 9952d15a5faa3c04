/*
 * Saves profiles through the public interface and inspects the files left on disk. The first test
 * counts snapshots; the other two put damaged files in place of the profile and the registry, and
 * check that their content survives whether or not it can be moved aside.
 */
#include "session/spaces/profile.h"

#include "base/testing/testing.h"
#include "host/json_backup.h"
#include "session/spaces/registry.h"

namespace orvane::session {
namespace {

class ProfilesTest : public ::testing::Test {
 protected:
  // Ignores the current profile and replaces it with one that has this many default windows.
  void save(size_t windows, const std::string& layout = "") {
    profiles_.Update(
        "w", [&](const Profile&) { return Profile{.layout = layout, .chats = std::vector<ChatConfig>(windows)}; });
  }
  size_t copies() { return host::ListNumbered(dir_ / "workspaces/w/snapshots", "profile-", ".json").size(); }

  TempDir dir_;
  Profiles profiles_{dir_.path()};
};

TEST_F(ProfilesTest, KeepACopyNowAndThenAndBeforeWindowsAreDropped) {
  // The first save finds nothing to copy, the second copies "a", and the third comes too soon
  // after it.
  for (const char* layout : {"a", "b", "c"}) save(60, layout);
  EXPECT_EQ(copies(), 1u);
  save(59);
  EXPECT_EQ(copies(), 2u);
  // Saves 58 windows down to 0, so 59 more copies are due; with the two before that makes 61, cut
  // to 48.
  for (size_t windows = 59; windows-- > 0;) save(windows);
  EXPECT_EQ(copies(), 48u);
  EXPECT_THAT(ReadFile(dir_ / "workspaces/w/profile.json"), HasSubstr(R"("chats": null)"));
}

TEST_F(ProfilesTest, WhatCannotBeReadIsMovedAsideNotOverwritten) {
  // A folder in a file's place is unreadable even for root.
  for (const char* name : {"workspaces/w/profile.json", "workspaces.json"}) {
    for (const char* inside : {"/precious", ""}) {
      // Clears what the previous round left, since a file and a folder cannot share the name.
      RemoveAll(dir_ / name);
      dir_.Write(std::string(name) + inside, "{damaged");
      save(1);
      EXPECT_THAT(Registry(dir_.path()).List(), SizeIs(1));
      const auto backups = host::ListNumbered(DirName(dir_ / name), BaseName(name) + ".broken-");
      EXPECT_EQ(ReadFile(backups.at(0).path.native() + inside), "{damaged");
    }
  }
}

TEST_F(ProfilesTest, WhatCannotBeMovedAsideIsNotOverwritten) {
  // Folders under every name that its copy could take.
  const auto damaged = [&](const std::string& name) {
    const Path path = dir_.Write(name, "{damaged");
    const int64_t now = UnixSeconds(Now());
    // The range of seconds allows for the clock moving on while the test runs.
    for (const int64_t stamp : {INT64_MAX, now - 1, now, now + 1, now + 2, now + 3, now + 4, now + 5}) {
      MakeDirs(fmt::format("{}.broken-{}", path, stamp));
    }
    return path;
  };
  const Path profile = damaged("workspaces/w/profile.json");
  EXPECT_THAT([&] { save(1); }, ThrowsText("backup"));
  EXPECT_EQ(ReadFile(profile), "{damaged");

  const Path registry = damaged("workspaces.json");
  Registry spaces(dir_.path());
  // The constructor met the same failure and only logged it. The file still counts as unread, so
  // this save tries the backup again and throws before writing.
  EXPECT_THAT([&] { spaces.Create("a", ""); }, ThrowsText("backup"));
  EXPECT_THAT(spaces.List(), SizeIs(1));
  EXPECT_EQ(ReadFile(registry), "{damaged");
}

}  // namespace
}  // namespace orvane::session
