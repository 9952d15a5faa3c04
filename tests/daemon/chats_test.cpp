#include "chat/claude/import.h"
#include "chat/log.h"
#include "chat/supervise.h"
#include "korvel/v0/stats.rpc.h"
#include "standins/agent.h"
#include "test_chat.h"

namespace orvane {
namespace {

class Chats : public ::testing::Test {
 protected:
  template <class Request>
  static Request about(const std::string& id, std::string_view json = "{}") {
    auto request = Proto<Request>(json);
    request.set_session_id(id);
    return request;
  }

  static api::ChatPermissionRequest readPermission(TestChat& chat) {
    return chat.ReadUntil(&api::ChatEvent::has_permission_request).back().permission_request();
  }

  void awaitPrompts(size_t count) {
    ASSERT_TRUE(Eventually([&] { return agent_.Prompts().size() == count; }));
  }

  void attach(const std::string& id, int64_t from) {
    auto request = about<api::AttachChatRequest>(id);
    request.set_from_offset(from);
    rpc::Recorded<api::ChatEvent> out;
    daemon_.sessions().AttachChat(Patiently(), request, out);
  }

  // A chat on the stand-in as an agent of the Agent Client Protocol, as `bin` is started.
  TestChat createOn(const std::string& bin) {
    api::CreateSessionRequest request;
    request.mutable_chat()->add_argv(bin);
    return TestChat::Create(daemon_, request);
  }

  void respond(const TestChat& chat, const api::ChatPermissionRequest& asked, std::string_view option) {
    auto request = about<api::RespondChatPermissionRequest>(chat.id());
    request.set_request_id(asked.request_id());
    request.set_option_id(std::string(option));
    daemon_.sessions().RespondChatPermission(Patiently(), request);
  }

  Path logOf(const TestChat& chat) {
    return daemon_.data_dir() / "chats/claude" / (daemon_.Window(chat.id()).agent_session_id() + ".jsonl");
  }

