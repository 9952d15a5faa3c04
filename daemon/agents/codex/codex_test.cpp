/*
 * The tests write files in the folder layout of Codex under a temporary home and then ask one
 * CodexAgent what it finds there. The fixture's helpers build the pieces: `meta` and `item` make
 * single JSON lines, and `rollout` files the joined text under a day and a session id. The cases
 * go from finding a session, by folder, process, id or title, through the arguments for MCP
 * servers to reading a rollout's content as history and as a digest.
 */
#include "agents/codex/codex.h"

#include "agents/testing/transcripts.h"
#include "base/crypto.h"
#include "base/process.h"

namespace orvane::agents {
namespace {

class Codex : public testing::Test {
 protected:
  // The time in the name is the same for each file, so tests tell rollouts apart by day folder, id
  // and modification time.
  Path rollout(const std::string& day, const std::string& id, const std::string& text) {
    return home.Write(fmt::format(".codex/sessions/{}/rollout-2026-01-05T12-00-00-{}.jsonl", day, id), text);
  }
  static std::string meta(const std::string& cwd) {
    return R"({"type":"session_meta","payload":{"cwd":")" + cwd + R"(","git":{"branch":"dev"}}})";
  }
  // `members` goes in verbatim, so the caller writes the quotes and escapes of the JSON.
  static std::string item(const std::string& members) {
    return R"({"type":"response_item","payload":{)" + members + "}}";
  }

