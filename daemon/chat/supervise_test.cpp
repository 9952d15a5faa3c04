// The supervisor, driven through its socket, with the stand-in agent at the other end.
#include "chat/supervise.h"

#include <future>

#include "base/process.h"
#include "chat/claude/transport.h"
#include "chat/client.h"
#include "chat/history.h"
#include "chat/supervisor/stderr_file.h"
#include "chat/testing/outline.h"
#include "standins/agent.h"

namespace orvane::chat {
namespace {

using testing::_;
using testing::Pair;

// A supervisor on a thread of the test.
class Chat {
 public:
  Chat(SuperviseConfig config, std::optional<Spec> spec, Duration stop_grace) : config_(std::move(config)) {
    // The thread uses this object by its address. `Start` returns it as a temporary built in the
    // caller's place, so it never moves.
    code_ = std::async(std::launch::async, [=, this] { return Supervise(signal_, config_, spec, {1s, stop_grace}); });
    // The other methods find the socket and the log through this file.
    EXPECT_TRUE(Eventually([&] { return Exists(MetaPath(config_.window_dir())); }));
  }
  // Only asks for the end. The wait comes from `code_`, whose destructor blocks until `Supervise`
  // has returned, so a test can start the next chat on the same session once this one is out of
  // scope.
  ~Chat() { Terminate(); }

  // Read anew each time, because the log's path and the session id can change during the chat.
  Meta meta() const { return ReadMeta(config_.window_dir()).value(); }
  Response Call(const Request& request) { return Client(meta().socket).Call(Patiently(), request); }
  Status status() { return *Call({"status"}).status; }
  void Send(std::string text) { Call({"send", std::move(text)}); }
  void Configure(const char* id, const char* value) { Client(meta().socket).SetConfigOption(Patiently(), id, value); }

  // A failed assertion returns from this helper alone; the test that called it goes on.
  void Await(std::string_view attention) {
    ASSERT_TRUE(Eventually([&] { return status().attention == attention; })) << Join(outline(), "\n");
  }
  // The log need not exist yet: a missing one reads as empty.
  void AwaitOptions() {
    ASSERT_TRUE(Eventually([&] { return Contains(TryReadFile(meta().log_path).value_or(""), "config_options"); }));
  }
  void Talk(std::string text) {
    Send(std::move(text));
    Await("idle");
  }
  // Gives the id of the newest request, so two in one turn are answered by calling this twice.
  std::string AwaitPermission() {
    Await("waiting");
    return AllOfKind<PermissionRequest>(events()).back().request_id;
  }

  void Terminate() { signal_.Cancel(); }
  // Waits for the end without bringing it about. It can be called only once, as the future gives
  // its value up.
  int ExitCode() { return code_.get(); }

  Events events() const {
    Events all;
    ReadEvents(meta().log_path, 0, [&](Entry entry) { all.push_back(std::move(entry.event)); });
    return all;
  }
  Strings outline() const { return Outline(events()); }

 private:
  // Members are destroyed from the last up: `code_` waits for the thread while the config and the
  // signal that it uses are still there.
  const SuperviseConfig config_;
  CancelScope signal_;
  std::future<int> code_;
};

// Claude Code, as if its effort could only be set on its command line.
class RestartingTransport : public claude::Transport {
 public:
  using claude::Transport::Transport;
  // It refuses every option alike, so a new `mode` restarts the agent as well.
  void SetConfigOption(const Context&, const std::string&, const std::string&) override {
    throw Error(ErrConfigNeedsRestart);
  }
};

struct SuperviseTest : testing::Test {
  Chat Start(SuperviseConfig config = {.new_session_id = "s1"}) {
    config.data_dir = home / "data";
    // Each start is a window of its own, `w1`, `w2` and so on, with its own directory and socket,
    // even for the same session.
    config.id = fmt::format("w{}", ++windows);
    config.cwd = home.path();
    config.bin = FirstNonEmpty({config.bin, "claude"});
    auto spec = SpecFor(config.bin);
    if (restarts) spec->make = [](Wiring wiring) { return std::make_unique<RestartingTransport>(std::move(wiring)); };
    return Chat(config, spec, stop_grace);
  }