  TestDaemon daemon_;
  const StandinAgent agent_{daemon_.home().path()};
};

TEST_F(Chats, RunTurnsAndReplayThemAfterTheirEnd) {
  TestChat chat = TestChat::Create(daemon_);
  const api::Session window = daemon_.Window(chat.id());
  EXPECT_EQ(window.view(), api::WINDOW_VIEW_CHAT);
  EXPECT_EQ(chat.Talk("hello"), "echo: hello");

  const StandinAgent::Call call = agent_.Calls().at(0);
  EXPECT_EQ(call.Flag("--session-id"), window.agent_session_id());
  EXPECT_EQ(call.cwd, daemon_.home().path());
  EXPECT_EQ(LookupEnv(call.env, "ORVANE_SESSION_ID"), chat.id());

  chat.Send("!bash echo out\n!say done");
  const auto events = chat.ReadTurn();
  const auto last_call = std::ranges::find_if(events.rbegin(), events.rend(), &api::ChatEvent::has_tool_call);
  ASSERT_NE(last_call, events.rend());
  const auto& finished = last_call->tool_call();
  EXPECT_EQ(finished.status(), api::CHAT_TOOL_STATUS_COMPLETED);
  EXPECT_EQ(finished.contents(0).terminal().output(), "out\n");
  EXPECT_EQ(events.back().turn().usage().input_tokens(), 100);
  EXPECT_EQ(events.back().turn().usage().messages(), 2) << "the tool's call and the answer";
  EXPECT_EQ(events.back().turn_id(), events.front().turn_id());
  EXPECT_EQ(events.back().offset(), static_cast<int64_t>(Stat(logOf(chat))->size));

  daemon_.Kill(chat.id());
  EXPECT_THAT([&] { chat.Send("late"); }, ThrowsCode(Code::kFailedPrecondition, " exited: "));
  const auto replayed = TestChat(daemon_, chat.id()).ReadToEnd();
  EXPECT_EQ(TestChat::TextOf(replayed), "echo: hellodone");
  EXPECT_TRUE(std::ranges::all_of(replayed, &api::ChatEvent::is_replay));
}

// An agent's counts over its models stop at the ends of the range.
TEST_F(Chats, SumATurnsCountsUpToTheEndsOfTheRange) {
  TestChat chat = TestChat::Create(daemon_);
  for (const int64_t count : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    chat.Send(fmt::format(R"(!result {{"model_usage_since_last_result": {{"a": {{"inputTokens": {0}}}, )"
                          R"("b": {{"inputTokens": {0}, "outputTokens": 1}}}}}})",
                          count));
    EXPECT_EQ(chat.ReadTurn().back().turn().usage().input_tokens(), count);
  }
}

TEST_F(Chats, TakePermissionsAnswersAndACancel) {
  TestChat chat = TestChat::Create(daemon_);
  chat.Send("!ask Bash\n!ask AskUserQuestion\n!ask Bash");
  const auto respond = [&](const api::ChatPermissionRequest& asked, std::string_view json) {
    auto request = about<api::RespondChatPermissionRequest>(chat.id(), json);
    request.set_request_id(asked.request_id());
    daemon_.sessions().RespondChatPermission(Patiently(), request);
  };
  const auto permission = readPermission(chat);
  EXPECT_EQ(permission.options(2).kind(), api::CHAT_PERMISSION_KIND_REJECT_ONCE);
  respond(permission, R"({"optionId": "reject_once"})");
  const auto question = readPermission(chat);
  EXPECT_EQ(question.questions(0).options(1).label(), "Blue");
  respond(question, R"({"answers": {"Which colour?": "Blue"}})");
  readPermission(chat);
  daemon_.sessions().CancelChatTurn(Patiently(), about<api::CancelChatTurnRequest>(chat.id()));

  const auto events = TestChat(daemon_, chat.id()).ReadTurn();
  EXPECT_THAT(TestChat::TextOf(events), AllOf(HasSubstr(R"("deny")"), HasSubstr(R"({"Which colour?":"Blue"})")));
  EXPECT_EQ(events.back().turn().stop_reason(), "cancelled");
}

// An agent that has stopped reading its input hears neither a message that does not fit in its pipe nor a cancel, nor
// does it end a turn. A cancel still ends the turn soon after, as cancelled; the agent is started again in the same
// conversation, and the chat goes on with the message queued behind the turn. A conversation that no message has
// reached whole is made afresh under its id, since the agent has none to resume. An agent of the Agent Client Protocol
// reads at least the requests that open its session.
TEST_F(Chats, EndACancelledTurnWhenTheAgentDoesNotListen) {
  const std::tuple<std::string, int, std::string, std::string> cases[] = {
      // it reads nothing: the message waits for room in the pipe
      {"claude", 0, std::string(1 * MiB, 'a'), "--session-id"},
      {"grok", 2, std::string(1 * MiB, 'a'), ""},
      // it reads its first line only: the message and the cancel fit in the pipe
      {"claude", 1, "hello", "--resume"},
      {"grok", 2, "hello", ""},
  };
  for (const auto& [bin, lines, text, flag] : cases) {
    const StandinAgent agent(daemon_.home().path(), fmt::format("on start\n  stderr deaf\n  deaf {}", lines), bin);
    TestChat chat = createOn(bin);
    const Path errors = daemon_.data_dir() / "sessions" / chat.id() / "agent.stderr.log";
    ASSERT_TRUE(Eventually([&] { return Contains(TryReadFile(errors).value_or(""), "deaf"); }));
    agent.SetScript("");  // for the agent that takes its place
    const size_t calls = agent.Calls().size();

    chat.Send(text);
    chat.ReadUntil([](const api::ChatEvent& event) { return event.turn().phase() == api::CHAT_TURN_PHASE_STARTED; });
    chat.Send("queued");
    daemon_.sessions().CancelChatTurn(Patiently(), about<api::CancelChatTurnRequest>(chat.id()));
    const auto ended = chat.ReadTurn();
    EXPECT_EQ(ended.back().turn().stop_reason(), "cancelled") << bin << lines;
    EXPECT_EQ(ended.back().turn().error(), "") << bin << lines;

    const auto next = chat.ReadTurn();
    EXPECT_EQ(TestChat::TextOf(next), "echo: queued") << bin << lines;
    EXPECT_TRUE(std::ranges::any_of(
        next, [&](const api::ChatEvent& event) { return event.notice().text().starts_with("Restarted " + bin); }))
        << bin << lines;
    EXPECT_EQ(chat.Talk("after"), "echo: after") << bin << lines;
    ASSERT_THAT(agent.Calls(), SizeIs(calls + 1)) << bin << lines;
    if (!flag.empty()) {
      EXPECT_EQ(agent.Calls().back().Flag(flag), daemon_.Window(chat.id()).agent_session_id()) << lines;
    }
    daemon_.Kill(chat.id());
  }
}

// A write that an agent does not take within its time ends in mid-line, which the agent cannot make sense of, nor of
// anything after it: the agent is started again, and the chat goes on.
TEST_F(Chats, StartAgainAnAgentWhoseInputEndsInMidLine) {
  for (const auto& [bin, lines] : {std::pair{"claude", 0}, {"grok", 2}}) {
    const StandinAgent agent(daemon_.home().path(), fmt::format("on start\n  stderr deaf\n  deaf {}", lines), bin);
    TestChat chat = createOn(bin);
    const Path errors = daemon_.data_dir() / "sessions" / chat.id() / "agent.stderr.log";
    ASSERT_TRUE(Eventually([&] { return Contains(TryReadFile(errors).value_or(""), "deaf"); }));
    ASSERT_TRUE(Eventually([&] { return !daemon_.Window(chat.id()).agent_session_id().empty(); })) << "opened";
    agent.SetScript("");
    EXPECT_THAT([&] { chat.Configure("model", std::string(1 * MiB, 'm')); },
                ThrowsCode(Code::kDeadlineExceeded, "config: "));

    const auto events = chat.ReadUntil([](const api::ChatEvent& event) { return event.has_notice(); });
    EXPECT_EQ(events.back().notice().text(), fmt::format("Restarted {}, which had stopped responding", bin));
    EXPECT_EQ(chat.Talk("after"), "echo: after") << bin;
    ASSERT_THAT(agent.Calls(), SizeIs(2)) << bin;
    EXPECT_EQ(agent.Calls()[1].Flag("--model"), "") << "a refused setting was kept";
    daemon_.Kill(chat.id());
  }
}

// An answer to a permission request waits for room in the pipe of an agent that has stopped reading, up to the limit
// of a write to it, and is then refused and asked again. Meanwhile the chat's other calls are answered.
TEST_F(Chats, AnswerAPermissionThatTheAgentDoesNotTakeWithoutHoldingUpTheChat) {
  agent_.SetScript("on start\n  deaf 3");  // the start's two requests, and the message
  TestChat chat = TestChat::Create(daemon_);
  chat.Send("!ask Bash");
  const auto asked = readPermission(chat);
  // A setting that goes unanswered, written whole into the pipe, leaves less room than the answer takes.
  constexpr size_t kPipeBytes = 64 * KiB, kSettingLineBytes = 93, kRoomLeft = 60;
  EXPECT_THAT([&] { chat.Configure("model", std::string(kPipeBytes - kSettingLineBytes - kRoomLeft, 'm')); },
              ThrowsCode(Code::kDeadlineExceeded, "config: "));

  std::optional<Error> answered;
  TaskGroup answering;
  answering.Go("answer", [&](const Context&) {
    auto request = about<api::RespondChatPermissionRequest>(chat.id(), R"({"optionId": "reject_once"})");
    request.set_request_id(asked.request_id());
    answered = Try([&] { daemon_.sessions().RespondChatPermission(Patiently(), request); });
  });
  chat.ReadUntil(&api::ChatEvent::has_permission_resolved);
  EXPECT_NO_THROW(daemon_.sessions().SendChatMessage(
      Timeout(3s), about<api::SendChatMessageRequest>(chat.id(), R"({"text": "next"})")));

  answering.Wait();
  ASSERT_TRUE(answered);
  EXPECT_THAT(answered->message(), HasSubstr("chat permission: permission: "));
  EXPECT_EQ(readPermission(chat).request_id(), asked.request_id()) << "asked again";
}

// An answer that the agent did not take, none of it having reached the agent, is asked again, and may be given again
// once the agent reads on: the agent still waits for it.
TEST_F(Chats, AnswerAgainAPermissionThatTheAgentDidNotTake) {
  agent_.SetScript("on start\n  deaf 3 hearing");  // the start's two requests, and the message
  TestChat chat = TestChat::Create(daemon_);
  chat.Send("!ask Bash");
  const auto asked = readPermission(chat);
  // A setting that goes unanswered, written whole into the pipe, fills it.
  constexpr size_t kPipeBytes = 64 * KiB, kSettingLineBytes = 93;
  EXPECT_THAT([&] { chat.Configure("model", std::string(kPipeBytes - kSettingLineBytes, 'm')); },
              ThrowsCode(Code::kDeadlineExceeded, "config: "));
  auto request = about<api::RespondChatPermissionRequest>(chat.id(), R"({"optionId": "reject_once"})");
  request.set_request_id(asked.request_id());
  const auto refused = Try([&] { daemon_.sessions().RespondChatPermission(Patiently(), request); });
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused->message(), HasSubstr("chat permission: permission: "));
  EXPECT_EQ(readPermission(chat).request_id(), asked.request_id()) << "asked again";

