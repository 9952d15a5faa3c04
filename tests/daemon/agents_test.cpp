#include "agents/claude/claude.h"
#include "base/files.h"
#include "base/sqlite.h"
#include "korvel/v0/agent.rpc.h"
#include "korvel/v0/stats.rpc.h"
#include "test_daemon.h"

namespace orvane {
namespace {

constexpr char kFirst[] = "11111111-1111-4111-8111-111111111111", kSecond[] = "22222222-2222-4222-8222-222222222222";

// What a `claude` in the folder `cwd` writes.
Path transcript(const char* id, std::string_view cwd = "/usr") {
  return fmt::format(".claude/projects/{}/{}.jsonl", agents::ClaudeProjectName(cwd), id);
}
std::string prompt(const char* id, const char* text, std::string_view cwd = "/usr") {
  return fmt::format(R"({{"type":"user","sessionId":"{}","cwd":"{}","message":{{"role":"user","content":"{}"}}}})"
                     "\n",
                     id, cwd, text);
}
// An answer given now, or at `at`, or with no time at all.
std::string answer(int number, int64_t output_tokens, int64_t input_tokens = 100, std::optional<Time> at = Now()) {
  const std::string stamp = at ? fmt::format(R"("timestamp":"{}",)", FormatRfc3339Nano(*at)) : "";
  return fmt::format(R"({{"type":"assistant","requestId":"r{0}",{3}"message":{{"id":"m{0}",)"
                     R"("role":"assistant","model":"opus","content":[{{"type":"text","text":"answer {0}"}}],)"
                     R"("usage":{{"input_tokens":{2},"output_tokens":{1},"cache_creation_input_tokens":5,)"
                     R"("cache_creation":{{"ephemeral_1h_input_tokens":5}}}}}}}})"
                     "\n",
                     number, output_tokens, input_tokens, stamp);
}

// A chat view of the stand-in `claude` in the folder /usr, in `conversation` where one is given.
std::string openClaude(const TestDaemon& daemon, const std::string& space, const std::string& conversation,
                       const std::string& name = "") {
  auto request = Proto<api::CreateSessionRequest>(R"({"chat": {"argv": ["claude"]}, "cwd": "/usr"})");
  request.set_workspace_id(space);
  request.set_agent_session_id(conversation);
  request.mutable_chat()->set_name(name);
  return daemon.sessions().CreateSession(Patiently(), request).session().id();
}

// The test writes what a `claude` in the folder /usr would.
class AgentWindows : public ::testing::Test {
 protected:
  AgentWindows() { daemon_.home().Script("bin/claude", "echo \"<$*>\"; exec cat"); }

  std::string start(const std::string& conversation = "") {
    return openClaude(daemon_, space_, conversation, std::to_string(++windows_));
  }
  [[nodiscard]] bool reaches(const std::string& id, int64_t output_tokens) {
    return Eventually([&] {
      const api::Session window = daemon_.Window(id);
      return window.usage_size() == 1 && window.usage(0).output_tokens() == output_tokens;
    });
  }
  auto agents() { return daemon_.Client<rpc::AgentServiceClient>(); }

