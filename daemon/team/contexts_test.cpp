/*
 * Checks when an employee's window is kept, resumed or replaced by a new segment, and what the
 * next agent is given to start with. The tests act through the service, then read prompts, resume
 * ids and working directories from what host_ recorded in created(). Stored() looks at the
 * segments through a Store of its own on the same data directory, so it sees what was persisted.
 * The VM tests also compare the hub's mirror of a log with the node's file.
 */
#include "team/testing/team_fixture.h"

namespace orvane::team {
namespace {

class ContextsTest : public TeamFixture {
 protected:
  Segments Stored() { return Store(data_dir_).ListSegments(id_); }
};

TEST_F(ContextsTest, OpensOnceAndResumesAfterTheWindowEnded) {
  // The role ends up inside a quoted attribute, so its quote must come out escaped and its line
  // break as a space; the description must come out trimmed.
  Hire(R"("role": "Q\"A\nlead", "jobDescription": " Test. ")");
  // Three backticks inside the memory call for a fence of four, or this fact would close the block
  // early.
  SetMemory("- ```tea\n");
  const std::string window = Open();
  EXPECT_EQ(Open(), window);
  const CreateEmployeeChatInput first = host_.created().at(0);
  EXPECT_EQ(first.chat_name, "team:Ada");
  EXPECT_EQ(first.cwd, folder().WorkspaceDir());
  EXPECT_EQ(first.employee.allow_tools_size(), 2);
  EXPECT_THAT(ReadFile(first.prompt_file),
              AllOf(StartsWith("<employee name=\"Ada\" role=\"Q\\\"A lead\">\nTest.\n</employee>\n<memory>\nYou have"),
                    HasSubstr("\nMemory files: " + folder().MemoryFilePath().native()),
                    EndsWith("execute.\n````text\n- ```tea\n````\n</memory_index>\n")));

  // Ending a window does not end its segment: the next Open gets a new window that resumes the
  // same talk, and the count stays at one.
  host_.KillSession({}, window);
  EXPECT_NE(Open(), window);
  EXPECT_EQ(host_.created().at(1).resume_id, "talk-of-" + window);
  EXPECT_EQ(Get().segment_count(), 1);
}

TEST_F(ContextsTest, ANewContextGetsADigestOfTheLast) {
  Hire();
  const auto run = [](std::string id, chat::Terminal terminal) {
    return chat::Event{chat::ToolCall{.tool_call_id = id, .contents = {{.terminal = terminal}}}};
  };
  const auto edit = [](std::string path) { return chat::Event{chat::ToolCall{.contents = {{.diff = {{path}}}}}}; };
  // File a is edited again after b, so it is listed once and behind b. The two entries with id 1
  // are one command, which keeps its first place and takes the later exit code. The two pieces of
  // m make one reply although edits and commands lie between them.
  host_.Log(Open(), {User(" fix it ", 60'000),
                     Reply("m", "Do"),
                     edit("a"),
                     edit("b"),
                     edit("a"),
                     run("1", {"make\n all"}),
                     run("2", {"ls"}),
                     run("1", {.command = "make all", .exit_code = 2, .exited = true}),
                     Reply("m", "ne."),
                     {chat::Plan{{{"ship"}}}}});
  NewContext();
  EXPECT_THAT(
      ReadFile(folder().PromptFilePath(1)),
      EndsWith("<recent_context>\nRecent user messages from the previous context:\n- [1970-01-01 00:01] fix it\n\n"
               "Last assistant reply [1970-01-01 00:00]:\nDone.\n\nLast plan:\n- [pending] ship\n\n"
               "Files modified in the previous context:\n- b\n- a\n\n"
               "Recent commands:\n- `make all` (exit 2)\n- `ls`\n</recent_context>\n"));
  const Segments segments = Stored();
  EXPECT_GT(segments.at(0).end_size, 0);
  // The extra offset stands for the start of the new segment on the timeline.
  EXPECT_EQ(segments.at(1).base, segments[0].end_size + 1);
  EXPECT_EQ(host_.created().at(1).resume_id, "");
}

TEST_F(ContextsTest, AnotherAgentOrSpaceStartsAnotherSegment) {
  Hire();
  const std::string window = Open();
  // A new role leaves the running window alone; it is a change of agent or Space that needs
  // another segment.
  EXPECT_EQ(Edit(R"("role": "QA")").session_id(), window);
  host_.KillSession({}, Edit(R"("agent": "grok")").session_id());
  // The window was ended before this edit, so there are still two segments here; the third appears
  // with the next Open.
  EXPECT_EQ(Edit(R"("agent": "grok", "workspaceId": "shop")").segment_count(), 2);
  Open();
  const Segments segments = Stored();
  ASSERT_THAT(segments, SizeIs(3));
  EXPECT_EQ(segments[1].reason, api::CHAT_SEGMENT_REASON_SETTINGS);
  EXPECT_EQ(segments[2].reason, api::CHAT_SEGMENT_REASON_SETTINGS);
  EXPECT_EQ(segments[2].cwd, data_dir_ / "shop");
}

TEST_F(ContextsTest, AFailedStartIsReportedAndCanBeRepeated) {
  Hire();
  Open();
  host_.create_failure = Error(Code::kFailedPrecondition, "no room");
  EXPECT_THAT([&] { NewContext(); }, ThrowsCode(Code::kFailedPrecondition, "start employee Ada: no room"));
  host_.create_failure.reset();
  Open();
  // The reason for the switch survives the failed start: a plain Open afterwards still records a
  // new context.
  EXPECT_EQ(Stored().at(1).reason, api::CHAT_SEGMENT_REASON_NEW_CONTEXT);
}

TEST_F(ContextsTest, AVmGetsTheFilesAndItsLogIsMirrored) {
  Hire(R"("workspaceId": "vm")");
  const std::string window = Open();
  const api::EmployeeSpawn spawn = host_.created().at(0).employee;
  EXPECT_THAT(spawn.system_prompt(),
              HasSubstr("{{ORVANE_MEMORY_DIR}}/MEMORY.md (topic folder: {{ORVANE_MEMORY_DIR}}/memory)"));
  EXPECT_EQ(spawn.memory_files(0).content(), Memory());

  host_.Log(window, {User("one"), User("two")});
  EXPECT_EQ(team_->ReadEmployeeHistory({}, About<api::ReadEmployeeHistoryRequest>()).lines_size(), 2);
  // These bytes are in the mirror but not in the recorded synced size. The next sync has to cut
  // them off before it appends, or the line for "three" would follow a torn one.
  File::OpenForAppend(folder().SegmentMirrorPath(0)).Write("{torn");
  host_.Log(window, {User("three")});
  NewContext();
  EXPECT_EQ(ReadFile(folder().SegmentMirrorPath(0)), ReadFile(data_dir_ / "vm-1/chats/claude/talk-of-window-1.jsonl"));
  EXPECT_EQ(Get().last_message(), "three");
}

// An agent names its session once its window runs; its log is mirrored before the VM stops all the same.
TEST_F(ContextsTest, ALogIsMirroredBeforeItsVmStops) {
  Hire(R"("workspaceId": "vm")");
  const std::string window = Open();
  host_.Log(window, {User("one")});
  // Without a session id the log cannot be asked for, so the sync before the stop has to find the
  // name first and store it.
  Segment unnamed = Stored().at(0);
  unnamed.agent_session_id.clear();
  Store(data_dir_).UpdateSegmentLive(unnamed);
  team_->SyncNodeBeforeStop({}, "vm-1");
  EXPECT_EQ(ReadFile(folder().SegmentMirrorPath(0)), ReadFile(data_dir_ / "vm-1/chats/claude/talk-of-window-1.jsonl"));
  EXPECT_EQ(Stored().at(0).agent_session_id, "talk-of-window-1");
}

}  // namespace
}  // namespace orvane::team