  WriteFile(daemon_.home().path() / "hearing", "");
  EXPECT_NO_THROW(daemon_.sessions().RespondChatPermission(Patiently(), request));
  EXPECT_THAT(TestChat::TextOf(chat.ReadTurn()), HasSubstr(R"("deny")"));
  EXPECT_EQ(chat.Talk("after"), "echo: after");
  EXPECT_THAT(agent_.Calls(), SizeIs(1)) << "started again";
}

// Each agent of the Agent Client Protocol as it is started: a prompt is answered, and a permission asked and answered.
TEST_F(Chats, TalkToAgentsOfTheAgentClientProtocol) {
  for (const std::string bin : {"grok", "opencode", "agy"}) {
    const StandinAgent agent(daemon_.home().path(), "", bin);
    TestChat chat = createOn(bin);
    EXPECT_EQ(chat.Talk("hello"), "echo: hello") << bin;
    EXPECT_EQ(agent.Calls().back().args, (bin == "grok" ? Strings{"agent", "--no-leader", "stdio"} : Strings{"acp"}));

    chat.Send("!ask Bash\n!say done");
    const auto asked = readPermission(chat);
    EXPECT_EQ(asked.title(), "Bash") << bin;
    respond(chat, asked, "reject_once");
    const auto events = chat.ReadTurn();
    EXPECT_THAT(TestChat::TextOf(events), AllOf(HasSubstr(R"("optionId":"reject_once")"), HasSubstr("done"))) << bin;
    EXPECT_EQ(events.back().turn().stop_reason(), "end_turn") << bin;
    EXPECT_EQ(events.back().turn().usage().input_tokens(), 100) << bin;
    daemon_.Kill(chat.id());
  }
}

// An answer with an option that the request did not offer is refused as such, logged nowhere, and leaves the request
// open, for claude and an agent of the Agent Client Protocol alike; raced against a cancel, the request is resolved
// once.
TEST_F(Chats, RefuseAnOptionThatAPermissionDidNotOffer) {
  const auto resolutions = [](const TestChat::Events& events, const std::string& request_id) {
    Strings options;
    for (const api::ChatEvent& event : events) {
      if (event.permission_resolved().request_id() == request_id)
        options.push_back(event.permission_resolved().option_id());
    }
    return options;
  };
  const StandinAgent acp(daemon_.home().path(), "", "opencode");
  for (TestChat chat : {TestChat::Create(daemon_), createOn("opencode")}) {
    chat.Send("!ask Bash\n!say done");
    auto asked = readPermission(chat);
    EXPECT_THAT([&] { respond(chat, asked, "allow"); },
                ThrowsCode(Code::kInvalidArgument, R"(offers no option "allow" (offered: "allow_once")"));
    respond(chat, asked, "reject_once");
    TestChat::Events turn = chat.ReadTurn();
    EXPECT_THAT(resolutions(turn, asked.request_id()), ElementsAre("reject_once"));
    EXPECT_THAT(TestChat::TextOf(turn), HasSubstr("done"));

    for (int round = 0; round < 5; ++round) {
      chat.Send("!ask Bash\n!say done");
      asked = readPermission(chat);
      // Every other round the answer comes first, and the cancel only once it has been refused.
      TaskGroup racing;
      if (round % 2 == 0) {
        EXPECT_THAT([&] { respond(chat, asked, "allow"); }, ThrowsCode(Code::kInvalidArgument, ""));
      }
      racing.Go("answer", [&](const Context&) {
        // Refused either way: as not offered, or as withdrawn by the cancel that came first.
        const auto refused = Try([&] { respond(chat, asked, "allow"); });
        ASSERT_TRUE(refused);
        EXPECT_THAT(refused->code(), ::testing::AnyOf(Code::kInvalidArgument, Code::kNotFound)) << refused->message();
      });
      daemon_.sessions().CancelChatTurn(Patiently(), about<api::CancelChatTurnRequest>(chat.id()));
      racing.Wait();
      turn = chat.ReadTurn();
      EXPECT_THAT(resolutions(turn, asked.request_id()), ElementsAre("")) << round;
    }
  }
}

// An ACP agent's answer to a permission request that did not reach it, the agent having stopped reading, is asked
// again, and may be given again once the agent reads on: the agent still waits for it.
TEST_F(Chats, AnswerAgainAPermissionThatAnAcpAgentDidNotTake) {
  const StandinAgent agent(daemon_.home().path(), "on start\n  deaf 3 hearing", "grok");  // the start's two, the prompt
  TestChat chat = createOn("grok");
  chat.Send("!ask Bash");
  const auto asked = readPermission(chat);
  // A setting that goes unanswered, written whole into the pipe, fills it.
  constexpr size_t kPipeBytes = 64 * KiB, kSettingLineBytes = 154;
  EXPECT_THAT([&] { chat.Configure("model", std::string(kPipeBytes - kSettingLineBytes, 'm')); },
              ThrowsCode(Code::kDeadlineExceeded, "config: "));
  const auto refused = Try([&] { respond(chat, asked, "reject_once"); });
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused->message(), HasSubstr("chat permission: permission: "));
  EXPECT_EQ(readPermission(chat).request_id(), asked.request_id()) << "asked again";

  WriteFile(daemon_.home().path() / "hearing", "");
  EXPECT_NO_THROW(respond(chat, asked, "reject_once"));
  EXPECT_THAT(TestChat::TextOf(chat.ReadTurn()), HasSubstr(R"("optionId":"reject_once")"));
  EXPECT_EQ(chat.Talk("after"), "echo: after");
  EXPECT_THAT(agent.Calls(), SizeIs(1)) << "started again";
}

// A cancelled turn of an ACP agent that has stopped reading ends within the cancel's time however many permission
// requests it left waiting: the pipe takes the cancel but none of their answers, each of which waits for room within
// that time, not a time of its own.
TEST_F(Chats, EndACancelledTurnOfAnAcpAgentThatLeftPermissionsWaiting) {
  constexpr Duration kCancelTime = 10s;
  constexpr int kAsked = 3;
  const StandinAgent agent(daemon_.home().path(), "on start\n  deaf 3", "grok");  // the start's two, the prompt
  TestChat chat = createOn("grok");
  std::string steps;  // asks with ids so long that no answer fits in the room which the cancel leaves
  for (int i = 0; i < kAsked; ++i) {
    const json::Object params = {
        {"sessionId", ""},
        {"toolCall", json::Object{{"toolCallId", fmt::format("call-{}", i)}, {"title", "Bash"}}},
        {"options", json::Array{json::Object{{"optionId", "allow_once"}, {"kind", "allow_once"}}}}};
    const json::Object asked = {{"jsonrpc", "2.0"},
                                {"id", fmt::format("ask-{}-{}", i, std::string(100, 'a'))},
                                {"method", "session/request_permission"},
                                {"params", params}};
    steps += "!raw " + json::Encode(asked) + "\n";
  }
  chat.Send(steps + "!hang");
  for (int i = 0; i < kAsked; ++i) readPermission(chat);
  // A setting that goes unanswered leaves room in the pipe for the cancel, of 106 bytes, but not for an answer as well.
  constexpr size_t kPipeBytes = 64 * KiB, kSettingLineBytes = 154, kRoomBytes = 120;
  EXPECT_THAT([&] { chat.Configure("model", std::string(kPipeBytes - kSettingLineBytes - kRoomBytes, 'm')); },
              ThrowsCode(Code::kDeadlineExceeded, "config: "));

  agent.SetScript("");  // for the agent that takes its place
  daemon_.sessions().CancelChatTurn(Patiently(), about<api::CancelChatTurnRequest>(chat.id()));
  const auto ended = chat.ReadTurn(2 * kCancelTime);  // not a cancel's time more for each request
  EXPECT_EQ(ended.back().turn().stop_reason(), "cancelled");
  EXPECT_EQ(std::ranges::count_if(ended, &api::ChatEvent::has_permission_resolved), kAsked);
  EXPECT_EQ(chat.Talk("after"), "echo: after");
  EXPECT_THAT(agent.Calls(), SizeIs(2)) << "started again";
}