  api::AgentInstall install(const std::string& curl) {
    daemon_.home().Script("bin/curl", curl);
    api::GetAgentInstallRequest request;
    request.set_install_id(agents()
                               .StartAgentInstall(Patiently(), Proto<api::StartAgentInstallRequest>(R"({"bin": "pi"})"))
                               .install()
                               .id());
    request.set_log_tail_bytes(100'000);
    api::AgentInstall job;
    EXPECT_TRUE(
        Eventually([&] { return (job = agents().GetAgentInstall(Patiently(), request).install()).ended_at_ms() > 0; }));
    return job;
  }

  TestDaemon daemon_;
  const std::string space_ = daemon_.CreateSpace("usr", "/usr");
  int windows_ = 0;
};

TEST_F(AgentWindows, LearnTheirConversationAndFollowItsTokens) {
  const std::string id = start();
  const std::string torn = answer(2, 20);
  daemon_.home().Write(transcript(kFirst),
                       prompt(kFirst, "mend the roof") + answer(1, 1) + answer(1, 1) + torn.substr(0, 90));
  ASSERT_TRUE(reaches(id, 1));
  const Time last = Now();
  daemon_.home().Append(transcript(kFirst),
                        torn.substr(90) + std::string(9 * MiB, 'x') + "\n" + answer(3, 300, 100, last));
  ASSERT_TRUE(reaches(id, 321));
  ASSERT_TRUE(Eventually([&] { return daemon_.Window(id).last_assistant_message() == "answer 3"; }));

  const api::Session window = daemon_.Window(id);
  EXPECT_EQ(window.agent_session_id(), kFirst);
  EXPECT_EQ(window.agent_title(), "mend the roof");
  EXPECT_EQ(window.transcript_path(), daemon_.home() / transcript(kFirst));
  EXPECT_THAT(ReadFile(window.digest_path()), HasSubstr("mend the roof"));
  EXPECT_GT(window.context_tokens(), 100);
  EXPECT_EQ(window.cache_expires_at_ms(), UnixMs(last) + 3'600'000);

  daemon_.home().Write(transcript(kFirst), answer(1, 7));
  EXPECT_TRUE(reaches(id, 7)) << "a truncated transcript starts the sums again";
}

// An ended window is listed with what it used, as the statistics keep it, for as long as it is listed.
TEST_F(AgentWindows, KeepTheirUsageListedOnceEnded) {
  const std::string id = start();
  daemon_.home().Write(transcript(kFirst), prompt(kFirst, "mend the roof") + answer(1, 5) + answer(2, 8));
  ASSERT_TRUE(reaches(id, 13));
  daemon_.Kill(id, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return daemon_.Window(id).state() == api::SESSION_STATE_EXITED; }));
  const api::Session ended = daemon_.Window(id);
  ASSERT_EQ(ended.usage_size(), 1);
  EXPECT_EQ(ended.usage(0).output_tokens(), 13);
  EXPECT_EQ(ended.usage(0).messages(), 2);
}

// opencode keeps its conversations in a database rather than in transcripts: a stand-in opencode, and its database
// of sessions as the test writes them.
class OpencodeWindows : public AgentWindows {
 protected:
  OpencodeWindows() : db_(opencodeDatabase()) {
    db_.Exec(
        "CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT NOT NULL, parent_id TEXT, "
        "time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL, time_archived INTEGER)");
    db_.Exec(
        "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL, "
        "time_updated INTEGER NOT NULL, data TEXT NOT NULL)");
    db_.Exec(
        "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL, "
        "time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL, data TEXT NOT NULL)");
  }

  // The conversation `id` of folder `cwd` goes on now, a sub-agent's when it has a parent.
  void talk(const std::string& id, const std::string& cwd, const std::string& parent = "") {
    db_.Exec(
        "INSERT INTO session VALUES (?, ?, NULLIF(?, ''), ?, ?, NULL) "
        "ON CONFLICT (id) DO UPDATE SET time_updated = excluded.time_updated",
        id, cwd, parent, NowMs(), NowMs());
  }
  // The user of conversation `id` writes `prompt` in it, as opencode records that.
  void prompted(const std::string& id, const std::string& cwd, const std::string& prompt) {
    talk(id, cwd);
    const std::string message = fmt::format("msg_{}", ++messages_);
    db_.Exec("INSERT INTO message VALUES (?, ?, ?, ?, ?)", message, id, NowMs(), NowMs(), R"({"role":"user"})");
    db_.Exec("INSERT INTO part VALUES (?, ?, ?, ?, ?, ?)", "prt_" + message, message, id, NowMs(), NowMs(),
             json::Encode(json::Object{{"type", "text"}, {"text", prompt}}));
  }
  // One that began and last changed long ago.
  void talkedLongAgo(const std::string& id, const std::string& cwd) {
    db_.Exec("INSERT INTO session VALUES (?, ?, NULL, 1, 1, NULL)", id, cwd);
  }
  std::string conversationOf(const std::string& id) { return daemon_.Window(id).agent_session_id(); }
  // A window opened beside `holder`, in the folder `cwd`, which takes no conversation while only the holder's `held`
  // goes on.
  std::string openBeside(const std::string& holder, const std::string& held, const std::string& cwd,
                         const std::string& name) {
    const std::string newcomer = daemon_.CreateWindow({"opencode"}, space_, name);
    talk(held, cwd);
    EXPECT_FALSE(PollUntil(Timeout(3s), 100ms, [&] { return !conversationOf(newcomer).empty(); }))
        << "the " << name << " took " << conversationOf(newcomer);
    EXPECT_EQ(conversationOf(holder), held);
    return newcomer;
  }

