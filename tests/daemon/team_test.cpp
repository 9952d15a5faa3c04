// Employees through the API, with the stand-in agent in their windows.
#include "base/collections.h"
#include "chat/log.h"
#include "korvel/v0/team.rpc.h"
#include "standins/agent.h"
#include "test_chat.h"

namespace orvane {
namespace {

class Team : public ::testing::Test {
 protected:
  Team() {
    auto request = Proto<api::SaveEmployeeRequest>(
        R"({"employee": {"name": "Ada", "agent": "claude", "jobDescription": "Test."}, "initialMemory": "- tea\n- milk"})");
    request.mutable_employee()->set_workspace_id(daemon_.CreateSpace("shop"));
    ada_ = team().SaveEmployee(Patiently(), request).employee();
  }

  rpc::TeamServiceClient team() const { return daemon_.Client<rpc::TeamServiceClient>(); }

  template <class Request>
  Request About() const {
    return Proto<Request>(
        fmt::format(R"({{"{}": "{}"}})", requires(Request r) { r.id(); } ? "id" : "employeeId", ada_.id()));
  }

  TestChat Open() {
    return {daemon_, team().OpenEmployee(Patiently(), About<api::OpenEmployeeRequest>()).session_id()};
  }
  Path memory() const { return daemon_.data_dir() / "team" / ada_.id() / "MEMORY.md"; }

  // Kills the daemon, the chat's supervisor and every agent that it started, as a crash would, and returns the path of
  // the agent's transcript of the conversation.
  Path crash(const TestChat& chat, const std::string& conversation) {
    const pid_t supervisor = chat.SupervisorPid();
    daemon_.Stop(SIGKILL);
    ::kill(supervisor, SIGKILL);
    for (const StandinAgent::Call& call : agent_.Calls()) ::kill(call.pid, SIGKILL);
    const auto transcripts = Glob(daemon_.home() / ".claude/projects", "*/" + conversation + ".jsonl");
    if (transcripts.size() != 1) throw Error("{} transcripts of conversation {}", transcripts.size(), conversation);
    return transcripts[0];
  }

  // Until the window's end, or until `ctx` ends.
  void Follow(const Context& ctx, int64_t from, rpc::Stream<api::AttachTimelineResponse>& out) {
    auto request = About<api::AttachTimelineRequest>();
    request.set_from_offset(from);
    team().AttachTimeline(ctx, request, out);
  }

