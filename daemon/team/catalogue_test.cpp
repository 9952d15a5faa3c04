/*
 * Exercises the catalogue through the team service, both as the desktop client, which names no
 * caller, and as an agent in a window of the "shop" Space. The tests cover the cleaning of fields,
 * the refusals with their codes and texts, the confinement of agents, and races between saves,
 * creates and deletions. The races count successes rather than name the winner, since the order of
 * the threads is open.
 */
#include "team/testing/team_fixture.h"

namespace orvane::team {
namespace {

class CatalogueTest : public TeamFixture {
 protected:
  // The Space carries the mirror suffix, so each test that acts as this agent also relies on
  // "shop.mac" being taken for "shop".
  CatalogueTest() { host_.AddWindow({.id = "agent", .workspace_id = "shop.mac", .window_agent = "grok"}); }

  // Gives neither a Space nor an agent, so both have to come from the caller's window.
  Employee CreateAsAgent(const std::string& name, const std::string& caller = "agent") {
    return Save(fmt::format(R"("name": "{}", "jobDescription": "x")", name), caller);
  }

  // How many of `count` attempts, all made at once, succeed.
  static int Race(size_t count, const std::function<void(size_t)>& attempt) {
    std::atomic<int> succeeded = 0;
    // Try yields the error, if there was one, so its negation adds 1 for a success and 0 for a
    // failure.
    InParallel(count, [&](size_t i) { succeeded += !Try([&] { attempt(i); }); });
    return succeeded;
  }
};

TEST_F(CatalogueTest, SavesTrimmedFieldsAndKeepsTheTidySettings) {
  Hire(
      R"("role": " QA ", "chatSettings": {" model ": " opus ", "x": " "}, "memoryTidy": {"enabled": true, "dailyAt": " 07:30 "})");
  clock_.Advance(1s);
  const Employee edited = Edit(R"("workspaceId": "shop", "segmentCount": 9)");
  EXPECT_EQ(host_.emitted().at(0).employee().role(), "QA");
  // The setting "x" had only a blank value and is dropped; " model " stays, with both its key and
  // its value trimmed.
  EXPECT_EQ(host_.emitted().at(0).employee().chat_settings().size(), 1);
  EXPECT_EQ(host_.emitted().at(0).employee().chat_settings().at("model"), "opus");
  // The edit sent no tidy settings, so those stored at the hiring must come back.
  EXPECT_EQ(edited.memory_tidy().daily_at(), "07:30");
  // The clock moved by one second, which is later than the stored time plus 1 ms, so the new
  // version is simply the present time.
  EXPECT_EQ(edited.updated_at_ms() - edited.created_at_ms(), 1000);
  EXPECT_EQ(edited.memory_line_count(), 3);
  // The 9 sent by the client is ignored: the count is worked out, and no segment has been opened.
  EXPECT_EQ(edited.segment_count(), 0);
  EXPECT_EQ(Get().DebugString(), edited.DebugString());
  EXPECT_EQ(Save(R"("name": " ABC ", "agent": "claude")").color(), "#C27814");
}

TEST_F(CatalogueTest, RefusesWhatIsNotAllowed) {
  // Each row is merged into an otherwise valid hiring. The long texts are one over their limits,
  // 81 for 80 and 16385 for 16384, and the odd case and spaces of the chat setting show that the
  // refusal does not depend on spelling.
  const struct {
    std::string members;
    Code code;
    const char* text;
  } cases[] = {
      {R"("workspaceId": "gone")", Code::kNotFound, "workspace gone not found"},
      {R"("workspaceId": "server")", Code::kFailedPrecondition, "Team works with Mac and VM Spaces for now"},
      {R"("role": ")" + std::string(81, 'x') + '"', Code::kInvalidArgument, "role must be at most 80 characters"},
      {R"("agent": "codex")", Code::kInvalidArgument, R"(agent "codex" (supported: claude, grok, agy))"},
      {R"("agent": "agy")", Code::kFailedPrecondition, "does not support chat view"},
      {R"("jobDescription": ")" + std::string(16385, 'x') + '"', Code::kInvalidArgument, "exceeds 16384 bytes"},
      {R"("chatSettings": {" Mode": "BYPASSpermissions "})", Code::kInvalidArgument, "is not allowed"},
      {R"("memoryTidy": {"dailyAt": "7:30"})", Code::kInvalidArgument, "expected HH:MM (24-hour)"},
      {R"("memoryTidy": {"dailyAt": " 24:00"})", Code::kInvalidArgument, R"(" 24:00": expected HH:MM (00:00..23:59))"},
      {R"("memoryTidy": {"model": "--x"})", Code::kInvalidArgument, "invalid model name"},
  };
  for (const auto& c : cases) EXPECT_THAT([&] { Hire(c.members); }, ThrowsCode(c.code, c.text));
  EXPECT_THAT([&] { Save(R"("name": " ")"); }, ThrowsCode(Code::kInvalidArgument, "name must be 1-40 characters"));
  EXPECT_THAT([&] { Get(); }, ThrowsCode(Code::kInvalidArgument, "id is required"));
  // None of the refused requests may have left an employee behind.
  EXPECT_EQ(team_->ListEmployees({}, {}).employees_size(), 0);
  team_->Close();
  EXPECT_THAT([&] { Hire(); }, ThrowsCode(Code::kInternal, "team: store is closed"));
}

TEST_F(CatalogueTest, ConfinesAnAgentToItsSpace) {
  const Employee bob = CreateAsAgent("Bob");
  EXPECT_EQ(bob.workspace_id(), "shop");
  EXPECT_EQ(bob.agent(), "grok");
  // The leading space and the small letter must not get round the check for a namesake.
  EXPECT_THAT([&] { CreateAsAgent(" bob"); }, ThrowsCode(Code::kAlreadyExists, "use team_update to edit"));
  EXPECT_THAT([&] { CreateAsAgent("C", "nobody"); }, ThrowsCode(Code::kPermissionDenied, "not a live Orvane window"));
  host_.AddWindow({.id = "loose", .workspace_id = "default"});
  EXPECT_THAT([&] { CreateAsAgent("C", "loose"); }, ThrowsCode(Code::kFailedPrecondition, "not inside a project"));

  Hire(R"("workspaceId": "shop")");
  const auto edit = [&](std::string_view more) { return [this, more] { Save(AdaWith(more), "agent"); }; };
  EXPECT_THAT(edit(R"("workspaceId": "blog")"), ThrowsCode(Code::kPermissionDenied, "must belong to that Space"));
  EXPECT_THAT(edit(R"("color": "blue")"), ThrowsCode(Code::kInvalidArgument, "must be #RRGGBB"));
  EXPECT_THAT(edit(R"("memoryTidy": {"enabled": true})"), ThrowsCode(Code::kPermissionDenied, "cannot enable"));
  // Renames Ada to Bob's name in capitals; the error has to name Bob's id, not hers.
  EXPECT_THAT([&] { Save(fmt::format(R"("id": "{}", "name": "BOB", "agent": "claude")", id_), "agent"); },
              ThrowsCode(Code::kAlreadyExists, bob.id()));

  auto deletion = About<api::DeleteEmployeeRequest>();
  // Ada's own window is the caller here, so its employee id equals the one to be deleted.
  deletion.set_caller_session_id(Open());
  EXPECT_THAT([&] { team_->DeleteEmployee({}, deletion); }, ThrowsText("a teammate cannot delete itself"));
  // Saved by the desktop client without a Space, Ada leaves "shop" and is out of the agent's reach
  // for both the deletion and the edit.
  Edit("");
  deletion.set_caller_session_id("agent");
  EXPECT_THAT([&] { team_->DeleteEmployee({}, deletion); }, ThrowsText("another Space or Personal"));
  EXPECT_THAT(edit(""), ThrowsText("cannot edit a teammate from another Space or Personal"));
}

TEST_F(CatalogueTest, RacingCreatesKeepToTheLimits) {
  EXPECT_EQ(Race(8, [&](size_t) { CreateAsAgent("Twin"); }), 1);
  // One of the window's ten creates went to "Twin", which leaves nine for these sixteen attempts.
  EXPECT_EQ(Race(16, [&](size_t i) { CreateAsAgent(fmt::format("a{}", i)); }), 9);
  EXPECT_THAT([&] { CreateAsAgent("x"); }, ThrowsCode(Code::kResourceExhausted, "at most 10 teammates"));
  for (const char* id : {"w0", "w1"}) host_.AddWindow({.id = id, .workspace_id = "shop"});
  // The Space holds 10 of its 20, so ten more fit. Each window makes only 8 attempts, below its
  // own limit of 10, so the limit of the Space alone decides.
  EXPECT_EQ(Race(16, [&](size_t i) { CreateAsAgent(fmt::format("b{}", i), fmt::format("w{}", i % 2)); }), 10);
  Hire(R"("workspaceId": "shop")");  // the desktop client has no limit
}

TEST_F(CatalogueTest, RacingSavesNeitherShareAVersionNorReviveTheDeleted) {
  Hire();
  const int64_t version = Get().updated_at_ms();
  // All eight carry the same version. The first save raises it by at least 1 ms, and the others
  // then fail.
  EXPECT_EQ(Race(8, [&](size_t) { Save(AdaWith(""), "", version); }), 1);

  const std::string window = Open();
  // Edits may fall before or after the deletion. Those that come after must fail rather than store
  // the employee again.
  Race(8, [&](size_t i) {
    i == 4 ? void(team_->DeleteEmployee({}, About<api::DeleteEmployeeRequest>())) : void(Edit(""));
  });
  EXPECT_THAT([&] { Get(); }, ThrowsCode(Code::kNotFound));
  EXPECT_FALSE(host_.GetSession(window)->running);
  EXPECT_EQ(std::ranges::count(host_.emitted(), true, &api::EmployeeChangedEvent::deleted), 1);
  // Deleting an employee leaves its memory on the disk.
  EXPECT_TRUE(Exists(folder().MemoryFilePath()));
}

}  // namespace
}  // namespace orvane::team