 private:
  sqlite::Database opencodeDatabase() {
    daemon_.home().Script("bin/opencode", "echo \"<$*>\"; exec cat");
    const Path path = daemon_.home() / ".local/share/opencode/opencode.db";
    MakeDirs(path.parent_path());
    return sqlite::Database(path);
  }

  sqlite::Database db_;
  int messages_ = 0;
};

// Each window of a folder learns its own conversation from opencode's database, none that another window holds, nor a
// sub-agent's or one that did not change since it started, and each is opened again in its own.
TEST_F(OpencodeWindows, LearnTheirOwnConversationsFromItsDatabase) {
  const std::string first = daemon_.CreateWindow({"opencode"}, space_, "first");
  const std::string cwd = daemon_.Window(first).cwd();
  talkedLongAgo("ses_before", cwd);
  talk("ses_first", cwd);
  ASSERT_TRUE(Eventually([&] { return conversationOf(first) == "ses_first"; }));
  const std::string second = openBeside(first, "ses_first", cwd, "second");
  talk("ses_second", cwd);
  talk("ses_sub", cwd, "ses_second");
  ASSERT_TRUE(Eventually([&] { return conversationOf(second) == "ses_second"; }));
  EXPECT_EQ(conversationOf(first), "ses_first");

  auto closing = Proto<api::CloseWorkspaceRequest>(R"({"killSessions": true})");
  closing.set_workspace_id(space_);
  daemon_.workspaces().CloseWorkspace(Patiently(), closing);
  api::OpenWorkspaceRequest opening;
  opening.set_workspace_id(space_);
  std::map<std::string, Strings> reopened;
  const api::OpenWorkspaceResponse opened = daemon_.workspaces().OpenWorkspace(Patiently(), opening);
  for (const auto& chat : opened.chats()) {
    reopened[chat.chat_name()] = {chat.session().argv().end() - 2, chat.session().argv().end()};
  }
  EXPECT_THAT(reopened, ElementsAre(::testing::Pair("first", Strings{"--session", "ses_first"}),
                                    ::testing::Pair("second", Strings{"--session", "ses_second"})));
}

// Windows started at once in one folder each take the conversation whose prompts they show, whichever changed last:
// opencode records no process for a conversation. A prompt shows as words of their own, not as part of other words.
TEST_F(OpencodeWindows, TakeOnlyAConversationWhosePromptsTheyShow) {
  const std::string first = daemon_.CreateWindow({"opencode"}, space_, "first");
  const std::string cwd = daemon_.Window(first).cwd();
  daemon_.Type(first, "words of the first one\r");
  for (const char* within : {"or", "words of th", "rst"})
    prompted(fmt::format("ses_{}", std::strlen(within)), cwd, within);
  prompted("ses_second", cwd, "words of the second one");
  EXPECT_FALSE(PollUntil(Timeout(3s), 100ms, [&] { return !conversationOf(first).empty(); }))
      << "the first took " << conversationOf(first);

  const std::string second = daemon_.CreateWindow({"opencode"}, space_, "second");
  daemon_.Type(second, "words of the second one\r");
  prompted("ses_second", cwd, "and more\nof the second");
  ASSERT_TRUE(Eventually([&] { return conversationOf(second) == "ses_second"; }));
  prompted("ses_first", cwd, "words of the first one");
  ASSERT_TRUE(Eventually([&] { return conversationOf(first) == "ses_first"; }));
  EXPECT_EQ(conversationOf(second), "ses_second");
}

// A window opened in an opencode conversation holds it: another window of its folder does not take it as its own when
// it goes on.
TEST_F(OpencodeWindows, KeepTheConversationThatTheyWereOpenedIn) {
  const std::string opened = daemon_.CreateWindow({"opencode", "--session", "ses_opened"}, space_, "opened");
  const std::string cwd = daemon_.Window(opened).cwd();
  talkedLongAgo("ses_opened", cwd);
  ASSERT_TRUE(Eventually([&] { return conversationOf(opened) == "ses_opened"; }));
  const std::string other = openBeside(opened, "ses_opened", cwd, "other");
  talk("ses_other", cwd);
  ASSERT_TRUE(Eventually([&] { return conversationOf(other) == "ses_other"; }));
  EXPECT_EQ(conversationOf(opened), "ses_opened");
}

// A conversation reopened in a new window holds the answers of the window before, which counted them: the new one
// counts those that its conversation gained after it was opened, whatever times they carry, and so do the statistics,
// also after the daemon that counted them was upgraded or restarted. A window that the version before opened, which
// recorded no usage start, counts those stamped from its opening on.
struct Reopening {
  const char* name;
  std::optional<Duration> age;  // of the answers' times when they are written; none: they carry no time
  bool supervised = false;
  const char* then = "";  // what the daemon does once the new window has counted its answer: "upgrade" or "restart"
  bool before = false;    // the new window's record is written again as the version before wrote it, on the way
};

class ReopenedConversation : public ::testing::TestWithParam<Reopening> {
 protected:
  ReopenedConversation() { daemon_.home().Script("bin/claude", "echo \"<$*>\"; exec cat"); }