// A turn that the user cancelled ends "cancelled", though the agent says that it ended as any other.
TEST_F(Chats, EndATurnOfAnAcpAgentAsCancelledWhateverItSays) {
  const StandinAgent agent(daemon_.home().path(), "", "grok");
  TestChat chat = createOn("grok");
  chat.Send("!result {\"stop_reason_on_cancel\": \"end_turn\"}\n!say working\n!hang");
  const auto said = chat.ReadUntil([](const api::ChatEvent& event) { return event.has_text(); });
  ASSERT_EQ(TestChat::TextOf(said), "working");
  daemon_.sessions().CancelChatTurn(Patiently(), about<api::CancelChatTurnRequest>(chat.id()));
  EXPECT_EQ(chat.ReadTurn().back().turn().stop_reason(), "cancelled");
  EXPECT_EQ(chat.Talk("after"), "echo: after");
}

// An ACP agent that does not answer the requests that open its session ends its chat within the start's limit, with
// the error and without the agent, rather than leave the chat starting for good.
TEST_F(Chats, EndTheChatOfAnAcpAgentThatDoesNotOpenItsSession) {
  const std::pair<std::string, std::string> cases[] = {
      {"grok", "on start\n  hang"},               // nor reads
      {"agy", "on request session/new\n  hang"},  // reads, and answers initialize
  };
  std::vector<std::pair<TestChat, StandinAgent>> chats;
  for (const auto& [bin, script] : cases) {
    StandinAgent agent(daemon_.home().path(), script, bin);
    chats.emplace_back(createOn(bin), agent);
  }
  const Duration limit = chat::SuperviseTiming().start_limit;
  const Context patience = Timeout(limit + kPatience);
  for (size_t i = 0; i < chats.size(); ++i) {
    auto& [chat, agent] = chats[i];
    const std::string& bin = cases[i].first;
    ASSERT_TRUE(PollUntil(patience, 10ms, [&] {
      return daemon_.Window(chat.id()).state() == api::SESSION_STATE_EXITED;
    })) << bin;
    const auto events = chat.ReadToEnd();
    ASSERT_FALSE(events.empty()) << bin;
    EXPECT_EQ(events.back().notice().level(), api::CHAT_NOTICE_LEVEL_ERROR) << bin;
    const std::string failed = "agent session did not start within " + FormatDuration(limit);
    EXPECT_THAT(events.back().notice().text(),
                HasSubstr(failed + (i == 0 ? ": acp: initialize: " : ": acp: session/new: ")))
        << bin;
    EXPECT_NE(daemon_.Window(chat.id()).exit_code(), 0) << bin;
    EXPECT_NE(::kill(agent.Calls().at(0).pid, 0), 0) << bin << ": the agent is gone";
  }
}

TEST_F(Chats, AnswerMistakesWithTheirCodes) {
  TestChat chat = TestChat::Create(daemon_);
  chat.Talk("hello");
  const std::string terminal = daemon_.CreateWindow({"cat"});
  const auto create = [&](const char* json) { TestChat::Create(daemon_, Proto<api::CreateSessionRequest>(json)); };
  const auto respond = [&](const char* json) {
    daemon_.sessions().RespondChatPermission(Patiently(), about<api::RespondChatPermissionRequest>(chat.id(), json));
  };
  const std::tuple<std::function<void()>, Code, const char*> cases[] = {
      {[&] { create(R"({"chat": {"argv": ["codex"]}})"); }, Code::kInvalidArgument, "agent has no chat view"},
      {[&] { create(R"({"workspaceId": "none"})"); }, Code::kNotFound, "none"},
      {[&] { TestChat(daemon_, terminal).Send("a"); }, Code::kFailedPrecondition, "is not a chat window"},
      {[&] { TestChat(daemon_, "").Send("a"); }, Code::kInvalidArgument, "session_id is required"},
      {[&] { daemon_.Type(chat.id(), "a"); }, Code::kFailedPrecondition, "use chat RPCs"},
      {[&] { daemon_.OutputToEnd(chat.id()); }, Code::kFailedPrecondition, "use chat RPCs"},
      {[&] { chat.Send(" "); }, Code::kInvalidArgument, "chat send: empty message"},
      {[&] { respond(R"({"requestId": "gone", "optionId": "allow_once"})"); }, Code::kNotFound,
       R"(unknown permission request "gone")"},
      {[&] { chat.Configure("", "a"); }, Code::kInvalidArgument, "config_id is required"},
      {[&] { chat.Configure("mode", "a"); }, Code::kInvalidArgument, "chat: invalid setting value: "},
      {[&] { chat.Configure("speed", "a"); }, Code::kFailedPrecondition, "does not support this setting: speed"},
      {[&] { attach(chat.id(), -1); }, Code::kInvalidArgument, "negative from_offset -1"},
      {[&] { attach(chat.id(), 1); }, Code::kOutOfRange, ""},
      {[&] { attach(chat.id(), 1 << 30); }, Code::kOutOfRange, ""},
  };
  for (const auto& [mistake, code, text] : cases) EXPECT_THAT(mistake, ThrowsCode(code, text));

  daemon_.Kill(chat.id());
  Remove(logOf(chat));
  EXPECT_THAT([&] { attach(chat.id(), 1); }, ThrowsCode(Code::kNotFound, "chat log of session"));
  EXPECT_THAT(TestChat(daemon_, chat.id()).ReadToEnd(), IsEmpty());
}

TEST_F(Chats, ComeBackWithTheirSpaceAndTheirSettings) {
  api::CreateSessionRequest create = Proto<api::CreateSessionRequest>(R"({"chat": {"name": "helper"}})");
  create.set_workspace_id(daemon_.CreateSpace("space", daemon_.home().path()));
  TestChat chat = TestChat::Create(daemon_, create);
  chat.Talk("one");
  chat.Configure("effort", "high");
  const std::string conversation = daemon_.Window(chat.id()).agent_session_id();
  daemon_.Stop();
  EXPECT_FALSE(ProcessAlive(agent_.Calls().at(0).pid));

  daemon_.Start();
  api::OpenWorkspaceRequest open;
  open.set_workspace_id(create.workspace_id());
  TestChat restored(daemon_, daemon_.workspaces().OpenWorkspace(Patiently(), open).chats(0).session().id());
  EXPECT_EQ(TestChat::TextOf(restored.ReadTurn()), "echo: one");
  EXPECT_EQ(restored.Talk("two"), "echo: two");
  EXPECT_EQ(agent_.Calls().at(1).Flag("--resume"), conversation);
  EXPECT_EQ(agent_.Calls().at(1).Flag("--effort"), "high");
}

