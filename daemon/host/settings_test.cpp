/*
 * Checks on real files that a change leaves the other keys alone, and that damaged files are set
 * aside, the newest three of them.
 */
#include "host/settings.h"

#include "base/testing/testing.h"
#include "host/json_backup.h"

namespace orvane::host {
namespace {

TEST(Settings, TouchesOnlyItsOwnKey) {
  const TempDir dir;
  const Path file = dir.Write("settings.json", R"({"telemetry": false, "keep_awake": "yes", "z": null})");
  const Settings settings(dir.path());
  EXPECT_EQ(settings.Bool("telemetry"), false);
  EXPECT_EQ(settings.Bool("keep_awake"), std::nullopt);
  EXPECT_EQ(settings.Uint("z"), 0u);
  settings.SetUint("agents", 4);
  // The keys come out sorted, as the table is a std::map, and "yes" and null pass through
  // unchanged.
  EXPECT_EQ(ReadFile(file),
            "{\n  \"agents\": 4,\n  \"keep_awake\": \"yes\",\n  \"telemetry\": false,\n  \"z\": null\n}");
}

TEST(Settings, KeepsTheThreeNewestDamagedFiles) {
  const TempDir dir;
  dir.Write("settings.json.broken-old", "");
  // "[3]" is valid JSON but no table, so it counts as damage too.
  for (const char* damage : {"{1", "{2", "[3]", "{4"}) {
    dir.Write("settings.json", damage);
    Settings(dir.path()).SetBool("telemetry", true);
  }
  Strings kept;
  for (const auto& copy : ListNumbered(dir.path(), "settings.json.broken-")) kept.push_back(ReadFile(copy.path));
  EXPECT_THAT(kept, ElementsAre("{4", "[3]", "{2"));
  // A suffix that is no number is neither listed nor removed.
  EXPECT_TRUE(Exists(dir / "settings.json.broken-old"));
}

}  // namespace
}  // namespace orvane::host