  std::string open(const std::string& conversation = "") { return openClaude(daemon_, space_, conversation); }
  std::string answered(int number, int64_t output_tokens) const {
    const Reopening& reopening = GetParam();
    return answer(number, output_tokens, 100, reopening.age ? std::optional(Now() - *reopening.age) : std::nullopt);
  }
  // Says, when it does not, what the window last showed.
  ::testing::AssertionResult reaches(const std::string& id, int64_t output_tokens, int64_t messages) {
    api::Session window;
    if (Eventually([&] {
          window = daemon_.Window(id);
          return window.usage_size() == 1 && window.usage(0).output_tokens() == output_tokens &&
                 window.usage(0).messages() == messages;
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the window in conversation " << window.agent_session_id()
                                         << " shows usage "
                                         << (window.usage_size() ? rpc::ToJson(window.usage(0)) : "none");
  }

  // The next image, which takes the state handed over to it as the version before wrote it, and keeps what it was given
  // in `handed_`.
  Path handingOverAsTheVersionBefore() const {
    return scripts_.Script("orvaned-older", fmt::format(R"(if [ "$1" != handoff-check ]; then
  cp "$ORVANE_HANDOFF" '{}' && sed -i -E 's/,"usage_start":\{{[^}}]*\}}//g' "$ORVANE_HANDOFF"
fi
exec '{}' "$@")",
                                                        handed_, BuiltProgram("test-bin/orvaned-next")));
  }

  TestDaemon daemon_{{.env = GetParam().supervised ? Env{"ORVANE_SUPERVISE=1"} : Env{}}};
  const std::string space_ = daemon_.CreateSpace("usr", "/usr");
  const TempDir scripts_;
  const Path handed_ = scripts_ / "handed.json";
};

TEST_P(ReopenedConversation, CountsOnlyItsOwnAnswers) {
  const std::string first = open();
  // A file's times come from the kernel's coarser clock, by which a transcript written at once can look older than the
  // window: an agent writes its own only once it has begun, well after the tick that the window began in.
  const Time opened = Now();
  int probes = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::string probe = fmt::format("file-clock-{}", ++probes);
    daemon_.home().Write(probe, "");
    return BirthTime(daemon_.home() / probe) > opened;
  }));
  daemon_.home().Write(transcript(kFirst), prompt(kFirst, "mend the roof") + answered(1, 1) + answered(2, 2));
  ASSERT_TRUE(reaches(first, 3, 2));
  daemon_.Kill(first);