  TestDaemon daemon_;
  StandinAgent agent_{daemon_.home().path(), "on *\n say ok"};
  api::Employee ada_;
};

TEST_F(Team, AnUpdateReachesTheAgentExactlyOnce) {
  EXPECT_TRUE(Has(daemon_.Handshake().capabilities(), "team.memory_tidy"));
  TestChat chat = Open();
  chat.Talk("one");
  EXPECT_THAT(Join(agent_.Calls().at(0).args, " "), HasSubstr("mcp__orvane__search_my_history"));

  api::SaveEmployeeRequest edit;
  *edit.mutable_employee() = ada_;
  edit.mutable_employee()->set_job_description("Review.");
  EXPECT_TRUE(team().SaveEmployee(Patiently(), edit).employee().instructions_pending());
  File::OpenForAppend(memory()).Write("- cake\n");
  chat.Talk("two");
  daemon_.Upgrade();
  chat.Talk("three");
  EXPECT_THAT(agent_.Prompts(),
              ElementsAre("one", AllOf(HasSubstr("Review."), HasSubstr("+ - cake"), EndsWith("\n\ntwo")), "three"));
}

TEST_F(Team, ATimelineIsFollowedAcrossANewContextAndResumedAnywhere) {
  TestChat first = Open();
  rpc::Recorded<api::AttachTimelineResponse> followed;
  TaskGroup follower;
  follower.Go("follow", [&](const Context&) { Follow(Patiently(), 0, followed); });
  first.Talk("apples");
  TestChat second(daemon_, team().StartNewContext(Patiently(), About<api::StartNewContextRequest>()).session_id());
  second.Talk("pears");
  daemon_.Kill(second.id());
  follower.Wait();

  Strings story;
  const auto all = followed.messages();
  for (size_t i = 0; i < all.size(); ++i) {
    const api::ChatEvent& event = all[i].event();
    if (event.has_user_message()) story.push_back(event.user_message().text());
    if (event.has_segment_start()) story.push_back("new context");
    rpc::Recorded<api::AttachTimelineResponse> resumed;
    Follow(Patiently(), event.offset(), resumed);
    const auto rest = resumed.messages();
    ASSERT_EQ(rest.size(), all.size() - i - 1);
    if (!rest.empty()) {
      EXPECT_EQ(rest[0].event().offset(), all[i + 1].event().offset());
    }
  }
  EXPECT_THAT(story, ElementsAre("apples", "new context", "pears"));
  EXPECT_THAT(ReadFile(memory().replace_filename("seg-1.prompt.md")), HasSubstr("] apples\n"));
  Open();
  EXPECT_THAT([&] { Follow(Patiently(), all.back().event().offset() - 1, followed); }, ThrowsCode(Code::kOutOfRange));
}

// A new context is told what the user said in the one before, and only that: the notices of changed instructions and
// memory that the daemon put in front of those messages are not the user's, and a fact removed since stays removed.
TEST_F(Team, ANewContextHearsOnlyWhatTheUserSaid) {
  TestChat chat = Open();
  chat.Talk("apples");
  File::OpenForAppend(memory()).Write("- beta fact\n");
  chat.Talk("pears");
  api::SaveEmployeeRequest edit;
  *edit.mutable_employee() = ada_;
  edit.mutable_employee()->set_job_description("Review.");
  team().SaveEmployee(Patiently(), edit);
  WriteFile(memory(), "- tea\n- milk\n");
  chat.Talk("plums");
  ASSERT_THAT(agent_.Prompts(), ElementsAre("apples", HasSubstr("beta fact"),
                                            AllOf(HasSubstr("Review."), HasSubstr("MEMORY.md updated"))));

  team().StartNewContext(Patiently(), About<api::StartNewContextRequest>());
  const std::string prompt = ReadFile(memory().replace_filename("seg-1.prompt.md"));
  const size_t recent = prompt.find("Recent user messages from the previous context:\n");
  ASSERT_NE(recent, std::string::npos) << prompt;
  const auto said = Split(std::string_view(prompt).substr(recent, prompt.find("\n\n", recent) - recent), "\n");
  EXPECT_THAT(said, ElementsAre(::testing::_, AllOf(StartsWith("- ["), EndsWith("] apples")), EndsWith("] pears"),
                                EndsWith("] plums")));
  EXPECT_THAT(prompt, AllOf(Not(HasSubstr("beta fact")), Not(HasSubstr("MEMORY.md updated")),
                            Not(HasSubstr("[Updated instructions"))));
}

// An answer whose stream broke off, and that the agent asked for again, is in the employee's history once.
TEST_F(Team, AnAnswerAskedForAgainIsInTheHistoryOnce) {
  Open().Talk("!cut the start of an\n!say the whole answer");
  auto request = About<api::ReadEmployeeHistoryRequest>();
  request.set_around_offset(INT64_MAX);
  Strings answers;
  const auto history = team().ReadEmployeeHistory(Patiently(), request);
  for (const api::HistoryLine& line : history.lines()) {
    if (line.role() == "assistant") answers.push_back(line.text());
  }
  EXPECT_THAT(answers, ElementsAre("the whole answer"));
}

// An employee whose window has ended names no window: a message sent to that is refused as naming none, and one sent to
// the window that ended says so; neither reaches an agent.
TEST_F(Team, AMessageToAnEmployeeWhoseWindowHasEndedIsRefused) {
  TestChat chat = Open();
  chat.Talk("one");
  daemon_.Kill(chat.id());
  const std::string live = team().GetEmployee(Patiently(), About<api::GetEmployeeRequest>()).employee().session_id();
  ASSERT_EQ(live, "");
  EXPECT_THAT([&] { TestChat(daemon_, live).Send("two"); },
              ThrowsCode(Code::kInvalidArgument, "session_id is required"));
  EXPECT_THAT([&] { chat.Send("three"); }, ThrowsCode(Code::kFailedPrecondition, "session " + chat.id() + " exited"));
  EXPECT_THAT(agent_.Prompts(), ElementsAre("one"));
}

TEST_F(Team, ARemovedFactStaysRemovedAcrossARestart) {
  TestChat chat = Open();
  WriteFile(memory(), "- tea\n");
  chat.Talk("one");
  daemon_.Stop();
  daemon_.Start();

  WriteFile(memory(), "- tea\n- [2026-01-01] Milk\n");
  Open().Send("two");
  EXPECT_EQ(ReadFile(memory()), "- tea\n");
  ASSERT_TRUE(Eventually([&] { return agent_.Prompts().size() == 2; }));
  EXPECT_EQ(agent_.Prompts()[1], "two");
  EXPECT_NE(agent_.Calls().at(1).Flag("--resume"), "");
}

// An agent may let its MEMORY.md grow beyond any use: the daemon then tells its windows and its clients nothing of it,
// rather than hold it, and the messages go on.
TEST_F(Team, AMemoryThatGrewBeyondAnyUseIsLeftUnread) {
  TestChat chat = Open();
  chat.Talk("one");
  File file = File::OpenForAppend(memory());
  for (int i = 0; i < 64; ++i) file.Write(ReplaceAll(std::string(256 * KiB, '\n'), "\n", "- a\n"));
  chat.Talk("two");
  EXPECT_EQ(team().GetEmployee(Patiently(), About<api::GetEmployeeRequest>()).employee().memory_line_count(), 0u);
  const auto listed = team().ListEmployees(Patiently(), Proto<api::ListEmployeesRequest>("{}")).employees();
  ASSERT_THAT(listed, SizeIs(1));
  EXPECT_EQ(listed[0].memory_line_count(), 0u);
  EXPECT_LT(PeakResidentBytes(daemon_.pid()), MemoryBound(256 * MiB));
  EXPECT_THAT(agent_.Prompts(), ElementsAre("one", "two"));
  EXPECT_THAT(daemon_.log(), HasSubstr("read MEMORY.md failed"));
}

// A crash empties the agent's transcript, which it appends to without a sync; the employee's chat log, which is
// synced, keeps every message however often that happens.
TEST_F(Team, ACrashThatEmptiesTheAgentsTranscriptLeavesTheChatLogWhole) {
  Strings said;
  for (const std::string word : {"one", "two", "three", "four"}) {
    TestChat chat = Open();
    chat.Talk(word);
    said.push_back(word);
    const std::string conversation = daemon_.Window(chat.id()).agent_session_id();
    Strings logged;
    for (const chat::Entry& entry : chat::ReadEvents(daemon_.data_dir() / "chats/claude" / (conversation + ".jsonl"))) {
      if (const auto* message = entry.event.As<chat::UserMessage>()) logged.push_back(message->text);
    }
    EXPECT_EQ(logged, said);

    WriteFile(crash(chat, conversation), "");
    daemon_.Start();
  }
  EXPECT_THAT(daemon_.log(), HasSubstr("agent history shorter than when last in step"));
}

// What a crash leaves of the agent's transcript, which the agent may then go on with elsewhere. None of it holds what
// the chat log holds, so the log keeps every message and reply, and says that the agent may not remember them.
class TeamAfterACrash : public Team, public ::testing::WithParamInterface<std::string> {
 protected:
  Strings logged(const std::string& conversation) const {
    Strings events;
    for (const chat::Entry& entry : chat::ReadEvents(daemon_.data_dir() / "chats/claude" / (conversation + ".jsonl"))) {
      if (const auto* message = entry.event.As<chat::UserMessage>()) events.push_back("user: " + message->text);
      if (const auto* text = entry.event.As<chat::AgentText>()) events.push_back("text: " + text->text);
      if (const auto* notice = entry.event.As<chat::Notice>(); notice && notice->level == "warn") {
        events.push_back("warn: " + notice->text.substr(0, 31));
      }
    }
    return events;
  }

