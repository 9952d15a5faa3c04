/*
 * Drives the exchange through the service: text protos stand for what the windows ask, and the
 * checks look at what the hub's next request would carry. The fixture node serves as "local" and
 * knows two Spaces, its own "space" and the mirror "far.mac" of "far". An answer stays in view
 * until a call counts as successful, so the tests tell `exchange`, which delivers, from `next`,
 * which only looks.
 */
#include "automations/testing/fixture.h"

namespace orvane::automations {
namespace {

class ExchangeTest : public ServiceTest {
 protected:
  // A successful call to which the windows answer with `requests`. Returns what the next call would carry.
  api::SyncAgentRequestsRequest exchange(const std::string& requests = "") {
    // The inner next() is the request taken as sent: what was waiting before this call counts as
    // delivered, and only then are the new requests handled. Hence a bare exchange() empties the
    // acks.
    service->HandleSync(ctx, "local", spaces, next(), TextProto(requests));
    Settle();
    return next();
  }
  // Reports nothing as delivered, so the same answers can be looked at again.
  api::SyncAgentRequestsRequest next() { return service->SyncRequest("local", spaces); }

  // "REJECTED: other Space"
  static Strings answers(const api::SyncAgentRequestsRequest& request) {
    Strings all;
    for (const auto& ack : request.acks()) {
      all.push_back(fmt::format("{}: {}", TrimPrefix(EnumText(ack.state()), "PROPOSAL_STATE_"), ack.message()));
    }
    return all;
  }

  // `more` lands inside the `automation` block, so it can set fields of the automation but not of
  // the proposal.
  static std::string proposal(const std::string& id, const std::string& space, const std::string& more = "") {
    return fmt::format(R"(proposals {{proposal_id: '{}' session_id: 'w' workspace_id: '{}' chat_name: 'Fix bugs'
        window_agent: 'codex' automation {{name: 'N' prompt: 'P' schedule {{kind: SCHEDULE_KIND_MANUAL}} {}}}}})",
                       id, space, more);
  }
  // Takes a fresh request id on each call, so two calls for one automation are two requests. To
  // repeat a request, keep the string. `more` replaces the default whole, so it must name the
  // Space again.
  static std::string runRequest(const std::string& automation_id, const std::string& more = "workspace_id: 'space'") {
    return fmt::format("run_requests {{request_id: '{}' session_id: 'w' automation_id: '{}' {}}}", NewUuid(),
                       automation_id, more);
  }

  // The map is sorted by key, so snapshots(0) is that of "far.mac" and snapshots(1) that of
  // "space".
  const NodeSpaces spaces = {{"far.mac", "far"}, {"space", "space"}};
};

TEST_F(ExchangeTest, ARequestIsActedOnOnceAndAnsweredUntilTheAnswerArrives) {
  // Three requests, of which the second has no id and is dropped: two answers are expected below.
  const std::string requests = proposal("p", "space") + proposal("", "space") + runRequest(Add(OneStep("Mine")));
  exchange(requests);
  Restart();
  // The call fails, so nothing counts as delivered; after the restart the answers can only come
  // from the store.
  EXPECT_THAT([&] { service->SyncNode(ctx, "local", node, spaces); }, ThrowsCode(Code::kUnimplemented));
  EXPECT_THAT(answers(next()), ElementsAre(StartsWith("APPROVED: turned on"), "APPROVED: "));
  EXPECT_THAT(exchange().acks(), IsEmpty());

  // The very same ids again: the two old answers come back, while the Space still has two
  // automations and one run.
  const auto again = exchange(requests);
  EXPECT_THAT(again.acks(), SizeIs(2));
  EXPECT_THAT(again.snapshots(1).automations(), SizeIs(2));
  EXPECT_THAT(again.snapshots(1).recent_runs(), SizeIs(1));
  const api::Automation proposed = Get(again.acks(0).automation_id());
  EXPECT_EQ(proposed.agent(), "codex");
  EXPECT_EQ(proposed.proposed_by(), "Fix bugs · codex");
  // The hub's own node is recorded as "", though the request came from "local".
  EXPECT_EQ(proposed.proposed_by_node_id(), "");
}

TEST_F(ExchangeTest, ADecisionMadeDuringACallStillReachesTheWindow) {
  const auto sent = exchange(proposal("p", "space", "mode: AUTOMATION_MODE_CHANGES_CODE"));
  EXPECT_THAT(answers(sent), ElementsAre("PENDING: disabled until the user approves it in Orvane: it changes code"));
  service->ApproveProposal(ctx, TextProto("id: '{}'", sent.acks(0).automation_id()));
  // `sent` still carries the PENDING ack. Its delivery must not settle the approval made since,
  // which is why MarkDelivered is given the whole ack and not just an id.
  service->HandleSync(ctx, "local", spaces, sent, {});
  EXPECT_THAT(answers(next()), ElementsAre("APPROVED: approved by the user, disabled"));
}

