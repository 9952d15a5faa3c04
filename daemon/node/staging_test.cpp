#include "node/staging.h"

#include "base/testing/testing.h"

namespace orvane::node {
namespace {

TEST(Staging, NamesAreMadeHarmless) {
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/passwd", "passwd"},
      {R"(C:\Users\me\report.pdf)", "report.pdf"},
      {"..", "file"},
      {" a\nb\xff ", "a_b_"},
      {std::string(150, 'a') + ".txt", std::string(96, 'a') + ".txt"},
      {std::string(99, 'a') + "я." + std::string(20, 'b'), std::string(99, 'a')}};
  for (const auto& [name, safe] : cases) EXPECT_EQ(StageName(name), safe);
}

TEST(Staging, KeepsToItsLimitsAndClearsOutOldFiles) {
  const TempDir paste;
  const Path old = paste.Write("old", ""), nested = paste.Write("folder/old", "");
  api::StageFilesRequest request;
  for (const size_t size : {32 * MiB + 1, 32 * MiB, 30 * MiB, 3 * MiB, size_t(1)}) {
    request.add_files()->mutable_data()->resize(size);
  }
  request.add_local_paths("/x");
  const auto response = StageFiles(paste.path(), request, Now() + 25h);
  EXPECT_THAT(response.paths(), SizeIs(3));
  EXPECT_THAT(response.skipped(), ElementsAre("too large: file (32.0 MB, limit 32.0 MB)",
                                              "too large: file (over 64.0 MB per paste)", "not on this node: /x"));
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(nested));
}

}  // namespace
}  // namespace orvane::node