// A link in place of a conversation's log, or of its folder, would have its events written to a file of another's
// choosing: the log takes the link's place, and what it led to stays as it was.
TEST_F(Chats, WriteTheirLogsThroughNoLink) {
  const std::string theirs = "the file that the link leads to\n";
  const Path elsewhere = daemon_.home().Write("elsewhere/log.jsonl", theirs);
  const std::string conversation = "0b5f8a52-2f55-4a0e-9b1f-3c1f4d8e6a70";
  const Path log = daemon_.data_dir() / "chats/claude" / (conversation + ".jsonl");
  MakeDirs(DirName(log));
  Symlink(elsewhere, log);
  api::CreateSessionRequest resume;
  resume.set_agent_session_id(conversation);
  TestChat first = TestChat::Create(daemon_, resume);
  EXPECT_EQ(first.Talk("one"), "echo: one");
  EXPECT_EQ(ReadFile(elsewhere), theirs);
  ASSERT_TRUE(Lstat(log) && Lstat(log)->is_regular());
  EXPECT_THAT(ReadFile(log), HasSubstr("echo: one"));

  // The supervisor saves the agent's history state beside the log once the turn has ended, so the chat ends before
  // its folder is taken away: its end is reported once that state and the log are written.
  daemon_.Kill(first.id());

  RemoveAll(daemon_.data_dir() / "chats");
  Symlink(DirName(elsewhere), daemon_.data_dir() / "chats");
  EXPECT_EQ(TestChat::Create(daemon_).Talk("two"), "echo: two");
  EXPECT_THAT(ListDir(DirName(elsewhere)), SizeIs(1));
  EXPECT_EQ(ReadFile(elsewhere), theirs);
  ASSERT_TRUE(Lstat(daemon_.data_dir() / "chats") && Lstat(daemon_.data_dir() / "chats")->is_dir());
}

TEST_F(Chats, TellWhatBecameOfMessagesWhenTheAgentDies) {
  TestChat chat = TestChat::Create(daemon_);
  chat.Send("!wait go\n!exit 3");
  chat.Send("queued");
  daemon_.home().Write("go", "");

  const auto events = chat.ReadToEnd();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.end()[-3].turn().error(), "agent exited with code 3");
  EXPECT_EQ(events.end()[-2].notice().text(), "1 queued message(s) were not sent: the agent exited");
  EXPECT_EQ(events.back().notice().level(), api::CHAT_NOTICE_LEVEL_ERROR);
  EXPECT_EQ(daemon_.Window(chat.id()).exit_code(), 3);
}

TEST_F(Chats, SurviveAKilledSupervisorAndATornLog) {
  TestChat chat = TestChat::Create(daemon_);
  chat.Talk("one");
  chat.Send("!hang");
  awaitPrompts(2);
  ::kill(chat.SupervisorPid(), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return daemon_.Window(chat.id()).exit_code() == -1; }));
  Remove(logOf(chat).native() + ".sync");  // or the log would be rebuilt from the agent's history
  daemon_.home().Append(logOf(chat), R"({"at_ms":1,"kind":"no)");
  EXPECT_EQ(chat.ReadToEnd().back().turn().phase(), api::CHAT_TURN_PHASE_STARTED);

  api::CreateSessionRequest resume;
  resume.set_agent_session_id(daemon_.Window(chat.id()).agent_session_id());
  TestChat resumed = TestChat::Create(daemon_, resume);
  resumed.ReadTurn();
  EXPECT_EQ(resumed.ReadTurn().back().turn().error(), "interrupted");
  EXPECT_EQ(resumed.Talk("two"), "echo: two");

  daemon_.Stop();
  daemon_.Start();
  EXPECT_FALSE(Exists(daemon_.data_dir() / "sessions" / chat.id()));
}

// A turn that ends before one of its tool calls has its result, however it ends (cancelled, its agent gone, its
// supervisor killed), leaves that call failed, once, in its own turn: no result will come, and a client that read
// only the log would show the call running for good.
TEST_F(Chats, FailAToolCallWhoseTurnEndedBeforeItsResult) {
  const auto use = [](std::string_view id) {
    return fmt::format(R"(!raw {{"type":"assistant","message":{{"id":"m_{0}","content":[{{"type":"tool_use",)"
                       R"("id":"{0}","name":"Bash","input":{{"command":"true"}}}}]}}}})",
                       id);
  };
  // Each state that the log gives the call, and whether each came in the call's own turn.
  const auto states = [](const TestChat::Events& events, const std::string& id) {
    std::vector<std::pair<api::ChatToolStatus, bool>> seen;
    std::string turn;
    for (const api::ChatEvent& event : events) {
      if (event.tool_call().tool_call_id() != id || event.tool_call().status() == api::CHAT_TOOL_STATUS_UNSPECIFIED) {
        continue;
      }
      if (turn.empty()) turn = event.turn_id();
      seen.emplace_back(event.tool_call().status(), event.turn_id() == turn);
    }
    return seen;
  };
  const auto has_call = [](const api::ChatEvent& event) { return event.has_tool_call(); };
  const auto running_then_failed =
      ElementsAre(std::pair(api::CHAT_TOOL_STATUS_IN_PROGRESS, true), std::pair(api::CHAT_TOOL_STATUS_FAILED, true));

  TestChat chat = TestChat::Create(daemon_);
  chat.Send(use("toolu_cancelled") + "\n!hang");
  chat.ReadUntil(has_call);
  daemon_.sessions().CancelChatTurn(Patiently(), about<api::CancelChatTurnRequest>(chat.id()));
  EXPECT_EQ(chat.ReadTurn().back().turn().stop_reason(), "cancelled");
  EXPECT_EQ(chat.Talk("!bash echo out"), "") << "a call that has its result stays as it is";
  // A call whose answer broke off in mid-stream is given up by the time the answer is asked for again.
  const std::string streamed = R"(!raw {"type":"stream_event","event":{"type":"message_start","message":{"id":"m_w"}}})"
                               "\n"
                               R"(!raw {"type":"stream_event","event":{"type":"content_block_start","index":0,)"
                               R"("content_block":{"type":"tool_use","id":"toolu_withdrawn","name":"Bash"}}})"
                               "\n"
                               R"(!raw {"type":"stream_event","event":{"type":"message_stop"},)"
                               R"("abandoned_blocks":{"api_message_id":"m_w","from_block_index":0}})"
                               "\n!say asked again";
  chat.Send(streamed);
  const auto withdrawn = chat.ReadTurn();
  const auto given_up = std::ranges::find_if(withdrawn, [](const api::ChatEvent& event) {
    return event.tool_call().tool_call_id() == "toolu_withdrawn" &&
           event.tool_call().status() == api::CHAT_TOOL_STATUS_FAILED;
  });
  EXPECT_LT(given_up, std::ranges::find_if(
                          withdrawn, [](const api::ChatEvent& event) { return event.text().text() == "asked again"; }));
  EXPECT_EQ(TestChat::TextOf(withdrawn), "asked again");
  chat.Send(use("toolu_exited") + "\n!exit 3");
  const auto replayed = TestChat(daemon_, chat.id()).ReadToEnd();
  EXPECT_THAT(states(replayed, "toolu_cancelled"), running_then_failed);
  EXPECT_THAT(states(replayed, "toolu_exited"), running_then_failed);
  EXPECT_THAT(states(replayed, "toolu_withdrawn"), ElementsAre(std::pair(api::CHAT_TOOL_STATUS_PENDING, true),
                                                               std::pair(api::CHAT_TOOL_STATUS_FAILED, true)));
  const auto completed = std::ranges::count_if(replayed, [](const api::ChatEvent& event) {
    return event.tool_call().status() == api::CHAT_TOOL_STATUS_COMPLETED;
  });
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(std::ranges::count_if(
                replayed,
                [](const api::ChatEvent& event) { return event.tool_call().status() == api::CHAT_TOOL_STATUS_FAILED; }),
            3);

  TestChat killed = TestChat::Create(daemon_);
  killed.Send(use("toolu_killed") + "\n!hang");
  killed.ReadUntil(has_call);
  ::kill(killed.SupervisorPid(), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return daemon_.Window(killed.id()).exit_code() == -1; }));
  Remove(logOf(killed).native() + ".sync");  // or the log would be rebuilt from the agent's history
  api::CreateSessionRequest resume;
  resume.set_agent_session_id(daemon_.Window(killed.id()).agent_session_id());
  TestChat resumed = TestChat::Create(daemon_, resume);
  const auto repaired =
      resumed.ReadUntil([](const api::ChatEvent& event) { return event.turn().error() == "interrupted"; });
  EXPECT_THAT(states(repaired, "toolu_killed"), running_then_failed);
  EXPECT_EQ(resumed.Talk("two"), "echo: two");
}

