/*
 * Checks what LogTail returns: where a shortened tail starts, and which paths another machine may
 * name.
 */
#include "hub/automations/automation_host.h"

#include "base/testing/testing.h"

namespace orvane::hub {
namespace {

// The fixture is itself the feature that LogTail asks for folders: "vm" shares one, "server" has
// one with no path here, and other ids get none.
class AutomationHostTest : public ::testing::Test, public Feature {
 protected:
  AutomationHostTest() { core.features.Add(*this); }

  std::optional<SharedFolder> FolderOf(const std::string& node_id) override {
    if (node_id == "vm") return SharedFolder{"/home/dev", dir / "profile"};
    return node_id == "server" ? std::optional(SharedFolder()) : std::nullopt;
  }

  TempDir dir;
  Node local;
  Core core{local, {}, "test"};
  AutomationHost host{core};
};

TEST_F(AutomationHostTest, ATailBeginsWithAWholeLineAndIsValidText) {
  const Path log = dir.Write("out.log", "first\nsecond\nthird \xff");
  EXPECT_EQ(host.LogTail("", log, 100), "first\nsecond\nthird \uFFFD");
  // The last 10 bytes are "nd", a newline and the third line, so the cut "nd" is dropped.
  EXPECT_EQ(host.LogTail("", log, 10), "third \uFFFD");
  // Three bytes hold no newline, so there is nothing to cut at and they are kept.
  EXPECT_EQ(host.LogTail("", log, 3), "d \uFFFD");
  EXPECT_EQ(host.LogTail("", dir.path(), 100), "");
}

TEST_F(AutomationHostTest, AnotherMachineCannotNameAFileOfTheHub) {
  const Path secret = dir.Write("secret", "secret");
  dir.Write("profile/runs/out.log", "its own");
  Symlink(secret, dir / "profile/link");
  Symlink(dir.path(), dir / "profile/up");
  ASSERT_EQ(::mkfifo((dir / "profile/fifo").c_str(), 0600), 0);

  EXPECT_EQ(host.LogTail("vm", "/home/dev/runs/out.log", 100), "its own");
  // In turn: a path that leaves the folder once cleaned, a link to a file outside, a link to a
  // folder outside, and something that is not a regular file.
  for (const char* path : {"/home/dev/../secret", "/home/dev/link", "/home/dev/up/secret", "/home/dev/fifo"}) {
    EXPECT_EQ(host.LogTail("vm", path, 100), "") << path;
  }
  for (const char* node : {"vm", "server", "removed"}) EXPECT_EQ(host.LogTail(node, secret, 100), "") << node;
}

}  // namespace
}  // namespace orvane::hub
