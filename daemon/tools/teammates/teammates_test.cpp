// The route through request files. The other is tested against the daemon itself.

#include "tools/teammates/teammates.h"

#include "tools/teammates/history.h"
#include "tools/testing/window.h"

namespace orvane::tools {
namespace {

// Being raw, the string hands `\n` to the text format's parser, which makes it a line feed.
constexpr char kLeo[] = R"(id: "t" workspace_id: "space" name: "Leo" role: "Critic" avatar: "fox" agent: "grok"
                           job_description: "Review\n" chat_settings { key: "model" value: "big" } updated_at_ms: 7)";

// Each test scripts the hub's answer first and then calls a tool, whose first sleep brings that
// answer in.
class Teammates : public WindowTest {
 protected:
  // The script answers at every sleep until the next call replaces it. The request is collected
  // first, while it is still unanswered, so that a test can look at what was asked.
  void hubAnswers(const std::string& script) {
    clock_.on_sleep = [this, script] {
      asked_ = pendingTeam();
      hubSendsTeam(script);
    };
  }

  api::SyncTeamRequestsResponse asked_;  // last
};

TEST_F(Teammates, AreListedAndShown) {
  // One script serves both calls: TeamGet reads `employee`, and TeamList reads `employees`.
  hubAnswers(fmt::format(R"(manage_responses {{ $ employee {{ {0} }} employees {{ {0} }}
                              employees {{ id: "u" name: "Ann" agent: "agy" session_id: "s" instructions_pending: true }} }})",
                         kLeo));
  // Inside a window the scope does not count: Leo belongs to a Space and is listed all the same.
  const TeamListResult list = TeamList({}, tool_, TeamScope::kPersonal);
  // The widest status has 30 characters, so its column takes 32.
  EXPECT_EQ(list.Text(),
            "NAME  ROLE    AGENT  STATUS                          MEM_LINES  ID\n"
            "Leo   Critic  grok   sleeping                        0          t\n"
            "Ann   -       agy    running (instructions pending)  0          u");
  EXPECT_THAT(json::Encode(list), Not(HasSubstr("job_description")));
  EXPECT_EQ(TeamGet({}, tool_, " t ").Text(),
            "Teammate \"Leo\" (t)\nRole: Critic\nAgent: grok\nStatus: sleeping (segments: 0, memory lines: 0)\n"
            "Space: space\nUpdated at (ms): 7\nChat settings: model=big\n\nJob description:\nReview");
  // An answered request leaves no file behind.
  EXPECT_THAT(ListDir(home_ / "sessions/w/team-requests"), IsEmpty());
}

TEST_F(Teammates, AnUpdateKeepsTheRestAndGuardsAgainstOtherWriters) {
  hubAnswers(fmt::format("manage_responses {{ $ employee {{ {} }} }}", kLeo));
  // The name is trimmed to "Leon", and the role, present but empty, is cleared; the other fields
  // come from the teammate that was read.
  TeamUpdate({}, tool_, {.employee_id = "t", .name = " Leon ", .role = ""});
  // The update asks twice, and `asked_` holds the second request. Its 7 is Leo's own time, since
  // the input gave none.
  EXPECT_EQ(asked_.manage_requests(0).expected_updated_at_ms(), 7);
  EXPECT_EQ(asked_.manage_requests(0).employee().DebugString(),
            Parsed<api::Employee>(R"(id: "t" workspace_id: "space" name: "Leon" avatar: "fox" agent: "grok"
                                     job_description: "Review\n" chat_settings { key: "model" value: "big" })")
                .DebugString());
}

TEST_F(Teammates, RefusalsOfBothSides) {
  // The sizes are one byte over their limits. The last case has exactly 16384 bytes, so it passes
  // the checks here and meets the hub's refusal; the others throw before anything is sent.
  const std::pair<TeamCreateInput, const char*> cases[] = {
      {{.job_description = "j"}, "name is required"},
      {{.name = "n", .job_description = std::string(16385, 'j')}, "job_description exceeds 16384 bytes"},
      {{.name = "n", .job_description = "j", .initial_memory = std::string(8193, 'm')},
       "initial_memory exceeds 8192 bytes"},
      {{.name = "n", .job_description = "j", .agent = "codex"}, R"(agent "codex" (supported: claude, grok, agy))"},
      {{.name = "n", .job_description = "j", .personal = true}, "cannot create a Personal teammate"},
      {{.name = "n", .job_description = std::string(16384, 'j')}, "the team is full"},
  };
  hubAnswers(R"(manage_responses { $ error: "the team is full" })");
  for (const auto& c : cases) EXPECT_THAT([&] { TeamCreate({}, tool_, c.first); }, ThrowsText(c.second));
  // The 7 is the expected time, which does not count as a field to update.
  EXPECT_THAT([&] { TeamUpdate({}, tool_, {"t", 7}); }, ThrowsText("provide at least one field"));

  // An answer with neither an error nor an employee.
  hubAnswers("manage_responses { $ }");
  EXPECT_THAT([&] { TeamGet({}, tool_, "t"); }, ThrowsText("Orvane returned an empty teammate response"));
  // Nothing is answered, so the tool waits until its time is up, which the jumping clock makes
  // instant.
  hubAnswers("");
  EXPECT_THAT([&] { TeamDelete({}, tool_, "t", 0); }, ThrowsText("Orvane did not answer in time"));
  // A request given up on is removed too.
  EXPECT_THAT(ListDir(home_ / "sessions/w/team-requests"), IsEmpty());
  tool_.workspace_id = "default";
  EXPECT_THAT([&] { TeamList({}, tool_); }, ThrowsText("this window is not inside a project Space"));
}

TEST_F(Teammates, OwnHistory) {
  // The first time is 02:40 in UTC, though the window's TZ is Paris, where it was 04:40. The
  // second hit has neither time nor snippet.
  hubAnswers(
      R"(responses { $ hits { offset: 5 at_ms: 1500000000000 role: "user" snippet: "hello" } hits { offset: 9 role: "assistant" } })");
  EXPECT_EQ(SearchMyHistory({}, tool_, " hello ", 2),
            "[2017-07-14 02:40 · offset 5] user: hello\n[unknown time · offset 9] assistant: ");
  // The script still answers with hits, which are no lines of history.
  EXPECT_EQ(ReadMyHistory({}, tool_, 5, 1, 500), "No history lines found around this offset.");
  EXPECT_EQ(asked_.requests(0).after(), 500);
  // One byte over the limit.
  EXPECT_THAT([&] { SearchMyHistory({}, tool_, std::string(4097, 'q'), 0); },
              ThrowsText("query is larger than 4096 bytes"));
  EXPECT_THAT([&] { ReadMyHistory({}, tool_, -1, 0, 0); }, ThrowsText("around must be non-negative"));
}

}  // namespace
}  // namespace orvane::tools
