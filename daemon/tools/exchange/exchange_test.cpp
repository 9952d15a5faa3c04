/*
 * Drives the node's side of the hub relay with hand-written files and text-format messages, and
 * checks both the reply and what is left on disk. The fixture lays files into the folder of one
 * window, "w"; sync() runs an automation exchange and collectTeam() gathers team requests from the
 * same windows. Files persist between the calls of a test, so many tests read as a sequence:
 * offer, answer, then check that the request is not offered again.
 */
#include <sys/stat.h>

#include "tools/exchange/automation_exchange.h"
#include "tools/exchange/team_exchange.h"
#include "tools/files/message_files.h"
#include "tools/files/run_files.h"
#include "tools/testing/window.h"

namespace orvane::tools {
namespace {

class Exchange : public ::testing::Test {
 protected:
  Path put(const std::string& name, std::string_view bytes) { return data_.Write("sessions/w/" + name, bytes); }
  Path pathOf(const std::string& name) { return data_ / "sessions/w" / name; }
  // Looks at the entry itself and does not follow it, so a pipe or a dangling link counts as
  // present.
  bool has(const std::string& name) { return Lstat(pathOf(name)).has_value(); }
  json::Value get(const std::string& name) { return json::Decode(ReadFile(pathOf(name))); }

  api::SyncAgentRequestsResponse sync(const api::SyncAgentRequestsRequest& request = {}) {
    // Every Space counts as known except the one literally called "unknown".
    return SyncAgentRequests(
        data_.path(), windows_, [](const std::string& id) { return id != "unknown"; }, request);
  }
  api::SyncAgentRequestsResponse sync(const std::string& text) {
    return sync(Parsed<api::SyncAgentRequestsRequest>(text));
  }
  api::SyncTeamRequestsResponse collectTeam() { return CollectTeamRequests(data_.path(), windows_); }

  TempDir data_;
  LogCapture log_;
  LiveWindows windows_ = {
      {.id = "w", .workspace_id = "space", .chat_name = "main", .agent = "claude", .employee_id = "e"}};
};

TEST_F(Exchange, OffersOnlySoundProposals) {
  // Builds a proposal file around one schedule. The doubled braces are fmt's escape for single
  // ones in the JSON.
  const auto simple = [](const std::string& schedule, const std::string& name = "n", size_t prompt_bytes = 1) {
    return fmt::format(R"({{"name":"{}","prompt":"{}","schedule":{{{}}}}})", name, std::string(prompt_bytes, 'p'),
                       schedule);
  };
  // 1439 is the last minute of a day, 24 * 60 - 1; the case with 1440 is one too many.
  const std::string daily = R"("kind":"daily","minute_of_day":1439)";
  // Most limits are tested as a pair, the last good value and the first bad one. A hundred
  // Cyrillic letters take 200 bytes and still pass as a name, so names are measured in characters,
  // while the prompt's 32768 is in bytes. 127 sets seven weekday bits, 128 an eighth. The spec
  // followed by 256 KiB of blanks is valid JSON and fails on the size of its file.
  const std::pair<std::string, bool> cases[] = {
      {simple(daily, FromRunes(std::u32string(100, U'я')), 32768), true},
      {simple(daily, std::string(101, 'n')), false},
      {simple(daily, "n", 32769), false},
      {simple(daily, " "), false},
      {simple(R"("kind":"daily","minute_of_day":1440)"), false},
      {simple(R"("kind":"weekly","weekdays":127)"), true},
      {simple(R"("kind":"weekly","weekdays":128)"), false},
      {simple(R"("kind":"interval","every_hours":8784)"), true},
      {simple(R"("kind":"interval","every_hours":8785)"), false},
      {simple(R"("kind":"manual")"), false},
      {R"({"spec":")" + std::string(131072, 's') + "\"}", true},
      {R"({"spec":")" + std::string(131073, 's') + "\"}", false},
      {R"({"kind":"delete","automation_id":"a"})", true},
      {R"({"kind":"delete","automation_id":"a.b"})", false},
      {R"({"kind":"Update","automation_id":"a","spec":"s"})", false},
      {R"({"kind":"update","automation_id":"a","spec":" "})", false},
      {R"({"spec":"s"})" + std::string(256 * KiB, ' '), false},
      {"{", false},
  };
  for (const auto& [file, sound] : cases) {
    // The same name is written in each round, so a sound proposal that still waits for its answer
    // is replaced by the next case.
    put("proposals/p.json", file);
    // `sound` compares as 1 or 0, the number of proposals expected. An unsound file must also be
    // gone from the disk, while a sound one stays.
    EXPECT_EQ(sync().proposals_size(), sound) << file.substr(0, 200);
    EXPECT_EQ(has("proposals/p.json"), sound);
  }
}