TEST_F(ExchangeTest, AWindowProposesOnlyWhereItMay) {
  // "far" isn't a key of `spaces`, so it stands for itself and the node would have to serve it.
  // "far.mac" is a mirror, which needs no such check.
  const auto sent = exchange(proposal("a", "far") + proposal("b", "far.mac") + proposal("c", "nowhere"));
  EXPECT_THAT(answers(sent), ElementsAre(R"(REJECTED: Space "far" is not served by node "local")",
                                         StartsWith("APPROVED"), R"(REJECTED: Space "nowhere" not found)"));
  EXPECT_EQ(sent.snapshots(0).workspace_id(), "far.mac");
  EXPECT_EQ(sent.snapshots(0).automations(0).workspace_id(), "far");
  hub.proposals_off = true;
  EXPECT_THAT(answers(exchange(proposal("d", "space"))),
              ElementsAre("REJECTED: agent proposals are off in this Space"));
}

TEST_F(ExchangeTest, AWindowRunsOnlyWhatItMay) {
  const std::string id = Add(OneStep("Mine")), edited = Add(OneStep("Edited"));
  // A change that awaits its decision is enough to make the automation not approved.
  service->ProposeAutomation(
      ctx, TextProto("kind: 2 automation_id: '{}' base_revision: 1 automation {{prompt: 'x'}}", edited));
  // Each of the four requests gets past the checks before the one that refuses it, so this also
  // pins their order.
  EXPECT_THAT(answers(exchange(runRequest("x") + runRequest(id, "workspace_id: 'other'") + runRequest(edited) +
                               runRequest(id, "workspace_id: 'space' inputs {key: 'k'}"))),
              ElementsAre(R"(REJECTED: automation "x" not found)", "REJECTED: other Space", "REJECTED: not approved",
                          "REJECTED: this automation takes no inputs"));
  service->RejectProposal(ctx, TextProto("id: '{}'", edited));
  // Turning the change down doesn't make the automation runnable again.
  EXPECT_THAT(answers(exchange(runRequest(edited))), ElementsAre("REJECTED: not approved"));

  node.script = [](const auto&) { return Succeeded(); };
  // Each round starts one run and has one skipped. Only the started ones count: after nine rounds
  // the count is 9, so the next request passes as the tenth and the one after it meets the limit.
  for (int i = 0; i < 9; ++i) {
    EXPECT_THAT(answers(exchange(runRequest(id) + runRequest(id))),
                ElementsAre("APPROVED: ", "APPROVED: skipped: already running"));
    Poll();
  }
  EXPECT_THAT(answers(exchange(runRequest(id) + runRequest(id))),
              ElementsAre("APPROVED: ", "REJECTED: limit: 10 runs per hour from this window"));
}

TEST_F(ExchangeTest, AWindowFollowsItsRunThroughARetryToTheOutcome) {
  const std::string id = Add(OneStep("Mine"));
  const auto started = exchange(runRequest(id));
  EXPECT_EQ(started.progress(0).automation_name(), "Mine");
  EXPECT_EQ(started.progress(0).run().active_steps(0).path(), "claude");
  Report(started.acks(0).run_id(), Failed("reset", "infra"));
  clock.Advance(1min);
  // The first attempt has failed but a retry is queued, so the window sees progress and no outcome
  // yet.
  EXPECT_THAT(next().outcomes(), IsEmpty());
  EXPECT_EQ(Standing(next().progress(0).run()), "QUEUED: retry at 12:01:00");

  Poll();
  Report(RunsOf(id).at(1).id(), Succeeded(std::string(400, 'x')));
  // The outcome carries the output whole; the snapshot cuts the same text to 300 bytes and adds an
  // ellipsis.
  EXPECT_EQ(next().outcomes(0).output(), std::string(400, 'x'));
  EXPECT_EQ(next().snapshots(1).recent_runs(0).result_text(), std::string(300, 'x') + "…");
  // This call delivers the first outcome and starts another run, which the deletion below then
  // ends.
  EXPECT_THAT(exchange(runRequest(id)).outcomes(), IsEmpty());
  service->DeleteAutomation(ctx, TextProto("id: '{}'", id));
  EXPECT_EQ(next().outcomes(0).reason(), "the automation was deleted");
}

TEST_F(ExchangeTest, AResultIsReadOnlyFromWithinItsSpace) {
  const std::string run_id = Start(Add(OneStep("Mine", "inputs: [{name: unused}]")));
  Poll();
  // Fails the first attempt, so that a second one is under way when the result is read.
  Report(run_id + ".1", Failed("reset", "infra"));
  clock.Advance(1min);
  Poll();
  const auto sent = exchange(fmt::format(R"(result_requests {{request_id: 'a' workspace_id: 'space' run_id: '{0}'}}
                                            result_requests {{request_id: 'b' workspace_id: 'other' run_id: '{0}'}})",
                                         run_id));
  EXPECT_EQ(sent.outcomes(0).state(), api::RUN_STATE_RUNNING);
  // Two attempts of one step make one entry, that of the later attempt.
  ASSERT_THAT(sent.outcomes(0).steps(), SizeIs(1));
  EXPECT_EQ(sent.outcomes(0).steps(0).attempt(), 2);
  EXPECT_EQ(sent.outcomes(1).reason(), "no run " + run_id + " in this Space");
  // The refusal repeats the run id that was asked for, but doesn't reveal which automation the run
  // belongs to.
  EXPECT_EQ(sent.outcomes(1).automation_id(), "");
  EXPECT_THAT(exchange().outcomes(), IsEmpty());
}

}  // namespace
}  // namespace orvane::automations
