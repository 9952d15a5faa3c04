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
  ASSERT_EQ(::chmod(build.c_str(), 0775), 0);
  EXPECT_EQ(BinaryFor(data.path(), "arm64"), build);
  ASSERT_EQ(::chmod(build.c_str(), 0757), 0);
  EXPECT_THAT([&] { BinaryFor(data.path(), "arm64"); }, ThrowsText("is world-writable"));
  Remove(build);
  ASSERT_EQ(::mkfifo(build.c_str(), 0700), 0);
  EXPECT_THAT([&] { BinaryFor(data.path(), "arm64"); }, ThrowsText("is not a regular file"));
}

TEST_F(NodeBuilds, AreTakenOnlyFromTheirUserOrTheSystem) {
  if (::getuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  ASSERT_EQ(::chmod(build.c_str(), 0755), 0);
  ASSERT_EQ(::chown(build.c_str(), 4321, 4321), 0);
  EXPECT_THAT([&] { BinaryFor(data.path(), "arm64"); }, ThrowsText("belongs to another user"));
  ASSERT_EQ(::chown(build.c_str(), 0, 0), 0);
  EXPECT_EQ(BinaryFor(data.path(), "arm64"), build);
}

}  // namespace
}  // namespace orvane::remote