TEST_F(Exchange, NormalisesAProposalAndNamesItsWindow) {
  // The file's own id gives way to its name "p", the audit's name loses its blanks, the mode is
  // accepted in capitals and the impossible time zone is dropped. A missing kind means create.
  put("proposals/p.json", R"({"id":"other","name":" Audit ","prompt":"Look","mode":"CHANGES_CODE","created_at_ms":5,
                              "schedule":{"kind":"daily","minute_of_day":60,"tz":"Mars/Base"}})");
  EXPECT_EQ(sync().proposals(0).DebugString(), Parsed<api::AgentProposal>(R"(
      proposal_id: "p" session_id: "w" workspace_id: "space" chat_name: "main" window_agent: "claude" created_at_ms: 5
      kind: CHANGE_KIND_CREATE
      automation { workspace_id: "space" name: "Audit" prompt: "Look" mode: AUTOMATION_MODE_CHANGES_CODE
                   schedule { kind: SCHEDULE_KIND_DAILY minute_of_day: 60 } })")
                                                   .DebugString());
}

// Opening a pipe can block until someone opens its other end, and /dev/zero never ends, so a plain
// read of these entries would hang the exchange. The test passes only if such entries are
// recognised and dropped.
TEST_F(Exchange, IsNotHeldUpByPipesAndLinks) {
  const Path outside = data_.Write("outside/r.json", R"({"run_id":"r"})");
  // Writing a placeholder makes the folder that mkfifo needs below.
  put("proposals/.keep", "");
  put("run-requests/known.json", R"({"automation_id":"a"})");
  put("team-requests/.keep", "");
  for (const char* name : {"proposals/fifo.json", "run-requests/known.progress", "team-requests/fifo.json"}) {
    ASSERT_EQ(::mkfifo(pathOf(name).c_str(), 0600), 0);
  }
  Symlink("/dev/zero", pathOf("run-requests/device.json"));
  // The folder itself is a link to one with a valid request inside. Nothing may be offered through
  // it, and the file outside must survive.
  Symlink(outside.parent_path(), pathOf("result-requests"));

  // The progress is for a known request whose progress file is a pipe, so the writing side is
  // tested against blocking too.
  const auto response = sync(R"(progress { request_id: "known" session_id: "w" run { id: "r" } })");
  EXPECT_EQ(response.proposals_size() + response.result_requests_size() + collectTeam().requests_size(), 0);
  EXPECT_EQ(response.run_requests_size(), 1);
  EXPECT_FALSE(has("proposals/fifo.json") || has("run-requests/device.json") || has("team-requests/fifo.json"));
  EXPECT_TRUE(Exists(outside));
}

