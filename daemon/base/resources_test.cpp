#include "base/resources.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/testing/testing.h"

namespace orvane {
namespace {

// What the image before used is named in a file: it is taken on only where nobody but this user or root may change what
// lies there, and by its real path.
TEST(Resources, AreTakenOnOnlyWhereNobodyElseMayChangeThem) {
  const TempDir home;
  const Cleanup forget = [] { InheritResourcesDir({}); };
  const Path before = home / "app/Resources";
  MakeDirs(before);
  ASSERT_EQ(::chmod((home / "app").c_str(), 0777), 0);
  EXPECT_THAT([&] { InheritResourcesDir(before); }, ThrowsText("app is writable by others"));
  EXPECT_EQ(InheritedResourcesDir(), Path());
  ASSERT_EQ(::chmod((home / "app").c_str(), 0755), 0);
  EXPECT_THAT([&] { InheritResourcesDir(home.Write("file", "")); }, ThrowsText("is not a folder"));
  EXPECT_EQ(InheritedResourcesDir(), Path());

  Symlink(before, home / "link");
  InheritResourcesDir(home / "link");
  EXPECT_EQ(InheritedResourcesDir(), before);
}

}  // namespace
}  // namespace orvane