  // Leaves of the transcript what the cut left, and goes on in a terminal where the cut asks for it.
  void damage(const Path& transcript, const std::string& conversation, int round) const {
    const std::string bytes = ReadFile(transcript);
    if (GetParam() == "emptied") return WriteFile(transcript, "");
    if (GetParam() == "zeroed") {
      // The file keeps its size, but what the last writes put in it reads as zeros.
      const size_t end = bytes.find('\n', bytes.rfind("\"type\":\"user\"")) + 1;
      return WriteFile(transcript, bytes.substr(0, end) + std::string(bytes.size() - end, '\0'));
    }
    std::string kept = bytes.substr(0, bytes.size() / 3);
    WriteFile(transcript, kept.substr(0, kept.rfind('\n') + 1));
    std::string typed;
    for (int i = 0; i < 12; ++i) typed += fmt::format("terminal {} {}\n", round, i);
    const auto result = RunCommand(Patiently(),
                                   {.argv = {(daemon_.home() / "bin/claude").native(), "--resume", conversation},
                                    .dir = agent_.Calls().back().cwd,
                                    .env = BareEnv(daemon_.home().path())},
                                   {.input = typed});
    ASSERT_TRUE(result.status.ok()) << result.status.ToString();
  }
};

TEST_P(TeamAfterACrash, TheChatLogKeepsWhatTheTranscriptLost) {
  Strings said;
  const std::string kept = "warn: The agent's own history of this";
  for (int round = 0; round < 3; ++round) {
    TestChat chat = Open();
    for (int i = 0; i < 2; ++i) {
      const std::string word = fmt::format("round {} message {}", round, i);
      chat.Talk(word);
      Append(said, {"user: " + word, "text: ok"});
      // A reopened chat may end a turn that it replays before it answers this one: the answer is in the log once it
      // came, and only then goes the next message.
      ASSERT_TRUE(Eventually([&] { return logged(daemon_.Window(chat.id()).agent_session_id()) == said; })) << word;
    }
    const std::string conversation = daemon_.Window(chat.id()).agent_session_id();
    EXPECT_EQ(logged(conversation), said) << "round " << round;

    damage(crash(chat, conversation), conversation, round);
    daemon_.Start();
    said.push_back(kept);
  }
  TestChat chat = Open();
  chat.Talk("last");
  Append(said, {"user: last", "text: ok"});
  EXPECT_EQ(logged(daemon_.Window(chat.id()).agent_session_id()), said);
  EXPECT_THAT(Glob(daemon_.data_dir() / "chats/claude", "*.bak"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cuts, TeamAfterACrash, ::testing::Values("emptied", "zeroed", "cutAndContinued"));

TEST_F(Team, AWindowOfAnotherSpaceIsRefused) {
  const std::string stranger = daemon_.CreateWindow({"cat"}, daemon_.CreateSpace("blog"));
  auto get = About<api::GetEmployeeRequest>();
  get.set_caller_session_id(stranger);
  EXPECT_THAT([&] { team().GetEmployee(Patiently(), get); }, ThrowsCode(Code::kPermissionDenied, "this Space"));

  TestChat chat = Open();
  chat.Talk("apples");
  auto search = About<api::SearchEmployeeHistoryRequest>();
  search.set_query("apple");
  search.set_caller_session_id(chat.id());
  EXPECT_EQ(team().SearchEmployeeHistory(Patiently(), search).hits_size(), 1);
  search.set_caller_session_id(stranger);
  EXPECT_THAT([&] { team().SearchEmployeeHistory(Patiently(), search); }, ThrowsCode(Code::kPermissionDenied));
}

TEST_F(Team, ATidyUpRewritesTheMemoryAndAHangingOneIsEnded) {
  Open().Talk("I like cake");
  const TempDir& home = daemon_.home();
  Rename(home / "bin/claude", home / "claude");
  home.Script("bin/claude", "pwd > ~/cwd; sleep 100 & echo $! > ~/child; wait");
  TaskGroup caller;
  caller.Go("tidy",
            [&](const Context& ctx) { Try([&] { team().RunMemoryTidy(ctx, About<api::RunMemoryTidyRequest>()); }); });
  const auto child = [&] { return ParseInt(Trim(TryReadFile(home / "child").value_or(""))); };
  ASSERT_TRUE(Eventually([&] { return child().has_value(); }));
  caller.Stop();
  const auto get = [&] { return team().GetEmployee(Patiently(), About<api::GetEmployeeRequest>()).employee(); };
  ASSERT_TRUE(Eventually([&] { return !get().tidy_running(); }));
  EXPECT_EQ(get().last_tidy().reason(), "exec_failed");
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(*child()); }));
  EXPECT_THAT(ReadFile(home / "cwd"), HasSubstr("orvane-tidy-"));
  EXPECT_FALSE(Exists(Trimmed(ReadFile(home / "cwd"))));

