#include "team/memory/sync.h"

#include "base/json.h"
#include "team/memory/files.h"
#include "team/testing/team_fixture.h"

namespace orvane::team {
namespace {

// Ada works in the Space "vm", whose windows run on the node "vm-1".
class MemorySyncTest : public TeamFixture {
 protected:
  MemorySyncTest() {
    host_.vm_memory.emplace();
    Hire(R"("workspaceId": "vm")");
    SetMemory("- tea\n");
    window_ = Open();
  }

  std::string& vm(const std::string& path) { return (*host_.vm_memory)[path]; }
  std::string hub(const std::string& path) const { return ReadFile(folder().path() / path); }
  void setHub(const std::string& path, std::string_view text) const {
    WriteFileAtomic(folder().path() / path, text, {.make_dirs = true});
  }
  std::string lastSync() const { return host_.vm_syncs.back(); }

  std::string window_;
};

TEST_F(MemorySyncTest, AChangeOnOneSideWins) {
  EXPECT_EQ(vm("MEMORY.md"), "- tea\n");
  vm("MEMORY.md") += "- biscuits\n";
  setHub("memory/recipes.md", "- scones\n");
  EXPECT_THAT(Deliver(window_), HasSubstr("biscuits"));
  EXPECT_EQ(Memory(), "- tea\n- biscuits\n");
  EXPECT_EQ(vm("memory/recipes.md"), "- scones\n");
  EXPECT_EQ(lastSync(), "push memory/recipes.md");

  host_.vm_memory->erase("memory/recipes.md");
  vm("memory/new.md") = "- new\n";
  Deliver(window_);
  EXPECT_FALSE(Exists(folder().path() / "memory/recipes.md"));
  EXPECT_EQ(hub("memory/new.md"), "- new\n");
  EXPECT_EQ(lastSync(), "pull");

  Remove(folder().path() / "memory/new.md");
  host_.vm_memory->erase("MEMORY.md");
  Deliver(window_);
  EXPECT_EQ(lastSync(), "push MEMORY.md -memory/new.md");
  EXPECT_EQ(vm("MEMORY.md"), Memory());
}

TEST_F(MemorySyncTest, InAConflictTheHubWinsAndKeepsTheVmsLines) {
  vm("MEMORY.md") = "- tea\n- from the vm\n";
  vm("memory/archive.md") = "# archive\n- archived on the vm\n";
  SetMemory("- tea\n- from the hub\n");
  Deliver(window_);
  EXPECT_EQ(Memory(), "- tea\n- from the hub\n");
  EXPECT_EQ(vm("MEMORY.md"), Memory());
  EXPECT_THAT(hub("memory/archive.md"), AllOf(HasSubstr("- archived on the vm"), HasSubstr("- from the vm")));
  EXPECT_EQ(vm("memory/archive.md"), hub("memory/archive.md"));
}

// Where the hub cannot keep what the VM has, the VM's copy is its only one: it is neither overwritten nor deleted.
TEST_F(MemorySyncTest, WhatTheHubCouldNotWriteStaysOnTheVm) {
  vm("memory/new.md") = "- only here\n";
  MakeDirs(folder().path() / "memory/new.md");
  vm("MEMORY.md") = "- tea\n- mine\n";
  SetMemory("- tea\n- yours\n");
  MakeDirs(folder().path() / "memory/archive.md");
  Deliver(window_);
  EXPECT_EQ(vm("memory/new.md"), "- only here\n");
  EXPECT_EQ(vm("MEMORY.md"), "- tea\n- mine\n");

  Remove(folder().path() / "memory/new.md");
  Remove(folder().path() / "memory/archive.md");
  Deliver(window_);
  EXPECT_EQ(hub("memory/new.md"), "- only here\n");
  EXPECT_EQ(vm("MEMORY.md"), "- tea\n- yours\n");
  EXPECT_THAT(hub("memory/archive.md"), HasSubstr("- mine"));
}

TEST_F(MemorySyncTest, AFileThatCannotTravelStaysAsItIsOnBothSides) {
  const std::string big(MiB + 1, 'x');
  setHub("memory/big.md", "- small once\n");
  setHub("memory/latin.md", "caf\xe9\n");
  Deliver(window_);
  EXPECT_EQ(vm("memory/big.md"), "- small once\n");
  EXPECT_FALSE(host_.vm_memory->contains("memory/latin.md"));

  vm("memory/big.md") = big;
  vm("memory/odd.md") = "\xff\xfe";
  Deliver(window_);
  EXPECT_EQ(hub("memory/big.md"), "- small once\n");
  EXPECT_EQ(vm("memory/big.md"), big);
  EXPECT_FALSE(Exists(folder().path() / "memory/odd.md"));
  EXPECT_EQ(vm("memory/odd.md"), "\xff\xfe");

  host_.KillSession({}, window_);
  Open();
  const api::EmployeeSpawn spawn = host_.created().back().employee;
  for (const api::MemoryFile& file : spawn.memory_files()) {
    EXPECT_THAT(file.rel_path(), Not(::testing::AnyOf("memory/latin.md", "memory/big.md")));
  }
}

// A window that comes back on the VM is given the hub's copy, so what the agent wrote there is merged in first.
TEST_F(MemorySyncTest, AResumedWindowKeepsWhatTheAgentWrote) {
  vm("MEMORY.md") += "- written before the window ended\n";
  host_.KillSession({}, window_);
  window_ = Open();
  EXPECT_THAT(Memory(), HasSubstr("- written before the window ended"));
  EXPECT_THAT(vm("MEMORY.md"), HasSubstr("- written before the window ended"));

  // The same when its VM stopped meanwhile: it is started for the sync, before the window is given the hub's copy.
  vm("MEMORY.md") += "- written before the VM stopped\n";
  host_.KillSession({}, window_);
  host_.vm_asleep = true;
  Open();
  EXPECT_THAT(Memory(), HasSubstr("- written before the VM stopped"));
  EXPECT_THAT(vm("MEMORY.md"), HasSubstr("- written before the VM stopped"));
}

// A tidy-up rewrites the hub's copy while the agent may go on writing on the VM; what it wrote meanwhile is kept.
TEST_F(MemorySyncTest, ATidyUpIsMergedWithWhatTheAgentWroteMeanwhile) {
  const json::Value result = json::Object{{"type", "result"}, {"result", R"({"new_memory_md": "- green tea"})"}};
  home_.Script("bin/claude", "cat >/dev/null; printf '%s\\n' " + ShellQuote(json::Encode(result)));
  host_.Log(window_, {User("I drink green tea")});
  Deliver(window_);
  host_.vm_agent = [this](auto&) {  // the sync before the tidy-up; then the agent writes
    host_.vm_agent = [](auto& files) { files["MEMORY.md"] += "- written during the tidy-up\n"; };
  };
  const auto entry = team_->RunMemoryTidy({}, About<api::RunMemoryTidyRequest>()).entry();
  ASSERT_EQ(entry.status(), api::MEMORY_JOURNAL_STATUS_SUCCEEDED) << entry.reason();
  EXPECT_EQ(Memory(), "- green tea\n");
  EXPECT_EQ(vm("MEMORY.md"), Memory());
  EXPECT_THAT(hub("memory/archive.md"), HasSubstr("- written during the tidy-up"));
}

TEST_F(MemorySyncTest, ANodeThatIsDownChangesNothing) {
  host_.vm_memory.reset();
  SetMemory("- tea\n- more\n");
  EXPECT_THAT(Deliver(window_), HasSubstr("more"));
  EXPECT_EQ(Memory(), "- tea\n- more\n");
}

}  // namespace
}  // namespace orvane::team