TEST_F(Exchange, OffersTenAtATimeUntilTheyAreAnswered) {
  // Twelve files, 10 to 21, against a limit of ten per window.
  for (int i = 10; i < 22; ++i) put(fmt::format("proposals/{}.json", i), R"({"kind":"delete","automation_id":"a"})");
  EXPECT_EQ(sync().proposals_size(), 10);

  // One ack is real, one names a request that never existed and one has a malformed id; the last
  // two must leave no trace.
  auto request = Parsed<api::SyncAgentRequestsRequest>(R"(
      acks { request_id: "10" session_id: "w" state: PROPOSAL_STATE_PENDING }
      acks { request_id: "never" session_id: "w" } acks { request_id: "../w" session_id: "w" })");
  request.mutable_acks(0)->set_message(std::string(3000, 'm'));
  const auto response = sync(request);
  // With 10 answered the window moves on by one: 11 to 20 are offered and 21 still waits.
  EXPECT_EQ(response.proposals(0).proposal_id(), "11");
  EXPECT_EQ(response.proposals(9).proposal_id(), "20");
  EXPECT_THAT(get("proposals/10.status")["message"].AsString(), SizeIs(1024));
  EXPECT_FALSE(has("proposals/10.json") || has("proposals/never.status"));

  // The request file is gone by now, so "delete" can only come from the earlier status. The new
  // status replaces the old one, long message included.
  sync(R"(acks { request_id: "10" session_id: "w" state: PROPOSAL_STATE_APPROVED })");
  EXPECT_THAT(ReadFile(pathOf("proposals/10.status")),
              StartsWith(R"({"id":"10","kind":"delete","state":"approved","at_ms":)"));
}

TEST_F(Exchange, AnOutcomeEndsTheProgressAndAlwaysFitsItsReader) {
  const RequestFolder folder(data_.path(), "w", kRunRequests);
  put("run-requests/q.json", R"({"automation_id":"a","inputs":{"x":"1"}})");
  const std::string progress = R"(progress { request_id: "q" session_id: "w" run { id: "r" } })";
  // Progress is not an answer, so the request is still offered after it.
  EXPECT_EQ(sync(progress).run_requests(0).inputs().at("x"), "1");
  EXPECT_EQ(ReadProgress(folder, "q").value().run().id(), "r");

  // Sends the progress again together with the outcome. The result must win, and no progress file
  // may remain.
  auto request = Parsed<api::SyncAgentRequestsRequest>(progress + R"(
      outcomes { request_id: "q" session_id: "w" run_id: "r" state: RUN_STATE_FAILED
                 steps { path: "build" kind: STEP_KIND_SHELL state: RUN_STATE_FAILED attempt: 2 error: "exit status 1" } })");
  // JSON writes this control byte as six characters, so 70000 bytes would grow to 420000 in the
  // file. Reading the result back below shows that it fits the reader's limit, and more than 40000
  // bytes of output must survive.
  request.mutable_outcomes(0)->set_output(std::string(70000, '\x01'));
  sync(request);
  const auto outcome = folder.Read<RunOutcomeFile>("q", kResult);
  EXPECT_GT(outcome.output.size(), 40000);
  EXPECT_THAT(outcome.steps, ElementsAre("build (shell): failed, attempt 2 — exit status 1"));
  EXPECT_FALSE(has("run-requests/q.progress"));
}

TEST_F(Exchange, AnswersAResultRequestOnlyWhileItsWindowWaits) {
  put("result-requests/q.json", R"({"run_id":"r"})");
  EXPECT_EQ(sync().result_requests(0).run_id(), "r");
  // The first outcome answers a waiting request. The second names one without a file, as if its
  // window had given up, and must not create a result.
  const auto response = sync(R"(outcomes { request_id: "q" session_id: "w" read: true reason: "no run" }
                                outcomes { request_id: "gone" session_id: "w" read: true })");
  // The request file of q is still there, but the result beside it keeps it from being offered
  // again.
  EXPECT_EQ(response.result_requests_size(), 0);
  EXPECT_EQ(get("result-requests/q.result")["state"], "");
  EXPECT_FALSE(has("result-requests/gone.result"));
}

