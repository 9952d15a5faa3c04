#include "remote/node_build.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/testing.h"

namespace orvane::remote {
namespace {

class NodeBuilds : public ::testing::Test {
 protected:
  const TempDir data;
  const Path build = data.Write("tools/node-bin/linux-arm64/orvaned", "#!/bin/sh\n");
};

// Another machine runs what is found, as this user: a build that someone else may have put there or changed is refused,
// whatever its folder.
TEST_F(NodeBuilds, AreTakenOnlyWhereNobodyElseMayChangeThem) {
  ASSERT_EQ(::chmod(build.c_str(), 0755), 0);
  EXPECT_EQ(BinaryFor(data.path(), "arm64"), build);
  ASSERT_EQ(::chmod(build.c_str(), 0757), 0);
  EXPECT_THAT([&] { BinaryFor(data.path(), "arm64"); }, ThrowsText("is writable by others"));
  Remove(build);
  ASSERT_EQ(::mkfifo(build.c_str(), 0700), 0);
  EXPECT_THAT([&] { BinaryFor(data.path(), "arm64"); }, ThrowsText("is not a regular file"));
}

// Nor may anyone else change a folder above it, where they could put another file in its place. A link is judged by
// where it leads, and the build is taken from there.
TEST_F(NodeBuilds, AreTakenOnlyFromFoldersThatNobodyElseMayChange) {
  const Path folder = data / "tools/node-bin";
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_THAT([&] { BinaryFor(data.path(), "arm64"); }, ThrowsText(folder.native() + " is writable by others"));
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);  // each may move only what is theirs
  EXPECT_EQ(BinaryFor(data.path(), "arm64"), build);

  const TempDir elsewhere;
  const Path linked = elsewhere.Write("open/orvaned", "#!/bin/sh\n");
  MakeDirs(folder / "linux-amd64");
  Symlink(linked, folder / "linux-amd64/orvaned");
  ASSERT_EQ(::chmod((elsewhere / "open").c_str(), 0777), 0);
  EXPECT_THAT([&] { BinaryFor(data.path(), "amd64"); }, ThrowsText("open is writable by others"));
  ASSERT_EQ(::chmod((elsewhere / "open").c_str(), 0755), 0);
  EXPECT_EQ(BinaryFor(data.path(), "amd64"), linked);
}

TEST_F(NodeBuilds, AreTakenOnlyFromTheirUserOrTheSystem) {
  ASSERT_EQ(::getuid(), 0u) << "this test needs root, which alone can give a file to another user";
  ASSERT_EQ(::chmod(build.c_str(), 0755), 0);
  ASSERT_EQ(::chown(build.c_str(), 4321, 4321), 0);
  EXPECT_THAT([&] { BinaryFor(data.path(), "arm64"); }, ThrowsText("is owned by another user"));
  ASSERT_EQ(::chown(build.c_str(), 0, 0), 0);
  EXPECT_EQ(BinaryFor(data.path(), "arm64"), build);
}

}  // namespace
}  // namespace orvane::remote