  // A prompt counts once the agent has recorded it, so the turn has surely reached the agent by
  // then.
  void AwaitPrompts(size_t count) {
    ASSERT_TRUE(Eventually([&] { return agent.Prompts().size() == count; }));
  }

  TempHome home;
  const LogCapture log;
  const StandinAgent agent{home.path()};
  const Path log_path = home / "data/chats/claude/s1.jsonl";
  int windows = 0;
  bool restarts = false;
  Duration stop_grace = kPatience;
};

TEST_F(SuperviseTest, RunsMessagesOneTurnAtATime) {
  Chat chat = Start();
  Attachment attached(Patiently(), chat.meta().socket, 0);
  // The first message is held until the file `go` exists, so the second surely finds a turn open
  // and is queued.
  chat.Send("!wait go\n!think hm\n!bash echo out; exit 2\n!say done");
  chat.Send("!fail key=hunter2");
  AwaitPrompts(1);
  EXPECT_EQ(chat.status().attention, "working");
  home.Write("go", "");
  chat.Await("idle");

  Strings outline = chat.outline();
  // Where this line falls among those of the first turn is a matter of timing, so it is counted
  // and taken out.
  EXPECT_EQ(std::erase(outline, "queued: !fail key=hunter2"), 1u);
  EXPECT_THAT(outline, ElementsAre(StartsWith("user: "), "started", "thought: hm", "tool in_progress", "tool failed",
                                   "text: done", "end_turn", "started", "error: chat: claude: key=[REDACTED]"));
  // The second of the two tool events is the finished call, with the output `out` and the code 2
  // of `exit 2`.
  EXPECT_EQ(AllOfKind<ToolCall>(chat.events())[1].contents[0].terminal,
            (Terminal{"echo out; exit 2", "out\n", 2, true}));
  // Index 3 is the end of the second turn, after two starts and one end: a failed turn still
  // carries its usage.
  EXPECT_EQ(AllOfKind<Turn>(chat.events())[3].usage, (Usage{100, 20, 3, 4, 0.25}));
  EXPECT_EQ(NeedsImport(log_path, HistoryPath("claude", home.path(), "s1")).reason, "in sync");

  chat.Call({"kill"});
  // The stream ends with the chat, so by then it must hold the log from its first byte.
  std::string streamed;
  while (const auto chunk = attached.Next(Patiently())) streamed += chunk->data;
  EXPECT_EQ(streamed, ReadFile(log_path));
  // The socket goes only as `Supervise` returns, so wait for that first.
  chat.ExitCode();
  EXPECT_FALSE(Exists(chat.meta().socket));
  EXPECT_THAT(AllOfKind<Notice>(chat.events()), IsEmpty());
}

TEST_F(SuperviseTest, AppliesEachNumberedMessageOnceAndRemembersEightClients) {
  Chat chat = Start();
  const auto send = [&](std::string client, uint64_t seq) {
    return chat.Call({.op = "send", .text = client, .client_id = client, .seq = seq}).applied_seq;
  };
  // The reply is the highest number applied for this client. The repeated 5 and the older 4 both
  // get 5, and neither reaches the agent.
  EXPECT_EQ(send("a", 5), 5u);
  EXPECT_EQ(send("a", 5), 5u);
  EXPECT_EQ(send("a", 4), 5u);
  // Eight more clients push `a` out of memory. Its 4 then counts as new, though 5 was applied
  // before.
  for (int other = 0; other < 8; ++other) send(std::to_string(other), 1);
  EXPECT_EQ(send("a", 4), 4u);
  chat.Await("idle");
  // Ten prompts: `a` comes once at the start and once more after it was forgotten.
  EXPECT_THAT(agent.Prompts(), ElementsAre("a", "0", "1", "2", "3", "4", "5", "6", "7", "a"));
}

TEST_F(SuperviseTest, RefusesBadRequestsAndGoesOn) {
  Chat chat = Start();
  chat.Talk("hi");
  // The last offset lies inside the log's first line, where no event begins.
  const std::pair<Request, const char*> cases[] = {
      {{"Status"}, R"(chat Status: unknown op "Status")"},
      {{"send", " \n"}, "chat send: empty message"},
      {{"config"}, "config_id is required"},
      {{.op = "permission", .request_id = "r"}, R"(unknown permission request "r")"},
      {{.op = "kill", .signal = 999}, "kill: invalid argument"},
      {{.op = "attach", .from = -1}, "invalid offset"},
      {{.op = "attach", .from = 1}, "invalid offset"},
  };
  for (const auto& c : cases) EXPECT_THAT([&] { chat.Call(c.first); }, ThrowsText(c.second));

  Socket raw = DialUnix(Patiently(), chat.meta().socket);
  // Requests are told apart by their JSON, not by lines: the first spans two lines and has a brace
  // and an escaped quote in a string, the second follows without a gap. What is no JSON ends the
  // connection without a reply.
  raw.Write(Patiently(), "{\n\"op\": \"cancel\", \"text\": \"}\\\"\\\\\"}{\"op\":\"cancel\"} nonsense");
  EXPECT_EQ(ReadAll(Patiently(), raw), "{\"ok\":true}\n{\"ok\":true}\n");
}

TEST_F(SuperviseTest, PassesPermissionsAndAnswersOn) {
  Chat chat = Start();
  // Both requests belong to one turn, and the second comes only after the first is resolved.
  chat.Send("!ask Bash\n!ask AskUserQuestion");
  const std::string id = chat.AwaitPermission();
  // A refused option leaves the request open, so it can still be resolved below.
  EXPECT_THAT([&] { chat.Call({.op = "permission", .request_id = id, .option_id = "maybe"}); },
              ThrowsText(R"(offers no option "maybe" (offered: "allow_once", "allow_always", "reject_once"))"));
  chat.Call({.op = "permission", .request_id = id, .option_id = "allow_always"});
  // Answers without an option count as consent: the outline shows `allow_once`.
  chat.Call({.op = "permission", .request_id = chat.AwaitPermission(), .answers = {{"Which colour?", "Red"}}});
  chat.Await("idle");

  EXPECT_THAT(chat.outline(),
              ElementsAre(_, "started", StartsWith("ask: "), "resolved allow_always",
                          HasSubstr(R"([{"type":"addRules","destination":"session"}])"), "ask: Which colour?",
                          "resolved allow_once", HasSubstr(R"("answers":{"Which colour?":"Red"})"), "end_turn"));
}

TEST_F(SuperviseTest, CancelsATurnWithItsPermissionsEvenBeforeThePromptIsOut) {
  // The agent reads nothing until `go` exists, so the long prompt stays stuck in the pipe.
  agent.SetScript("on start\n wait go");
  Chat chat = Start();
  chat.Send("!hang\n" + std::string(MiB, 'x'));  // more than the pipe takes while the agent does not read
  // The log has the start of the turn while its prompt is still being written; this is the moment
  // to cancel.
  ASSERT_TRUE(Eventually([&] { return !AllOfKind<Turn>(chat.events()).empty(); }));
  chat.Call({"cancel"});
  home.Write("go", "");
  chat.Await("idle");

  chat.Send("!ask Bash");
  chat.AwaitPermission();
  chat.Call({"cancel"});
  chat.Await("idle");
  // A cancelled permission is resolved with no option, and before the end of its turn.
  EXPECT_THAT(chat.outline(),
              ElementsAre(_, "started", "cancelled", _, "started", StartsWith("ask: "), "resolved", "cancelled"));
}

TEST_F(SuperviseTest, KeepsTheSettingsThatTheAgentOffers) {
  // The agent does not offer `unheard-of`, so that setting is gone from the status once the
  // options are known, which is what the test waits for.
  Chat chat = Start({.new_session_id = "s1", .config = {{"effort", "low"}, {"unheard-of", "1"}}});
  chat.AwaitOptions();
  EXPECT_EQ(agent.Calls().at(0).Flag("--effort"), "low");
  chat.Configure("mode", "plan");
  EXPECT_THAT(chat.status().config, ElementsAre(Pair("effort", "low"), Pair("mode", "plan")));

  EXPECT_THAT([&] { chat.Configure("model", "huge"); },
              AllOf(ThrowsSentinel(ErrConfigInvalidValue), ThrowsText("setting value: chat: claude: no such model")));
  // With the small model no effort is offered. Choosing it takes `effort` out of the settings,
  // though it was accepted before, and a new value is refused.
  chat.Configure("model", "small");
  EXPECT_THAT([&] { chat.Configure("effort", "low"); },
              AllOf(ThrowsSentinel(ErrConfigUnsupported), ThrowsText("this setting: effort")));
  EXPECT_THAT(chat.status().config, ElementsAre(Pair("mode", "plan"), Pair("model", "small")));
}

TEST_F(SuperviseTest, RestartsTheAgentBetweenTurnsForASetting) {
  restarts = true;
  Chat chat = Start();
  chat.AwaitOptions();
  // No turn is open, so the agent can be restarted without waiting for one.
  chat.Configure("mode", "plan");
  chat.Send("!wait go");
  AwaitPrompts(1);
  // This comes in mid-turn: the restart waits for the end of the turn, and the queued message
  // waits for the restart.
  chat.Configure("effort", "high");
  chat.Send("next");
  home.Write("go", "");
  chat.Await("idle");

  Strings outline = chat.outline();
  std::erase(outline, "user: !wait go");
  EXPECT_THAT(outline,
              ElementsAre("info: Restarted claude to apply mode=plan", "started", "queued: next", "end_turn",
                          "info: Restarted claude to apply effort=high", "started", "text: echo: next", "end_turn"));
  const auto calls = agent.Calls();
  // The first start and two restarts. Before any message there is nothing to resume, so the first
  // restart names the same session as a new one; the second resumes it.
  ASSERT_THAT(calls, SizeIs(3));
  EXPECT_EQ(calls[1].Flag("--session-id"), "s1");
  EXPECT_EQ(calls[2].Flag("--resume"), "s1");
  // A restart carries the earlier settings too: `plan` is still there beside `high`.
  EXPECT_EQ(calls[2].Flag("--permission-mode") + calls[2].Flag("--effort"), "planhigh");
}

TEST_F(SuperviseTest, AKillDuringARestartEndsTheChatQuietly) {
  restarts = true;
  // An agent hangs at its start until `go` exists, so the kill arrives while the restart is under
  // way.
  agent.SetScript("on start\n wait go");
  Chat chat = Start();
  // The setting may be refused at first, so it is tried until it is taken.
  ASSERT_TRUE(Eventually([&] { return !Try([&] { chat.Configure("mode", "plan"); }); }));
  chat.Await("working");
  chat.Call({.op = "kill", .signal = SIGINT});
  home.Write("go", "");
  // 128 and the number of SIGINT, which is 2.
  EXPECT_EQ(chat.ExitCode(), 130);
  EXPECT_THAT(chat.outline(), IsEmpty());
}

TEST_F(SuperviseTest, AnAgentThatDiesInMidTurnLosesNoMessageSilently) {
  Chat chat = Start();
  chat.Send("!wait go\n!stderr out of Bearer abc\n!exit 3");
  // Both messages below must find the turn open, so wait until the agent has its prompt.
  AwaitPrompts(1);
  for (const char* text : {"a", "b"}) chat.Send(text);
  home.Write("go", "");

  EXPECT_EQ(chat.ExitCode(), 3);
  // The exit is told twice: as the end of the turn, and as the end of the chat together with what
  // the agent wrote to its error output, its credential masked.
  EXPECT_THAT(chat.outline(), ElementsAre(_, "started", "queued: a", "queued: b", "error: agent exited with code 3",
                                          "warn: 2 queued message(s) were not sent: the agent exited",
                                          "error: agent exited with code 3\nout of Bearer [REDACTED]"));
}

TEST_F(SuperviseTest, EndsAStubbornAgentAndWhatItLeftBehind) {
  stop_grace = 50ms;
  // The script ignores SIGTERM and leaves a child behind. The file with the child's number is
  // moved into place, so that the test never reads it half written.
  home.Script("bin/claude", "trap '' TERM; sleep 600 & echo $! > child.tmp; mv child.tmp child; wait");
  Chat chat = Start();
  chat.Send("a");
  chat.Send("b");
  // Terminate only once the child runs and the first message has begun its turn; the second is
  // then the one left in the queue.
  ASSERT_TRUE(Eventually([&] { return Exists(home / "child") && !AllOfKind<Turn>(chat.events()).empty(); }));
  chat.Terminate();
  // 128 and the number of SIGKILL, which is 9: the agent ignored the gentler signal.
  EXPECT_EQ(chat.ExitCode(), 137);
  // Killing the agent's process alone would leave this one running.
  EXPECT_FALSE(ProcessAlive(*ParseInt<int>(Trim(ReadFile(home / "child")))));
  EXPECT_THAT(chat.outline(), testing::IsSupersetOf({"error: agent exited with code 137",
                                                     "warn: 1 queued message(s) were not sent: the agent exited"}));
}

TEST_F(SuperviseTest, SaysInTheLogWhyAChatDidNotStart) {
  home.Script("bin/grok", "echo no login >&2; exit 4");
  // The codes tell the cases apart: 2 for an id that is refused before an agent runs, 127 for an
  // agent that cannot be run, and the agent's own code when it ended by itself. An environment of
  // `A=1` has no PATH to find the agent in.
  const struct {
    SuperviseConfig config;
    int code;
    const char* text;
  } cases[] = {
      {{.resume_id = "a b"}, 2, "error: invalid agent session id: only letters"},
      {{.resume_id = "--help"}, 2, "error: invalid agent session id: only letters"},
      {{.bin = "codex"}, 127, R"(error: agent "codex" has no chat transport (exit code 127))"},
      {{.env = {"A=1"}}, 127, "error: claude: not found in PATH (exit code 127)"},
      {{.bin = "grok"}, 4, "(exit code 4)\nno login"},
  };
  for (const auto& c : cases) {
    Chat chat = Start(c.config);
    // Wait for the end first, or the log may not have its line yet.
    EXPECT_EQ(chat.ExitCode(), c.code);
    EXPECT_THAT(chat.outline(), ElementsAre(HasSubstr(c.text)));
  }
  EXPECT_THAT(agent.Calls(), IsEmpty());
}

// A tool call that a turn ended without, as a version before this one left it, is failed with those of the open turn.
TEST_F(SuperviseTest, RepairsWhatAKilledSupervisorLeftOpenOnlyOnce) {
  const ToolCall unended{"c0", "Bash", "execute", "pending"}, running{"c1", "Bash", "execute", "in_progress"};
  // `c0` is left over from the ended turn `t0`, `c1` belongs to the open turn `t`, and a
  // permission request and a queued message are still waiting. The last line is torn and is
  // dropped.
  home.Write(log_path, Encode({Turn::Started(), "t0"}) + Encode({unended, "t0"}) +
                           Encode({Turn::Ended("end_turn"), "t0"}) + Encode({Turn::Started(), "t"}) +
                           Encode({running, "t"}) + Encode({PermissionRequest{"r", "", "Run?"}}) +
                           Encode({UserMessage{.text = "next", .queued = true}, "u"}) + R"({"at_ms":1,"ki)");
  // The first run appends the repairs; the second must find nothing left to repair and show the
  // same outline.
  for (int run = 0; run < 2; ++run) {
    Chat chat = Start({.resume_id = "s1"});
    chat.AwaitOptions();
    EXPECT_THAT(chat.outline(),
                ElementsAre("started", "tool pending", "end_turn", "started", "tool in_progress", "ask: Run?",
                            "queued: next", "resolved", "tool failed", "tool failed", "error: interrupted",
                            "warn: 1 queued message(s) were not sent: the agent exited"));
    // A kill adds no line to the log, whereas ending an idle chat with `Terminate` leaves an error
    // with code 143, which would spoil the outline of the next run.
    ASSERT_TRUE(Eventually([&] { return !Try([&] { chat.Call({"kill"}); }); }));
  }
}

TEST_F(SuperviseTest, ASecondWindowOfOneConversationGetsItsOwnLog) {
  Chat first = Start();
  first.Talk("one");
  Chat second = Start({.resume_id = "s1", .import_history = true});
  second.Talk("two");
  // The first chat still holds the log of `s1`, so the second gets one named after its window,
  // `w2`.
  EXPECT_EQ(second.status().log_path, ForkedLogPath(log_path, "w2"));
  EXPECT_THAT(second.outline(), testing::Contains(StartsWith("warn: This conversation is open in another window")));
  // Four lines make one turn: nothing of the second chat got into this log.
  EXPECT_THAT(first.outline(), SizeIs(4));
}

TEST_F(SuperviseTest, ImportsWhatWasSaidElsewhere) {
  const std::string history = HistoryPath("claude", home.path(), "s1");
  EXPECT_EQ(NeedsImport(log_path, history).reason, "no chat history");
  // The temporary chat ends with this statement, before the agent runs outside it.
  Start().Talk("in the chat");
  // The agent runs without a supervisor here, so only its own history learns of this message.
  RunCommand(Patiently(), {{"claude", "--resume", "s1"}, home.path()}, {.input = "in a terminal\n"});
  EXPECT_TRUE(NeedsImport(log_path, history).import);

  Chat chat = Start({.resume_id = "s1", .import_history = true});
  chat.Talk("again");
  // Two messages of the user's and two replies make the 4 that were loaded; the new turn follows
  // them.
  EXPECT_THAT(chat.outline(), ElementsAre("started", "user: in the chat", "text: echo: in the chat", "end_turn",
                                          "started", "user: in a terminal", "text: echo: in a terminal", "end_turn",
                                          "info: Loaded 4 messages from Claude Code history", "user: again", "started",
                                          "text: echo: again", "end_turn"));
  EXPECT_TRUE(chat.events()[1].imported);
  // The log that the import replaced is kept beside the new one.
  EXPECT_THAT(Glob(DirName(log_path), "s1.jsonl.*.bak"), SizeIs(1));
  EXPECT_EQ(NeedsImport(log_path, history).reason, "in sync");
}

// The agent keeps a command that it ran itself as no message of the user's: its history still holds the whole chat.
TEST_F(SuperviseTest, ImportsAHistoryThatHoldsTheAgentsCommandsAsNoMessages) {
  {
    Chat chat = Start();
    chat.Talk("one");
    // The chat's log has this as a message while the agent's history does not, so it must not
    // count as lost from the history.
    chat.Talk("/compact keep the plan");
    chat.Talk("two");
  }
  RunCommand(Patiently(), {{"claude", "--resume", "s1"}, home.path()}, {.input = "in a terminal\n"});

  Chat chat = Start({.resume_id = "s1", .import_history = true});
  chat.Talk("again");
  // Warnings are collected too: one would show that the import was refused.
  const auto users = [&] {
    Strings found;
    for (const std::string& line : chat.outline()) {
      if (line.starts_with("user: ") || line.starts_with("warn: ")) found.push_back(line);
    }
    return found;
  };
  // The command is gone, as the imported history took the old log's place.
  EXPECT_THAT(users(), ElementsAre("user: one", "user: two", "user: in a terminal", "user: again"));
  EXPECT_THAT(Glob(DirName(log_path), "s1.jsonl.*.bak"), SizeIs(1));
}

// A crash emptied the agent's history, which then went on: it holds less than the chat, so it replaces none of it, nor
// adds what the history alone tells, as its compaction.
TEST_F(SuperviseTest, KeepsALogThatHoldsMoreThanTheAgentsHistory) {
  const std::string history = HistoryPath("claude", home.path(), "s1");
  {
    Chat chat = Start();
    chat.Talk("one");
    chat.Talk("two");
  }
  // The chat is over by now, so its agent no longer writes to the history.
  WriteFile(history, "");
  RunCommand(Patiently(), {{"claude", "--resume", "s1"}, home.path()}, {.input = "in a terminal\n"});
  home.Append(history, R"({"type":"system","subtype":"compact_boundary","uuid":"b1"})"
                       "\n");

  Chat chat = Start({.resume_id = "s1", .import_history = true});
  chat.Talk("three");
  // The old lines stay, with 143 from the SIGTERM (128 + 15) that ended the first chat. Neither
  // the message from the terminal nor the compaction shows up.
  EXPECT_THAT(chat.outline(), ElementsAre("user: one", "started", "text: echo: one", "end_turn", "user: two", "started",
                                          "text: echo: two", "end_turn", "error: agent exited with code 143",
                                          StartsWith("warn: The agent's own history of this conversation"),
                                          "user: three", "started", "text: echo: three", "end_turn"));
  EXPECT_THAT(Glob(DirName(log_path), "s1.jsonl.*.bak"), IsEmpty());
  EXPECT_THAT(log.text(), HasSubstr("the agent's history holds less than the log"));
  chat.Terminate();
  chat.ExitCode();
  // Once the log has been kept and the chat has gone on, the difference is not raised again.
  EXPECT_EQ(NeedsImport(log_path, history).reason, "in sync");
}

// A crash cut the agent's history after the first message, and it went on in a terminal: it holds more of the user's
// messages than the chat, but not the chat's, so it replaces none of them.
TEST_F(SuperviseTest, KeepsALogThatTheAgentsHistoryWentOnWithout) {
  const std::string history = HistoryPath("claude", home.path(), "s1");
  {
    Chat chat = Start();
    chat.Talk("one");
    chat.Talk("two");
  }
  const std::string bytes = ReadFile(history);
  // Cuts after the line of the first user message, so `one` stays and `two` is lost.
  WriteFile(history, bytes.substr(0, bytes.find('\n', bytes.find("\"type\":\"user\"")) + 1));
  // Three more make four messages of the user's against the chat's two: a bare count would choose
  // the history.
  RunCommand(Patiently(), {{"claude", "--resume", "s1"}, home.path()}, {.input = "three\nfour\nfive\n"});

  Chat chat = Start({.resume_id = "s1", .import_history = true});
  chat.Talk("six");
  EXPECT_THAT(chat.outline(), ElementsAre("user: one", "started", "text: echo: one", "end_turn", "user: two", "started",
                                          "text: echo: two", "end_turn", "error: agent exited with code 143",
                                          StartsWith("warn: The agent's own history of this conversation"), "user: six",
                                          "started", "text: echo: six", "end_turn"));
  EXPECT_THAT(Glob(DirName(log_path), "s1.jsonl.*.bak"), IsEmpty());
  EXPECT_THAT(log.text(), HasSubstr("the agent's history holds less than the log"));
}

TEST_F(SuperviseTest, TheLogFollowsTheAgentsSession) {
  // Even an empty log occupies the name.
  const Path taken = home.Write("data/chats/claude/taken.jsonl", "");
  // `!raw` makes the agent print the line that follows, here its report of a session id.
  const auto moveTo = [](const char* id) {
    return fmt::format(R"(!raw {{"type":"system","subtype":"init","session_id":"{}"}})", id);
  };
  Chat chat = Start();
  // Three reports in one turn: `s2` renames the log, `../x` is refused with a warning, and `taken`
  // becomes the session but cannot give its name to the log, which stays `s2.jsonl`.
  chat.Talk(moveTo("s2") + '\n' + moveTo("../x") + '\n' + moveTo("taken"));

  EXPECT_EQ(chat.meta().agent_session_id, "taken");
  EXPECT_EQ(chat.meta().log_path, home / "data/chats/claude/s2.jsonl");
  // The session's id no longer matches the file's name, so the lookup must still lead to it.
  EXPECT_EQ(ResolveLogPath(home / "data", "claude", "taken"), chat.meta().log_path);
  EXPECT_FALSE(Exists(log_path));
  EXPECT_THAT(chat.outline(), ElementsAre(_, "started", StartsWith("warn: The agent reported a session id"),
                                          StartsWith("info: The agent switched"), "end_turn"));
}

TEST(SuperviseArgs, SurviveTheCommandLineAndAreChecked) {
  // The values probe the edges: an empty setting, one with `=` in it, an empty tool name, and a
  // recorded command line that holds a flag of the supervisor's own.
  const SuperviseConfig config{.data_dir = "/d",
                               .id = "w",
                               .bin = "claude",
                               .resume_id = "r",
                               .mcp = {{.name = "orvane", .args = {"mcp"}}},
                               .config = {{"a", ""}, {"b", "x=y"}},
                               .import_history = true,
                               .kept_log = true,
                               .transcript = "/t",
                               .usage_start = agents::UsageStart{"r", 42},
                               .employee_id = "e",
                               .allow_tools = {"T", ""},
                               .argv = {"claude", "--id"}};
  const Strings args = SuperviseArgs(config);
  const SuperviseConfig parsed = ParseSuperviseArgs(args);
  // Turning the parsed config back into arguments also covers the fields that are not compared one
  // by one below.
  EXPECT_EQ(SuperviseArgs(parsed), args);
  EXPECT_EQ(parsed.config, config.config);
  EXPECT_EQ(parsed.usage_start, config.usage_start);
  Strings flags;
  // What follows `--` is the recorded command line, whose `--id` is not the supervisor's.
  std::ranges::copy_if(std::span(args).first(std::ranges::find(args, "--") - args.begin()), std::back_inserter(flags),
                       [](const std::string& arg) { return arg.starts_with("--"); });
  // An unset workspace, chat name and directory still get their flags, while unset prompt files
  // get none. Each setting has a `--config` of its own.
  EXPECT_EQ(Join(flags, " "),
            "--data-dir --id --ws --chat --cwd --bin --resume --mcp-json --transcript --import-history --kept-log "
            "--usage-start --employee "
            "--allow-tool --config --config");
  // One that begins its conversation says so; one without the flag was started by a daemon that knew no start.
  for (const auto& start : {std::optional(agents::UsageStart{}), std::optional<agents::UsageStart>()}) {
    SuperviseConfig other = config;
    other.usage_start = start;
    EXPECT_EQ(ParseSuperviseArgs(SuperviseArgs(other)).usage_start, start);
  }

  // One dash with `=` is accepted as well, so the last two cases get as far as their JSON, which
  // has the wrong shape.
  const std::pair<Strings, const char*> cases[] = {
      {{"--config", "=1"}, R"(chat-supervise: --config "=1": want id=value)"},
      {{"--id", "w"}, "--data-dir, --id and --bin are required"},
      {{"-data-dir=d", "-id=w", "-bin=b", "-mcp-json={}"}, "chat-supervise: --mcp-json: "},
      {{"-data-dir=d", "-id=w", "-bin=b", "-usage-start=[]"}, "chat-supervise: --usage-start: "},
  };
  for (const auto& c : cases) EXPECT_THAT([&] { ParseSuperviseArgs(c.first); }, ThrowsText(c.second));
}

TEST(StderrFile, KeepsTheNewestOutput) {
  const TempDir dir;
  StderrFile file(dir / "errors");
  file.Write({}, std::string(3 * MiB, 'a'));
  // With the next write 600 KiB of `b` and `c` compete for the 512 KiB that stay: all of `a` and
  // 88 KiB of `b` are dropped.
  file.Write({}, std::string(400 * KiB, 'b'));
  file.Write({}, std::string(200 * KiB, 'c'));
  EXPECT_TRUE(ReadFile(dir / "errors") == std::string(312 * KiB, 'b') + std::string(200 * KiB, 'c'));
  // With the two bytes of `é` this makes 2049. A tail of 2048 would begin in the middle of `é`, so
  // the half that is left of it goes too.
  file.Write({}, "é" + std::string(2 * KiB - 1, 'd'));
  EXPECT_EQ(StderrTail(dir / "errors"), std::string(2 * KiB - 1, 'd'));
}

}  // namespace
}  // namespace orvane::chat