TEST_F(Exchange, RewritesOnlyTheSnapshotFilesThatChanged) {
  const Path automations = data_ / "workspaces/space/automations.json";
  // An unknown Space and two malformed ids come along; the count of folders below shows that only
  // "space" was written.
  sync(R"(snapshots { workspace_id: "space" automations { id: "a" } }
          snapshots { workspace_id: "unknown" } snapshots { workspace_id: "../x" } snapshots { workspace_id: ".h" })");
  const auto before = Stat(automations);
  // Only the runs differ from the first snapshot, so the file with the automations must keep its
  // old stat data, while reading the snapshot back shows the new run.
  sync(R"(snapshots { workspace_id: "space" automations { id: "a" } recent_runs { id: "r" } })");
  EXPECT_EQ(Stat(automations), before);
  EXPECT_THAT(ListDir(data_ / "workspaces"), SizeIs(1));
  EXPECT_EQ(ReadSnapshot(data_.path(), "space").value().ShortDebugString(),
            R"(workspace_id: "space" automations { id: "a" } recent_runs { id: "r" })");
}

TEST_F(Exchange, EachTeamFamilyTakesItsOwnSoundRequests) {
  // The employee id in the file is forged; the expected request carries the window's own "e"
  // instead.
  put("team-requests/a.json", R"({"kind":"search","query":" words ","limit":3,"employee_id":"forged"})");
  put("team-requests/b.json",
      R"({"kind":"team_update","target_employee_id":" t ","name":"Leo","expected_updated_at_ms":7})");
  // Each of these lacks something its kind needs or has a value out of range, and the last kind
  // does not exist.
  const char* invalid[] = {R"({"kind":"search","query":" "})", R"({"kind":"read","around_offset":-1})",
                           R"({"kind":"team_create","name":" "})", R"({"kind":"team_get"})", R"({"kind":"other"})"};
  for (size_t i = 0; i < std::size(invalid); ++i) put(fmt::format("team-requests/{}.json", i), invalid[i]);

  EXPECT_EQ(collectTeam().DebugString(), Parsed<api::SyncTeamRequestsResponse>(R"(
      requests { request_id: "a" session_id: "w" employee_id: "e" kind: TEAM_HISTORY_REQUEST_KIND_SEARCH
                 query: "words" limit: 3 }
      manage_requests { request_id: "b" session_id: "w" workspace_id: "space" window_agent: "claude"
                        kind: TEAM_MANAGE_REQUEST_KIND_UPDATE employee_id: "t" expected_updated_at_ms: 7
                        employee { id: "t" workspace_id: "space" name: "Leo" } })")
                                             .DebugString());
  // Only a.json and b.json are left; the five invalid files were deleted by the collection.
  EXPECT_THAT(ListDir(pathOf("team-requests")), SizeIs(2));

  // The same files, but the window now has no employee and sits in the workspace "default":
  // neither family is offered. The files stay, as the answers below still find them.
  windows_ = {{.id = "w", .workspace_id = "default"}};
  EXPECT_EQ(collectTeam().ByteSizeLong(), 0);

  ApplyTeamResponses(data_.path(), Parsed<api::SyncTeamRequestsRequest>(R"(
      responses { request_id: "a" session_id: "w" hits { offset: 4 snippet: "s" } }
      responses { request_id: "gone" session_id: "w" } manage_responses { request_id: "b" session_id: "w" error: "no" })"));
  EXPECT_EQ(get("team-requests/a.result")["hits"], json::Decode(R"([{"offset":4,"at_ms":0,"role":"","snippet":"s"}])"));
  EXPECT_THAT(ReadFile(pathOf("team-requests/b.result")), StartsWith(R"({"id":"b","error":"no","at_ms":)"));
  // Each answer took the place of its request, so two results remain, and the answer for "gone"
  // created nothing.
  EXPECT_THAT(ListDir(pathOf("team-requests")), SizeIs(2));
}

}  // namespace
}  // namespace orvane::tools