// Without supervision a daemon that stops ends its chats, and their supervisors with them: a daemon started next finds
// none of them still going.
TEST_F(Chats, EndWithTheirSupervisorsWhenAnUnsupervisedDaemonStops) {
  TestChat chat = TestChat::Create(daemon_);
  chat.Talk("one");
  const pid_t supervisor = chat.SupervisorPid();
  daemon_.Stop();
  EXPECT_FALSE(ProcessAlive(supervisor));
  daemon_.Start();
  EXPECT_FALSE(Exists(daemon_.data_dir() / "sessions" / chat.id()));
}

// A power cut leaves the end of an appended file as zeros where its bytes did not reach the disk. The logs of windows
// that ended are never written again, so the next start cuts them there.
TEST_F(Chats, LeaveNoZerosAtTheEndOfTheirLogsAfterARestart) {
  TestChat chat = TestChat::Create(daemon_);
  chat.Talk("one");
  const std::string terminal = daemon_.CreateWindow({"sh", "-c", "echo done"});
  daemon_.OutputToEnd(terminal);
  const Path log = logOf(chat), scrollback = daemon_.data_dir() / "sessions" / terminal / "scrollback.log";
  daemon_.Kill(chat.id());
  daemon_.Stop();
  const std::string logged = ReadFile(log), output = ReadFile(scrollback);
  const std::string zeros(4 * KiB, '\0');
  daemon_.home().Append(log, zeros);
  daemon_.home().Append(scrollback, zeros);

  daemon_.Start();
  EXPECT_EQ(ReadFile(log), logged);
  EXPECT_EQ(ReadFile(scrollback), output);
  EXPECT_THAT(daemon_.log(),
              AllOf(HasSubstr("chat: torn end of a log cut"), HasSubstr("torn end of a scrollback cut")));
}

// A sync record left empty comes back as its previous version, so that the log is brought up to the agent's history
// again rather than left behind it.
TEST_F(Chats, ComeBackFromThePreviousVersionOfADamagedSyncRecord) {
  TestChat chat = TestChat::Create(daemon_);
  chat.Talk("one");
  chat.Talk("two");
  const Path sync = logOf(chat).native() + ".sync";
  const std::string conversation = daemon_.Window(chat.id()).agent_session_id();
  daemon_.Kill(chat.id());
  WriteFile(sync, "");

  api::CreateSessionRequest resume;
  resume.set_agent_session_id(conversation);
  TestChat resumed = TestChat::Create(daemon_, resume);
  EXPECT_EQ(TestChat::TextOf(resumed.ReadTurn()), "echo: one");
  EXPECT_THAT(daemon_.log(),
              AllOf(HasSubstr("state file recovered from its previous version"), Not(HasSubstr("sync state unknown"))));
}

TEST_F(Chats, CarryALineOfSeventeenMegabytes) {
  EXPECT_EQ(TestChat::Create(daemon_).Talk("!big 17000000").size(), 17'000'000u);
}

// An answer larger than a reader could be sent in one message is logged in pieces of one message, so that it can be
// read live and after its chat has ended: whether it came whole or in fragments that the log joins. Its turn is read
// with the patience for the largest messages: a sanitizer's build of the stand-in takes a quarter of a minute over its
// hundred megabytes of JSON, and the daemon as long again to stream them.
TEST_F(Chats, CarryAnAnswerTooLargeForOneMessage) {
  constexpr size_t kAnswerBytes = 100'000'000;
  for (const std::string_view step : {"whole", "big"}) {
    TestChat chat = TestChat::Create(daemon_);
    EXPECT_EQ(chat.Talk(fmt::format("!{} {}", step, kAnswerBytes), kCallPatience).size(), kAnswerBytes) << step;
    EXPECT_EQ(chat.Talk("after"), "echo: after") << step;
    daemon_.Kill(chat.id());
    const auto replayed = TestChat(daemon_, chat.id()).ReadToEnd(kCallPatience);
    EXPECT_EQ(TestChat::TextOf(replayed), std::string(kAnswerBytes, 'x') + "echo: after") << step;
  }
}

// An edit's record names the file before it and what replaced what, from which the file after it is shown, as far as a
// log keeps it: a record that has each of two million bytes replaced by two million costs no more than that.
TEST_F(Chats, ShowOnlyTheStartOfAnEditThatWouldGrowWithoutBound) {
  constexpr size_t kBytes = 2'000'000;
  const std::string use =
      R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"t","name":)"
      R"("Edit","input":{"file_path":"x","old_string":"a","new_string":"b","replace_all":true}}]}})";
  const std::string result =
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]},)"
      R"("tool_use_result":{"filePath":"x","originalFile":")" +
      std::string(kBytes, 'a') + R"(","oldString":"a","newString":")" + std::string(kBytes, 'b') +
      R"(","replaceAll":true}})";
  TestChat chat = TestChat::Create(daemon_);
  chat.Send(fmt::format("!raw {}\n!raw {}\n!say done", use, result));
  const auto events = chat.ReadTurn();
  EXPECT_EQ(events.back().turn().stop_reason(), "end_turn") << events.back().turn().error();
  const auto edited = std::ranges::find_if(events, [](const api::ChatEvent& event) {
    return event.tool_call().status() == api::CHAT_TOOL_STATUS_COMPLETED;
  });
  ASSERT_NE(edited, events.end());
  const api::ChatDiff& diff = edited->tool_call().contents(0).diff();
  EXPECT_EQ(diff.new_text(), std::string(chat::kToolOutputCapBytes, 'b'));
  EXPECT_TRUE(diff.truncated());
  EXPECT_EQ(chat.Talk("after"), "echo: after");
}