  Rename(home / "claude", home / "bin/claude");
  agent_.SetScript(R"(on I like cake
                        result {"structured_output": {"new_memory_md": "- cake", "summary": "Noted cake"}})");
  const auto tidied = team().RunMemoryTidy(Patiently(), About<api::RunMemoryTidyRequest>());
  EXPECT_EQ(tidied.entry().summary(), "Noted cake");
  EXPECT_EQ(ReadFile(memory()), "- cake\n");
  EXPECT_EQ(team().ListMemoryJournal(Patiently(), About<api::ListMemoryJournalRequest>()).entries_size(), 2);
}

// A tidy-up hands its agent the whole of MEMORY.md, and takes back the whole of the new one, so one that has grown
// beyond 1 MiB is more than it can work on. One that grew so while the agent ran is left as it is; one that was so
// before is refused with words that say what to do. Nothing is changed.
TEST_F(Team, ATidyUpLeavesAMemoryTooLargeForItAsItIsAndSaysWhatToDo) {
  Open().Talk("I like cake");
  agent_.SetScript(fmt::format(R"(on I like cake
                                    sh head -c {} /dev/zero | tr '\0' a >> {}
                                    result {{"structured_output": {{"new_memory_md": "- cake", "summary": "Cake"}}}})",
                               2 * MiB, ShellQuote(memory().native())));
  EXPECT_EQ(team().RunMemoryTidy(Patiently(), About<api::RunMemoryTidyRequest>()).entry().reason(),
            "memory_changed_during_run");
  const std::string grown = ReadFile(memory());
  EXPECT_GT(grown.size(), 2 * MiB);

