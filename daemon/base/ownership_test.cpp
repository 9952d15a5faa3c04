#include "base/ownership.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/testing/testing.h"

namespace orvane {
namespace {

// The folders above a scratch folder are root's and the system's; what changes is the scratch folder's mode.
TEST(Ownership, FindsWhoElseMayChangeAFileByItsModeAndItsFolders) {
  const TempDir dir;
  const Path file = dir.Write("sub/file", "x");
  const struct {
    mode_t folder, file;
    const char* says;  // nothing: only this user may
  } cases[] = {
      {0700, 0600, nullptr},
      {0755, 0755, nullptr},
      {01777, 0644, nullptr},  // as /tmp: none may replace what another owns in it
      {0700, 0602, "/sub/file is writable by others (mode 0602)"},
      {0777, 0600, "/sub is writable by others (mode 0777)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod((dir / "sub").c_str(), c.folder), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.file), 0);
    const std::string why = WhoElseMayChange(file).value_or("nobody else");
    EXPECT_THAT(why, HasSubstr(c.says ? c.says : "nobody else")) << fmt::format("{:o} {:o}", c.folder, c.file);
  }
  EXPECT_THAT(WhoElseMayChange(dir / "missing").value_or(""), HasSubstr("cannot be looked at"));
}

// A group lets whoever is in it write: the user's own group, with no one else in it, is as safe as the user; the group
// of another user is not.
TEST(Ownership, LetsOnlyAGroupOfTheUsersOwnWrite) {
  if (::geteuid() != 0) FAIL() << "giving a folder to another user's group needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_TRUE(nobody) << "this machine has no user nobody, whose group to give the folder to";
  const TempDir dir;
  const Path file = dir.Write("sub/file", "x");
  const struct {
    gid_t group;
    mode_t folder, file;
    const char* says;  // nothing: only this user may
  } cases[] = {
      {::getegid(), 0770, 0660, nullptr},
      {nobody->pw_gid, 0700, 0620, "/sub/file is writable by its group (mode 0620)"},
      {nobody->pw_gid, 0770, 0600, "/sub is writable by its group (mode 0770)"},
  };
  for (const auto& c : cases) {
    for (const auto& [path, mode] : {std::pair{dir / "sub", c.folder}, std::pair{file, c.file}}) {
      ASSERT_EQ(::chown(path.c_str(), -1, c.group), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
    const std::string why = WhoElseMayChange(file).value_or("nobody else");
    EXPECT_THAT(why, HasSubstr(c.says ? c.says : "nobody else"))
        << fmt::format("{} {:o} {:o}", c.group, c.folder, c.file);
  }
}

// A link is looked at as what it leads to, and so are the folders above that.
TEST(Ownership, LooksAtWhatALinkLeadsTo) {
  const TempDir dir;
  const Path file = dir.Write("open/file", "x");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  MakeDirs(dir / "private");
  Symlink(file, dir / "private/link");
  EXPECT_THAT(WhoElseMayChange(dir / "private/link").value_or(""), HasSubstr("/open is writable by others"));
  EXPECT_EQ(WhoElseMayChangeAbove(dir / "open"), std::nullopt);
}

// Whoever may change the folder of a link may point it elsewhere, wherever in a chain of links it lies: a link in a
// private folder that leads through a link in an open one to a private file is no safer than the open folder.
TEST(Ownership, LooksAtTheFolderOfEveryLinkOnTheWay) {
  const TempDir dir;
  const Path file = dir.Write("private/file", "x");
  MakeDirs(dir / "open");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  Symlink(file, dir / "open/middle");
  Symlink(dir / "open/middle", dir / "private/first");
  Symlink("../open/middle", dir / "private/relative");
  for (const char* link : {"private/first", "private/relative"}) {
    EXPECT_THAT(WhoElseMayChange(dir / link).value_or(""), HasSubstr("/open is writable by others")) << link;
    EXPECT_THAT(WhoElseMayChangeAbove(dir / link).value_or(""), HasSubstr("/open is writable by others")) << link;
  }
  EXPECT_EQ(WhoElseMayChange(file), std::nullopt);
  Symlink("first", dir / "private/loop");
  Symlink("loop", dir / "private/first");
  EXPECT_THAT(WhoElseMayChange(dir / "private/loop").value_or(""), HasSubstr("more than 40 links"));
}

// A `..` after a link leaves what the link led to, as the kernel takes it, not the folder that holds the link: a path
// that reads as private but climbs out of a link into an open folder is the open folder's.
TEST(Ownership, TakesTheFolderAboveWhereALinkLedForTheDotsAfterIt) {
  const TempDir dir;
  dir.Write("private/file", "x");
  dir.Write("open/file", "x");
  MakeDirs(dir / "open/sub");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  Symlink("../open/sub", dir / "private/link");
  const Path climbed = dir / "private/link/../file";
  EXPECT_THAT(WhoElseMayChange(climbed).value_or(""), HasSubstr("/open is writable by others"));
  EXPECT_THAT(WhoElseMayChangeAbove(climbed).value_or(""), HasSubstr("/open is writable by others"));
  EXPECT_EQ(WhoElseMayChange(dir / "private/./file"), std::nullopt);
}

// What a program is built from is looked at whole: an entry below that another may change, or a link of another
// user's, counts; a link of this user's is not followed.
TEST(Ownership, LooksAtEverythingWithinAFolder) {
  const TempDir dir;
  const Path file = dir.Write("context/sub/file", "x");
  Symlink("/nowhere", dir / "context/own-link");
  EXPECT_EQ(WhoElseMayChangeWithin(dir / "context"), std::nullopt);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  EXPECT_THAT(WhoElseMayChangeWithin(dir / "context").value_or(""), HasSubstr("/sub/file is writable by others"));
}

}  // namespace
}  // namespace orvane