  const std::string second = open(kFirst);
  daemon_.home().Append(transcript(kFirst), prompt(kFirst, "and the fence") + answered(3, 4));
  ASSERT_TRUE(reaches(second, 4, 1));
  const Reopening& reopening = GetParam();
  const Path meta = daemon_.data_dir() / "sessions" / second / "meta.json";
  if (reopening.then == std::string_view("upgrade")) {
    if (reopening.before && reopening.supervised) WriteAsTheVersionBefore(meta);
    daemon_.Upgrade(reopening.before ? handingOverAsTheVersionBefore() : BuiltProgram("test-bin/orvaned-next"));
    if (reopening.before && !reopening.supervised) {
      ASSERT_THAT(TryReadFile(handed_).value_or(""), HasSubstr(R"("usage_start":{)")) << "nothing was written again";
    }
  }
  if (reopening.then == std::string_view("restart")) {
    daemon_.Stop();
    if (reopening.before) WriteAsTheVersionBefore(meta);
    daemon_.Start();
  }
  daemon_.home().Append(transcript(kFirst), answered(4, 8));
  EXPECT_TRUE(reaches(second, 12, 2));

  const auto usage =
      daemon_.UsageOnce([](const auto& u) { return u.periods_size() == 4 && u.periods(3).output() >= 15; });
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->periods(3).messages(), 4);
  EXPECT_EQ(usage->periods(3).output(), 15);
}