TEST_F(Chats, CloseTheSocketOnAMalformedOrOversizedRequest) {
  TestChat chat = TestChat::Create(daemon_);
  const Path socket = daemon_.data_dir() / "sessions" / chat.id() / "ctl.sock";
  Socket malformed = DialUnix(Patiently(), socket);
  malformed.Write(Patiently(), "{\"op\": bad json\n");
  EXPECT_EQ(ReadAll(Patiently(), malformed), "");

  Socket oversized = DialUnix(Patiently(), socket);
  {
    TaskGroup writer;
    writer.Go("writer", [&](const Context& ctx) {
      Try([&] { oversized.Write(ctx, R"({"op":"send","text":")" + std::string(97 * MiB, 'a')); });
    });
    BufferedReader answer(oversized);
    EXPECT_EQ(answer.ReadLine(Patiently(), 4096)->text, R"({"ok":false,"error":"request exceeds 96 MiB"})");
    std::optional<BufferedReader::Line> more;
    Try([&] { more = answer.ReadLine(Patiently(), 4096); });  // the end, or a reset for what was not read
    EXPECT_FALSE(more);
  }
  EXPECT_THAT(
      [&] { chat.Send(std::string(16 * MiB + 1, 'a')); },
      ThrowsCode(Code::kInvalidArgument, "chat send: message of 16777217 bytes is larger than the limit of 16 MiB"));
  EXPECT_EQ(chat.Talk("still here"), "echo: still here");
}

// The longest run of `c` in `text`, in one pass: a search for a long run compares it again from each byte of another,
// which takes hours for runs of megabytes.
size_t longestRun(std::string_view text, char c) {
  size_t longest = 0;
  for (size_t start = text.find(c); start != text.npos;) {
    const size_t end = std::min(text.find_first_not_of(c, start), text.size());
    longest = std::max(longest, end - start);
    start = text.find(c, end);
  }
  return longest;
}

// Any local process may write to the chat's socket, so the supervisor holds a message to the limit that the API's
// client holds it to: beyond that it is refused, and neither logged nor given to the agent.
TEST_F(Chats, RefuseOnTheirSocketAMessageThatTheApiRefuses) {
  TestChat chat = TestChat::Create(daemon_);
  Socket socket = DialUnix(Patiently(), daemon_.data_dir() / "sessions" / chat.id() / "ctl.sock");
  BufferedReader answers(socket);
  const auto send = [&](size_t bytes) {
    socket.Write(Patiently(), fmt::format(R"({{"op":"send","text":"{}"}})", std::string(bytes, 'a')) + "\n");
    const auto answer = answers.ReadLine(Patiently(), 4096);
    if (!answer) throw Error("the supervisor closed the socket without answering a message of {} bytes", bytes);
    return std::string(answer->text);
  };
  for (const size_t bytes : {16 * MiB + 10, 17 * MiB, 20 * MiB}) {
    EXPECT_EQ(send(bytes),
              fmt::format(R"({{"ok":false,"error":"message of {} bytes is larger than the limit of 16 MiB","code":3}})",
                          bytes));
  }
  EXPECT_EQ(send(16 * MiB), R"({"ok":true})");
  ASSERT_TRUE(Eventually([&] { return !agent_.Prompts().empty(); }));
  ASSERT_THAT(agent_.Prompts(), SizeIs(1));
  EXPECT_EQ(agent_.Prompts()[0].size(), 16 * MiB);
  chat.ReadTurn();  // the log holds the agent's echo of it too
  EXPECT_EQ(longestRun(ReadFile(logOf(chat)), 'a'), 16 * MiB) << "a refused message was logged";
}

// A message is held to its limit as it was written, whatever its characters cost once escaped.
TEST_F(Chats, TakeAMessageWhoseEscapesOutgrowItsLimit) {
  TestChat chat = TestChat::Create(daemon_);
  const std::string brackets(3 * MiB, '<');
  chat.Send(brackets);
  ASSERT_TRUE(Eventually([&] { return !agent_.Prompts().empty(); }));
  EXPECT_EQ(agent_.Prompts().at(0), brackets);
}

TEST_F(Chats, OutliveALiveUpgradeInMidTurn) {
  TestChat chat = TestChat::Create(daemon_);
  EXPECT_EQ(chat.Send("!wait go\n!say after", "client", 7), 7u);
  awaitPrompts(1);
  daemon_.Upgrade();
  EXPECT_EQ(chat.Send("a repeat", "client", 7), 7u);
  daemon_.home().Write("go", "");
  EXPECT_EQ(TestChat::TextOf(chat.ReadTurn()), "after");
  EXPECT_EQ(chat.Talk("next"), "echo: next");

  const pid_t supervisor = chat.SupervisorPid();
  daemon_.Kill(chat.id());
  EXPECT_TRUE(Eventually([&] { return !ProcessStat(supervisor); })) << "the new image reaps it";
}

TEST_F(Chats, OutliveARestartWhenWindowsAreSupervised) {
  daemon_.Stop();
  daemon_.options().env = {"ORVANE_SUPERVISE=1"};
  daemon_.Start();
  TestChat chat = TestChat::Create(daemon_);
  chat.Send("one", "client", 7);
  daemon_.Stop();
  daemon_.Start();

  EXPECT_EQ(chat.Send("an older one", "client", 6), 7u);
  chat.ReadTurn();
  chat.Talk("two");
  EXPECT_THAT(agent_.Prompts(), ElementsAre("one", "two"));
}

// A conversation reopened in a new chat holds the answers of the chat before, which counted them: the new one counts
// only those that it was given, also once its daemon has restarted, and so do the statistics; so does one that the
// version before opened, which recorded no usage start and counts the answers stamped from its opening on.
class ReopenedChats : public Chats, public ::testing::WithParamInterface<bool> {};

// Whether the window comes to show `count` answers in its usage.
bool usageReaches(const TestDaemon& daemon, const std::string& id, int64_t count) {
  return Eventually([&] {
    const api::Session window = daemon.Window(id);
    return window.usage_size() == 1 && window.usage(0).messages() == count;
  });
}

// A chat that was told "one" and "two", counted both answers and was killed: its id and its conversation.
struct EndedChat {
  std::string id, conversation;
};
EndedChat endedAfterTwoAnswers(const TestDaemon& daemon) {
  TestChat chat = TestChat::Create(daemon);
  chat.Talk("one");
  chat.Talk("two");
  EXPECT_TRUE(usageReaches(daemon, chat.id(), 2));
  daemon.Kill(chat.id());
  return {chat.id(), daemon.Window(chat.id()).agent_session_id()};
}

TEST_P(ReopenedChats, CountOnlyTheirOwnAnswers) {
  const bool before = GetParam();  // the new chat's record is written again as the version before wrote it
  daemon_.Stop();
  daemon_.options().env = {"ORVANE_SUPERVISE=1"};
  daemon_.Start();
  const auto answers = [&](const std::string& id, int64_t count) { return usageReaches(daemon_, id, count); };
  const EndedChat first = endedAfterTwoAnswers(daemon_);

  api::CreateSessionRequest resume;
  resume.set_agent_session_id(first.conversation);
  TestChat second = TestChat::Create(daemon_, resume);
  second.Send("three");
  EXPECT_TRUE(answers(second.id(), 1));
  daemon_.Stop();
  if (before) WriteAsTheVersionBefore(daemon_.data_dir() / "sessions" / second.id() / "chatmeta.json");
  daemon_.Start();
  second.Send("four");
  EXPECT_TRUE(answers(second.id(), 2));
  EXPECT_THAT(agent_.Prompts(), ElementsAre("one", "two", "three", "four"));

  const auto usage =
      daemon_.UsageOnce([](const auto& u) { return u.periods_size() == 4 && u.periods(3).messages() >= 4; });
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->periods(3).messages(), 4);
}

// A window whose command line forks the conversation of a chat goes on in a new one, which begins with a copy of the
// old: it counts only the answer that it was given, and so do the statistics.
TEST_F(Chats, AWindowThatForksTheirConversationCountsOnlyItsOwnAnswer) {
  const auto answers = [&](const std::string& id, int64_t count) { return usageReaches(daemon_, id, count); };
  const auto [chat, conversation] = endedAfterTwoAnswers(daemon_);
  api::CreateSessionRequest request;
  request.set_cwd(daemon_.Window(chat).cwd());
  for (const char* word : {"claude", "--resume", conversation.c_str(), "--fork-session"}) {
    request.mutable_chat()->add_argv(word);
  }
  const std::string forked = daemon_.sessions().CreateSession(Patiently(), request).session().id();
  daemon_.Type(forked, "three\r");
  ASSERT_TRUE(Eventually([&] {
    const std::string now = daemon_.Window(forked).agent_session_id();
    return !now.empty() && now != conversation;
  })) << daemon_.Window(forked).DebugString();
  EXPECT_TRUE(answers(forked, 1)) << daemon_.Window(forked).DebugString();

  auto stats = daemon_.Client<rpc::StatsServiceClient>();
  api::GetUsageStatsResponse usage;
  EXPECT_TRUE(Eventually([&] {
    usage = stats.GetUsageStats(Patiently(), {});
    return usage.periods_size() == 4 && usage.periods(3).messages() >= 3;
  }));
  EXPECT_EQ(usage.periods(3).messages(), 3);
}

// Claude Code asks again for an answer whose stream broke off, as when a restart of the daemon cuts its cache proxy's
// call: the turn shows the answer once, to the client that watched it and to one that reads it later, and counts only
// the call that it kept, as the window does.
TEST_F(Chats, ShowAndCountOnceAnAnswerAskedForAgain) {
  TestChat chat = TestChat::Create(daemon_);
  chat.Send("!cut the start of an\n!say the whole answer");
  const auto events = chat.ReadTurn();
  EXPECT_EQ(TestChat::TextOf(events), "the whole answer");
  EXPECT_EQ(TestChat::TextOf(TestChat(daemon_, chat.id()).ReadTurn()), "the whole answer");

  const api::TokenUsage& turn = events.back().turn().usage();
  EXPECT_EQ(turn.messages(), 1);
  ASSERT_TRUE(usageReaches(daemon_, chat.id(), 1));
  const api::TokenUsage window = daemon_.Window(chat.id()).usage(0);
  EXPECT_EQ(std::tuple(turn.input_tokens(), turn.output_tokens(), turn.cache_read_tokens(), turn.cache_write_tokens()),
            std::tuple(window.input_tokens(), window.output_tokens(), window.cache_read_tokens(),
                       window.cache_write_tokens()));
  EXPECT_EQ(turn.input_tokens(), 100);
}

// A conversation reopened in a chat is shown as the agent's own history holds it, which the chat's log is rebuilt from:
// a client that attaches while the rebuild reads a long history gets all of it, then what follows, and no error.
TEST_F(Chats, ShowTheWholeRebuiltLogToAClientThatAttachedDuringTheRebuild) {
  constexpr int kTypedTurns = 20000;  // a history that takes the rebuild a while to read
  const auto [ended, conversation] = endedAfterTwoAnswers(daemon_);
  const Path transcript = Glob(daemon_.home() / ".claude/projects", "*/" + conversation + ".jsonl").at(0);
  std::string typed;
  for (int turn = 0; turn < kTypedTurns; ++turn) {
    const auto line = [&](std::string_view type, json::Value message) {
      typed += json::Encode(json::Object{{"type", type},
                                         {"sessionId", conversation},
                                         {"uuid", fmt::format("typed-{}-{}", type, turn)},
                                         {"message", std::move(message)}}) +
               '\n';
    };
    line("user", json::Object{{"role", "user"}, {"content", fmt::format("typed {}", turn)}});
    line("assistant", json::Object{{"id", fmt::format("msg_typed_{}", turn)},
                                   {"role", "assistant"},
                                   {"content", json::Array{json::Object{{"type", "text"}, {"text", "ok "}}}}});
  }
  WriteFile(transcript, ReadFile(transcript) + typed);

  api::CreateSessionRequest resume;
  resume.set_agent_session_id(conversation);
  TestChat reopened = TestChat::Create(daemon_, resume);
  const auto loaded = [](const api::ChatEvent& event) { return event.notice().text().starts_with("Loaded "); };
  const auto events = reopened.ReadUntil(loaded, kCallPatience);
  // The rebuild shows the end of a history this long: its last records, after a notice that older ones are not shown.
  constexpr size_t kShown = chat::claude::kMaxImportedRecords;
  EXPECT_EQ(events.back().notice().text(), fmt::format("Loaded {} messages from Claude Code history", kShown));
  EXPECT_EQ(events.at(1).notice().text(), chat::claude::kOlderHistoryNotShown);
  std::vector<std::string> messages;
  for (const auto& event : events) {
    if (event.has_user_message()) messages.push_back(event.user_message().text());
  }
  ASSERT_EQ(messages.size(), kShown / 2);
  EXPECT_EQ(messages.front(), fmt::format("typed {}", kTypedTurns - kShown / 2));
  EXPECT_EQ(messages.back(), fmt::format("typed {}", kTypedTurns - 1));
  EXPECT_EQ(reopened.Talk("three"), "echo: three");
}

INSTANTIATE_TEST_SUITE_P(Records, ReopenedChats, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OfTheVersionBefore" : "OfThisVersion"; });

}  // namespace
}  // namespace orvane