  EXPECT_THAT([&] { team().RunMemoryTidy(Patiently(), About<api::RunMemoryTidyRequest>()); },
              ThrowsCode(Code::kFailedPrecondition, "MEMORY.md is larger than 1 MiB"));
  EXPECT_EQ(ReadFile(memory()), grown);
  EXPECT_THAT(agent_.Prompts(), SizeIs(2)) << "the message, and the first tidy-up";
  EXPECT_EQ(team().ListMemoryJournal(Patiently(), About<api::ListMemoryJournalRequest>()).entries_size(), 1);
}

TEST(TeamOff, AStoreThatCannotBeOpenedLeavesTheRestRunning) {
  TestDaemon daemon({.start = false});
  MakeDirs(daemon.data_dir() / "team.sqlite");
  daemon.Start();
  EXPECT_FALSE(Has(daemon.Handshake().capabilities(), "team"));
  EXPECT_THAT([&] { daemon.Client<rpc::TeamServiceClient>().ListEmployees(Patiently(), {}); },
              ThrowsCode(Code::kUnimplemented, "team is off on this hub"));
}

TEST(TeamNode, WritesAnEmployeesFilesOnlyWhereTheyBelong) {
  const TestDaemon node({.args = {"--role", "node"}});
  const StandinAgent agent(node.home().path());
  const Path folder = node.data_dir() / "team/e1";
  auto request = Proto<api::CreateSessionRequest>(R"({"employee": {"employeeId": "e1", "segmentIndex": 2,
      "systemPrompt": "in {{ORVANE_MEMORY_DIR}}", "memoryFiles": [{"relPath": "memory/a.md", "content": "a"}]}})");
  EXPECT_EQ(node.Window(TestChat::Create(node, request).id()).employee_id(), "e1");
  request.mutable_employee()->set_system_prompt("changed");
  TestChat::Create(node, request);
  EXPECT_EQ(ReadFile(folder / "seg-2.prompt.md"), "in " + folder.native());
  EXPECT_EQ(ReadFile(folder / "memory/a.md"), "a");

  Symlink(node.home() / "outside", folder / "MEMORY.md");
  const std::pair<const char*, const char*> refused[] = {{"memory/../../x.md", "must be MEMORY.md or"},
                                                         {"memory/a/b.md", "unsafe slug"},
                                                         {"MEMORY.md", "unsafe file path"}};
  for (const auto& [path, text] : refused) {
    request.mutable_employee()->mutable_memory_files(0)->set_rel_path(path);
    EXPECT_THAT([&] { TestChat::Create(node, request); }, ThrowsCode(Code::kInvalidArgument, text));
  }
  request.mutable_employee()->set_employee_id("..");
  EXPECT_THAT([&] { TestChat::Create(node, request); }, ThrowsCode(Code::kInvalidArgument, "invalid employee_id"));
}

