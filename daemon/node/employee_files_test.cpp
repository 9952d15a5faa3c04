#include "node/employee_files.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/testing/testing.h"
#include "rpc/testing/support.h"

namespace orvane::node {
namespace {

class EmployeeMemory : public ::testing::Test {
 protected:
  api::SyncEmployeeMemoryResponse sync(const std::string& text = "") {
    auto request = rpc::Proto<api::SyncEmployeeMemoryRequest>(text.empty() ? "{}" : text);
    if (request.employee_id().empty()) request.set_employee_id("e1");
    return files.SyncEmployeeMemory(request);
  }
  std::string read(const std::string& rel_path) const { return ReadFile(data / "team/e1" / rel_path); }

  const TempDir data;
  EmployeeFiles files{data.path()};
};

TEST_F(EmployeeMemory, WritesDeletesAndReportsWhatTheHubLacks) {
  data.Write("team/e1/MEMORY.md", "index");
  data.Write("team/e1/memory/old.md", "old");
  data.Write("team/e1/memory/journal.jsonl", "{}");
  const auto answer =
      sync(R"({"pushFiles": [{"relPath": "memory/new.md", "content": "new"}], "deletePaths": ["memory/old.md",
              "memory/gone.md"], "knownHashes": {"MEMORY.md": ")" +
           Sha256Hex("index") + R"("}})");
  EXPECT_EQ(read("memory/new.md"), "new");
  EXPECT_FALSE(Exists(data / "team/e1/memory/old.md"));
  EXPECT_THAT(answer.all_hashes(), SizeIs(2));
  ASSERT_THAT(answer.files(), SizeIs(1));
  EXPECT_EQ(answer.files(0).rel_path(), "memory/new.md");
  EXPECT_EQ(answer.files(0).sha256(), Sha256Hex("new"));
}

// Such a file is neither sent, which would cut or change it, nor left out of the hashes, which would make it look
// deleted.
TEST_F(EmployeeMemory, AFileThatCannotTravelIsReportedByItsHashAlone) {
  const std::string big(MiB + 1, 'x'), binary = "caf\xe9";
  data.Write("team/e1/memory/big.md", big);
  data.Write("team/e1/memory/latin.md", binary);
  const auto answer = sync();
  EXPECT_EQ(answer.all_hashes().at("memory/big.md"), Sha256Hex(big));
  EXPECT_EQ(answer.all_hashes().at("memory/latin.md"), Sha256Hex(binary));
  EXPECT_THAT(answer.files(), IsEmpty());
}

TEST_F(EmployeeMemory, RefusesWhatWouldLeaveItsFolder) {
  const TempDir elsewhere;
  MakeDirs(data / "team/e1");
  Symlink(elsewhere.path(), data / "team/e1/memory");
  EXPECT_THAT([&] { sync(R"({"pushFiles": [{"relPath": "memory/a.md", "content": "x"}]})"); },
              ThrowsCode(Code::kInvalidArgument, "unsafe directory path \"memory\""));
  Remove(data / "team/e1/memory");
  const struct {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"pushFiles": [{"relPath": "memory/../x.md"}]})", "must be MEMORY.md"},
      {R"({"pushFiles": [{"relPath": "memory/.a.md"}]})", "unsafe slug"},
      {R"({"deletePaths": ["notes.md"]})", "must be MEMORY.md"},
      {R"({"employeeId": "../e"})", "invalid employee_id"},
  };
  for (const auto& c : cases) EXPECT_THAT([&] { sync(c.request); }, ThrowsCode(Code::kInvalidArgument, c.error));
  data.Write("team/e1/MEMORY.md", "kept");
  EXPECT_THAT([&] { sync(R"({"pushFiles": [{"relPath": "MEMORY.md", "content": "new"}, {"relPath": "a"}]})"); },
              ThrowsCode(Code::kInvalidArgument));
  EXPECT_EQ(read("MEMORY.md"), "kept");
}

}  // namespace
}  // namespace orvane::node
