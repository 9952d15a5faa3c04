#include "agents/opencode/opencode.h"

#include "base/sqlite.h"
#include "base/testing/testing.h"

namespace orvane::agents {
namespace {

TEST(OpenCode, TellsWhenASessionChanged) {
  TempHome home;
  EXPECT_EQ(OpenCodeDBPath(), home / ".local/share/opencode/opencode.db");
  home.SetEnv("XDG_DATA_HOME", home / "a #b?c");
  const Path path = OpenCodeDBPath();
  const auto errnum_for = [&](const std::string& id) {
    return Try([&] { OpenCodeSessionUpdated(path, id); }).value().errnum();
  };
  EXPECT_EQ(errnum_for("s"), ENOENT);
  EXPECT_THAT([&] { OpenCodeSessionUpdated(home.path(), "s"); }, ThrowsText("is not a regular file"));

  MakeDirs(path.parent_path());
  sqlite::Database db(path);
  EXPECT_THAT([&] { OpenCodeSessionUpdated(path, "s"); }, ThrowsText("opencode: no such table"));
  db.Script("CREATE TABLE session(id, time_updated); INSERT INTO session VALUES('s', 1234), ('unset', NULL)");
  EXPECT_EQ(OpenCodeSessionUpdated(path, "s"), 1234);
  EXPECT_EQ(errnum_for("unset"), ENOENT);
  EXPECT_EQ(errnum_for("unknown"), ENOENT);
}

}  // namespace
}  // namespace orvane::agents