TEST(TeamNode, HandsOutWholeLinesOfAChatLog) {
  const TestDaemon node({.args = {"--role", "node"}});
  const auto read = [&](int64_t from, uint32_t max_bytes) {
    auto request = Proto<api::ReadChatLogRequest>(R"({"agent": "claude", "agentSessionId": "s"})");
    request.set_from_offset(from);
    request.set_max_bytes(max_bytes);
    const auto chunk = node.sessions().ReadChatLog(Patiently(), request);
    return fmt::format("{}@{}{}", chunk.data(), chunk.next_offset(), chunk.eof() ? " eof" : "");
  };
  EXPECT_THAT([&] { read(0, 0); }, ThrowsCode(Code::kNotFound, "chat log not found for claude/s"));
  node.home().Write(".orvane/chats/claude/s.jsonl", "first\nb\nunfinished");
  EXPECT_EQ(read(0, 0), "first\nb\n@8 eof");
  EXPECT_EQ(read(0, 2), "first\n@6");
  EXPECT_EQ(read(8, 2), "@8 eof");
  for (const int from : {3, 99}) EXPECT_THAT([&] { read(from, 0); }, ThrowsCode(Code::kOutOfRange));
  node.home().Append(".orvane/chats/claude/s.jsonl", std::string(2 * MiB, 'x'));
  EXPECT_THAT([&] { read(8, 0); }, ThrowsCode(Code::kResourceExhausted));
}

// A link in place of the folder of logs, or of an agent's, would hand out a file of another's choosing as the log.
TEST(TeamNode, ReadNoChatLogThroughALink) {
  const TestDaemon node({.args = {"--role", "node"}});
  node.home().Write("elsewhere/s.jsonl", "secret\n");
  auto request = Proto<api::ReadChatLogRequest>(R"({"agent": "claude", "agentSessionId": "s"})");
  for (const char* link : {"chats/claude", "chats"}) {
    MakeDirs(node.data_dir() / "chats");
    RemoveAll(node.data_dir() / link);
    Symlink(node.home() / "elsewhere", node.data_dir() / link);
    EXPECT_THAT([&] { node.sessions().ReadChatLog(Patiently(), request); },
                ThrowsCode(Code::kFailedPrecondition, "symbolic link"))
        << link;
    RemoveAll(node.data_dir() / link);
  }
}

}  // namespace
}  // namespace orvane