  // Declared before `agent`, so it is constructed first and destroyed last.
  TempHome home;
  const CodexAgent agent;
};

TEST_F(Codex, FindsTheNewestRolloutOfADirectory) {
  // The second id lies in the older day folder but was modified later, and it wins: the
  // modification time decides, not the date in the path.
  Touch(rollout("2026/01/05", kFirstId, Lines({meta("/w")})), Now() - 2h);
  Touch(rollout("2026/01/04", kSecondId, Lines({meta("/w")})), Now() - 1h);
  // This one is the newest of the three, but its first line names /other. The /w further down does
  // not make it a session of /w.
  rollout("2026/01/06", NewUuid(), Lines({meta("/other"), meta("/w")}));
  EXPECT_EQ(agent.ResolveSessionID("/w", 0), kSecondId);
  // Directories are compared as written, so a trailing slash finds nothing.
  EXPECT_EQ(agent.ResolveSessionID("/w/", 0), "");
  EXPECT_THAT(agent.ListSessions(), SizeIs(3));

  // The same agent sees the change, so the variable is looked up after construction.
  home.SetEnv("CODEX_HOME", home / "elsewhere");
  EXPECT_THAT(agent.ListSessions(), IsEmpty());
}

// A running agent's conversation is the one whose rollout it, or a process that it started, holds open: not a newer one
// of the folder, which another wrote, nor any before it has begun its own.
TEST_F(Codex, TakesTheRolloutThatItsProcessHoldsOpen) {
  // Both the day and the modification time favour the other rollout, so a right answer can come
  // from the open file alone.
  const Path own = rollout("2026/01/04", kFirstId, Lines({meta("/w")}));
  Touch(own, Now() - 1h);
  rollout("2026/01/05", kSecondId, Lines({meta("/w")}));
  // The shell gets the path as $0 and opens it for the background `sleep`, as descriptor 3. The
  // file is thus held by a child of the pid asked about, while `wait` keeps the parent alive.
  // Appending leaves the content untouched.
  const Process holding = Process::Start({.argv = {"sh", "-c", R"(sleep 60 3>>"$0" & wait)", own}});
  // The shell needs a moment to start its child, hence the repeated asking.
  EXPECT_TRUE(Eventually([&] { return agent.ResolveSessionID("/w", holding.pid()) == kFirstId; }));
  const Process starting = Process::Start({.argv = {"sleep", "60"}});
  // A live process without a rollout gives "", not the newest session of the folder.
  EXPECT_EQ(agent.ResolveSessionID("/w", starting.pid()), "");
  EXPECT_EQ(agent.ResolveSessionID("/w", 0), kSecondId);  // with no process to ask, the newest
}

TEST_F(Codex, LooksForARolloutAroundItsDateFirst) {
  // A version 7 UUID begins with 48 bits of Unix milliseconds. The shift by 16 leaves the upper 32
  // bits for the first group, and the second group is zero, which rounds the time down by less
  // than 66 seconds and keeps the date.
  const std::string id = fmt::format("{:08x}-{:04x}-7000-8000-000000000000", 1'767'614'400'000 >> 16, 0);  // 2026-01-05
  // One copy lies a day before the id's date, the other almost two months after it. The near one
  // is preferred, and the far one is still found once the near one is gone.
  const Path near = rollout("2026/01/04", id, "{}\n"), far = rollout("2026/03/01", id, "{}\n");
  EXPECT_EQ(agent.TranscriptPath("", id), near);
  Remove(near);
  EXPECT_EQ(agent.TranscriptPath("", id), far);
  Remove(far);
  EXPECT_EQ(agent.TranscriptPath("", id), "");
}

TEST_F(Codex, TakesTitlesFromTheIndexPastBadLines) {
  const auto name = [](const std::string& id, const std::string& text) {
    return fmt::format(R"({{"id":"{}","thread_name":"{}"}})", id, text);
  };
  // A later entry for an id replaces an earlier one, but the empty title at the end leaves "new"
  // standing. The 2 MiB line is passed over, so "b" has no title.
  home.Write(".codex/session_index.jsonl",
             Lines({name("a", "old"), name("b", std::string(2 * MiB, 'x')), name("a", "new")}) + name("a", ""));
  EXPECT_EQ(agent.SessionTitle("", "a"), "new");
  EXPECT_EQ(agent.SessionTitle("", "b"), "");
  // The index ended without a line break, so one must come first to give the new entry a line of
  // its own.
  home.Append(".codex/session_index.jsonl", "\n" + name(kFirstId, "added"));
  rollout("2026/01/05", kFirstId, meta("/w"));
  EXPECT_THAT(agent.ListSessions(), ElementsAre(testing::Field(&SessionInfo::title, "added")));
}

TEST_F(Codex, PassesMcpServersAsOverrides) {
  // The server without a command yields no arguments. In the other's values, quotes and
  // backslashes are escaped, é stays as it is, and the timeout is a bare number.
  EXPECT_THAT(
      agent.MCPArgs({{.name = "no-command"},
                     {.name = "o",
                      .command = R"(/é "x"\)",
                      .args = {"mcp", "-v"},
                      .enabled_tools = {"note"},
                      .approval_mode = "approve",
                      .tool_timeout_sec = 9}}),
      ElementsAre("-c", R"(mcp_servers.o.command="/é \"x\"\\")", "-c", R"(mcp_servers.o.args=["mcp", "-v"])", "-c",
                  R"(mcp_servers.o.enabled_tools=["note"])", "-c",
                  R"(mcp_servers.o.default_tools_approval_mode="approve")", "-c", "mcp_servers.o.tool_timeout_sec=9"));
}

TEST_F(Codex, ReadsWhatWasSaidAmongBadLines) {
  // The `exec` call's arguments break off in the middle of a string, yet its command is still
  // recovered. The `compacted` line quotes a reasoning entry, which must not get it dropped as
  // noise.
  const Path path = rollout(
      "2026/01/05", kFirstId,
      AmongBadLines(
          {meta("/w"), item(R"("type":"message","role":"developer","content":"rules")"),
           item(R"("type":"message","role":"user","content":"# AGENTS.md instructions")"),
           item(R"("type":"message","role":"user","content":"<environment_context>x</environment_context>")"),
           item(R"("type":"message","role":"user","content":[{"type":"input_text","text":"test it"}])"),
           R"({"type":"event_msg","payload":{"type":"message","role":"user","content":"echo"}})",
           item(R"("type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"npm test\"]}")"),
           item(R"("type":"function_call","name":"exec","arguments":"{\"cmd\":\"ls -l\",\"rest\":\"cut o")"),
           item(
               R"("type":"custom_tool_call","name":"apply_patch","input":"*** Update File: /w/a.c\n+x\n*** Add File: b.c \n")"),
           item(R"("type":"function_call","name":"apply_patch","arguments":"{\"input\":\"*** Delete File: c.c\"}")"),
           item(R"("type":"local_shell_call","action":{"command":["git","status"]})"),
           R"({"type":"compacted","payload":{"message":"so far","replacement_history":[{"type":"reasoning"}]}})",
           R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"old form"}]})"}));
  // The history keeps the AGENTS.md message, which the digest below leaves out. Neither shows the
  // developer's message, the environment context or the echoed event.
  EXPECT_THAT(HistoryOf(agent, path),
              ElementsAre("session|/w|", "user||# AGENTS.md instructions", "user||test it", "assistant||old form"));
  EXPECT_THAT(RetoldFrom(agent, path),
              testing::ElementsAreArray({"user|test it", "tool|shell(npm test)", "tool|exec(ls -l)",
                                         "tool|apply_patch(a.c +1 files)", "tool|apply_patch(c.c)",
                                         "tool|shell(git status)", "compact|", "assistant|old form", "summary|so far",
                                         "files|a.c b.c c.c", "place|/w dev"}));
}

}  // namespace
}  // namespace orvane::agents