INSTANTIATE_TEST_SUITE_P(Stamps, ReopenedConversation,
                         ::testing::Values(Reopening{"StampedNow", 0s}, Reopening{"Unstamped", std::nullopt},
                                           Reopening{"UnstampedAcrossAnUpgrade", std::nullopt, false, "upgrade"},
                                           Reopening{"StampedBeforeTheWindow", 10min},
                                           Reopening{"StampedBeforeTheWindowAcrossARestart", 10min, true, "restart"},
                                           Reopening{"UnstampedAcrossARestart", std::nullopt, true, "restart"},
                                           Reopening{"OpenedBeforeAnUpgrade", 0s, false, "upgrade", true},
                                           Reopening{"SupervisedOpenedBeforeAnUpgrade", 0s, true, "upgrade", true},
                                           Reopening{"OpenedBeforeARestart", 0s, true, "restart", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A window that comes to a conversation of others otherwise than by being opened in it, counts only what it was
// answered: one that learns it as its agent goes on in it, one whose command line resumes it, one whose conversation's
// transcript was replaced by a shorter one before it was first read, all of which is then the window's, and one whose
// command line forks it, whose agent goes on in a new transcript that begins with a copy of the conversation.
TEST_F(AgentWindows, CountOnlyTheirOwnAnswersInAConversationTheyCameTo) {
  const struct {
    const char* name;
    Strings argv;
    const char* opened_in = "";  // the conversation that the request names
    bool replaced = false;
    const char* forked_into = "";
  } cases[] = {
      {"learnt", {"claude"}},
      {"resumed on its command line", {"claude", "--resume", kFirst}},
      {"opened in, then replaced", {"claude"}, kFirst, true},
      {"forked on its command line", {"claude", "--resume", kFirst, "--fork-session"}, "", false, kSecond},
  };
  for (const auto& c : cases) {
    const std::string before =
        prompt(kFirst, "mend the roof") + answer(1, 1, 100, Now() - 2h) + answer(2, 2, 100, Now() - 2h);
    daemon_.home().Write(transcript(kFirst), before);
    if (*c.forked_into) {  // as old as its answers, so that it is not taken for the window's own
      std::filesystem::last_write_time(daemon_.home() / transcript(kFirst),
                                       std::filesystem::file_time_type::clock::now() - 2h);
    }
    api::CreateSessionRequest request;
    request.set_workspace_id(space_);
    request.mutable_chat()->set_name(c.name);
    for (const std::string& word : c.argv) request.mutable_chat()->add_argv(word);
    request.set_cwd("/usr");
    request.set_agent_session_id(c.opened_in);
    const std::string id = daemon_.sessions().CreateSession(Patiently(), request).session().id();
    const char* going_on_in = *c.forked_into ? c.forked_into : kFirst;
    if (c.replaced) {
      daemon_.home().Write(transcript(kFirst), prompt(kFirst, "anew") + answer(3, 4));
    } else if (*c.forked_into) {
      std::this_thread::sleep_for(1500ms);
      daemon_.home().Write(transcript(c.forked_into), ReplaceAll(before, kFirst, c.forked_into) +
                                                          prompt(c.forked_into, "and the fence") + answer(3, 4));
    } else {
      std::this_thread::sleep_for(1500ms);  // past a whole second of the window's start
      daemon_.home().Append(transcript(kFirst), prompt(kFirst, "and the fence") + answer(3, 4));
    }
    EXPECT_TRUE(Eventually([&] { return daemon_.Window(id).agent_session_id() == going_on_in; })) << c.name;
    daemon_.home().Append(transcript(going_on_in), answer(4, 8));
    EXPECT_TRUE(reaches(id, 12)) << c.name << ": " << daemon_.Window(id).DebugString();
    daemon_.Kill(id);
  }
}

// Two windows that open one conversation again at once both follow what it gains after they were opened; the
// statistics, which sum what was answered, hold each answer once.
TEST_F(AgentWindows, ThatReopenOneConversationAtOnceLeaveEachAnswerOnceInTheStatistics) {
  const std::string first = start();
  daemon_.home().Write(transcript(kFirst), prompt(kFirst, "mend the roof") + answer(1, 1) + answer(2, 2));
  ASSERT_TRUE(reaches(first, 3));
  daemon_.Kill(first);
  const Strings again = {start(kFirst), start(kFirst)};
  daemon_.home().Append(transcript(kFirst), prompt(kFirst, "and the fence") + answer(3, 4));
  for (const std::string& id : again) ASSERT_TRUE(reaches(id, 4)) << daemon_.Window(id).DebugString();

  auto stats = daemon_.Client<rpc::StatsServiceClient>();
  const auto total = [&] {
    const api::GetUsageStatsResponse usage = stats.GetUsageStats(Patiently(), {});
    return usage.periods_size() == 4 ? usage.periods(3) : api::BillPeriod();
  };
  ASSERT_TRUE(Eventually([&] { return total().output() >= 7; }));
  std::this_thread::sleep_for(1s);  // for a second record of the last answer, which is written as soon
  EXPECT_EQ(total().messages(), 3);
  EXPECT_EQ(total().output(), 7);
}

// Counts that no model gives hold at the top of the range, in the window and in every sum of the statistics.
TEST_F(AgentWindows, CountsBeyondTheRangeHoldAtItsTop) {
  const std::string id = start();
  constexpr int64_t kHuge = 5'000'000'000'000'000'000, kTop = std::numeric_limits<int64_t>::max();
  daemon_.home().Write(transcript(kFirst), prompt(kFirst, "count") + answer(1, 1, kHuge) + answer(2, 1, kHuge));
  ASSERT_TRUE(reaches(id, 2));
  EXPECT_EQ(daemon_.Window(id).usage(0).input_tokens(), kTop);
  const auto usage =
      daemon_.UsageOnce([](const auto& u) { return u.windows_size() == 1 && u.windows(0).messages() == 2; });
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->windows(0).new_input(), kTop);
  ASSERT_EQ(usage->periods_size(), 4);
  EXPECT_EQ(usage->periods(3).input(), kTop);
  EXPECT_EQ(usage->periods(3).new_input(), kTop);
  EXPECT_EQ(usage->periods(3).output(), 2);
}

// A supervised window that was given no folder starts at home, and its conversation is followed there; so is one that
// an earlier supervisor recorded with an empty folder.
TEST(SupervisedAgentWindows, FollowAConversationAtHome) {
  TestDaemon daemon({.env = {"ORVANE_SUPERVISE=1"}});
  daemon.home().Script("bin/claude", "exec cat");
  const std::string id = daemon.CreateWindow({"claude"}), home = daemon.home().path().native();
  EXPECT_EQ(daemon.Window(id).cwd(), home);
  const auto output = [&] {
    const api::Session window = daemon.Window(id);
    return window.usage_size() == 1 ? window.usage(0).output_tokens() : 0;
  };
  daemon.home().Write(transcript(kFirst, home), prompt(kFirst, "at home", home) + answer(1, 3));
  ASSERT_TRUE(Eventually([&] { return output() == 3; }));

  daemon.Stop(SIGKILL);
  const Path meta = daemon.data_dir() / "sessions" / id / "meta.json";
  const std::string recorded = ReadFile(meta);
  ASSERT_THAT(recorded, HasSubstr(Quote(home)));
  daemon.home().Write(meta, ReplaceAll(recorded, Quote(home), R"("")"));
  daemon.Start();
  EXPECT_EQ(daemon.Window(id).cwd(), home);
  daemon.home().Append(transcript(kFirst, home), answer(2, 4));
  EXPECT_TRUE(Eventually([&] { return output() == 7; }));
}

TEST_F(AgentWindows, NeverShareATranscriptAndAreResumedInTheirOwn) {
  const Strings ids = {start(), start()};
  const auto conversations = [&] {
    return Strings{daemon_.Window(ids[0]).agent_session_id(), daemon_.Window(ids[1]).agent_session_id()};
  };
  daemon_.home().Write(transcript(kFirst), prompt(kFirst, "one") + answer(1, 1));
  ASSERT_TRUE(
      Eventually([&] { return daemon_.Window(ids[0]).usage_size() + daemon_.Window(ids[1]).usage_size() > 0; }));
  daemon_.Upgrade();
  const size_t owner = conversations()[0].empty() ? 1 : 0;
  daemon_.home().Append(transcript(kFirst), answer(2, 1));
  ASSERT_TRUE(reaches(ids[owner], 2));
  EXPECT_THAT(conversations(), UnorderedElementsAre(kFirst, ""));

  daemon_.home().Write(transcript(kSecond), prompt(kSecond, "two") + answer(1, 5));
  ASSERT_TRUE(reaches(ids[1 - owner], 5));
  daemon_.Stop();
  daemon_.Start();
  api::OpenWorkspaceRequest open;
  open.set_workspace_id(space_);
  const auto opened = daemon_.workspaces().OpenWorkspace(Patiently(), open);
  daemon_.OutputUntil(opened.chats().at(owner).session().id(), std::string("<--resume ") + kFirst);
  daemon_.OutputUntil(opened.chats().at(1 - owner).session().id(), std::string("<--resume ") + kSecond);
}

TEST_F(AgentWindows, PastConversationsAreListedAndSearched) {
  daemon_.home().Write(transcript(kFirst), prompt(kFirst, "mend the roof"));
  daemon_.home().Write(transcript(kSecond), prompt(kSecond, "paint the fence"));
  const auto list = [&](const char* how) {
    return agents().ListAgentSessions(Patiently(), Proto<api::ListAgentSessionsRequest>(how));
  };
  EXPECT_TRUE(list(R"({"limit": 1})").truncated());
  EXPECT_THAT(list(R"({"agent": "claude", "cwdPrefix": "/us"})").sessions(), SizeIs(2));
  EXPECT_THAT(list(R"({"cwdPrefix": "/var"})").sessions(), IsEmpty());

  api::SearchAgentSessionsResponse found;
  const auto search = Proto<api::SearchAgentSessionsRequest>(R"({"query": "fence"})");
  ASSERT_TRUE(Eventually([&] { return !(found = agents().SearchAgentSessions(Patiently(), search)).indexing(); }));
  ASSERT_THAT(found.hits(), SizeIs(1));
  EXPECT_EQ(found.hits(0).session_id(), kSecond);
}

// A hyphenated word is found whole, whichever dash joins its parts, and by the beginning of its last part, as a word
// is.
TEST_F(AgentWindows, PastConversationsAreSearchedForAHyphenatedWordWhole) {
  daemon_.home().Write(transcript(kFirst), prompt(kFirst, "ship alpha-beta today"));
  daemon_.home().Write(transcript(kSecond), prompt(kSecond, "alpha and beta apart"));
  const auto found = [&](const std::string& query) {
    api::SearchAgentSessionsRequest request;
    request.set_query(query);
    api::SearchAgentSessionsResponse response;
    EXPECT_TRUE(
        Eventually([&] { return !(response = agents().SearchAgentSessions(Patiently(), request)).indexing(); }));
    Strings ids;
    for (const api::AgentSessionHit& hit : response.hits()) ids.push_back(hit.session_id() == kFirst ? "1" : "2");
    std::ranges::sort(ids);
    return Join(ids, ",");
  };
  const std::pair<const char*, const char*> cases[] = {
      {"alpha-beta", "1"},      {"alpha-be", "1"},         {"alpha-b", "1"},         {"alpha-beta ", "1"},
      {"alpha\u2010beta", "1"}, {"alpha\u2011beta", "1"},  {"alpha\u2012beta", "1"}, {"alpha\u2013beta", "1"},
      {"alpha\u2014beta", "1"}, {"alpha\u2015beta", "1"},  {"alpha\u2212beta", "1"}, {"alpha--beta", "1"},
      {"alpha\u2013b", "1"},    {"beta-alpha", ""},        {"alpha-b ", ""},         {"alpha beta", "1,2"},
      {"alpha---beta", "1"},    {"alpha\u2010-beta", "1"}, {"alpha\uff0dbeta", "1"}, {"alpha\u2e3abeta", "1"}};
  for (const auto& [query, ids] : cases) EXPECT_EQ(found(query), ids) << query;
}

TEST_F(AgentWindows, AgentsAreListedAndInstalled) {
  const auto listed = agents().ListAgents(Patiently(), {}).agents();
  ASSERT_THAT(listed, SizeIs(6));
  EXPECT_TRUE(listed[0].installed() && listed[0].supports_chat());
  EXPECT_THAT(listed[0].tool_presets(), ElementsAre("read_only", "edit", "edit_and_commands"));
  EXPECT_TRUE(listed[5].has_installed() && !listed[5].installed());

  const api::AgentInstall failed = install(R"(head -c 70000 /dev/zero >&2; printf 'no \377 route' >&2; exit 6)");
  EXPECT_EQ(failed.error(), "installer exited with code 6") << "a failed download is a failed installation";
  EXPECT_THAT(failed.log_tail(), AllOf(SizeIs(64 * KiB), EndsWith("no \uFFFD route")));
  EXPECT_FALSE(failed.has_installed());
  EXPECT_EQ(install("echo true").error(), "installed, but pi is not in PATH yet");
  EXPECT_TRUE(install("echo 'cp bin/claude bin/pi'").installed());
  EXPECT_THAT([&] { agents().StartAgentInstall(Patiently(), {}); },
              ThrowsCode(Code::kInvalidArgument, "unknown agent"));
}

TEST_F(AgentWindows, LimitsAreProbedWhenAskedFor) {
  daemon_.home().Script("bin/agy", R"(printf 'Main\tWeekly\t75%%\n')");
  api::GetAgentLimitsResponse limits;
  ASSERT_TRUE(Eventually([&] {
    return (limits = daemon_.Client<rpc::StatsServiceClient>().GetAgentLimits(Patiently(), {})).agents_size() == 1;
  }));
  EXPECT_EQ(limits.agents(0).windows(0).used_percent(), 25);
  daemon_.Stop();
  EXPECT_THAT(ReadFile(daemon_.data_dir() / "limits.json"), HasSubstr(R"("kind":"LIMIT_KIND_WEEKLY")"));
}

}  // namespace
}  // namespace orvane
